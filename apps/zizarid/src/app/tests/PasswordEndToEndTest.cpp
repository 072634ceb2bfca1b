// A receiver with a password, switched on from the tray as a user does: the password window
// opens, the typed password plays, "remember" keeps it in the Secret Service (as secret-tool
// finds it), and the next switch-on asks nothing. The window is kept as a picture
// (build/artifacts/password-prompt.png).

#include "AppTestSupport.h"
#include "ReceiverPlayback.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"
#include "app/CWApplicationWiring.h"
#include "app/CWAudioBoardInterface.h"
#include "app/SVPasswordWindow.h"
#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerKeychain.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWAppController.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <iostream>

using namespace std::chrono_literals;
using apptest::speakerItem;
using apptest::speakerNamed;

namespace {

SVPasswordWindow *openPasswordWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<SVPasswordWindow *>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

class PasswordEndToEnd : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(pulsetest::pactl({"set-default-sink", privateSink("zz_prompt_speakers")}));
    }
};

} // namespace

TEST_F(PasswordEndToEnd, TheTraysPromptPlaysRemembersAndIsNotAskedAgain)
{
    testenv::require("ZZ_TESTENV_RUN");
    apptest::resetPreferences();
    peers::ShairportReceiver loft({.name = "Loft Receiver", .port = 7510, .udpPortBase = 7520, .password = "sesame"});
    QString error;
    ASSERT_TRUE(loft.start(&error)) << error.toStdString();

    CWAppController controller;
    CWWireApplicationController(controller);
    controller.setQuitter({});
    controller.launch();
    controller.audioBoard()->setSourceTarget(CWAudioTarget::systemAudioTarget());
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerItem(controller, "Loft Receiver") != nullptr; }, 30s))
        << "receiver not listed";
    const auto speaker = speakerNamed(controller, "Loft Receiver");
    ASSERT_NE(speaker, nullptr);
    // Asked by name each time: the cabinet makes the speaker anew when the receiver's record
    // goes and comes back.
    const auto stateOf = [&] {
        const auto current = speakerNamed(controller, "Loft Receiver");
        return current ? current->state() : CWSpeakerStateIdle;
    };
    const auto remote = std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker);
    ASSERT_NE(remote, nullptr);
    CWRemoteSpeakerKeychain::removePasswordForSpeaker(*remote);

    // The tray's menu is made anew as the speakers change: the item is looked for until it is there.
    // When it never comes, what the menu and the collection held and whether the receiver still ran
    // say where it went.
    const auto switchLoft = [&] {
        QAction *item = nullptr;
        const bool listed = testenv::waitUntil([&] { return (item = speakerItem(controller, "Loft Receiver")) != nullptr; }, 30s);
        if (listed) {
            item->trigger();
            return true;
        }
        std::cout << "menu:";
        if (QMenu *menu = controller.statusItemMenu())
            for (QAction *action : menu->actions())
                std::cout << " [" << action->text().toStdString() << "]";
        std::cout << "\nspeakers:";
        if (auto cabinet = controller.speakerCabinet())
            for (const auto &speaker : cabinet->allSpeakers())
                if (speaker)
                    std::cout << " [" << speaker->displayName().toStdString() << ", state " << speaker->state() << "]";
        std::cout << "\nthe receiver is " << (loft.isRunning() ? "running" : "not running") << "; its log's end:\n"
                  << loft.log().right(2000).toStdString() << std::endl;
        return false;
    };

    // The first switch-on asks.
    ASSERT_TRUE(switchLoft()) << "the receiver left the tray's menu";
    SVPasswordWindow *window = nullptr;
    ASSERT_TRUE(testenv::waitUntil([&] { return (window = openPasswordWindow()) != nullptr; }, 20s))
        << "no password window opened";
    EXPECT_TRUE(window->passwordField()->isVisible());
    EXPECT_FALSE(window->okButton()->isEnabled()) << "OK with nothing typed";
    window->passwordField()->insert(QStringLiteral("sesame")); // as typed
    EXPECT_TRUE(window->okButton()->isEnabled());
    window->rememberButton()->setChecked(true);
    testenv::waitUntil([] { return false; }, 300ms); // let it paint
    QDir().mkpath(testenv::binaryDir() + "/artifacts");
    EXPECT_TRUE(window->grab().save(testenv::binaryDir() + "/artifacts/password-prompt.png"));
    window->okButton()->click();

    ASSERT_TRUE(testenv::waitUntil([&] { return stateOf() == CWSpeakerStateConnected; }, 30s))
        << loft.log().right(3000).toStdString();
    apptest::expectReceiverPlaysSignal(loft, 3);
    if (HasFatalFailure())
        return;

    // Remembered where the desktop's own tool finds it.
    const auto found = testenv::run("secret-tool", {"search", "--all", "account", CWRemoteSpeakerKeychain::accountForSpeaker(*remote)});
    EXPECT_TRUE(found.out.contains("secret = sesame")) << found.out.toStdString() << found.err.toStdString();

    ASSERT_TRUE(switchLoft()) << "the receiver left the tray's menu";
    ASSERT_TRUE(testenv::waitUntil([&] { return stateOf() == CWSpeakerStateIdle; }, 30s));

    // The next switch-on asks nothing.
    ASSERT_TRUE(switchLoft()) << "the receiver left the tray's menu";
    ASSERT_TRUE(testenv::waitUntil([&] { return stateOf() == CWSpeakerStateConnected || openPasswordWindow(); }, 30s))
        << loft.log().right(4000).toStdString();
    EXPECT_EQ(openPasswordWindow(), nullptr) << "asked again for a remembered password";
    EXPECT_EQ(stateOf(), CWSpeakerStateConnected);

    ASSERT_TRUE(switchLoft()) << "the receiver left the tray's menu";
    EXPECT_TRUE(testenv::waitUntil([&] { return stateOf() == CWSpeakerStateIdle; }, 30s));
    CWRemoteSpeakerKeychain::removePasswordForSpeaker(*remote);
    controller.terminate();
    CWUnwireApplicationController(controller);
}
