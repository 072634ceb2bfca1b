// Each program as a person who runs it as root starts it, on a virtual display whose tray is a
// StatusNotifierItem host: a fresh configuration, no switch for the web engine's sandbox. The first
// launch shows the tour and keeps running; a request to end then quits, the tour counted as seen;
// the next launch shows none, and its tray menu's tour item shows the tour again without ending
// the program, the sending one while it transmits to shairport-sync.

#include "AppTestSupport.h"
#include "ScriptingTestProgram.h"
#include "TestEnv.h"
#include "peers/ShairportReceiver.h"
#include "peers/StatusNotifierTestHost.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <optional>

using namespace std::chrono_literals;

namespace {

struct ProgramCase
{
    const char *name;
    QString binary;      // in the build's bin/
    QString windowClass; // the display's name for its windows
    QString tourTitle;
    QString tourItem; // the tray menu's row that shows the tour
    bool transmits;   // plays to a receiver while the tour is asked for
};

/// The row of the item's menu labelled `label`, anywhere in it; none when it is not there.
std::optional<int> rowId(const sni::MenuRow &menu, const QString &label)
{
    if (menu.isVisible() && !menu.isSeparator() && menu.label() == label)
        return menu.id;
    for (const sni::MenuRow &child : menu.children)
        if (const auto found = rowId(child, label))
            return found;
    return std::nullopt;
}

} // namespace

TEST(ProgramTour, AsRootTheTourShowsAndItsMenuItemNeverEndsTheProgram)
{
    testenv::require("ZZ_TESTENV_RUN");
    sni::StatusNotifierTestHost *host = sni::StatusNotifierTestHost::running();
    ASSERT_NE(host, nullptr) << "the test program started no StatusNotifierItem host";
    const ProgramCase cases[] = {
        {"sending application", QStringLiteral("zizarid"), QStringLiteral("Zizarid"), QStringLiteral("Zizarid Tour"),
         QStringLiteral("Tour"), true},
        {"receiving application", QStringLiteral("davudov-ovuraruza"), QStringLiteral("Davudov Ovuraruza"),
         QStringLiteral("Davudov Ovuraruza Tour"), QStringLiteral("Tour"), false},
    };
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"ZIZARID_SKIP_TOUR", "QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), testenv::tempDir());
        const auto tourShown = [&] { return apptest::programWindowTitles(c.binary, c.windowClass).contains(c.tourTitle); };

        std::optional<peers::ShairportReceiver> receiver;
        for (const int launch : {1, 2}) {
            SCOPED_TRACE(launch);
            const qsizetype itemsBefore = host->registeredItems().size();
            QProcess program;
            program.setProcessEnvironment(environment);
            program.setProcessChannelMode(QProcess::ForwardedChannels);
            program.start(testenv::binaryDir() + QStringLiteral("/bin/") + c.binary, {});
            ASSERT_TRUE(program.waitForStarted());
            const auto running = [&] { return program.state() == QProcess::Running; };

            if (launch == 1) {
                EXPECT_TRUE(testenv::waitUntil([&] { return tourShown() || !running(); }, 60s));
                // The engine starts its page process once the window shows; let it.
                testenv::waitUntil([&] { return !running(); }, 2s);
                ASSERT_TRUE(running()) << "the first launch ended (exit code " << program.exitCode() << ")";
                EXPECT_TRUE(tourShown()) << "the tour is not on the display";
                testenv::stopProcess(program);
                EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
                continue;
            }

            // The tour was seen: the tray comes at once, with the item that shows it again.
            ASSERT_TRUE(testenv::waitUntil([&] { return host->registeredItems().size() > itemsBefore || !running(); }, 30s));
            ASSERT_TRUE(running()) << "the second launch ended";
            EXPECT_FALSE(tourShown()) << "the tour came back after it was seen";
            const QString item = host->registeredItems().value(itemsBefore);

            QString speaker;
            if (c.transmits) {
                receiver.emplace(peers::ShairportOptions{.name = QStringLiteral("Tour Receiver"), .port = 7660, .udpPortBase = 7680});
                QString error;
                ASSERT_TRUE(receiver->start(&error)) << error.toStdString();
                // A player's audio as the source: its capture asks nothing of the other tests' outputs.
                const auto made = apptest::busctl({"call", apptest::kService, apptest::kRoot, apptest::kApp, "MakeSource", "ssi",
                                                   "application", "/usr/share/applications/mpv.desktop", "0"});
                ASSERT_EQ(apptest::objectPaths(made.out).size(), 1) << made.out.toStdString() << made.err.toStdString();
                ASSERT_EQ(apptest::busctl({"set-property", apptest::kService, apptest::kRoot, apptest::kApp, "CurrentSource", "o",
                                           apptest::objectPaths(made.out)[0]})
                              .exitCode,
                          0);
                ASSERT_TRUE(testenv::waitUntil([&] {
                    const auto listed = apptest::gdbus({"--object-path", apptest::kRoot, "--method",
                                                        "org.freedesktop.DBus.Properties.Get", apptest::kApp, "AllSpeakers"});
                    for (const QString &path : apptest::objectPaths(listed.out))
                        if (apptest::busctl({"get-property", apptest::kService, path, apptest::kSpeaker, "Name"}).out.contains("Tour Receiver"))
                            speaker = path;
                    return !speaker.isEmpty();
                }, 30s)) << "the program does not list the receiver";
                const auto connected = apptest::gdbus({"--object-path", speaker, "--method", apptest::kSpeaker + ".Connect", ""});
                ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();
            }
            const auto transmitting = [&] {
                return apptest::busctl({"get-property", apptest::kService, speaker, apptest::kSpeaker, "Connected"}).out.trimmed() == "b true";
            };
            if (c.transmits)
                ASSERT_TRUE(transmitting());

            std::optional<sni::MenuRow> menu;
            std::optional<int> tour;
            ASSERT_TRUE(testenv::waitUntil([&] {
                host->menuAboutToShow(item);
                menu = host->menuLayout(item);
                return menu && (tour = rowId(*menu, c.tourItem));
            }, 15s)) << "no " << c.tourItem.toStdString() << " in " << (menu ? sni::shownRows(*menu).join(" | ").toStdString() : "no menu");
            ASSERT_TRUE(host->clickMenuRow(item, *tour));
            EXPECT_TRUE(testenv::waitUntil([&] { return tourShown() || !running(); }, 60s));
            testenv::waitUntil([&] { return !running(); }, 2s);
            ASSERT_TRUE(running()) << "the tour's menu item ended the program (exit code " << program.exitCode() << ")";
            EXPECT_TRUE(tourShown()) << "the tour is not on the display";
            if (c.transmits)
                EXPECT_TRUE(transmitting()) << "the transmission stopped with the tour";
            testenv::stopProcess(program);
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        }
    }
}
