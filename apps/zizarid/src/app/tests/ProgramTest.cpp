// The program itself on a desktop without a tray: it starts, says once that it has no place in
// the tray, and keeps answering its other entry point, the session bus: a second launch activates
// the first and ends at once. A request to end quits as the menu does, storing what the next
// launch starts from.

#include "TestEnv.h"

#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

using namespace std::chrono_literals;

namespace {

class Program
{
public:
    explicit Program(const QString &configHome)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("ZIZARID_DEBUG", "Application");
        environment.insert("XDG_CONFIG_HOME", configHome);
        process.setProcessEnvironment(environment);
    }
    ~Program() { testenv::stopProcess(process); }

    void start() { process.start(testenv::binaryDir() + "/bin/zizarid", {}); }
    bool waitFor(const QByteArray &text, std::chrono::milliseconds timeout = 30s)
    {
        return testenv::waitUntil([&] {
            process.waitForReadyRead(20);
            err += process.readAllStandardError();
            return err.contains(text);
        }, timeout);
    }

    QProcess process;
    QByteArray err;
};

const QByteArray kNoTray = "Zizarid could not be added to the menu bar.";

/// Starts the program on the settings in `configHome`, waits until it is up, and asks it to end.
void launchAndQuit(const QString &configHome)
{
    Program program(configHome);
    program.start();
    ASSERT_TRUE(program.process.waitForStarted());
    ASSERT_TRUE(program.waitFor(kNoTray)) << program.err.toStdString();
    program.process.terminate();
    ASSERT_TRUE(program.process.waitForFinished(30000));
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 0) << program.err.toStdString();
}

QString preferencesFile(const QString &configHome)
{
    return configHome + "/com.rizudoza.Zizarid.plist";
}

QVariantMap readPreferences(const QString &configHome)
{
    QFile file(preferencesFile(configHome));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return PropertyListSerialization::propertyListWithData(file.readAll()).toMap();
}

void writePreferences(const QString &configHome, const QVariantMap &preferences)
{
    QFile file(preferencesFile(configHome));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(PropertyListSerialization::dataWithPropertyList(preferences, PropertyListFormat::Binary));
}

/// The audio source's effects as the program stored them.
QVariantMap storedEffects(const QVariantMap &preferences)
{
    return preferences.value("audioBoard").toMap().value("audioSource").toMap().value("effectsPatch").toMap();
}

QVariantMap withEffects(QVariantMap preferences, const QVariantMap &effects)
{
    QVariantMap board = preferences.value("audioBoard").toMap();
    QVariantMap source = board.value("audioSource").toMap();
    source.insert("effectsPatch", effects);
    board.insert("audioSource", source);
    preferences.insert("audioBoard", board);
    return preferences;
}

} // namespace

TEST(Program, WithoutATrayItSaysSoOnceAndASecondLaunchActivatesIt)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QString config = testenv::tempDir();
    Program first(config);
    first.start();
    ASSERT_TRUE(first.process.waitForStarted());
    ASSERT_TRUE(first.waitFor(kNoTray)) << first.err.toStdString();

    Program second(config);
    second.start();
    ASSERT_TRUE(second.process.waitForFinished(30000)) << "a second launch ends by itself";
    second.err += second.process.readAllStandardError();
    EXPECT_EQ(second.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process.exitCode(), 0) << second.err.toStdString();
    EXPECT_FALSE(second.err.contains(kNoTray)) << "the second launch never got as far as the tray";
    EXPECT_TRUE(first.waitFor("Activated by another launch")) << first.err.toStdString();
    EXPECT_TRUE(first.waitFor("The speaker window is brought to the front")) << first.err.toStdString();

    first.process.terminate();
    ASSERT_TRUE(first.process.waitForFinished(30000));
    first.err += first.process.readAllStandardError();
    EXPECT_EQ(first.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(first.err.count(kNoTray), 1) << first.err.toStdString();

    // The bus name went with it: the next launch is the first one again.
    Program third(config);
    third.start();
    EXPECT_TRUE(third.waitFor(kNoTray)) << third.err.toStdString();
}

// The effects as the window leaves them (a boost with the volume, the equaliser) are what the
// next launch starts with: a launch reads them, its quit stores them again unchanged.
TEST(Program, TheEffectsLeftAtQuitAreTheNextLaunchesOwn)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QString config = testenv::tempDir();
    ASSERT_NO_FATAL_FAILURE(launchAndQuit(config)); // the first quit stores a board of the program's own
    const QVariantMap first = readPreferences(config);
    ASSERT_TRUE(first.contains("audioBoard")) << "nothing stored at quit";
    const QVariant equalizer = storedEffects(first).value("equalizer");
    ASSERT_TRUE(equalizer.isValid()) << "no equaliser stored";

    const struct
    {
        const char *what;
        double overdrive;
        double volume;
    } cases[] = {
        {"boost 2x at full volume", 2.0, 1.0},
        {"boost 3x at full volume", 3.0, 1.0},
        {"boost 3x at half volume", 3.0, 0.5},
        {"no boost", 1.0, 0.75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap effects = storedEffects(readPreferences(config));
        effects.insert("overdrive", c.overdrive);
        effects.insert("volume", c.volume);
        ASSERT_NO_FATAL_FAILURE(writePreferences(config, withEffects(readPreferences(config), effects)));
        ASSERT_NO_FATAL_FAILURE(launchAndQuit(config));
        const QVariantMap stored = storedEffects(readPreferences(config));
        EXPECT_EQ(stored.value("overdrive").toDouble(), c.overdrive) << "the boost did not outlive the restart";
        EXPECT_EQ(stored.value("volume").toDouble(), c.volume);
        EXPECT_EQ(stored.value("equalizer"), equalizer);
    }
}

// A quit, by a request to end as by the menu, leaves the speaker window recorded as it was:
// shown, and where it stood, so that every launch opens it at the same place.
TEST(Program, AQuitKeepsTheSpeakerWindowShownWhereItStood)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QString config = testenv::tempDir();
    QStringList origins;
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        ASSERT_NO_FATAL_FAILURE(launchAndQuit(config));
        const QVariantMap stored = readPreferences(config);
        ASSERT_TRUE(stored.contains("isMainWindowVisible")) << "the shown window was never recorded";
        EXPECT_TRUE(stored.value("isMainWindowVisible").toBool()) << "quitting recorded the window as hidden";
        origins.append(stored.value("mainWindowOrigin").toString());
    }
    EXPECT_FALSE(origins.first().isEmpty());
    EXPECT_EQ(origins, QStringList(3, origins.first())) << "the window moved between launches";
}
