// Generic passwords against the environment's gnome-keyring, cross-checked with secret-tool.

#include "TestEnv.h"

#include "keychain/Keychain.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh fixture, hence its own random service and a Keychain with the default
// five-second time-out. The two helpers read the same keyring through secret-tool, so a value that
// the Keychain merely reads back from itself would not pass for a stored one.
class KeychainTest : public testing::Test
{
protected:
    // The Secret Service is reached over the session bus, so its address is asked for before the
    // first keychain call.
    void SetUp() override { testenv::require("DBUS_SESSION_BUS_ADDRESS"); }

    // A service of this test's own, so that tests running beside it are not touched.
    const QString service = "zz-keychain-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    Keychain keychain;

    // Gives what secret-tool wrote to its standard output, untouched; an empty answer stands for
    // "no such item" in these tests.
    QByteArray toolLookup(const QString &account)
    {
        // Nothing found and no keyring both answer nothing; only the latter says why.
        const auto r = testenv::run("secret-tool", {"lookup", "service", service, "account", account});
        // A non-fatal check, because a fatal one returns without a value and so does not compile
        // in a function that has a result.
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        return r.out;
    }
    QByteArray toolSearch(const QString &account)
    {
        // Both streams are joined, so a caller can look for the label or an attribute without
        // caring which of them carries it.
        const auto r = testenv::run("secret-tool", {"search", "service", service, "account", account});
        return r.out + r.err;
    }
};

} // namespace

// Follows one item through its whole life. Each step builds on what the step before left in the
// keyring, so the changes are asserted fatally while the readings between them are only expected.
TEST_F(KeychainTest, StoresReadsChangesKeepingTheLabelAndDeletes)
{
    const GenericPasswordAttributes a{service, "00:11:22:33:44:55", "AirTunes remote speaker password"};
    // An ErrorOr holds a value only on failure, so std::nullopt is success here and in the tests
    // below.
    ASSERT_EQ(keychain.addGenericPassword(a, "Kitchen", "first"), std::nullopt);
    EXPECT_EQ(toolLookup(a.account), "first");
    EXPECT_EQ(keychain.findGenericPassword(service, a.account), QByteArray("first"));
    EXPECT_TRUE(toolSearch(a.account).contains("label = Kitchen"));
    EXPECT_TRUE(toolSearch(a.account).contains("attribute.description = AirTunes remote speaker password"));

    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "c" of "cond" would join \xa9. The password is seven bytes, two of them one UTF-8 letter,
    // and must come back byte for byte.
    ASSERT_EQ(keychain.modifyGenericPassword(service, a.account, a, "s\xc3\xa9" "cond"), std::nullopt);
    EXPECT_EQ(toolLookup(a.account), "s\xc3\xa9" "cond");
    EXPECT_EQ(keychain.labelOfGenericPassword(service, a.account), QString("Kitchen")) << "the label stays";
    EXPECT_TRUE(toolSearch(a.account).contains("label = Kitchen"));

    ASSERT_EQ(keychain.deleteGenericPassword(service, a.account), std::nullopt);
    EXPECT_EQ(toolLookup(a.account), "");
    Error error;
    EXPECT_EQ(keychain.findGenericPassword(service, a.account, &error), std::nullopt);
    // With the item gone, finding, deleting and changing must each say errSecItemNotFound rather
    // than succeed quietly.
    EXPECT_TRUE(error.is(NSOSStatusErrorDomain, errSecItemNotFound)) << error.debugDescription().toStdString();
    const ErrorOr again = keychain.deleteGenericPassword(service, a.account);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is(NSOSStatusErrorDomain, errSecItemNotFound));
    // Changing must not turn into adding: with no item to change it reports the error.
    const ErrorOr missing = keychain.modifyGenericPassword(service, a.account, a, "x");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->is(NSOSStatusErrorDomain, errSecItemNotFound));
}

TEST_F(KeychainTest, FindsWhatOtherToolsStored)
{
    // secret-tool reads the password from its standard input. The item it makes has a service and
    // an account but no description, so finding it must not depend on that attribute.
    const auto stored = testenv::run("secret-tool", {"store", "--label=By hand", "service", service, "account", "acct"},
                                     10s, "typed");
    ASSERT_EQ(stored.exitCode, 0) << stored.err.toStdString();
    EXPECT_EQ(keychain.findGenericPassword(service, "acct"), QByteArray("typed"));
}

TEST_F(KeychainTest, AnItemIsNeverLookedUpWithoutItsAccount)
{
    // The bait: the one item of this service. A search that dropped the empty account would match
    // on the service alone and hit it.
    ASSERT_EQ(keychain.addGenericPassword({service, "other-speaker", "d"}, "Other", "not yours"), std::nullopt);
    // A null and an empty QString differ in isNull() but not in isEmpty(), and both have to be
    // refused.
    for (const QString &account : {QString(), QString("")}) {
        Error error;
        EXPECT_EQ(keychain.findGenericPassword(service, account, &error), std::nullopt);
        EXPECT_TRUE(error.is(NSOSStatusErrorDomain, errSecParam));
        const ErrorOr deleted = keychain.deleteGenericPassword(service, account);
        ASSERT_TRUE(deleted);
        EXPECT_TRUE(deleted->is(NSOSStatusErrorDomain, errSecParam));
        // For changing and adding, any error will do; the code is checked only for finding and
        // deleting.
        EXPECT_TRUE(keychain.modifyGenericPassword(service, account, {service, "x", "d"}, "y"));
        EXPECT_TRUE(keychain.addGenericPassword({service, account, "d"}, "L", "y"));
    }
    // Shows that none of the refused calls deleted the bait or changed its password.
    EXPECT_EQ(toolLookup("other-speaker"), "not yours");
}

TEST_F(KeychainTest, DeletesEveryItemOfAServiceAndDescription)
{
    // Two items share service and description and differ in account; the third has the same
    // service but another description, and has to survive.
    ASSERT_EQ(keychain.addGenericPassword({service, "a", "ours"}, "A", "1"), std::nullopt);
    ASSERT_EQ(keychain.addGenericPassword({service, "b", "ours"}, "B", "2"), std::nullopt);
    ASSERT_EQ(keychain.addGenericPassword({service, "c", "someone else's"}, "C", "3"), std::nullopt);

    EXPECT_EQ(keychain.deleteGenericPasswords(service, "ours"), std::nullopt);
    EXPECT_EQ(toolLookup("a"), "");
    EXPECT_EQ(toolLookup("b"), "");
    EXPECT_EQ(toolLookup("c"), "3");
    // The third item is still stored under this service, so "not found" here means that nothing
    // matches service and description together.
    const ErrorOr nothing = keychain.deleteGenericPasswords(service, "ours");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is(NSOSStatusErrorDomain, errSecItemNotFound));
}

// Runs three operations on each of three pairs, nine rounds, and then, for each pair, asks for an
// account that has nothing stored while its neighbour has.
TEST_F(KeychainTest, WhatIsDoneToOneAccountLeavesTheOtherOfItsServiceAlone)
{
    // Pairs of accounts under one service that a loose match would take for each other.
    const struct
    {
        const char *name;
        QString account;
        QString other;
    } pairs[] = {
        {"different accounts", "00:11:22:33:44:55", "66:77:88:99:AA:BB"},
        {"one the beginning of the other", "00:11:22", "00:11:22:33"},
        {"differing in case only", "aa:bb:cc", "AA:BB:CC"},
    };
    // What is done to `account`, and what it holds afterwards (none: it is gone).
    const struct
    {
        const char *name;
        // The operations capture nothing; the keychain, service and account come in as arguments.
        // A result of std::nullopt means the operation succeeded.
        std::function<ErrorOr(const Keychain &, const QString &service, const QString &account)> act;
        std::optional<QByteArray> after;
    } operations[] = {
        {"read",
         [](const Keychain &k, const QString &service, const QString &account) -> ErrorOr {
             Error error;
             // A missing password compares unequal too. If the lookup gave a wrong password
             // without reporting an error, the error's domain is empty, and errSecIO is put in its
             // place so that the round still fails.
             if (k.findGenericPassword(service, account, &error) != QByteArray("mine"))
                 return error.domain().isEmpty() ? Error(NSOSStatusErrorDomain, errSecIO, {}) : error;
             return std::nullopt;
         },
         QByteArray("mine")},
        {"change",
         [](const Keychain &k, const QString &service, const QString &account) {
             return k.modifyGenericPassword(service, account, {service, account, "d"}, "changed");
         },
         QByteArray("changed")},
        {"delete",
         [](const Keychain &k, const QString &service, const QString &account) {
             return k.deleteGenericPassword(service, account);
         },
         std::nullopt},
    };
    const auto expectNotFound = [](const ErrorOr &error) {
        // A fatal check leaves only this lambda, which is enough to keep the next line from
        // dereferencing an empty ErrorOr.
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->is(NSOSStatusErrorDomain, errSecItemNotFound)) << error->debugDescription().toStdString();
    };
    // Reads the neighbour's password and label through the Keychain and its password again through
    // secret-tool.
    const auto expectOtherIntact = [&](const QString &other) {
        EXPECT_EQ(keychain.findGenericPassword(service, other), QByteArray("theirs"));
        EXPECT_EQ(keychain.labelOfGenericPassword(service, other), QString("Theirs"));
        EXPECT_EQ(toolLookup(other), "theirs");
    };
    for (const auto &pair : pairs) {
        // The rounds share the same source lines, so the traces tell which pair and operation
        // failed.
        SCOPED_TRACE(pair.name);
        for (const auto &operation : operations) {
            SCOPED_TRACE(operation.name);
            ASSERT_EQ(keychain.addGenericPassword({service, pair.account, "d"}, "Mine", "mine"), std::nullopt);
            ASSERT_EQ(keychain.addGenericPassword({service, pair.other, "d"}, "Theirs", "theirs"), std::nullopt);
            EXPECT_EQ(operation.act(keychain, service, pair.account), std::nullopt);
            Error error;
            EXPECT_EQ(keychain.findGenericPassword(service, pair.account, &error), operation.after);
            // A deleted item has no expected password, and secret-tool prints nothing for it,
            // hence the empty default.
            EXPECT_EQ(toolLookup(pair.account), operation.after.value_or(""));
            expectOtherIntact(pair.other);
            (void)keychain.deleteGenericPassword(service, pair.account);
            // Clearing up is also a check, since deleting succeeds only if the neighbour is still
            // there. The result for the first account is ignored above because the delete round
            // has already removed it. The next round then adds both afresh.
            ASSERT_EQ(keychain.deleteGenericPassword(service, pair.other), std::nullopt);
        }

        // An account with nothing stored, beside one that has something: not found, whatever
        // is asked, and the other stays.
        ASSERT_EQ(keychain.addGenericPassword({service, pair.other, "d"}, "Theirs", "theirs"), std::nullopt);
        Error error;
        EXPECT_EQ(keychain.findGenericPassword(service, pair.account, &error), std::nullopt);
        EXPECT_TRUE(error.is(NSOSStatusErrorDomain, errSecItemNotFound)) << error.debugDescription().toStdString();
        EXPECT_EQ(keychain.labelOfGenericPassword(service, pair.account), std::nullopt);
        // The new attributes name the missing account itself, so a change that strayed to the
        // neighbour would rename it, and the check below would notice.
        expectNotFound(keychain.modifyGenericPassword(service, pair.account, {service, pair.account, "d"}, "x"));
        expectNotFound(keychain.deleteGenericPassword(service, pair.account));
        expectOtherIntact(pair.other);
        ASSERT_EQ(keychain.deleteGenericPassword(service, pair.other), std::nullopt);
    }
}
