// The speaker-password store against the environment's gnome-keyring, cross-checked with
// secret-tool, and the application's preferences for the passwords of older versions.

#include "TestEnv.h"

#include "dorovirivev/CWKeychainAccess.h"
#include "dorovirivev/CWKeychainAccessImpl.h"
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QUuid>

#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Gives each test an empty start and two ways to look at the result. Passwords go in and out
// through `store`, while secret-tool reads the keyring on its own, so a mistake shared by storing
// and reading would still show. Old-style passwords are planted straight into the preferences
// dictionary, bypassing the store.
class SpeakerPasswords : public testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("DBUS_SESSION_BUS_ADDRESS");
        testenv::require("XDG_CONFIG_HOME");
        // Items left by an earlier test have to go, since one test counts every item of the
        // service and expects exactly one.
        CWKeychainAccessSecKeychainImpl().deleteAll();
        // Drops the whole dictionary, including foreign entries such as "Something Else", which
        // `deleteAllAccounts` leaves in place.
        defaults().removeObjectForKey(CWKeychainAccessUserDefaultsKey);
    }

    static UserDefaults &defaults() { return UserDefaults::standardUserDefaults(); }
    // Id128 gives 32 lower-case hex digits without braces or dashes, so an account is "zz-" and 12
    // of them, 15 characters in all. The lower case matters where a test needs `toUpper()` to give
    // a different account.
    static QString newAccount() { return "zz-" + QUuid::createUuid().toString(QUuid::Id128).left(12); }

    // The preferences hold all accounts in one dictionary, so it is read, extended and written
    // back whole; writing only the new entry would lose the others. A failed assertion here
    // returns from this helper only, and the test goes on.
    static void putOldPassword(const QString &account, const QString &password)
    {
        QVariantMap entries = defaults().dictionaryForKey(CWKeychainAccessUserDefaultsKey).value_or(QVariantMap());
        entries.insert(CWKeychainAccessUserDefaultsEntry(account), password);
        ASSERT_EQ(defaults().setObject(entries, CWKeychainAccessUserDefaultsKey), std::nullopt);
    }
    static QVariantMap oldPasswords()
    {
        return defaults().dictionaryForKey(CWKeychainAccessUserDefaultsKey).value_or(QVariantMap());
    }

    // Searches the raw file, so a password is found under whatever key it was written. A file that
    // can't be opened counts as not containing the text.
    static bool preferencesFileContains(const QByteArray &text)
    {
        QFile file(defaults().filePath());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    }

    // Callers compare the result byte for byte with the UTF-8 password, so it must be neither
    // trimmed nor decoded.
    static QByteArray toolLookup(const QString &account)
    {
        // Nothing found and no keyring both answer nothing; only the latter says why.
        const auto r = testenv::run("secret-tool", {"lookup", "service", "Remote Speaker", "account", account});
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        return r.out;
    }
    // Both outputs are joined, so callers can look for a label or an attribute line without caring
    // which stream carried it.
    static QByteArray toolSearch(const QString &account)
    {
        const auto r = testenv::run("secret-tool", {"search", "service", "Remote Speaker", "account", account});
        return r.out + r.err;
    }

    CWKeychainAccess &store = CWKeychainAccess::defaultKeychain();
};

} // namespace

TEST_F(SpeakerPasswords, StoresReplacesKeepingTheLabelReadsAndRemoves)
{
    const QString account = newAccount();
    ASSERT_TRUE(store.setPassword("first", account, "Kitchen"));
    EXPECT_FALSE(store.lastError());
    EXPECT_EQ(toolLookup(account), "first");
    const QByteArray item = toolSearch(account);
    EXPECT_TRUE(item.contains("label = Kitchen")) << item.toStdString();
    EXPECT_TRUE(item.contains("attribute.description = AirTunes remote speaker password")) << item.toStdString();

    // The literal is split because a hex escape takes every hex digit after it: unsplit, the "c"
    // of "cond" would join \xa9. The two bytes are the UTF-8 form of é, which checks that text
    // beyond ASCII survives.
    ASSERT_TRUE(store.setPassword("s\xc3\xa9" "cond", account, "Another label"));
    EXPECT_EQ(toolLookup(account), "s\xc3\xa9" "cond");
    EXPECT_TRUE(toolSearch(account).contains("label = Kitchen")) << "replacing keeps the item's label";
    EXPECT_EQ(store.passwordForAccount(account), QString("s\xc3\xa9" "cond"));

    EXPECT_TRUE(store.removePasswordForAccount(account));
    EXPECT_EQ(toolLookup(account), "");
    EXPECT_EQ(store.passwordForAccount(account), std::nullopt);
    EXPECT_FALSE(store.removePasswordForAccount(account)) << "nothing left to remove";
    EXPECT_FALSE(preferencesFileContains("first")) << "nothing went to the preferences";
}

TEST_F(SpeakerPasswords, PasswordFromThePreferencesMovesIntoTheKeychainOnFirstRead)
{
    const QString account = newAccount(), other = newAccount();
    putOldPassword(account, "old secret");
    putOldPassword(other, "left alone");

    EXPECT_EQ(store.passwordForAccount(account), QString("old secret"));
    EXPECT_EQ(toolLookup(account), "old secret");
    // The old entry has no label to take over, so the move makes one from "Remote Speaker: " and
    // the account.
    EXPECT_TRUE(toolSearch(account).contains("label = Remote Speaker: " + account.toUtf8()));
    EXPECT_FALSE(oldPasswords().contains(CWKeychainAccessUserDefaultsEntry(account)));
    // Only the entry that was read moves; the rest of the dictionary is written back unchanged.
    EXPECT_EQ(oldPasswords().value(CWKeychainAccessUserDefaultsEntry(other)), "left alone");
    // From now on it comes from the keychain.
    EXPECT_EQ(store.passwordForAccount(account), QString("old secret"));

    // A password the keychain already holds wins over an old one, which stays where it is.
    const QString both = newAccount();
    ASSERT_TRUE(store.setPassword("new", both, "Both"));
    putOldPassword(both, "stale");
    EXPECT_EQ(store.passwordForAccount(both), QString("new"));
    EXPECT_EQ(oldPasswords().value(CWKeychainAccessUserDefaultsEntry(both)), "stale");
}

TEST_F(SpeakerPasswords, StoringRemovesTheOldPreferencesEntryAndNeverWritesOne)
{
    const QString account = newAccount();
    putOldPassword(account, "old");
    ASSERT_TRUE(store.setPassword("new", account, "Label"));
    EXPECT_FALSE(oldPasswords().contains(CWKeychainAccessUserDefaultsEntry(account)));
    EXPECT_EQ(toolLookup(account), "new");

    // The preferences form, used directly, can read and remove old passwords but refuses to store
    // one, and reports an error.
    CWKeychainAccessUserDefaultsImpl preferences(defaults());
    EXPECT_FALSE(preferences.setPassword("plain", account, "Label"));
    EXPECT_TRUE(preferences.lastError());
    EXPECT_FALSE(oldPasswords().contains(CWKeychainAccessUserDefaultsEntry(account)));
    EXPECT_FALSE(preferencesFileContains("plain"));
    EXPECT_FALSE(preferencesFileContains("new"));
}

TEST_F(SpeakerPasswords, ANullOrEmptyAccountMatchesNothingAndChangesNothing)
{
    const QString someone = newAccount();
    ASSERT_TRUE(store.setPassword("someone's", someone, "Someone"));
    // Gives the empty account an entry that really exists, so a form that skipped the account
    // check would find or remove it.
    putOldPassword(QString(), "under an empty account");

    CWKeychainAccessSecKeychainImpl keychainForm;
    CWKeychainAccessUserDefaultsImpl preferencesForm(defaults());
    // The list type is spelled out because the three pointers have different types, from which no
    // common one is deduced.
    for (CWKeychainAccess *form : std::initializer_list<CWKeychainAccess *>{&store, &keychainForm, &preferencesForm}) {
        // The two compare equal in Qt but differ in `isNull()`, so a check for null alone would
        // let the second through.
        for (const QString &account : {QString(), QString("")}) {
            EXPECT_EQ(form->passwordForAccount(account), std::nullopt);
            EXPECT_FALSE(form->setPassword("intruder", account, "Label"));
            EXPECT_FALSE(form->removePasswordForAccount(account));
            ASSERT_TRUE(form->lastError());
        }
    }
    EXPECT_EQ(toolLookup(someone), "someone's");
    EXPECT_TRUE(oldPasswords().contains(CWKeychainAccessUserDefaultsEntry(QString())));
    // With `--all` the tool lists every match, not just one; the single label expected is that of
    // `someone`.
    EXPECT_EQ(testenv::run("secret-tool", {"search", "--all", "service", "Remote Speaker"}).out.count("label = "), 1)
        << "no item was made for an empty account";
}

TEST_F(SpeakerPasswords, AStoreWithoutALabelIsRefused)
{
    const QString account = newAccount();
    CWKeychainAccessSecKeychainImpl keychainForm;
    EXPECT_FALSE(keychainForm.setPassword("pw", account, QString()));
    EXPECT_FALSE(store.setPassword("pw", account, QString()));
    EXPECT_FALSE(store.setPassword(QString(), account, "Label"));
    EXPECT_EQ(toolLookup(account), "");
}

TEST_F(SpeakerPasswords, DeleteAllClearsBothFormsAndAnswersForBoth)
{
    const QString a = newAccount(), b = newAccount();
    ASSERT_TRUE(store.setPassword("a", a, "A"));
    ASSERT_TRUE(store.setPassword("b", b, "B"));
    putOldPassword(newAccount(), "old");
    QVariantMap entries = oldPasswords();
    // Sits in the same dictionary but isn't a password entry, so deleting has to pick entries by
    // key, not drop the dictionary.
    entries.insert("Something Else", "kept");
    ASSERT_EQ(defaults().setObject(entries, CWKeychainAccessUserDefaultsKey), std::nullopt);
    // Not a speaker password: another service.
    ASSERT_EQ(testenv::run("secret-tool", {"store", "--label=Other", "service", "Other Service", "account", a}, 10s, "x")
                  .exitCode,
              0);

    EXPECT_TRUE(store.deleteAllAccounts());
    EXPECT_EQ(toolLookup(a), "");
    EXPECT_EQ(toolLookup(b), "");
    EXPECT_EQ(oldPasswords(), QVariantMap({{"Something Else", "kept"}}));
    EXPECT_EQ(testenv::run("secret-tool", {"lookup", "service", "Other Service", "account", a}).out, "x");

    // Nothing left anywhere is still a success.
    EXPECT_TRUE(store.deleteAllAccounts());
    EXPECT_FALSE(store.lastError());
    // The combined store counts finding nothing as success, whereas the keychain form returns
    // false for the same empty state.
    EXPECT_FALSE(CWKeychainAccessSecKeychainImpl().deleteAllAccounts()) << "the keychain form alone says it found none";
}

TEST_F(SpeakerPasswords, WhatIsDoneToOneSpeakerLeavesTheOtherAlone)
{
    // Two speakers' accounts that a loose match would take for each other.
    const QString base = newAccount();
    // With a base of "zz-0123456789ab" the last pair is "zz-0123456789ab-x" and
    // "ZZ-0123456789AB-X". The second pair would catch a prefix match.
    const struct
    {
        const char *name;
        QString account;
        QString other;
    } pairs[] = {
        {"different accounts", base + "-a", base + "-b"},
        {"one the beginning of the other", base, base + ":01"},
        {"differing in case only", base + "-x", base.toUpper() + "-X"},
    };
    // What is done to `account`, and its password afterwards (none: it is gone).
    const struct
    {
        const char *name;
        std::function<bool(CWKeychainAccess &, const QString &account)> act;
        // None equals the empty result of `passwordForAccount`, so one comparison serves all three
        // operations.
        std::optional<QString> after;
    } operations[] = {
        {"read", [](CWKeychainAccess &s, const QString &account) { return s.passwordForAccount(account) == QString("mine"); },
         QString("mine")},
        {"change", [](CWKeychainAccess &s, const QString &account) { return s.setPassword("changed", account, "Mine"); },
         QString("changed")},
        {"remove", [](CWKeychainAccess &s, const QString &account) { return s.removePasswordForAccount(account); },
         std::nullopt},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.name);
        for (const auto &operation : operations) {
            SCOPED_TRACE(operation.name);
            ASSERT_TRUE(store.setPassword("mine", pair.account, "Mine"));
            ASSERT_TRUE(store.setPassword("theirs", pair.other, "Theirs"));
            EXPECT_TRUE(operation.act(store, pair.account));
            EXPECT_EQ(store.passwordForAccount(pair.account), operation.after);
            EXPECT_EQ(store.passwordForAccount(pair.other), QString("theirs"));
            EXPECT_EQ(toolLookup(pair.other), "theirs");
            EXPECT_TRUE(toolSearch(pair.other).contains("label = Theirs"));
            // Not checked, because after "remove" there is nothing left and the call returns
            // false.
            store.removePasswordForAccount(pair.account);
            // Must succeed: the neighbour has to outlive the operation, and the next round starts
            // with neither account stored.
            ASSERT_TRUE(store.removePasswordForAccount(pair.other));
        }

        // A speaker with no password beside one that has one: not found, and the other stays.
        ASSERT_TRUE(store.setPassword("theirs", pair.other, "Theirs"));
        EXPECT_EQ(store.passwordForAccount(pair.account), std::nullopt);
        // Stops the test before the empty optional would be dereferenced.
        ASSERT_TRUE(store.lastError());
        EXPECT_TRUE(store.lastError()->is(NSOSStatusErrorDomain, errSecItemNotFound));
        EXPECT_FALSE(store.removePasswordForAccount(pair.account));
        ASSERT_TRUE(store.lastError());
        EXPECT_TRUE(store.lastError()->is(NSOSStatusErrorDomain, errSecItemNotFound));
        EXPECT_EQ(store.passwordForAccount(pair.other), QString("theirs"));
        ASSERT_TRUE(store.removePasswordForAccount(pair.other));
    }
}
