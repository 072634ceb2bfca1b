// The receiving application's global hot keys: their preference form (portable key-sequence text
// under four keys), and on a virtual X display, key presses made with xdotool that reach the
// controller's remote-control command and so the DACP link, NumLock on or off, while the keys are
// registered and not after they are cleared.

#include "DACPSender.h"
#include "DACPTestSupport.h"
#include "LoopbackController.h"
#include "PressKeys.h"
#include "dacp/SVSDACPManager.h"
#include "SVSHotkeyController.h"
#include "TestEnv.h"

#include "dorovirivev/DodovevazuVocabulary.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// What the preferences keep: each key's text, keys without a combination left out, and anything
// unreadable giving no combination.
TEST(SVSHotkeyController, PlistRepresentationIsPortableKeySequenceText)
{
    QStringList commands;
    SVSHotkeyController keys([&](const QString &command) { commands << command; });
    EXPECT_TRUE(keys.plistRepresentation().isEmpty());

    const QVariantMap stored{{"showHide", "Ctrl+Alt+H"}, {"playPause", "Meta+Shift+F8"}, {"next", "Media Next"}};
    keys.setPlistRepresentation(stored);
    EXPECT_EQ(keys.plistRepresentation(), stored);
    EXPECT_EQ(keys.hotkeyComboPlayPause().keyCombination(),
              QKeyCombination(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_F8));
    EXPECT_TRUE(keys.hotkeyComboPrev().isEmpty());

    // Not a dictionary: nothing changes.
    keys.setPlistRepresentation(QStringLiteral("Ctrl+P"));
    keys.setPlistRepresentation(QVariantList{"Ctrl+P"});
    EXPECT_EQ(keys.plistRepresentation(), stored);

    // Values that are no key combination clear their key.
    keys.setPlistRepresentation(QVariantMap{{"showHide", 42}, {"playPause", ""}, {"next", "Ctrl+Alt+N"}, {"prev", "Nonsense+"}});
    EXPECT_EQ(keys.plistRepresentation(), (QVariantMap{{"next", "Ctrl+Alt+N"}}));
    EXPECT_TRUE(commands.isEmpty());

    // A text the toolkit reads as a combination whose own text does not read back (a NUL key)
    // is no combination either: it would be written out as something that is lost next time.
    keys.setPlistRepresentation(QVariantMap{{"prev", QString::fromLatin1("Ctrl+\0", 6)}, {"next", "Ctrl+Alt+N"}});
    EXPECT_EQ(keys.plistRepresentation(), (QVariantMap{{"next", "Ctrl+Alt+N"}}));

    // Every key the display layer grabs, with every set of modifiers, survives the text form.
    QList<Qt::Key> grabbable;
    for (int key = Qt::Key_Space; key <= Qt::Key_AsciiTilde; ++key)
        if (key < 'a' || key > 'z') // the toolkit's letter keys are the capitals
            grabbable << Qt::Key(key);
    for (int key = Qt::Key_F1; key <= Qt::Key_F35; ++key)
        grabbable << Qt::Key(key);
    grabbable << Qt::Key_Home << Qt::Key_Left << Qt::Key_Up << Qt::Key_Right << Qt::Key_Down << Qt::Key_PageUp
              << Qt::Key_PageDown << Qt::Key_End << Qt::Key_Insert << Qt::Key_Delete << Qt::Key_Escape << Qt::Key_Return
              << Qt::Key_Tab << Qt::Key_Backspace << Qt::Key_MediaPlay << Qt::Key_MediaTogglePlayPause
              << Qt::Key_MediaStop << Qt::Key_MediaPrevious << Qt::Key_MediaNext << Qt::Key_MediaPause;
    const Qt::KeyboardModifier modifiers[] = {Qt::ControlModifier, Qt::AltModifier, Qt::ShiftModifier, Qt::MetaModifier};
    for (const Qt::Key key : grabbable) {
        for (int set = 0; set < 16; ++set) {
            Qt::KeyboardModifiers chosen;
            for (int m = 0; m < 4; ++m)
                if (set & (1 << m))
                    chosen |= modifiers[m];
            const FNHotKeyCombo combo{QKeySequence(QKeyCombination(chosen, key))};
            ASSERT_FALSE(combo.isEmpty()) << key;
            EXPECT_EQ(FNHotKeyCombo::hotKeyComboFromPlistRepresentation(combo.plistRepresentation()), combo)
                << qPrintable(combo.plistRepresentation().toString());
        }
    }
}

class HotkeyOnDisplay : public LoopbackController
{
protected:
    void SetUp() override
    {
        LoopbackController::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(FNHotKey2::areHotKeysAvailable()) << "no X11 display";
    }
    void launch()
    {
        LoopbackController::launch(dacp, 7470);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(controller->hotKeyController());
    }

    std::shared_ptr<FakeDACP> dacp = std::make_shared<FakeDACP>();
};

// The keys stored in the preferences are registered at launch: play/pause, next and previous
// pressed on the display become the DACP commands 2, 4 and 3, with NumLock on as well; with no
// link nothing goes out; cleared keys are released; the keys are saved at quit.
TEST_F(HotkeyOnDisplay, PressedKeysReachTheDACPLinkThroughTheController)
{
    prefs->setHotKeyControllerRepresentation(
        QVariantMap{{"playPause", "Ctrl+Alt+P"}, {"next", "Ctrl+Alt+N"}, {"prev", "Ctrl+Alt+B"}});
    dacp->connected = true;
    launch();
    SVSHotkeyController &keys = *controller->hotKeyController();
    EXPECT_EQ(keys.hotkeyComboPlayPause().keySequence(), QKeySequence(QStringLiteral("Ctrl+Alt+P")));

    pressKeys("ctrl+alt+p");
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->commands.size() == 1; }, 10s));
    pressKeys("ctrl+alt+n");
    pressKeys("ctrl+alt+b");
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->commands.size() == 3; }, 10s));
    EXPECT_EQ(dacp->commands, (QList<int>{SVSDACPCommandPlayPause, SVSDACPCommandNextItem, SVSDACPCommandPreviousItem}));

    // NumLock on: the same press.
    pressKeys("Num_Lock");
    pressKeys("ctrl+alt+p");
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->commands.size() == 4; }, 10s));
    pressKeys("Num_Lock");

    // Another combination is not ours; without a link nothing is sent.
    pressKeys("ctrl+p");
    dacp->connected = false;
    pressKeys("ctrl+alt+p");
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(dacp->commands.size(), 4);

    // Cleared: released.
    dacp->connected = true;
    keys.setHotkeyComboPlayPause(FNHotKeyCombo());
    pressKeys("ctrl+alt+p");
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(dacp->commands.size(), 4);

    controller->applicationWillTerminate();
    EXPECT_EQ(prefs->hotkeyControllerRepresentation(), (QVariantMap{{"next", "Ctrl+Alt+N"}, {"prev", "Ctrl+Alt+B"}}));
}

// The show/hide key hides the application's visible windows and brings them back; a window the
// window manager does not manage (as the tray's icon is) stays where it is.
TEST_F(HotkeyOnDisplay, ShowHideKeyHidesAndShowsTheWindows)
{
    prefs->setHotKeyControllerRepresentation(QVariantMap{{"showHide", "Ctrl+Alt+H"}});
    launch();
    QWidget window;
    window.show();
    QWidget unmanaged(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    unmanaged.show();
    ASSERT_TRUE(testenv::waitUntil([&] { return window.isVisible() && unmanaged.isVisible(); }, 5s));
    pressKeys("ctrl+alt+h");
    ASSERT_TRUE(testenv::waitUntil([&] { return !window.isVisible(); }, 10s));
    EXPECT_TRUE(unmanaged.isVisible());
    pressKeys("ctrl+alt+h");
    ASSERT_TRUE(testenv::waitUntil([&] { return window.isVisible(); }, 10s));
    EXPECT_TRUE(unmanaged.isVisible());
}

// The whole way: the play/pause and next keys pressed on the display, with a session from a sender
// whose DACP server is on the network, arrive at that server as "playpause" and "nextitem" with
// the session's Active-Remote.
TEST_F(HotkeyOnDisplay, PressedKeysReachTheSendersDACPServer)
{
    prefs->setHotKeyControllerRepresentation(QVariantMap{{"playPause", "Ctrl+Alt+P"}, {"next", "Ctrl+Alt+N"}});
    auto manager = std::make_shared<SVSDACPManager>([this] { return controller ? controller->currentConnection() : nullptr; });
    LoopbackController::launch(manager, 7471);
    const QString dacpID = dacptest::uniqueDACPID();
    const QString activeRemote = QStringLiteral("1414213562");
    SendersDACPServer server(dacpID, activeRemote);
    ASSERT_TRUE(server.isRunning());
    DACPSender sender(controller->server()->port(), dacpID, activeRemote);
    ASSERT_TRUE(sender.announced());
    ASSERT_TRUE(testenv::waitUntil([&] { return manager->hasConnection(); }, 15s));

    pressKeys("ctrl+alt+p");
    ASSERT_TRUE(testenv::waitUntil([&] { return server.arrived.size() == 1; }, 10s));
    pressKeys("ctrl+alt+n");
    ASSERT_TRUE(testenv::waitUntil([&] { return server.arrived.size() == 2; }, 10s));
    EXPECT_EQ(server.arrived, (QStringList{"playpause", "nextitem"}));
    controller.reset();
}
