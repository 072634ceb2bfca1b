#pragma once
/// The one place where audio enters the sending application: a graph that captures what the
/// current target names (the system output, one application, one input device), passes it
/// through the effects patch and hands every rendered buffer to the speaker audio processor.
///
/// Signal order: source node -> source jack -> effects patch -> callback sink (to the processor)
/// and level meters; the silence detector listens on the source jack while the preference asks
/// for it. A new target swaps the source node in front of the jack while the graph runs on, so a
/// change of source never stops the speakers.
///
/// Main thread, except the buffers, which leave on the graph's render thread.

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "engine/CWRTSPError.h" // CWZizaridErrorDomain, the application's error domain
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNErrorWindow.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class CWAudioEffectsPatch;
class CWAudioTarget;
class GEPresetsList;
class SVDeviceSpeakerManager;
class CWAudioTargetHelper;
class CWPreferences;
class FNFileRef;
class LMAudioBuffer;
class LMCallbackSinkAudioNode;
class LMLevelMetersNode;
class LMSilenceDetectorNode;
class Timer;

/// Posted on every start and stop; object the source.
inline const QString CWAudioSourceChangedStatusNotification = QStringLiteral("CWAudioSourceChangedStatus");
/// Posted after a target change and when the target device comes or goes; object the source.
inline const QString CWAudioSourceChangedTargetNotification = QStringLiteral("CWAudioSourceChangedTargetNotification");

/// A start without anything to capture from.
inline constexpr int CWZizaridErrorInternal = -2100;

/// The desktop-entry id of the sending application itself.
inline const QString CWZizaridBundleIdentifier = QStringLiteral("com.rizudoza.Zizarid");
/// The video player that once shipped inside the sending application.
inline const QString CWZizaridVideoPlayerBundleIdentifier = QStringLiteral("com.rizudoza.ZizaridVideoPlayer");

/// Where the rendered buffers go: the speaker audio processor. Called on the graph's render
/// thread; must neither block nor allocate.
class CWAudioSourceBufferConsumer
{
public:
    virtual ~CWAudioSourceBufferConsumer() = default;
    virtual void processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer) = 0;
};

/// What the owner of the source (the audio board) is told. Nothing yet beyond the notifications.
class CWAudioSourceDelegate
{
public:
    virtual ~CWAudioSourceDelegate() = default;
};

class CWAudioSource : public LMAudioGraphDelegate, public FNErrorRecoveryAttempter
{
public:
    /// Everything a source is made over; what is left empty is the application's own.
    struct Environment {
        CWPreferences *preferences = nullptr;                    ///< else the shared preferences
        std::shared_ptr<CWAudioSourceBufferConsumer> consumer;   ///< else the speaker audio processor
        GEPresetsList *presets = nullptr;                        ///< else the shared presets list
    };

    /// Builds the graph from the stored form ({"targetv2" or older "target", "effectsPatch"}, or
    /// nothing) and selects the stored target as the initial one.
    explicit CWAudioSource(const QVariant &plist = {});
    CWAudioSource(const QVariant &plist, Environment environment);
    ~CWAudioSource() override;
    CWAudioSource(const CWAudioSource &) = delete;
    CWAudioSource &operator=(const CWAudioSource &) = delete;

    /// {"targetv2", "effectsPatch"}; keys without a value are left out.
    QVariantMap plistRepresentation() const;

    /// Not retained.
    void setDelegate(CWAudioSourceDelegate *delegate) { m_delegate = delegate; }
    CWAudioSourceDelegate *delegate() const { return m_delegate; }
    /// The application is ending: stops.
    void willTerminate();

    /// Starts capturing; true also when already started. Without a source node the start fails
    /// with CWZizaridErrorInternal, shown to the user, and the source stays stopped.
    bool startWithForegroundLaunch(bool foregroundLaunch);
    void stop();
    bool isStarted() const { return m_isStarted; }

    /// Never null.
    std::shared_ptr<CWAudioTarget> target() const { return m_target; }
    /// The user's choice; refused (with an alert, the current target kept) for this application
    /// itself and for the old video player that shipped with it.
    void setTarget(std::shared_ptr<CWAudioTarget> target);
    /// At creation and at the import of older preferences: what would be refused gives the
    /// default target instead, without telling anybody.
    void setInitialTarget(std::shared_ptr<CWAudioTarget> target);

    std::shared_ptr<LMInOutAudioNode> sourceNode() const { return m_sourceNode; }
    std::shared_ptr<CWAudioEffectsPatch> effectsPatch() const { return m_effectsPatch; }
    std::shared_ptr<LMLevelMetersNode> outputMeter() const { return m_outputLevelMetersNode; }
    std::shared_ptr<LMSilenceDetectorNode> silenceDetector() const { return m_silenceDetector; }
    /// The node device and Cast speakers hang their nodes on: the effects patch's exit.
    std::shared_ptr<LMInOutAudioNode> connectingNode() const { return m_effectsOutputJackNode; }
    SVDeviceSpeakerManager *deviceSpeakerManager() const { return m_deviceSpeakerManager.get(); }
    LMAudioGraph &graph() { return *m_graph; }

    /// The user's remote-control handler program for the current target ("dacp.<source id>" in
    /// "$XDG_DATA_HOME/zizarid/RemoteControl"); null when none. The compiled-in resources hold no
    /// programs: they cannot be run.
    std::shared_ptr<FNFileRef> remoteControlHandlerScript() const;
    /// The same lookup in the given folders (each holding a "RemoteControl" folder).
    static std::shared_ptr<FNFileRef> remoteControlHandlerScript(const QString &sourceID, const QString &resourceFolder,
                                                                 const QString &supportFolder);

    /// Shows the error (nothing for none) in the customised wording.
    void reportGraphError(const ErrorOr &error) override;
    /// The error as the user should read it; none when it has been dealt with otherwise.
    std::optional<Error> customizeError(const Error &error) const;
    bool attemptRecoveryFromError(const Error &error, int optionIndex) override;

    /// The target for the application at the path (open-file and drag).
    static std::shared_ptr<CWAudioTarget> targetForFile(const QString &path);
    /// The installed applications of the "DefaultApps" list, at most 5, in its order.
    static QStringList defaultApplicationPaths();
    /// The same from the list at `listPath`.
    static QStringList defaultApplicationPaths(const QString &listPath);
    /// The target that selects nothing: an application target without an application.
    static std::shared_ptr<CWAudioTarget> _defaultTarget();

    /// Frames the capture nodes have thrown away since this source was made.
    uint64_t discardedFrames() const;

    // Notification handlers.
    void sourceNodeDidStop(const Notification &notification);
    void sourceNodeDidHijackTarget(const Notification &notification);
    void audioDeviceConnectedDidChange(const Notification &notification);
    void silenceDetectorNodeDidReachLimit(const Notification &notification);
    void silenceDetectorDidChange();

private:
    void setTarget(std::shared_ptr<CWAudioTarget> target, bool isInitial);
    /// The target to use instead: itself, or the default target; none when it is refused.
    std::optional<std::shared_ptr<CWAudioTarget>> acceptableTarget(std::shared_ptr<CWAudioTarget> target,
                                                                   bool isInitial) const;
    /// The application-capture settings of the source, with the user's hidden preference.
    QVariantMap applicationCapturePolicy() const;
    std::shared_ptr<LMInOutAudioNode> _sourceNodeForTarget(const std::shared_ptr<CWAudioTarget> &target) const;
    void _callbackNode(LMCallbackSinkAudioNode *node, const std::shared_ptr<LMAudioBuffer> &buffer);
    void postDiscardedFrames();
    CWPreferences &preferences() const;

    CWAudioSourceDelegate *m_delegate = nullptr;
    Environment m_environment;
    std::unique_ptr<LMAudioGraph> m_graph;
    std::unique_ptr<SVDeviceSpeakerManager> m_deviceSpeakerManager;
    bool m_isStarted = false;
    std::shared_ptr<CWAudioTarget> m_target;
    std::shared_ptr<CWAudioTargetHelper> m_targetHelper;
    std::shared_ptr<LMInOutAudioNode> m_sourceNode;
    std::shared_ptr<LMInOutAudioNode> m_sourceJackNode;
    std::shared_ptr<CWAudioEffectsPatch> m_effectsPatch;
    // What the patch gives, in one node the speakers, the meters and the sink hang on.
    std::shared_ptr<LMInOutAudioNode> m_effectsOutputJackNode;
    std::shared_ptr<LMLevelMetersNode> m_outputLevelMetersNode;
    std::shared_ptr<LMCallbackSinkAudioNode> m_callbackNode;
    std::shared_ptr<LMSilenceDetectorNode> m_silenceDetector;

    NotificationObserver m_deviceObserver;
    NotificationObserver m_nodeObserver;
    NotificationObserver m_detectorObserver;
    NotificationObserver m_preferencesObserver;

    // Discarded frames: what earlier source nodes threw away, and what the present one had
    // thrown away when last posted.
    uint64_t m_discardedByEarlierNodes = 0;
    uint64_t m_discardedPosted = 0;
    std::shared_ptr<Timer> m_statisticsTimer;
};
