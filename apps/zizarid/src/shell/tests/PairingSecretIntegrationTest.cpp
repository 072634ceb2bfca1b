// Pairing secrets against the real Secret Service of the test environment.

#include "shell/CWPreferences.h"
#include "shell/CWSecretServiceKeychain.h"

#include "TestEnv.h"
#include "foundation/UserDefaults.h"
#include "keychain/Keychain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

class PairingSecretIntegrationTest : public ::testing::Test
{
protected:
    // The process id in the domain and the speaker name keeps runs side by side from sharing a
    // preferences file or a keyring entry.
    QString suite = QStringLiteral("com.rizudoza.zizarid.pairing-test-%1").arg(QCoreApplication::applicationPid());
    QString speaker = QStringLiteral("Living Room@%1").arg(QCoreApplication::applicationPid());
    UserDefaults defaults{suite};
    // Must follow suite and defaults: members are built in declaration order, and prefs works on
    // defaults.
    CWPreferences prefs{defaults};
    Keychain keychain;
    const QByteArray seed = QByteArray::fromHex("8f1e0c5a7b3d2e4f60718293a4b5c6d7e8f90112233445566778899aabbccddee");

    void SetUp() override { testenv::require("DBUS_SESSION_BUS_ADDRESS"); }
    void TearDown() override
    {
        // The keyring entry outlives the process, so it has to be deleted even when a test stops
        // early at an ASSERT.
        keychain.deleteGenericPassword(CWPairingSecretService, speaker);
        defaults.removePersistentDomainForName(suite);
    }
    // Raw bytes of the preferences file. A failed open gives an empty array, in which every "does
    // not contain" check would pass, hence the isEmpty check in the first test.
    QByteArray fileBytes() const
    {
        QFile file(defaults.filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    std::optional<QByteArray> inKeyring() const
    {
        Error error;
        const auto secret = keychain.findGenericPassword(CWPairingSecretService, speaker, &error);
        // Only "not found" counts as no secret; another keyring error fails the test instead of
        // passing for an absent entry.
        if (!secret) {
            EXPECT_TRUE(error.is(NSOSStatusErrorDomain, errSecItemNotFound)) << qPrintable(error.debugDescription());
        }
        return secret;
    }
};

TEST_F(PairingSecretIntegrationTest, SecretSeedLivesInTheKeyringOnly)
{
    const QVariantMap tokens{{"secretSeed", seed}, {"ltpk", QByteArray(32, 'k')}, {"hkPairingID", "P-1"},
                             {"hkAccessoryID", "A-1"}, {"hkAccessoryLTPK", QByteArray(32, 'a')}};
    prefs.setLTPKTokens(tokens, speaker);

    EXPECT_FALSE(fileBytes().isEmpty());
    EXPECT_FALSE(fileBytes().contains("secretSeed"));
    // Searching for the raw seed is meaningful because the file keeps byte arrays unencoded, as
    // the next test shows when it finds the same bytes.
    EXPECT_FALSE(fileBytes().contains(seed));
    EXPECT_TRUE(fileBytes().contains("hkAccessoryID"));
    EXPECT_EQ(inKeyring(), seed);
    EXPECT_EQ(keychain.labelOfGenericPassword(CWPairingSecretService, speaker), "Zizarid pairing: " + speaker);

    // Another launch reads the whole tokens back.
    UserDefaults again(suite);
    // Fresh objects over the same domain hold nothing from prefs, so equality means file and
    // keyring were joined again into all five tokens.
    CWPreferences relaunched(again);
    EXPECT_EQ(relaunched.ltpkTokensForSpeaker(speaker), tokens);

    // A new pairing replaces the secret; tokens without one remove it.
    QVariantMap repaired = tokens;
    repaired.insert("secretSeed", QByteArray(32, 's'));
    prefs.setLTPKTokens(repaired, speaker);
    EXPECT_EQ(inKeyring(), QByteArray(32, 's'));
    prefs.setLTPKTokens({{"ltpk", QByteArray(32, 'k')}}, speaker);
    EXPECT_EQ(inKeyring(), std::nullopt);
    // The new map replaces the old one whole: the three hk entries are gone too, not merged in.
    EXPECT_EQ(prefs.ltpkTokensForSpeaker(speaker), (QVariantMap{{"ltpk", QByteArray(32, 'k')}}));
}

TEST_F(PairingSecretIntegrationTest, SecretInAnOlderFileMovesToTheKeyring)
{
    // Writing through defaults bypasses setLTPKTokens and leaves the seed in the file. setObject
    // gives something false on success.
    ASSERT_FALSE(defaults.setObject(QVariantMap{{speaker, QVariantMap{{"secretSeed", seed}, {"ltpk", QByteArray("k")}}}},
                                    "speakerLTPKTokens"));
    ASSERT_TRUE(fileBytes().contains(seed));
    // Reading alone triggers the move: the caller still gets the seed, while the file loses both
    // the key and its bytes.
    const auto tokens = prefs.ltpkTokensForSpeaker(speaker);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->value("secretSeed").toByteArray(), seed);
    EXPECT_EQ(inKeyring(), seed);
    EXPECT_FALSE(fileBytes().contains(seed));
    EXPECT_FALSE(fileBytes().contains("secretSeed"));
}
