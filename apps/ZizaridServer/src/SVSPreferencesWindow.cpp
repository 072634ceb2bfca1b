/*
 * Builds the settings window in code and keeps its controls and the stored preferences in step.
 * The constructor fills the gaps in the environment, creates the controls, connects them and then
 * loads the stored values into them. From there a user's action runs a small handler that reads
 * its control and writes to the preferences, the login item or the hot key functions. The speaker
 * name takes a longer path: the formatter checks it on each edit and again when editing ends, and
 * closing the window can depend on that second check. Device notifications rebuild the output list
 * without touching the stored choice.
 */
#include "SVSPreferencesWindow.h"

#include "Glue/SVSAppController.h"
#include "SVSPreferences.h"

#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "riravever/RRAppIconLocationMatrix.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLoginItem.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Names the autostart entry that the default login item manages; another value here would make it
// look for a different entry.
const QString kDesktopId = QStringLiteral("com.rizudoza.DezovurOdarazar");

QString trPreferencesWindow(const char *text)
{
    return QCoreApplication::translate("SVSPreferencesWindow", text);
}

/// The window asks before it closes: a close that the controller refuses is ignored.
class ClosingFilter : public QObject
{
public:
    // The filter is created as a child of the window it watches, so it is destroyed with that
    // window and needs no owner of its own.
    ClosingFilter(QObject *parent, std::function<bool()> shouldClose) : QObject(parent), m_shouldClose(std::move(shouldClose)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type is tested first because asking can end the name edit and open a warning sheet,
        // which must happen for close events only. Returning true keeps the event from the widget,
        // and ignoring it leaves the window open.
        if (event->type() == QEvent::Close && !m_shouldClose()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_shouldClose;
};

} // namespace

SVSPreferencesWindow::SVSPreferencesWindow() : SVSPreferencesWindow(Environment{}) {}

SVSPreferencesWindow::SVSPreferencesWindow(Environment environment) : m_environment(std::move(environment))
{
    // Each default is filled in only where the caller left a gap, so one function can be replaced
    // while the others keep their usual behaviour. After this block the members are called without
    // a null check.
    if (!m_environment.isReceiving)
        m_environment.isReceiving = [] {
            auto *controller = SVSAppController::sharedController();
            return controller && controller->currentConnection() != nullptr;
        };
    if (!m_environment.loginItem)
        m_environment.loginItem = std::make_shared<FNLoginItem>(kDesktopId, QCoreApplication::applicationName(),
                                                                QCoreApplication::applicationFilePath());
    // The two hot key defaults capture this and call prefs() each time they run, so they work on
    // whichever preferences the environment names.
    if (!m_environment.hotkeyCombo)
        m_environment.hotkeyCombo = [this](const QString &name) { return storedHotkeyCombo(prefs(), name); };
    if (!m_environment.setHotkeyCombo)
        m_environment.setHotkeyCombo = [this](const QString &name, const QKeySequence &combo) {
            storeHotkeyCombo(prefs(), name, combo);
        };

    // The window has no parent widget and belongs to m_window. The controls placed in its layout
    // become its children, so the raw control pointers are valid only as long as it lives.
    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    m_window->setObjectName(QStringLiteral("SVSPreferences"));
    m_window->setWindowTitle(trPreferencesWindow("Settings"));
    auto *form = new QFormLayout(m_window.get());
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    mServerNameField = new QLineEdit;
    mServerNameField->setObjectName(QStringLiteral("mServerNameField"));
    form->addRow(trPreferencesWindow("Speaker name:"), mServerNameField);
    mUsePasswordButton = new QCheckBox(trPreferencesWindow("Require password:"));
    mUsePasswordButton->setObjectName(QStringLiteral("mUsePasswordButton"));
    mPasswordField = new QLineEdit;
    mPasswordField->setObjectName(QStringLiteral("mPasswordField"));
    mPasswordField->setEchoMode(QLineEdit::Password);
    form->addRow(mUsePasswordButton, mPasswordField);
    mWarningTextField = new QLabel(trPreferencesWindow("The speaker name and password cannot be changed while receiving audio."));
    mWarningTextField->setObjectName(QStringLiteral("mWarningTextField"));
    mWarningTextField->setWordWrap(true);
    form->addRow(mWarningTextField);

    mPlaybackDevicePopup = new QComboBox;
    mPlaybackDevicePopup->setObjectName(QStringLiteral("mPlaybackDevicePopup"));
    mPlaybackDevicePopup->setMinimumContentsLength(24);
    form->addRow(trPreferencesWindow("Play through:"), mPlaybackDevicePopup);

    mLaunchAtLoginButton = new QCheckBox(trPreferencesWindow("Open at login"));
    mLaunchAtLoginButton->setObjectName(QStringLiteral("mLaunchAtLoginButton"));
    mServerFloatsButton = new QCheckBox(trPreferencesWindow("Keep the window above other windows"));
    mServerFloatsButton->setObjectName(QStringLiteral("mServerFloatsButton"));
    // Nothing in the program fetches or installs a newer one: the system's packages bring it.
    mUpdatesNote = new QLabel(trPreferencesWindow("Updates come with the system's packages."));
    mUpdatesNote->setObjectName(QStringLiteral("mUpdatesNote"));
    auto *general = new QVBoxLayout;
    general->addWidget(mLaunchAtLoginButton);
    general->addWidget(mServerFloatsButton);
    general->addWidget(mUpdatesNote);
    form->addRow(trPreferencesWindow("General:"), general);

    auto *location = new QVBoxLayout;
    mAppIconLocationMatrix = RRMakeAppIconLocationMatrix(m_window.get(), location);
    form->addRow(trPreferencesWindow("Show %1:").arg(QCoreApplication::applicationName()), location);

    // Both arrays run parallel to kHotKeyNames, as does the one in _setupHotKeys(). The loop
    // counts by the names, so a fifth name needs an entry in all three arrays or the index runs
    // past their end.
    QKeySequenceEdit **recorders[] = {&mHotkeyShowHide, &mHotKeyPlayPause, &mHotKeyNext, &mHotKeyPrev};
    const QString labels[] = {trPreferencesWindow("Show or hide:"), trPreferencesWindow("Play or pause:"), trPreferencesWindow("Next track:"), trPreferencesWindow("Previous track:")};
    for (size_t i = 0; i < kHotKeyNames.size(); ++i) {
        *recorders[i] = new QKeySequenceEdit;
        (*recorders[i])->setObjectName(QStringLiteral("hotkey_") + kHotKeyNames[i]);
        form->addRow(labels[i], *recorders[i]);
    }

    // The signals for the boxes, the popup and the name's text are ones that Qt emits for user
    // actions, not for setChecked(), setText() or setCurrentIndex(). Loading values into these
    // controls therefore does not write them back.
    QObject::connect(mUsePasswordButton, &QCheckBox::clicked, this, [this] { passwordStateChanged(); });
    QObject::connect(mPasswordField, &QLineEdit::editingFinished, this, [this] { passwordStateChanged(); });
    QObject::connect(mServerNameField, &QLineEdit::textEdited, this, [this](const QString &text) { nameEdited(text); });
    QObject::connect(mServerNameField, &QLineEdit::editingFinished, this, [this] { endNameEditing(); });
    QObject::connect(mLaunchAtLoginButton, &QCheckBox::clicked, this, [this] { launchAtLoginChanged(); });
    QObject::connect(mServerFloatsButton, &QCheckBox::clicked, this, [this] { serverFloatsChanged(); });
    QObject::connect(mPlaybackDevicePopup, &QComboBox::activated, this, [this] { playbackDeviceChanged(); });
    QObject::connect(mAppIconLocationMatrix, &QButtonGroup::idClicked, this, [this] { changedAppIconLocation(); });
    m_window->installEventFilter(new ClosingFilter(m_window.get(), [this] { return windowShouldClose(); }));
    // The device list follows the devices as they come, go, are renamed and are plugged in or out.
    for (const QString &name : {LMKAudioDeviceCenterDevicesDidChangeNotification, LMKAudioDeviceNameDidChangeNotification,
                                LMKAudioDeviceConnectedDidChangeNotification})
        m_deviceObserver.observe(name, nullptr, [this](const Notification &) { reloadDevices(); });

    // Comes last because it fills controls that must all exist by now, including the device popup
    // and the icon location buttons.
    windowDidLoad();
}

// Defined here because the header only forward-declares QWidget, and the unique pointer needs the
// complete type to delete the window.
SVSPreferencesWindow::~SVSPreferencesWindow() = default;

// Resolved at each use; sharedPrefs() is not called at all when the environment brings its own
// preferences.
SVSPreferences &SVSPreferencesWindow::prefs() const
{
    return m_environment.preferences ? *m_environment.preferences : SVSPreferences::sharedPrefs();
}

void SVSPreferencesWindow::windowDidLoad()
{
    // The size has to be settled before the frame is centred, or the offset would be worked out
    // from the wrong width and height.
    m_window->adjustSize();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    const QString password = prefs().serverPassword();
    mUsePasswordButton->setChecked(!password.isEmpty());
    mPasswordField->setEnabled(!password.isEmpty());
    mPasswordField->setText(password);
    // The loaded name is the first state that nameEdited() can fall back to, with the cursor at
    // its end.
    m_acceptedName = prefs().serverName();
    mServerNameField->setText(m_acceptedName);
    m_acceptedCursor = int(m_acceptedName.size());
    // Needs the password box to be set already, since the password field's state is derived from
    // it. The session is asked about only here; later changes reach the controls through calls to
    // enableSpeakerEditing().
    enableSpeakerEditing(!m_environment.isReceiving());
    mServerFloatsButton->setChecked(prefs().serverWindowFloats());
    reloadDevices();
    // The group returns null for an id without a button, so a stored value that matches no row
    // leaves the selection as it is.
    if (QAbstractButton *row = mAppIconLocationMatrix->button(int(prefs().appIconLocation())))
        row->setChecked(true);
    _setupHotKeys();
    updateLaunchAtLogin();
}

void SVSPreferencesWindow::showWindow()
{
    updateLaunchAtLogin();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

bool SVSPreferencesWindow::windowShouldClose()
{
    // A name field without the modified mark lets the window close at once. Otherwise
    // endNameEditing() decides: with the field emptied by the user, it opens the warning sheet and
    // returns false, and the window stays.
    return !mServerNameField->isModified() || endNameEditing();
}

void SVSPreferencesWindow::enableSpeakerEditing(bool enabled)
{
    mServerNameField->setEnabled(enabled);
    mUsePasswordButton->setEnabled(enabled);
    // The field follows its box while editing is allowed.
    mPasswordField->setEnabled(enabled && mUsePasswordButton->isChecked());
    mWarningTextField->setVisible(!enabled);
}

// Serves both a click on the box and the end of an edit in the field. Since setServerPassword()
// posts a change on every call, the comparisons keep a mere loss of focus from announcing one.
// Ticking the box with an empty field and no stored password stores nothing until a password is
// entered.
void SVSPreferencesWindow::passwordStateChanged()
{
    if (mUsePasswordButton->isChecked()) {
        mPasswordField->setEnabled(true);
        if (mPasswordField->text() != prefs().serverPassword())
            prefs().setServerPassword(mPasswordField->text());
    } else {
        mPasswordField->setEnabled(false);
        mPasswordField->clear();
        if (!prefs().serverPassword().isEmpty())
            prefs().setServerPassword(QString());
    }
}

// Stores the field's text without checking it, so the caller must have validated it first, as
// endNameEditing() does.
void SVSPreferencesWindow::serverNameStateChanged()
{
    if (mServerNameField->text() != prefs().serverName())
        prefs().setServerName(mServerNameField->text());
}

// Runs after the field has already changed, so a refused edit is undone by writing text back.
// Typing a colon after "Den" gives "Den:" with the cursor at 4; the formatter returns "Den" and 3.
// With 50 ASCII letters accepted and the cursor at 50, a 51st letter brings back the earlier text
// and position 50.
void SVSPreferencesWindow::nameEdited(const QString &text)
{
    QString partial = text;
    qsizetype start = mServerNameField->cursorPosition();
    qsizetype length = 0;
    QString error;
    if (m_nameFormatter.isPartialStringValid(&partial, &start, &length, m_acceptedName, m_acceptedCursor, 0, &error)) {
        m_acceptedName = text;
        m_acceptedCursor = mServerNameField->cursorPosition();
        return;
    }
    QApplication::beep();
    // setText() does not emit textEdited, so this does not re-enter the method. It moves the
    // cursor to the end, which is why the position is set afterwards.
    mServerNameField->setText(partial);
    mServerNameField->setCursorPosition(int(start));
    m_acceptedName = partial;
    m_acceptedCursor = int(start);
}

bool SVSPreferencesWindow::endNameEditing()
{
    QString name;
    QString error;
    if (!m_nameFormatter.getObjectValue(&name, mServerNameField->text(), &error)) {
        // The field keeps its text; the sheet says why it cannot be the name.
        auto *sheet = new QMessageBox(QMessageBox::Warning, trPreferencesWindow("Invalid Speaker Name"), trPreferencesWindow("Invalid Speaker Name"),
                                      QMessageBox::Ok, m_window.get());
        sheet->setObjectName(QStringLiteral("InvalidSpeakerNameSheet"));
        sheet->setInformativeText(error);
        // open() returns at once and the sheet outlives this call, so it is created on the heap
        // and deletes itself when closed.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->open();
        return false;
    }
    // The formatter may have dropped characters, and serverNameStateChanged() reads the field, so
    // the cleaned name has to be in place before that call.
    mServerNameField->setText(name);
    mServerNameField->setModified(false);
    serverNameStateChanged();
    return true;
}

void SVSPreferencesWindow::updateLaunchAtLogin()
{
    mLaunchAtLoginButton->setChecked(m_environment.loginItem->isEnabled());
}

void SVSPreferencesWindow::launchAtLoginChanged()
{
    if (const ErrorOr error = m_environment.loginItem->setEnabled(mLaunchAtLoginButton->isChecked()))
        FNErrorWindow::registerError(*error);
    // Reads the entry back after the attempt, so a failed change returns the box to the real state
    // instead of leaving it as clicked.
    updateLaunchAtLogin();
}

void SVSPreferencesWindow::serverFloatsChanged()
{
    prefs().setServerWindowFloats(mServerFloatsButton->isChecked());
}

// Rebuilds the whole list and selects the row whose UID matches the stored device. It only reads
// the preference, so a stored device that is not among the connected outputs has no row but keeps
// its archive.
void SVSPreferencesWindow::reloadDevices()
{
    const auto stored = LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(prefs().playbackDeviceArchive());
    mPlaybackDevicePopup->clear();
    // No device chosen: the sound server's default output, whichever it is at the time.
    mPlaybackDevicePopup->addItem(trPreferencesWindow("Default Output"), QString());
    // The UID travels as the row's data and the name is only its label, so two outputs with the
    // same name stay distinct.
    for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedOutputDevices()) {
        mPlaybackDevicePopup->addItem(device->deviceName(), device->deviceUID());
        if (stored && stored->deviceUID() == device->deviceUID())
            mPlaybackDevicePopup->setCurrentIndex(mPlaybackDevicePopup->count() - 1);
    }
    if (!stored)
        mPlaybackDevicePopup->setCurrentIndex(0);
}

void SVSPreferencesWindow::playbackDeviceChanged()
{
    // The default row carries an empty UID. That, like a lookup that finds no device, ends in an
    // invalid archive, which removes the stored choice.
    const QString uid = mPlaybackDevicePopup->currentData().toString();
    const auto device = uid.isEmpty() ? nullptr : LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, false);
    prefs().setPlaybackDeviceArchive(device ? device->deviceArchive() : QVariant());
}

void SVSPreferencesWindow::changedAppIconLocation()
{
    // The button ids are the preference's own values, the same numbers windowDidLoad() uses to
    // find a row, so no mapping is needed.
    prefs().setAppIconLocation(mAppIconLocationMatrix->checkedId());
}

QKeySequence SVSPreferencesWindow::storedHotkeyCombo(SVSPreferences &preferences, const QString &name)
{
    const auto representation = preferences.hotkeyControllerRepresentation();
    if (!representation)
        return {};
    // A name without an entry yields an empty string and so an empty sequence, the same answer as
    // when nothing is stored at all.
    return QKeySequence::fromString(representation->value(name).toString(), QKeySequence::PortableText);
}

void SVSPreferencesWindow::storeHotkeyCombo(SVSPreferences &preferences, const QString &name, const QKeySequence &combo)
{
    // The preference holds all hot keys in one map, so it is read, changed for this name and
    // written back whole; the other entries survive. Clearing a combination removes its entry
    // instead of storing empty text.
    QVariantMap representation = preferences.hotkeyControllerRepresentation().value_or(QVariantMap());
    if (combo.isEmpty())
        representation.remove(name);
    else
        representation.insert(name, combo.toString(QKeySequence::PortableText));
    preferences.setHotKeyControllerRepresentation(representation);
}

// Meant to run once per window, since another call would connect each recorder a second time.
void SVSPreferencesWindow::_setupHotKeys()
{
    QKeySequenceEdit *recorders[] = {mHotkeyShowHide, mHotKeyPlayPause, mHotKeyNext, mHotKeyPrev};
    for (size_t i = 0; i < kHotKeyNames.size(); ++i) {
        QKeySequenceEdit *recorder = recorders[i];
        const QString name = kHotKeyNames[i];
        // Set before the connections are made, because keySequenceChanged is also emitted for
        // changes made by code and would report the loaded value as a new one.
        recorder->setKeySequence(m_environment.hotkeyCombo(name));
        recorder->setClearButtonEnabled(true);
        QObject::connect(recorder, &QKeySequenceEdit::editingFinished, this,
                         [this, recorder, name] { hotkeyRecorderChanged(recorder, name); });
        // Cleared with its button: no combination, at once.
        QObject::connect(recorder, &QKeySequenceEdit::keySequenceChanged, this, [this, recorder, name](const QKeySequence &keys) {
            // Sequences that are not empty may still be in the middle of being typed; those wait
            // for editingFinished.
            if (keys.isEmpty())
                hotkeyRecorderChanged(recorder, name);
        });
    }
}

void SVSPreferencesWindow::hotkeyRecorderChanged(QKeySequenceEdit *recorder, const QString &name)
{
    // A hot key is one combination (any modifiers, or none): the first of what was typed.
    const QKeySequence typed = recorder->keySequence();
    // For example, "Ctrl+K, Ctrl+P" is cut to "Ctrl+K". An empty sequence is handled apart because
    // it has no first element to take.
    const QKeySequence combo = typed.isEmpty() ? QKeySequence() : QKeySequence(typed[0]);
    if (combo != typed)
        recorder->setKeySequence(combo);
    // Clearing can arrive through both connected signals; the comparison lets only a real
    // difference reach the store.
    if (combo != m_environment.hotkeyCombo(name))
        m_environment.setHotkeyCombo(name, combo);
}
