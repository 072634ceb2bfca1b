#pragma once
/// One row of the speaker window: the speaker's icon and name, the transmit button that switches
/// it on and off and shows its connection state, mute and volume (or the note that the volume
/// follows the system's), a divider above it and a context menu that hides it. It turns every
/// error its speaker reports into a titled alert with recovery buttons.
///
/// Main thread only. The row observes every notification of its speaker while it lives.

#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"

#include <QString>

#include <memory>

class CWSpeaker;
class CWSpeakerCabinet;
class FNErrorRecoveryAttempter;
class QLabel;
class QMenu;
class QWidget;
class SVHorizontalSlider;
class SVImageButton;
class SVSpeakerDividerView;
class SVSpeakerView;

/// The user-info key of the speaker an alert is about.
inline const QString SVSpeakerErrorSpeakerKey = QStringLiteral("CWSpeaker");

class SVSpeakerViewController
{
public:
    /// Keeps the speaker (never null: a programming error) and builds the row. `cabinet` is where
    /// the row's "Hide" goes.
    SVSpeakerViewController(std::shared_ptr<CWSpeaker> speaker, std::weak_ptr<CWSpeakerCabinet> cabinet = {});
    ~SVSpeakerViewController();
    SVSpeakerViewController(const SVSpeakerViewController &) = delete;
    SVSpeakerViewController &operator=(const SVSpeakerViewController &) = delete;

    /// The row's view; the window's document view takes it as a child, the row keeps ownership
    /// until it is dropped.
    QWidget *view() const;
    const std::shared_ptr<CWSpeaker> &speaker() const { return _speaker; }

    bool showsDivider() const { return _showsDivider; }
    void setShowsDivider(bool showsDivider);
    bool linksVolumeToSystem() const { return _linksVolumeToSystem; }
    /// Unless the row has no volume: mute and slider hidden and the note shown while linked.
    void setLinksVolumeToSystem(bool links);
    bool hidesVolume() const { return _hidesVolume; }

    // Actions.
    /// The slider moved: the speaker takes its value.
    void slideVolume();
    /// The speaker's mute flips.
    void toggleMute();
    /// The speaker disconnects unless idle, else connects.
    void toggleTransmit();
    /// The context menu's item: the cabinet hides the speaker.
    void hide();
    /// The transmit button and, unless the row has no volume, the slider and the mute button.
    void enableControls(bool enabled);

    // What the speaker tells.
    void speakerNotification(const Notification &notification);
    /// Icon, transmit images, accessible text and enabled controls for the speaker's state.
    void speakerDidChangeState();
    void speakerDidChangeVolume();
    void muteDidChange();
    /// The error as the user reads it, through the error window.
    void speakerDidReceiveError(const Error &error);
    /// A recovery button of one of the row's alerts; always true. The alerts offer only OK.
    bool attemptRecoveryFromError(const Error &error, int optionIndex);
    /// The alert for a receiver whose firmware is too old to connect to. Does not block.
    void _showOldFirmwareError();

    /// The alert the row makes of a speaker's error (domain and code kept, title, message); the
    /// error unchanged when it has no wording of its own. Not for -1800, which has an alert of its
    /// own.
    Error alertForError(const Error &error) const;

    // The controls, for those that look at the row (tests, the window's layout).
    SVImageButton *transmitButton() const { return _transmitButton; }
    SVImageButton *muteButton() const { return _muteButton; }
    SVHorizontalSlider *volumeSlider() const { return _volumeSlider; }
    QWidget *volumeView() const { return _volumeView; }
    QLabel *volumeLinkedField() const { return _volumeLinkedField; }
    QLabel *nameField() const { return _nameField; }
    QLabel *iconView() const { return _iconView; }
    SVSpeakerDividerView *divider() const { return _divider; }
    QMenu *menu() const { return _menu; }

    /// The width of every row and header (the window's), the row's full height, and the volume
    /// view's, as laid out.
    static constexpr int kRowWidth = 320;
    static constexpr int kRowHeight = 64;
    static constexpr int kVolumeViewHeight = 24;

private:
    void loadView();
    /// The slider shows the speaker's volume without telling anybody it moved.
    void showVolumeOnSlider(float volume);

    std::shared_ptr<CWSpeaker> _speaker;
    std::weak_ptr<CWSpeakerCabinet> m_cabinet;
    std::unique_ptr<SVSpeakerView> m_view;
    QLabel *_iconView = nullptr;
    QLabel *_nameField = nullptr;
    SVImageButton *_transmitButton = nullptr;
    SVImageButton *_muteButton = nullptr;
    SVHorizontalSlider *_volumeSlider = nullptr;
    QWidget *_volumeView = nullptr;
    QLabel *_volumeLinkedField = nullptr;
    SVSpeakerDividerView *_divider = nullptr;
    QMenu *_menu = nullptr;
    bool _hidesVolume = false;
    bool _showsDivider = false;
    bool _linksVolumeToSystem = false;
    bool _isChangingVolume = false;
    // The alerts' recovery goes to the row while it lives; an alert still open after it is gone
    // finds nobody.
    std::shared_ptr<FNErrorRecoveryAttempter> m_recoveryAttempter;
    NotificationObserver m_speakerObserver;
};
