#pragma once
/// One row of the main window's list of the linked sender's speakers: the speaker's name, the
/// transmit button that asks the sender to switch it on or off, and its volume at the sender (no
/// volume for a group). While a switch is asked for, the button waits for the sender's speaker
/// list to show the outcome, or for the sender's error about this speaker.
///
/// Main thread only.

#include "foundation/NotificationCenter.h"

#include <QString>

#include <memory>

class QLabel;
class QWidget;
class SVBackgroundView;
class SVHorizontalSlider;
class SVImageButton;
class SVSRemoteSpeaker;
class SVSZizaridManagerInterface;

class SVSSpeakerViewController
{
public:
    /// Switching states.
    enum State : unsigned { StateOff = 0, StateSwitchingOn = 1, StateOn = 2, StateSwitchingOff = 3 };

    /// The speaker is required; requests go to the manager's linked sender.
    SVSSpeakerViewController(std::shared_ptr<SVSRemoteSpeaker> speaker, SVSZizaridManagerInterface &manager);
    ~SVSSpeakerViewController();
    SVSSpeakerViewController(const SVSSpeakerViewController &) = delete;
    SVSSpeakerViewController &operator=(const SVSSpeakerViewController &) = delete;

    QWidget *view() const;
    const std::shared_ptr<SVSRemoteSpeaker> &speaker() const { return _speaker; }
    /// The sender's list gave a new object for the same speaker.
    void setSpeaker(std::shared_ptr<SVSRemoteSpeaker> speaker);
    unsigned state() const { return _state; }
    bool showsDivider() const { return _showsDivider; }
    void setShowsDivider(bool showsDivider);
    bool hidesVolume() const { return _hidesVolume; }
    /// True while the row waits for the sender's errors.
    bool isObservingErrors() const { return m_errorObserver != nullptr; }

    // Actions.
    void slideVolume();
    void toggleTransmit();
    /// An error of the linked sender: a failed switch of this speaker ends the wait.
    void zizaridDidError(const Notification &notification);
    /// State, button, name and volume from the speaker.
    void updateInterface();

    QLabel *nameField() const { return _nameField; }
    SVImageButton *transmitButton() const { return _transmitButton; }
    SVHorizontalSlider *volumeSlider() const { return _volumeSlider; }

    static constexpr int kRowWidth = 320;
    static constexpr int kRowHeight = 56;
    static constexpr int kGroupRowHeight = 36;

private:
    void loadView();
    void updateTransmit();
    void stopObservingErrors();

    std::unique_ptr<SVBackgroundView> m_view;
    QLabel *_nameField = nullptr;
    SVHorizontalSlider *_volumeSlider = nullptr;
    SVImageButton *_transmitButton = nullptr;
    SVBackgroundView *_divider = nullptr;
    bool _hidesVolume = false;
    bool _showsDivider = false;
    std::shared_ptr<SVSRemoteSpeaker> _speaker;
    unsigned _state = StateOff;
    SVSZizaridManagerInterface &m_manager;
    std::unique_ptr<NotificationObserver> m_errorObserver;
};
