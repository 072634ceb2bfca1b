// What scripts and the settings window see of a running controller: gdbus, as a script would,
// reads the track and artwork of a session that a test sender opens on the controller's server,
// and its PlayPause reaches the linked sender's remote control; the settings window's speaker
// name and password cannot be edited while that session is received.

#include "ControllerFakes.h"
#include "GdbusImage.h"
#include "Glue/SVSAppController.h"
#include "SVSApplicationScripting.h"
#include "SVSApplicationWindows.h"
#include "SVSHotkeyController.h"
#include "SVSPreferencesWindow.h"
#include "TestSender.h"

#include "TestEnv.h"
#include "dezovurodarazar/SVSConnection.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"

#include "dorovirivev/DodovevazuVocabulary.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QDBusConnection>
#include <QImage>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

/// The controller on its real server over loopback, its windows those of the program.
class RunningController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        LMKAudioDeviceCenter::setBackend(std::make_shared<LMKFileAudioBackend>());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.scripting"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("Script Room"); });
        SVSAppController::Environment environment;
        environment.preferences = prefs.get();
        environment.userInterface = windows;
        environment.zizaridManager = manager;
        environment.dacpManager = std::make_shared<FakeDACP>();
        environment.output = SVSAudioOutputOptions::null();
        environment.postDistributedNotification = [](const QString &, const QVariantMap &) {};
        environment.configureServer = [](SVSServer &server) {
            server.setBindAddress(FNBindAddress::Loopback);
            server.setUsesSleepManager(false);
        };
        controller = std::make_unique<SVSAppController>(environment);
        controller->applicationDidFinishWelcoming();
        ASSERT_TRUE(controller->server()->isStarted());
    }

    bool waitForState(unsigned state) { return testenv::waitUntil([&] { return controller->state() == state; }, 10s); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<SVSApplicationWindows> windows = std::make_shared<SVSApplicationWindows>();
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::unique_ptr<SVSAppController> controller;
};

/// gdbus run to its end while this process answers on the bus; its standard output.
QString gdbus(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("gdbus"), arguments);
    EXPECT_TRUE(process.waitForStarted()) << "gdbus did not start";
    EXPECT_TRUE(testenv::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20s)) << "gdbus did not end";
    if (exitCode)
        *exitCode = process.exitCode();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QStringList propertyCall(const QString &destination, const QString &name)
{
    return {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), destination,
            QStringLiteral("--object-path"), SVSApplicationScripting::kObjectPath, QStringLiteral("--method"),
            QStringLiteral("org.freedesktop.DBus.Properties.Get"), SVSApplicationScripting::kInterface, name};
}

} // namespace

TEST_F(RunningController, ScriptsReadTheSessionsTrackAndArtworkAndTheirCommandsReachTheSender)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    // Reached by the connection's own name: the program's well-known one may be taken by a
    // program another test runs.
    SVSApplicationScripting scripting(SVSScriptingSource::forController(*controller));
    ASSERT_TRUE(scripting.registerOn(bus, false));
    const QString me = bus.baseService();

    // Nothing received, no sender: an empty title and no artwork.
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("trackTitle"))), QStringLiteral("(<''>,)"));
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("isConnected"))), QStringLiteral("(<false>,)"));

    TestSender peer(controller->server()->port(), "SOMEONE");
    ASSERT_TRUE(peer.startSession());
    ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
    ASSERT_TRUE(peer.sendTrack("Naima", "John Coltrane", "Giant Steps"));
    QImage cover(8, 4, QImage::Format_RGB32);
    cover.fill(QColor(200, 30, 60));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(cover.save(&buffer, "PNG"));
    ASSERT_TRUE(peer.sendArtwork(png));
    ASSERT_TRUE(testenv::waitUntil([&] { return !controller->currentConnection()->daapTrackArt().isNull(); }, 5s));

    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("trackTitle"))), QStringLiteral("(<'Naima'>,)"));
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("artist"))), QStringLiteral("(<'John Coltrane'>,)"));
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("isConnected"))), QStringLiteral("(<true>,)"));
    // The artwork as bytes: gdbus prints them as a byte string; the image it decodes to is the one sent.
    const auto artworkProperty = [&] {
        // Bytes, once the picture is encoded ("@ay []" while it is).
        const QString artwork = gdbus(propertyCall(me, QStringLiteral("artwork")));
        EXPECT_TRUE(artwork.startsWith(QStringLiteral("(<[byte ")) || artwork == QStringLiteral("(<@ay []>,)")) << artwork.left(80).toStdString();
        return imageFromGdbusBytes(artwork);
    };
    QImage received;
    EXPECT_TRUE(testenv::waitUntil([&] { return !(received = artworkProperty()).isNull(); }, 10s));
    ASSERT_FALSE(received.isNull());
    EXPECT_EQ(received.size(), cover.size());
    EXPECT_EQ(received.pixelColor(3, 2), cover.pixelColor(3, 2));

    // Linked, the sender whose session this is has its own track count first; the commands go to
    // its remote control.
    auto sender = std::make_shared<FakeClient>(QStringLiteral("Desk"), QStringLiteral("SOMEONE"));
    sender->metadata = {true, QStringLiteral("So What"), QString(), QStringLiteral("Miles Davis")};
    QImage senderArt(5, 4, QImage::Format_RGB32);
    senderArt.fill(QColor(10, 200, 30));
    sender->metadata.albumArt = senderArt;
    manager->browse(sender);
    manager->current = sender;
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("trackTitle"))), QStringLiteral("(<'So What'>,)"));
    EXPECT_EQ(gdbus(propertyCall(me, QStringLiteral("album"))), QStringLiteral("(<'Giant Steps'>,)"))
        << "a value the sender does not have comes from the session";
    // A new picture is encoded away from the main thread: the property has it once that is done.
    QImage senderReceived;
    EXPECT_TRUE(testenv::waitUntil([&] { return (senderReceived = artworkProperty()).size() == senderArt.size(); }, 10s));
    EXPECT_EQ(senderReceived.size(), senderArt.size());
    EXPECT_EQ(senderReceived.pixelColor(1, 1), senderArt.pixelColor(1, 1)) << "the sender's album art comes first";
    for (const char *method : {"PlayPause", "Next", "Previous"})
        gdbus({QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), me, QStringLiteral("--object-path"),
               SVSApplicationScripting::kObjectPath, QStringLiteral("--method"),
               SVSApplicationScripting::kInterface + QLatin1Char('.') + QLatin1String(method)});
    EXPECT_EQ(sender->calls, (QStringList{SVDodovevazuPlayPause, SVDodovevazuNextTrack, SVDodovevazuPreviousTrack}));
}

TEST_F(RunningController, SpeakerNameAndPasswordCannotBeEditedWhileASessionIsReceived)
{
    windows->showPreferencesWindow();
    SVSPreferencesWindow *window = windows->preferencesWindow();
    ASSERT_NE(window, nullptr);
    const auto editable = [&] {
        return window->mServerNameField->isEnabled() && window->mUsePasswordButton->isEnabled()
               && window->mWarningTextField->isHidden();
    };
    const auto locked = [&] {
        return !window->mServerNameField->isEnabled() && !window->mUsePasswordButton->isEnabled()
               && !window->mPasswordField->isEnabled() && !window->mWarningTextField->isHidden();
    };
    EXPECT_TRUE(editable());
    EXPECT_EQ(window->mServerNameField->text(), QStringLiteral("Script Room"));

    {
        TestSender peer(controller->server()->port(), "SOMEONE");
        ASSERT_TRUE(peer.startSession());
        ASSERT_TRUE(waitForState(SVSAppController::StateReceiving));
        EXPECT_TRUE(locked());
        // A window opened during the session starts locked too.
        SVSPreferencesWindow::Environment environment;
        environment.preferences = prefs.get();
        SVSPreferencesWindow late(environment);
        EXPECT_FALSE(late.mServerNameField->isEnabled());
        EXPECT_FALSE(late.mWarningTextField->isHidden());
    }
    ASSERT_TRUE(waitForState(SVSAppController::StateIdle));
    EXPECT_TRUE(editable());
}

// The settings window's recorders set the running hot keys (not only the stored preference, which
// the hot keys would write over at quit), and what they set is stored at once.
TEST_F(RunningController, HotKeyRecordersSetTheRunningHotKeys)
{
    SVSHotkeyController *hotKeys = controller->hotKeyController();
    ASSERT_NE(hotKeys, nullptr);
    hotKeys->setHotkeyComboNext(FNHotKeyCombo(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Right)));
    windows->showPreferencesWindow();
    SVSPreferencesWindow *window = windows->preferencesWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->mHotKeyNext->keySequence(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Right));

    window->mHotKeyPlayPause->setKeySequence(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    Q_EMIT window->mHotKeyPlayPause->editingFinished();
    window->mHotKeyNext->clear();
    Q_EMIT window->mHotKeyNext->editingFinished();
    EXPECT_EQ(hotKeys->hotkeyComboPlayPause().keySequence(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    EXPECT_TRUE(hotKeys->hotkeyComboNext().isEmpty());
    EXPECT_EQ(prefs->hotkeyControllerRepresentation().value_or(QVariantMap()),
              (QVariantMap{{QStringLiteral("playPause"), QStringLiteral("Ctrl+Shift+P")}}));

    // Quitting stores what runs, which is what the window set.
    controller->applicationWillTerminate();
    EXPECT_EQ(prefs->hotkeyControllerRepresentation().value_or(QVariantMap()),
              (QVariantMap{{QStringLiteral("playPause"), QStringLiteral("Ctrl+Shift+P")}}));
}
