#pragma once
/// The receiving application's settings window: the speaker name and password (not editable while
/// a session is received), launch at login, the floating main window, the playback device, where
/// the application shows itself, and the four hot keys; updates are the system packages' to bring.
/// Every change is stored the moment a control changes. Main thread.

#include "SVSSpeakerNameFormatter.h"

#include "foundation/NotificationCenter.h"

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class FNLoginItem;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QWidget;
class SVSPreferences;

class SVSPreferencesWindow : public QObject
{
public:
    /// The hot keys by their keys in the preference "hotKeyController", in the window's order.
    static inline const std::array<QString, 4> kHotKeyNames = {QStringLiteral("showHide"), QStringLiteral("playPause"),
                                                               QStringLiteral("next"), QStringLiteral("prev")};

    struct Environment
    {
        SVSPreferences *preferences = nullptr; ///< null: the shared preferences
        /// Whether a session is being received now; by default the running controller answers.
        std::function<bool()> isReceiving;
        /// Null: the application's autostart entry.
        std::shared_ptr<FNLoginItem> loginItem;
        /// A hot key's combination now (empty: none); by default read from the preference.
        std::function<QKeySequence(const QString &name)> hotkeyCombo;
        /// A recorder's new combination for the hot key of that name; by default stored in the
        /// preference as portable key-sequence text.
        std::function<void(const QString &name, const QKeySequence &combo)> setHotkeyCombo;
    };

    SVSPreferencesWindow();
    explicit SVSPreferencesWindow(Environment environment);
    ~SVSPreferencesWindow() override;

    QWidget *window() const { return m_window.get(); }
    /// Refreshes the launch-at-login box, then shows the window in front.
    void showWindow();
    /// Whether editing could be ended; the window closes only then.
    bool windowShouldClose();

    /// Name field, password box and field together; the warning shows while they are disabled.
    void enableSpeakerEditing(bool enabled);

    // Actions of the controls.
    void passwordStateChanged();
    void serverNameStateChanged();
    void launchAtLoginChanged();
    void serverFloatsChanged();
    void playbackDeviceChanged();
    void changedAppIconLocation();

    /// The hot key's combination as stored in the preference (portable key-sequence text).
    static QKeySequence storedHotkeyCombo(SVSPreferences &preferences, const QString &name);
    static void storeHotkeyCombo(SVSPreferences &preferences, const QString &name, const QKeySequence &combo);

    QLabel *mWarningTextField = nullptr;
    QCheckBox *mUsePasswordButton = nullptr;
    QLineEdit *mPasswordField = nullptr;
    QLineEdit *mServerNameField = nullptr;
    QCheckBox *mLaunchAtLoginButton = nullptr;
    QCheckBox *mServerFloatsButton = nullptr;
    QLabel *mUpdatesNote = nullptr;
    QComboBox *mPlaybackDevicePopup = nullptr;
    QButtonGroup *mAppIconLocationMatrix = nullptr;
    QKeySequenceEdit *mHotkeyShowHide = nullptr;
    QKeySequenceEdit *mHotKeyPlayPause = nullptr;
    QKeySequenceEdit *mHotKeyNext = nullptr;
    QKeySequenceEdit *mHotKeyPrev = nullptr;

private:
    SVSPreferences &prefs() const;
    void windowDidLoad();
    void updateLaunchAtLogin();
    void reloadDevices();
    void _setupHotKeys();
    void hotkeyRecorderChanged(QKeySequenceEdit *recorder, const QString &name);
    void nameEdited(const QString &text);
    /// Ends the name field's edit: true when its text is a speaker name (then stored).
    bool endNameEditing();

    Environment m_environment;
    std::unique_ptr<QWidget> m_window;
    SVSSpeakerNameFormatter m_nameFormatter;
    NotificationObserver m_deviceObserver;
    /// The name field's text and cursor as last accepted while typing.
    QString m_acceptedName;
    int m_acceptedCursor = 0;
};
