#pragma once
/// The receiving application's controller: the phases of launch and quit, the receiver server it
/// owns, and what it does while audio comes in: the receive state of the one session, the sender
/// it is linked to (or the DACP link to another AirPlay sender), the track shown and announced to
/// other programs, the local volume and mute, and the output the session plays on. Main thread,
/// but for the meters block, which the session's playback path feeds.

#include "SVSPreferences.h"
#include "Glue/SVSArtworkData.h"
#include "Glue/SVSDACPManagerInterface.h"
#include "Glue/SVSUserInterface.h"
#include "Glue/SVSZizaridManagerInterface.h"

#include "dezovurodarazar/SVSAudioOutputOptions.h"
#include "dezovurodarazar/SVSServer.h"
#include "dovovuzorazkit2/LMKAudioPropertyListener.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNAppController.h"

#include <QColor>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class LMKAudioDevice;
class QAction;
class SVSHotkeyController;
class QTimer;
struct aumeter;

/// YES when the process put itself in the taskbar at launch (a window with a taskbar entry).
extern bool CWIsZizaridInDock;

/// "%llu total audio packets, %llu lost, loss rate %.1f%%", 0.0 % before any packet.
QString SVSConnectionStatisticsText(uint64_t received, uint64_t lost);

class SVSAppController final : public FNAppController,
                               public SVSServerDelegate,
                               private LMKAudioPropertyListenerDelegate
{
public:
    /// Receive states.
    enum State : unsigned { StateIdle = 0, StateRequested = 1, StateReceiving = 2, StateStopping = 3 };
    static constexpr double kStopDelay = 20.0;
    static constexpr double kSelectZizaridDelay = 3.0;
    /// How long the linked sender's speaker changes are gathered before the window shows them: a
    /// sender may report thousands a second, and each redraw of the rows costs milliseconds.
    static constexpr int kSpeakersUpdateDelayMs = 50;
    inline static const QString kNowPlayingNotification = QStringLiteral("com.rizudoza.DezovurOdarazar.nowPlaying");

    /// What the controller runs with; main installs the real ones, tests fakes.
    struct Environment
    {
        SVSPreferences *preferences = nullptr; ///< null: the shared preferences
        std::shared_ptr<SVSUserInterface> userInterface;
        std::shared_ptr<SVSZizaridManagerInterface> zizaridManager;
        std::shared_ptr<SVSDACPManagerInterface> dacpManager;
        /// Posts the now-playing notification to other programs (by default on the session bus).
        std::function<void(const QString &name, const QVariantMap &userInfo)> postDistributedNotification;
        /// Where sessions play; a device output follows the playback device preference.
        SVSAudioOutputOptions output = SVSAudioOutputOptions::device();
        /// Set up the server before it starts (tests bind it to loopback, choose ports).
        std::function<void(SVSServer &)> configureServer;
        double stopDelay = kStopDelay;
        double selectZizaridDelay = kSelectZizaridDelay;
        /// The tour's configuration (a resource of the program).
        QString tourConfigurationPath = QStringLiteral(":/ZizaridServer/Tour/config.json");
        /// Empty: found beside the program.
        QString relauncherPath;
        QString applicationPath;
    };

    SVSAppController();
    explicit SVSAppController(Environment environment);
    ~SVSAppController() override;

    static SVSAppController *sharedController();
    /// Before the application object exists: whether this run has a taskbar entry ("appIconLocation"
    /// is not 2).
    static void appLaunching();
    static bool transformToDockApp();

    SVSPreferences &preferences() const { return *mPreferences; }
    SVSUserInterface &userInterface() const { return *mUserInterface; }
    SVSZizaridManagerInterface &zizaridManager() const { return *mZizaridManager; }
    SVSDACPManagerInterface &dacpManager() const { return *mDACPManager; }
    std::shared_ptr<SVSServer> server() const { return mServer; }
    unsigned state() const { return _state; }
    std::shared_ptr<SVSConnection> currentConnection() const { return mCurrentConnection; }
    bool isMuted() const { return _isMuted; }
    bool isRelaunching() const { return _isRelaunching; }
    /// The four global hot keys, from did-finish-welcoming on.
    SVSHotkeyController *hotKeyController() const { return _hotKeyController.get(); }

    // ---- Phases ----
    void applicationDidFinishLaunching() override;
    void applicationWillBeginWelcoming() override;
    void applicationDidFinishWelcoming() override;
    FNApplicationTerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    QList<std::shared_ptr<FNDebugger>> debuggers() const override;
    void setupDizevozov();
    /// Whether the major version (before the first ".") grew since the highest one launched before.
    static bool isMajorUpdate(const QString &currentVersion, const QString &highestBefore);
    void appIconLocationDidChange(qint64 oldLocation);
    /// A reopen (a second launch): answers whether the caller should do its usual.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // ---- Actions ----
    void showTourWindow();
    void showMainWindow();
    void toggleMainWindow();
    void receiveButtonAction();
    /// The receive item: its title and whether it is enabled.
    struct MenuItemState
    {
        QString title;
        bool enabled = false;
    };
    MenuItemState receiveMenuItemState() const;
    /// The menu actions by the names items carry as their object name.
    inline static const QString kShowTourWindowAction = QStringLiteral("showTourWindow:");
    inline static const QString kToggleMainWindowAction = QStringLiteral("toggleMainWindow:");
    inline static const QString kMuteAction = QStringLiteral("mute:");
    inline static const QString kReceiveButtonAction = QStringLiteral("receiveButtonAction:");
    /// Titles, enables and checks an item by its action (its object name); answers whether it is
    /// enabled.
    bool validateMenuItem(QAction *item) const;
    /// The application's accent colours, light and dark.
    static QColor lightAccentColor() { return QColor(5, 113, 163); }
    static QColor darkAccentColor() { return QColor(55, 191, 231); }
    void linkZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid);
    void remoteControlCommand(const QString &command);
    void mute();
    void volumeDown();
    void volumeUp();
    void setVolume(float volume);
    /// The statistics line of the status menu: the session's packets, or "No connection present".
    QString connectionStatisticsText() const;

    // ---- Scripting: what scripts read of the application ----
    /// Whether a session is being received.
    bool isConnected() const { return mCurrentConnection != nullptr; }
    /// The linked sender's track value while its track is shown, else the session's, else empty.
    QString trackTitle() const;
    QString artist() const;
    QString album() const;
    /// The artwork shown (the linked sender's, else the session's) as PNG data; empty without one
    /// and while a new picture is being encoded. When its data is ready, "nowPlaying" is posted
    /// again: readers take that as their cue.
    QByteArray artwork() const;
    /// The artwork shown, as a picture.
    QImage artworkImage() const;

    // ---- Meters ----
    void getPeakLeft(float *left, float *right) const;
    void getRMSLeft(float *left, float *right) const;
    void getRMSDecibelsLeft(float *left, float *right) const;
    void getClipLeft(float *left, float *right) const;

    // ---- Server delegate ----
    QString nameForServer(SVSServer &server) override;
    SVSMetersBlock metersBlockForServer(SVSServer &server) override;
    std::shared_ptr<SVSRTPAudioPacketConsumer> playerForServer(SVSServer &server, const SVSMetersBlock &metersBlock) override;
    void serverDidAcceptConnection(SVSServer &server, const std::shared_ptr<SVSConnection> &connection) override;
    void serverConnectionDidStop(SVSServer &server, const std::shared_ptr<SVSConnection> &connection) override;
    void serverEncounteredConnectionError(SVSServer &server, const Error &error) override;
    void serverWillSleep(SVSServer &server) override;
    void serverDidWake(SVSServer &server) override;

    // ---- Senders (the manager's and client's notifications land here) ----
    /// Links the remembered sender when it is listed: first by the instance identifier it
    /// advertised, then by its name (one whose connection closed too, unless `retryClosed` is
    /// false); with nothing remembered, the only sender after a moment.
    void reselectZizarid(bool retryClosed = true);
    /// Links the first sender listed and not closed, without remembering it; false when none is.
    bool linkFirstOpenZizarid();
    void selectZizaridAfterDelay();
    void selectZizaridAndRemember(const std::shared_ptr<SVSZizaridClientInterface> &zizarid);
    void resetCurrentZizarid();
    void zizaridsDidChange();
    void currentZizaridDidClose(const Notification &notification);
    void dacpDidChange();
    void zizaridDidError(const Notification &notification);

    // ---- Metadata ----
    /// Whether the linked sender's track is the one shown, announced and read by scripts: there is
    /// a linked sender and no session, or the session is that sender's. While another sender's
    /// session plays, that session's own track is.
    bool showsLinkedSenderTrack() const;
    /// Shows and announces the track that counts now: the linked sender's, else the session's,
    /// else none.
    void showCurrentTrack();
    void postDistributedNotificationForZiriruve(const QVariantMap &info);
    void postDistributedNotificationForZiriruveFromMetadata(const SVSSenderMetadata &metadata);
    void clearMetadata();

    // ---- Playback device ----
    void _playbackDeviceChanged();
    void setAudioDevice(const std::shared_ptr<LMKAudioDevice> &device);
    void deviceConnectedDidChange();
    /// The device the session plays on (null: the default output).
    std::shared_ptr<LMKAudioDevice> audioDevice() const { return _device; }

private:
    /// The linked sender when its track is the one shown, else null.
    std::shared_ptr<SVSZizaridClientInterface> linkedSenderShown() const;
    /// Every notification, and the data-source listener.
    void stopObserving();
    void _connectionIsReady(const std::shared_ptr<SVSConnection> &connection);
    void _resetPlaybackDevice(const std::shared_ptr<LMKAudioDevice> &device);
    void _stopCurrentConnectionNow();
    void _startRelauncher();
    void stopAfterDelay();
    void cancelStopAfterDelay();
    void audioPropertyListenerCallback(LMKAudioPropertyListener *listener) override;
    bool hasDACPConnection() const { return mDACPManager->hasConnection(); }

    Environment mEnvironment;
    SVSPreferences *mPreferences;
    std::shared_ptr<SVSUserInterface> mUserInterface;
    std::shared_ptr<SVSZizaridManagerInterface> mZizaridManager;
    std::shared_ptr<SVSDACPManagerInterface> mDACPManager;

    std::shared_ptr<SVSConnection> mCurrentConnection;
    std::shared_ptr<SVSServer> mServer;
    std::unique_ptr<LMKAudioPropertyListener> _dataSourceListener;
    std::shared_ptr<LMKAudioDevice> _device;
    bool _isMuted = false;
    bool _isRelaunching = false;
    std::unique_ptr<SVSHotkeyController> _hotKeyController;
    aumeter *_meter = nullptr;
    unsigned _state = StateIdle;
    bool mHasTour = false;
    /// The client whose notifications are observed.
    std::shared_ptr<SVSZizaridClientInterface> mObservedZizarid;

    std::unique_ptr<QTimer> mStopTimer;
    std::unique_ptr<QTimer> mSelectTimer;
    /// The speakers' changes of a short while reach the window as one.
    std::unique_ptr<QTimer> mSpeakersTimer;
    /// The artwork's PNG data, once per picture (encoded as soon as a picture is shown).
    mutable SVSArtworkData mArtworkData;
    /// What "nowPlaying" said last: said again when the artwork's data is ready.
    QVariantMap mLastNowPlaying;
    /// Starts encoding the artwork shown now, so that its data is ready when a script asks.
    void artworkMayHaveChanged();
    // Observer groups, each removed on its own (their addresses are the observer keys).
    char mReadyObservers = 0, mSessionObservers = 0, mDeviceObservers = 0, mZizaridObservers = 0;
};
