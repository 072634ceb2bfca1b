// The source submenu against the test environment's sound server and session bus: an application
// playing now is listed under the running ones and choosing it makes it the source; a script that
// chooses an application, on the real board, records it among the recent applications as the
// menu does; both read back through preferences of their own, as the next launch reads them.

#include "AppTestSupport.h"
#include "TestEnv.h"
#include "app/CWApplicationBoard.h"
#include "app/CWScriptingModel.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioTarget.h"
#include "support/PulseTestSupport.h"
#include "virirez/FNApplicationReference.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMenu>

using namespace std::chrono_literals;
using apptest::itemIn;

namespace {

// The recent applications as the next launch reads them.
QVariantList storedRecents()
{
    // A second UserDefaults on the same suite is opened at each call, so the list is read back
    // from the store and not from the controller's own preferences. Nothing stored reads as an
    // empty list, which lets a test compare directly.
    UserDefaults reloaded(UserDefaults::standardUserDefaults().suiteName());
    return CWPreferences(reloaded).autosaveApplications().value_or(QVariantList());
}

// Searches by object name, since the visible label is not unique to a section. Returns null when
// the menu has no such section yet; callers look it up again after each menuNeedsUpdate instead of
// keeping the old pointer.
QMenu *runningSubmenu(const QMenu *menu)
{
    for (QAction *item : menu->actions())
        if (item->menu() && item->menu()->objectName() == QLatin1String("sourceSectionRunning"))
            return item->menu();
    return nullptr;
}

class SourceMenuTest : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        pulsetest::PulseTest::SetUp();
        // A fatal failure in the base class only returns from that function, so without this check
        // the set-up would go on to make a sink.
        if (HasFatalFailure())
            return;
        apptest::resetPreferences();
        sink = privateSink("zz_source_menu");
    }
    void TearDown() override
    {
        // Runs after an early failure too, when there may be no controller. The menus are deleted
        // first because they can be reached only through the controller.
        if (controller) {
            delete controller->statusItemMenu();
            delete controller->speakersMenu();
            delete controller->applicationMenu();
            controller.reset();
        }
        pulsetest::PulseTest::TearDown();
    }

    // Windows, factory and callbacks are all set before buildMenus and launch, which may use them.
    // The closing ASSERT returns from this method alone, so each test checks HasFatalFailure
    // before it touches the board.
    void launch(CWAppController::BoardFactory factory)
    {
        controller = std::make_unique<CWAppController>([] { return QString("Host"); });
        controller->setWindows(std::make_unique<apptest::RecordingWindows>(log));
        controller->setBoardFactory(std::move(factory));
        controller->setPresetsSaver([] {});
        controller->setQuitter({});
        controller->buildMenus(nullptr);
        controller->launch();
        ASSERT_NE(controller->audioBoard(), nullptr);
    }

    QString sink;
    // The recording windows and the fake board are built on this list. It is declared before the
    // controller so that it is destroyed after it.
    QStringList log;
    std::unique_ptr<CWAppController> controller;
};

} // namespace

TEST_F(SourceMenuTest, AnApplicationPlayingNowIsUnderRunningAndChoosingItMakesItTheSource)
{
    // The entry id is also the application.id of the player's stream below, and the label "Radio
    // App" stands only in this entry: finding that label in the menu shows that stream and entry
    // were matched.
    const QString entry = apptest::writeDesktopEntry("zz-radio-app", "Radio App", "paplay");
    pulsetest::Player radio(sink, 1000, 30, {"--property=application.id=zz-radio-app"});
    std::shared_ptr<apptest::FakeBoard> board;
    // The factory keeps a second hold on the board it hands over, so the test can read the target
    // that the controller sets on it.
    launch([&](const std::optional<QVariantMap> &stored) { return board = std::make_shared<apptest::FakeBoard>(log, stored); });
    if (HasFatalFailure())
        return;

    // Each opening asks again: the stream shows once the server has it.
    QMenu *menu = controller->selectSourceMenu();
    QMenu *running = nullptr;
    ASSERT_TRUE(testenv::waitUntil([&] {
        // Each round rebuilds and searches again, so `running` ends up as the submenu of the last
        // update.
        controller->menuNeedsUpdate(menu);
        running = runningSubmenu(menu);
        return running && itemIn(running, "Radio App");
    }, 10s)) << "the playing application is not listed under the running ones";
    EXPECT_TRUE(itemIn(menu, "Running Applications")->isEnabled());

    itemIn(running, "Radio App")->trigger();
    ASSERT_TRUE(board->target && board->target->isApplicationTarget());
    ASSERT_NE(board->target->applicationReference(), nullptr);
    EXPECT_EQ(board->target->applicationReference()->path(), entry);
    EXPECT_TRUE(log.contains("source title Radio App")) << log.join("\n").toStdString();
    EXPECT_EQ(storedRecents(), QVariantList({entry}));

    // Opened again: ticked where it plays and among the recent ones.
    controller->menuNeedsUpdate(menu);
    running = runningSubmenu(menu);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(itemIn(running, "Radio App"), nullptr);
    EXPECT_TRUE(itemIn(running, "Radio App")->isChecked());
    ASSERT_NE(itemIn(menu, "Radio App"), nullptr) << "listed among the recent applications";
    EXPECT_TRUE(itemIn(menu, "Radio App")->isChecked());
}

TEST_F(SourceMenuTest, AnApplicationAScriptChoosesOnTheRealBoardBecomesRecent)
{
    // Nothing is played in this test: the path of the entry is enough to name the application.
    const QString player = apptest::writeDesktopEntry("zz-script-player", "Script Player", "paplay");
    launch(CWMakeApplicationBoard);
    if (HasFatalFailure())
        return;
    CWScriptingModel model(CWScriptingModel::applicationEnvironment([this] { return controller->audioBoard(); }));
    // Two separately named connections make the request travel over the bus as it would from
    // another process.
    QDBusConnection service = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "zz-source-menu-service");
    QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "zz-source-menu-client");
    ASSERT_TRUE(service.isConnected() && client.isConnected());
    ASSERT_TRUE(model.registerOn(service));
    // The model answers in this same thread, so a blocking call would hold up its own reply. The
    // wait of 25 s is longer than the call's 20 s, so a call that times out still comes back as an
    // error reply with a message.
    const auto call = [&](const QString &interface, const QString &member, const QVariantList &arguments) {
        // Addressed by the connection's unique name, so no well-known name has to be owned on the
        // bus.
        QDBusMessage message = QDBusMessage::createMethodCall(service.baseService(), CWScriptingModel::kRootPath, interface, member);
        message.setArguments(arguments);
        QDBusPendingCall pending = client.asyncCall(message, 20000);
        EXPECT_TRUE(testenv::waitUntil([&] { return pending.isFinished(); }, 25s)) << member.toStdString();
        return pending.reply();
    };

    const QDBusMessage made = call(CWScriptingModel::kApplicationInterface, "MakeSource", {"application", player, -1});
    ASSERT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
    const QDBusObjectPath source = made.arguments().value(0).value<QDBusObjectPath>();
    EXPECT_TRUE(storedRecents().isEmpty()) << "made, not chosen";
    // Set takes its value as a D-Bus variant. Without the QDBusVariant wrapper the path would go
    // out as a bare object path and the signature would not match.
    const QDBusMessage set = call("org.freedesktop.DBus.Properties", "Set",
                                  {CWScriptingModel::kApplicationInterface, "CurrentSource",
                                   QVariant::fromValue(QDBusVariant(QVariant::fromValue(source)))});
    ASSERT_EQ(set.type(), QDBusMessage::ReplyMessage) << set.errorMessage().toStdString();
    ASSERT_NE(controller->audioBoard()->sourceTarget()->applicationReference(), nullptr);
    EXPECT_EQ(controller->audioBoard()->sourceTarget()->applicationReference()->path(), player);
    EXPECT_EQ(storedRecents(), QVariantList({player}));

    // The system output chosen next leaves the recent applications as they are.
    controller->sourceMenuDidSelectSystemAudio();
    EXPECT_EQ(storedRecents(), QVariantList({player}));

    // The model leaves the bus while its connection is still open. Disconnecting then frees the
    // two names; the connections themselves close when the local copies go.
    model.unregister();
    QDBusConnection::disconnectFromBus("zz-source-menu-service");
    QDBusConnection::disconnectFromBus("zz-source-menu-client");
}
