// Hot keys on a display that lets no application grab keys (Wayland, or no X11 connection at
// all): the keys keep their combinations for the preferences, are not registered, and the log
// says why once.

#include "SVSHotkeyController.h"

#include <gtest/gtest.h>

TEST(SVSHotkeyControllerWithoutX11, KeysAreKeptButNotRegisteredAndTheLogSaysSoOnce)
{
    ASSERT_FALSE(FNHotKey2::areHotKeysAvailable()) << "this test runs on a display without X11";
    QStringList commands;
    testing::internal::CaptureStderr();
    {
        SVSHotkeyController keys([&](const QString &command) { commands << command; });
        keys.setPlistRepresentation(QVariantMap{{"playPause", "Ctrl+Alt+P"}, {"next", "Ctrl+Alt+N"}});
        EXPECT_EQ(keys.plistRepresentation(), (QVariantMap{{"playPause", "Ctrl+Alt+P"}, {"next", "Ctrl+Alt+N"}}));
        FNHotKey2 direct([] {});
        direct.setHotKeyCombo(FNHotKeyCombo(QKeySequence(QStringLiteral("Ctrl+Alt+X"))));
        EXPECT_FALSE(direct.isRegistered());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string said = "Global hot keys are not available on this display";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << "said more than once: " << log;
    EXPECT_TRUE(commands.isEmpty());
}
