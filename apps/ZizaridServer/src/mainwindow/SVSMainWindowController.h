#pragma once
/// The receiving application's one window: which sender it is linked to or receives from, the
/// source and track with the artwork, the Receive / Stop button, the transport buttons, the local
/// volume, mute and level meter, the pop-up of the senders on the network and, for a linked sender
/// that can be remote-controlled, that sender's speakers as rows (computer, GROUPS, SPEAKERS).
/// The application controller makes it and tells it what changed; it reads the receive state and
/// the senders through its delegate.
///
/// The rows are laid out as a listing of every speaker, but a row's views exist only while it is
/// in sight in the scroll view (and while it waits for the sender's answer to a switch): a sender
/// may list a thousand speakers, and a thousand rows of views would hold the window up for seconds.
///
/// Main thread only.

#include "Glue/SVSZizaridManagerInterface.h"
#include "mainwindow/SVSWindowTimers.h"

#include <QImage>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QWidget;
class SVBackgroundView;
class SVHorizontalSlider;
class SVImageButton;
class SVMetersView;
class SVSAppController;
class SVSDACPManagerInterface;
class SVSPreferences;
class SVSRemoteSpeaker;
class SVSSourceSelector;
class SVSThreePartButton;
class SVSSpeakerHeaderViewController;
class SVSSpeakerViewController;
class SVSSpinnerButton;
class SVSTrackInfo;
class SVSZizaridSelector;

/// What the window reads of the application and asks of it.
class SVSMainWindowDelegate
{
public:
    virtual ~SVSMainWindowDelegate() = default;
    /// The receive state, 0 to 3.
    virtual unsigned receiveState() const = 0;
    /// The session being received, by its peer's and its sender's names.
    struct Session
    {
        QString peerName;
        QString senderName;
    };
    virtual std::optional<Session> currentSession() const = 0;
    /// Whether the linked sender's track is the one to show (not while another sender's session
    /// plays).
    virtual bool showsLinkedSenderTrack() const { return true; }
    virtual bool isMuted() const = 0;
    /// Local mute on or off.
    virtual void mute() = 0;
    virtual void receiveButtonAction() = 0;
    virtual void linkZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) = 0;
    virtual void setVolume(float volume) = 0;
    virtual void getRMSLeft(float *left, float *right) const = 0;
    virtual SVSZizaridManagerInterface &zizaridManager() const = 0;
    virtual SVSDACPManagerInterface &dacpManager() const = 0;
    virtual SVSPreferences &preferences() const = 0;
};

/// The application controller as the window's delegate.
std::shared_ptr<SVSMainWindowDelegate> SVSMainWindowDelegateForController(SVSAppController &controller);

class SVSMainWindowController
{
public:
    /// Seconds before a pop-up found hidden is shown when a sender is remembered, and before a
    /// missing artwork is cleared.
    static constexpr double kShowSelectorDelay = 2.0;
    static constexpr double kClearArtworkDelay = 2.0;
    /// The most the speaker rows' scroll view grows to.
    static constexpr int kMaxSpeakersHeight = 450;
    static constexpr int kWindowWidth = 320;

    explicit SVSMainWindowController(std::shared_ptr<SVSMainWindowDelegate> delegate,
                                     SVSTimerScheduler scheduler = SVSRunLoopTimerScheduler());
    ~SVSMainWindowController();
    SVSMainWindowController(const SVSMainWindowController &) = delete;
    SVSMainWindowController &operator=(const SVSMainWindowController &) = delete;

    QWidget *window() const;
    void showWindow();
    /// The window closes: it is remembered hidden.
    void windowWillClose();
    /// The senders' images are asked for at the window's pixel density.
    void windowDidChangeBackingProperties();
    /// Stores the window's top-left corner.
    void applicationWillTerminate();
    /// The window gives the status item's animator nothing to do here: it opens and closes in
    /// place. Kept for the controller's calls.
    void setStatusItem(bool hasStatusItem) { m_hasStatusItem = hasStatusItem; }

    void setMuted(bool muted);
    void updateVolume();
    void slideVolume();
    /// Back, Play-Pause or Forward: the button spins and the command goes to the linked sender,
    /// or over DACP.
    void remoteControlButtonAction(SVSSpinnerButton *sender);
    void toggleRemoteSpeakers();

    // Metadata.
    void clearMetadata();
    /// An image at once; none clears the artwork 2 seconds later unless an image comes first.
    void setArtwork(const QImage &image);
    void clearArtwork();
    void updateZizaridMetadata(const std::optional<SVSSenderMetadata> &metadata);
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo);
    void connectionPeerNameDidChange();
    void updateTrackWithArtist(const QString &artist, const QString &title, const QString &album = {});

    void updateInterface();
    void updateRemoteSpeakers();
    /// Fills the senders' pop-up menu before it opens.
    void zizaridSelectorWillPopUp(QMenu *menu);

    /// The icon of a sender by its name (lower-cased): null for one not known.
    static QImage iconFromSenderName(const QString &senderName);

    // The views, for those that look at the window (tests, the screenshot).
    QLabel *titleField() const { return _titleField; }
    QLabel *airplaySenderName() const { return _airplaySenderName; }
    SVSZizaridSelector *zizaridSelector() const { return _zizaridSelector; }
    SVSThreePartButton *receiveButton() const { return _receiveButton; }
    QLabel *artworkView() const { return _artworkView; }
    const QImage &artwork() const { return m_artwork; }
    SVSSourceSelector *sourceSelector() const { return _sourceSelector; }
    QLabel *sourceIconView() const { return _sourceIconView; }
    QLabel *sourceNameField() const { return _sourceNameField; }
    QLabel *trackTitleView() const { return _trackTitleView; }
    QLabel *albumField() const { return _albumField; }
    SVSSpinnerButton *backButton() const { return _backButton; }
    SVSSpinnerButton *pauseButton() const { return _pauseButton; }
    SVSSpinnerButton *forwardButton() const { return _forwardButton; }
    SVImageButton *muteButton() const { return _muteButton; }
    SVHorizontalSlider *volumeSlider() const { return _volumeSlider; }
    SVSThreePartButton *remoteSpeakersToggle() const { return _remoteSpeakersToggle; }
    QScrollArea *remoteSpeakersScrollView() const { return _remoteSpeakersScrollView; }
    QLabel *idleTitle() const { return _idleTitle; }
    /// Whether the scroll view of the rows is in the window.
    bool showsRemoteSpeakers() const;
    /// The rows from the top: the computer's, "GROUPS" and the groups, "SPEAKERS" and the speakers
    /// (" |" after a row with a divider), in sight or not.
    QStringList speakerListing() const;
    /// The row of a speaker while its views exist (in sight, or waiting for the sender).
    SVSSpeakerViewController *rowForSpeaker(const QString &longIdentifier) const;
    /// How many rows have views now.
    size_t rowViewCount() const { return m_rows.size(); }
    /// Whether the pop-up waits to be shown.
    bool isSelectorShowPending() const { return m_showSelectorTimer != nullptr; }

private:
    void windowDidLoad();
    void loadSpeakers(const QList<std::shared_ptr<SVSRemoteSpeaker>> &speakers);
    void sortSpeakersByName();
    /// Where each row and header lies, from the top of the scroll view's document.
    void listSpeakerLines();
    void layoutSpeakerViews();
    /// Makes (or keeps) the rows in sight and lets go of the others, but those still waiting.
    void showRowsInSight();
    void hideRemoteSpeakers();
    void setWindowHeightKeepingTop(int height);
    void showSelector();
    void cancelShowSelector();
    void cancelClearArtwork();
    void showArtwork(const QImage &image);
    void setTransportButtonsHidden(bool hidden);
    void setReceiveButtonImagePrefix(const QString &prefix);
    std::unique_ptr<SVSSpeakerViewController> makeRow(const std::shared_ptr<SVSRemoteSpeaker> &speaker);

    std::shared_ptr<SVSMainWindowDelegate> m_delegate;
    SVSTimerScheduler m_scheduler;
    std::unique_ptr<QWidget> m_window;
    QLabel *_windowTitle = nullptr;
    QLabel *_titleField = nullptr;
    QLabel *_airplaySenderName = nullptr;
    SVSZizaridSelector *_zizaridSelector = nullptr;
    SVSThreePartButton *_receiveButton = nullptr;
    QLabel *_artworkView = nullptr;
    SVSSourceSelector *_sourceSelector = nullptr;
    QLabel *_sourceIconView = nullptr;
    QLabel *_sourceNameField = nullptr;
    QLabel *_trackTitleView = nullptr;
    QLabel *_albumField = nullptr;
    SVSSpinnerButton *_backButton = nullptr;
    SVSSpinnerButton *_pauseButton = nullptr;
    SVSSpinnerButton *_forwardButton = nullptr;
    SVImageButton *_muteButton = nullptr;
    SVHorizontalSlider *_volumeSlider = nullptr;
    SVMetersView *_metersView = nullptr;
    SVSThreePartButton *_remoteSpeakersToggle = nullptr;
    QScrollArea *_remoteSpeakersScrollView = nullptr;
    QLabel *_idleImage = nullptr;
    QLabel *_idleTitle = nullptr;
    QLabel *_idleText = nullptr;
    QWidget *_flippedView = nullptr;
    std::unique_ptr<SVSSpeakerHeaderViewController> _speakersHeaderController;
    std::unique_ptr<SVSSpeakerHeaderViewController> _groupHeaderController;
    /// The linked sender's speakers by section, each section in name order.
    std::shared_ptr<SVSRemoteSpeaker> m_computerSpeaker;
    std::vector<std::shared_ptr<SVSRemoteSpeaker>> m_groupSpeakers;
    std::vector<std::shared_ptr<SVSRemoteSpeaker>> m_rowSpeakers;
    /// One row or header of the listing and where it lies.
    struct SpeakerLine
    {
        std::shared_ptr<SVSRemoteSpeaker> speaker; ///< none for a header
        SVSSpeakerHeaderViewController *header = nullptr;
        int y = 0;
        int height = 0;
        bool showsDivider = false;
    };
    std::vector<SpeakerLine> m_lines;
    int m_linesHeight = 0;
    /// The rows whose views exist, by the speaker's long identifier.
    std::map<QString, std::unique_ptr<SVSSpeakerViewController>> m_rows;
    QImage m_artwork;
    std::shared_ptr<Timer> m_showSelectorTimer;
    std::shared_ptr<Timer> m_clearArtworkTimer;
    bool m_watchesScreen = false;
    bool m_hasStatusItem = false;
    /// The window's height without the rows.
    int m_baseHeight = 0;
};
