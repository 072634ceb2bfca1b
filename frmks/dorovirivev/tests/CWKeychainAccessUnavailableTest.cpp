// Without a Secret Service nothing is remembered: the caller gets a clear failure, no password
// reaches the preferences, and passwords of older versions stay readable where they are.

#include "TestEnv.h"

#include "dorovirivev/CWKeychainAccess.h"
#include "dorovirivev/CWKeychainAccessImpl.h"
#include "foundation/UserDefaults.h"
#include "keychain/Keychain.h"

#include <gtest/gtest.h>

#include <QFile>

TEST(SpeakerPasswordsWithoutSecretService, NothingIsRememberedAndTheCallerIsTold)
{
    testenv::require("XDG_CONFIG_HOME");
    // A session bus that is not there; set before anything in this process used the bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + testenv::tempDir() + "/no-bus").toUtf8());
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    ASSERT_EQ(defaults.setObject(QVariantMap{{CWKeychainAccessUserDefaultsEntry("old-speaker"), "old secret"}},
                                 CWKeychainAccessUserDefaultsKey),
              std::nullopt);

    CWKeychainAccess &store = CWKeychainAccess::defaultKeychain();
    EXPECT_FALSE(store.setPassword("fresh secret", "new-speaker", "New"));
    ASSERT_TRUE(store.lastError());
    EXPECT_TRUE(store.lastError()->is(NSOSStatusErrorDomain, errSecNotAvailable))
        << store.lastError()->debugDescription().toStdString();
    EXPECT_FALSE(store.lastError()->localizedDescription().contains("fresh secret"));
    EXPECT_EQ(store.passwordForAccount("new-speaker"), std::nullopt);

    // The old password is still read, and stays in the preferences since it could not move.
    EXPECT_EQ(store.passwordForAccount("old-speaker"), QString("old secret"));
    EXPECT_EQ(defaults.dictionaryForKey(CWKeychainAccessUserDefaultsKey)->value(CWKeychainAccessUserDefaultsEntry("old-speaker")),
              "old secret");

    QFile file(defaults.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("fresh secret"));

    // Clearing reaches the preferences, but cannot answer YES for a keychain it could not reach.
    EXPECT_FALSE(store.deleteAllAccounts());
    EXPECT_TRUE(defaults.dictionaryForKey(CWKeychainAccessUserDefaultsKey).value_or(QVariantMap()).isEmpty());
}
