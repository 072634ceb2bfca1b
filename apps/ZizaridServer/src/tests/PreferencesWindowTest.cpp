// The settings window offscreen over preferences of the test's own: each control stores what it
// says the moment it changes (password, speaker name by its rule, login item as an autostart
// entry, floating, update check, playback device, placement, hot keys as portable key-sequence
// text), and a speaker name that cannot be one keeps the window open with a sheet that says why.

#include "ControllerFakes.h"
#include "SVSApplicationWindows.h"
#include "SVSPreferences.h"
#include "SVSPreferencesWindow.h"
#include "SVSStatusItemController.h"

#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNLoginItem.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Drives the settings window through its own controls and then reads the preferences, the password
// store or the autostart directory to see what arrived. SetUp() builds the shared stores in a
// temporary configuration directory, and make() ties a new window to them, so a second window made
// in the same test shows what the first one stored. Where Qt sends a signal only for a user's
// action, the tests emit it by hand after setting the value, and a window is shown first where the
// check depends on visibility.
class PreferencesWindow : public ::testing::Test
{
protected:
    // The directory has to be in XDG_CONFIG_HOME before the defaults are constructed. loginItem is
    // constructed with the fixture, before this runs, so the autostart test relies on the item
    // finding its directory when it is used.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        backend = LMKFileAudioBackend::install();
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.window"));
        // The function supplies the name for when none is stored; the speaker name test finds
        // "Study" in the field for this reason.
        prefs = std::make_unique<SVSPreferences>(*defaults, store, [] { return QStringLiteral("Study"); });
    }
    // The window gets a bare pointer to prefs, so it must not outlive the fixture; the tests keep
    // it in a local, which goes first.
    std::unique_ptr<SVSPreferencesWindow> make(bool receiving = false)
    {
        SVSPreferencesWindow::Environment environment;
        environment.preferences = prefs.get();
        // Captured by value: the answer stays the same for the window's whole life, whatever the
        // test does later.
        environment.isReceiving = [receiving] { return receiving; };
        environment.loginItem = loginItem;
        return std::make_unique<SVSPreferencesWindow>(environment);
    }

    // Members are destroyed in reverse order, so the directory is removed only after the objects
    // declared below it are gone.
    QTemporaryDir dir;
    std::shared_ptr<LMKFileAudioBackend> backend;
    std::shared_ptr<MemoryPasswordStore> store = std::make_shared<MemoryPasswordStore>();
    std::unique_ptr<UserDefaults> defaults;
    // Built on *defaults and therefore declared after it, so that it is destroyed first.
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<FNLoginItem> loginItem = std::make_shared<FNLoginItem>(
        QStringLiteral("com.rizudoza.DezovurOdarazar"), QStringLiteral("Davudov Ovuraruza"), QStringLiteral("/usr/bin/davudov-ovuraruza"));
};

} // namespace

TEST_F(PreferencesWindow, PasswordIsStoredWhileOnAndGoneWhenOff)
{
    auto window = make();
    EXPECT_FALSE(window->mUsePasswordButton->isChecked());
    EXPECT_FALSE(window->mPasswordField->isEnabled());

    window->mUsePasswordButton->click();
    EXPECT_TRUE(window->mPasswordField->isEnabled());
    window->mPasswordField->setText(QStringLiteral("s3cret"));
    // setText() does not send editingFinished, so the end of the edit is signalled by hand.
    Q_EMIT window->mPasswordField->editingFinished();
    EXPECT_EQ(store->stored, QStringLiteral("s3cret"));
    EXPECT_EQ(prefs->serverPassword(), QStringLiteral("s3cret"));

    // A window opened now shows it.
    auto again = make();
    EXPECT_TRUE(again->mUsePasswordButton->isChecked());
    EXPECT_EQ(again->mPasswordField->text(), QStringLiteral("s3cret"));

    // Counting starts only now, so the changes made through the first window are not in the figure
    // and switching off must post exactly once.
    int posted = 0;
    NotificationCenter::defaultCenter().addObserver(this, SVSPreferencesServerPasswordDidChangeNotification, nullptr,
                                                    [&](const Notification &) { ++posted; });
    again->mUsePasswordButton->click();
    // The block holds a reference to the local counter and has to be removed before the test
    // returns.
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(posted, 1);
    // The store holds an optional: this asks that there is no entry at all, which an empty
    // password would not satisfy.
    EXPECT_FALSE(store->stored) << "turned off, no password is kept and the server asks for none";
    EXPECT_TRUE(prefs->serverPassword().isEmpty());
    EXPECT_FALSE(again->mPasswordField->isEnabled());
    EXPECT_TRUE(again->mPasswordField->text().isEmpty());
}

TEST_F(PreferencesWindow, SpeakerNameFollowsItsRule)
{
    auto window = make();
    window->window()->show();
    QLineEdit *field = window->mServerNameField;
    EXPECT_EQ(field->text(), QStringLiteral("Study"));

    // While typing, characters a name cannot carry do not get in.
    field->setFocus();
    // Puts the cursor at the end with nothing selected, so the keys add to "Study" instead of
    // replacing it.
    field->end(false);
    // Sent as key presses because setText() would bypass the checks on typed input. Of " Room:2"
    // the colon is dropped, which leaves "Study Room2".
    QTest::keyClicks(field, QStringLiteral(" Room:2"));
    EXPECT_EQ(field->text(), QStringLiteral("Study Room2"));
    Q_EMIT field->editingFinished();
    EXPECT_EQ(prefs->serverName(), QStringLiteral("Study Room2"));

    // A blank name is refused when editing ends: the field keeps it, a sheet says why, and the
    // window stays open until the name is one.
    field->clear();
    // The field is empty again after the two keys, but now by a user's typing, which clear() alone
    // does not count as.
    QTest::keyClick(field, Qt::Key_Space);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->isModified());
    // Asking to close also ends the pending edit: a blank name gives false and brings up the
    // sheet, and the stored name stays as it was.
    EXPECT_FALSE(window->windowShouldClose());
    auto *sheet = window->window()->findChild<QMessageBox *>(QStringLiteral("InvalidSpeakerNameSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), QStringLiteral("Invalid Speaker Name"));
    EXPECT_EQ(sheet->informativeText(), QStringLiteral("Speaker name cannot be blank."));
    EXPECT_EQ(prefs->serverName(), QStringLiteral("Study Room2"));
    // Closing the widget itself must obey the same refusal as windowShouldClose().
    window->window()->close();
    EXPECT_TRUE(window->window()->isVisible());
    sheet->close();

    QTest::keyClicks(field, QStringLiteral("Den"));
    // No editingFinished is sent after "Den", so it is this call that stores the name.
    EXPECT_TRUE(window->windowShouldClose());
    EXPECT_EQ(prefs->serverName(), QStringLiteral("Den"));
    window->window()->close();
    EXPECT_FALSE(window->window()->isVisible());
}

TEST_F(PreferencesWindow, SpeakerEditingIsOffWhileReceiving)
{
    auto window = make(true);
    EXPECT_FALSE(window->mServerNameField->isEnabled());
    EXPECT_FALSE(window->mUsePasswordButton->isEnabled());
    EXPECT_FALSE(window->mPasswordField->isEnabled());
    EXPECT_FALSE(window->mWarningTextField->isHidden());
    // isReceiving still answers true here; the call alone lifts the lock on the open window.
    window->enableSpeakerEditing(true);
    EXPECT_TRUE(window->mServerNameField->isEnabled());
    EXPECT_TRUE(window->mUsePasswordButton->isEnabled());
    EXPECT_FALSE(window->mPasswordField->isEnabled()) << "the field follows its box, which is off";
    EXPECT_TRUE(window->mWarningTextField->isHidden());
}

TEST_F(PreferencesWindow, LaunchAtLoginWritesAndRemovesTheAutostartEntry)
{
    auto window = make();
    // The login item's identifier names the file, under "autostart" in the temporary configuration
    // directory.
    const QString entry = dir.path() + QStringLiteral("/autostart/com.rizudoza.DezovurOdarazar.desktop");
    EXPECT_FALSE(window->mLaunchAtLoginButton->isChecked());
    window->mLaunchAtLoginButton->click();
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(window->mLaunchAtLoginButton->isChecked());
    window->mLaunchAtLoginButton->click();
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(window->mLaunchAtLoginButton->isChecked());

    // Made elsewhere (the desktop's session settings): the box says so when the window is shown.
    ASSERT_FALSE(loginItem->setEnabled(true));
    window->showWindow();
    EXPECT_TRUE(window->mLaunchAtLoginButton->isChecked());
}

TEST_F(PreferencesWindow, OtherControlsStoreWhatIsChosen)
{
    auto window = make();
    // A device that comes while the window is open joins its list.
    LMKFileAudioBackend::DeviceDescription speakers;
    speakers.uid = QStringLiteral("zz-window-speakers");
    speakers.name = QStringLiteral("Desk Speakers");
    backend->addDevice(speakers);
    // The new device reaches the list asynchronously, hence the wait. Entry 0 is the default
    // output and findText() gives -1 for no match, so a listed device has an index of at least 1.
    ASSERT_TRUE(testenv::waitUntil([&] { return window->mPlaybackDevicePopup->findText(speakers.name) >= 1; }, 5s));

    window->mServerFloatsButton->click();
    EXPECT_TRUE(prefs->serverWindowFloats());
    // The button's id in the group is what stands for the placement: 2 is MenuBarOnly.
    window->mAppIconLocationMatrix->button(2)->click();
    EXPECT_EQ(prefs->appIconLocation(), SVSPreferences::MenuBarOnly);

    QComboBox *popup = window->mPlaybackDevicePopup;
    EXPECT_EQ(popup->currentIndex(), 0) << "no device chosen: the default output";
    const int desk = popup->findText(QStringLiteral("Desk Speakers"));
    ASSERT_GE(desk, 1);
    popup->setCurrentIndex(desk);
    // setCurrentIndex() does not send activated, which Qt keeps for a user's choice.
    Q_EMIT popup->activated(desk);
    // The archive is turned back into a device and compared by UID, so the test does not depend on
    // the archive's form.
    const auto chosen = LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(prefs->playbackDeviceArchive());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->deviceUID(), speakers.uid);
    EXPECT_EQ(make()->mPlaybackDevicePopup->currentText(), QStringLiteral("Desk Speakers"));
    popup->setCurrentIndex(0);
    Q_EMIT popup->activated(0);
    // Choosing the default output leaves no archive behind, rather than one that names the current
    // default device.
    EXPECT_FALSE(prefs->playbackDeviceArchive().isValid());
}

// Nothing here updates the program: the system's packages do, and the window says so instead of
// offering buttons that would do nothing.
TEST_F(PreferencesWindow, UpdatesAreLeftToTheSystemsPackages)
{
    auto window = make();
    // The labels below count only if visible, and they are not until the window is shown.
    window->showWindow();
    for (const QAbstractButton *button : window->window()->findChildren<QAbstractButton *>())
        EXPECT_FALSE(button->text().contains(QLatin1String("update"), Qt::CaseInsensitive)
                     || button->text().contains(QLatin1String("Check Now")))
            << button->text().toStdString();
    QStringList texts;
    for (const QLabel *label : window->window()->findChildren<QLabel *>())
        if (label->isVisible())
            texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Updates come with the system's packages."))) << texts.join(" | ").toStdString();
    // Gives the window time to paint before the picture, which is taken only when the variable
    // names a directory.
    QTest::qWait(100);
    if (const QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR"); !screens.isEmpty())
        EXPECT_TRUE(window->window()->grab().save(QDir(screens).filePath(QStringLiteral("receiver-preferences.png"))));
}

// The tour's pages name only what is there: the tray menu's items, the settings and the tour's own
// button; its last page says how receiving is turned off (there is no switch for it in the
// settings: quitting does).
TEST_F(PreferencesWindow, TheToursPagesNameOnlyWhatExists)
{
    const QString before = QCoreApplication::applicationName();
    // The name is process-wide, so the guard below puts the old one back. It is set before the
    // menu is built because the tour is checked for "Quit Davudov Ovuraruza".
    QCoreApplication::setApplicationName(QStringLiteral("Davudov Ovuraruza"));
    const auto restoreName = qScopeGuard([&] { QCoreApplication::setApplicationName(before); });
    // The tour's own button is in neither the menu nor the settings window, so it is entered by
    // hand.
    QStringList offered{QStringLiteral("Close Tour")};
    SVSApplicationWindows windows;
    for (const QAction *item : windows.statusItemController().menu()->actions())
        offered << item->text();
    auto window = make();
    for (const QAbstractButton *button : window->window()->findChildren<QAbstractButton *>())
        offered << button->text();

    const QStringList pages = QDir(QStringLiteral(":/ZizaridServer/Tour")).entryList({QStringLiteral("*.html")});
    // Without this an empty resource directory would let the loop below pass with nothing checked.
    ASSERT_TRUE(pages.contains(QStringLiteral("ready.html"))) << pages.join(QLatin1Char(' ')).toStdString();
    // Captures the text of each marked span up to the next angle bracket; only names marked this
    // way are compared with what is offered.
    const QRegularExpression marked(QStringLiteral("<span class=\"menu\">([^<]+)</span>"));
    for (const QString &page : pages) {
        SCOPED_TRACE(page.toStdString());
        QFile file(QStringLiteral(":/ZizaridServer/Tour/") + page);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_FALSE(text.contains(QLatin1String("Help menu"))) << "the application has no Help menu";
        QStringList named;
        for (const QRegularExpressionMatch &match : marked.globalMatch(text))
            named << match.captured(1);
        for (const QString &name : named)
            EXPECT_TRUE(offered.contains(name)) << name.toStdString() << " is in neither the tray menu nor the settings";
        if (page == QLatin1String("ready.html"))
            EXPECT_TRUE(named.contains(QStringLiteral("Quit Davudov Ovuraruza"))) << "the page does not say how receiving stops";
    }
}

TEST_F(PreferencesWindow, HotKeysAreStoredAsPortableText)
{
    // Stored before the window is made, which reads it on opening. It must also survive the edits
    // of the other two keys below.
    prefs->setHotKeyControllerRepresentation(QVariantMap{{QStringLiteral("next"), QStringLiteral("Ctrl+Alt+Right")}});
    auto window = make();
    EXPECT_EQ(window->mHotKeyNext->keySequence(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Right));
    EXPECT_TRUE(window->mHotKeyPlayPause->keySequence().isEmpty());

    // A combination with every modifier, and one without any, each as one hot key.
    window->mHotKeyPlayPause->setKeySequence(QKeySequence(Qt::META | Qt::SHIFT | Qt::CTRL | Qt::ALT | Qt::Key_P, QKeyCombination(Qt::Key_Q)));
    // The sequence set above has two combinations, one with P and then a plain Q. Only the first
    // is kept, as the field shows below.
    Q_EMIT window->mHotKeyPlayPause->editingFinished();
    window->mHotkeyShowHide->setKeySequence(QKeySequence(Qt::Key_F8));
    Q_EMIT window->mHotkeyShowHide->editingFinished();
    EXPECT_EQ(window->mHotKeyPlayPause->keySequence(), QKeySequence(Qt::META | Qt::SHIFT | Qt::CTRL | Qt::ALT | Qt::Key_P));
    const QVariantMap stored = prefs->hotkeyControllerRepresentation().value_or(QVariantMap());
    // Portable text has its own fixed order of modifiers: Meta, Shift, Ctrl, Alt given above come
    // out as "Meta+Ctrl+Alt+Shift+P".
    EXPECT_EQ(stored, (QVariantMap{{QStringLiteral("next"), QStringLiteral("Ctrl+Alt+Right")},
                                   {QStringLiteral("playPause"), QStringLiteral("Meta+Ctrl+Alt+Shift+P")},
                                   {QStringLiteral("showHide"), QStringLiteral("F8")}}));

    // Cleared: the hot key has no combination any more.
    window->mHotKeyNext->clear();
    // No editingFinished is sent this time, so clearing has to be stored by the change itself, and
    // the entry goes instead of staying with empty text.
    EXPECT_FALSE(prefs->hotkeyControllerRepresentation().value_or(QVariantMap()).contains(QStringLiteral("next")));
}
