#pragma once
/// One slot in a caller's audio chain holding one installed audio unit: it loads the unit as one
/// or several sub-units (one per group of channels), processes blocks in place through them,
/// keeps and restores the unit's settings, exposes its parameters and presets, and tells
/// observers when the unit is loaded, invalidated or its parameters change. Inside a host
/// service it also processes the blocks that arrive on a sample port, and it can feed a
/// visualizer in another process with 2048-frame blocks.
///
/// Threads: loading, settings, presets, observers, views and reloads on the main thread.
/// `processSamples` on the caller's audio thread, and received blocks on the port's thread:
/// neither allocates, takes a blocking lock or waits. The sub-units they run are read from a
/// snapshot; a sub-unit that leaves the slot is freed only once no audio thread is inside the
/// snapshot that held it. A rate or channel change seen on an audio thread is carried out on the
/// main thread; until then blocks pass through unprocessed.

#include "Instance/KSAUInstanceConfig.h"
#include "Instance/KSAUSnapshot.h"
#include "Instance/KSAUSubUnit.h"
#include "foundation/NotificationCenter.h"

#include <QMargins>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class DistributedNotificationObserver;
class KSAUMainThreadWaker;
class KSAUMessagePortRecieve;
class KSAUMessagePortSend;
class KSAUScratchBuffer;

inline const QString KSAUInstanceDidChangeNotification = QStringLiteral("KSAUInstanceDidChangeNotification");
inline const QString KSAUInstanceDidChangeTypeUserInfoKey = QStringLiteral("type");
inline const QString KSAUInstanceDidChangeTypeInvalidated = QStringLiteral("invalidated");
inline const QString KSAUInstanceDidChangeTypeLoaded = QStringLiteral("loaded");
inline const QString KSAUInstanceDidChangeTypeParameterChanged = QStringLiteral("parameterChanged");
inline const QString KSAUInstanceDidChangeTypeParameterListChanged = QStringLiteral("parameterListChanged");
inline const QString KSAUInstanceInvalidatedNotification = QStringLiteral("KSAUInstanceConnectionInvalidatedNotification");
inline const QString KSAUInstanceLoadedNotification = QStringLiteral("KSAUInstanceLoadedNotification");
inline const QString KSAUInstanceParameterChangedNotification = QStringLiteral("KSAUInstanceParameterChangedNotification");
inline const QString KSAUInstanceParameterListChangedNotification =
    QStringLiteral("KSAUInstanceParameterListChangedNotification");
/// Posted on the default centre when a unit's component instance stops working; its user info
/// "audioUnit" holds the handle as a pointer value (quintptr).
inline const QString kAudioComponentInstanceInvalidationNotification =
    QStringLiteral("AudioComponentInstanceInvalidationNotification");

/// The sub-units of one load pass that have not reported yet.
class KSAUInstanceInitToken
{
public:
    explicit KSAUInstanceInitToken(std::int32_t remaining) : remainingInit(remaining) {}
    std::int32_t remainingInit;
};

class KSAUInstance : public std::enable_shared_from_this<KSAUInstance>
{
public:
    using Completion = std::function<void(AudioUnit unit, OSStatus status)>;
    using ViewBlock = KSAUSubUnit::ViewBlock;
    using ParameterBlock = KSAUSubUnit::ParameterBlock;
    using KeyObserver = KSAUSubUnit::KeyObserver;
    using ObserverBlock = std::function<void(const Notification &)>;

    static std::shared_ptr<KSAUInstance> initWithConfig(const KSAUInstanceConfigPtr &config);
    static std::shared_ptr<KSAUInstance> initWithDescriptor(const KSAUDescriptorPtr &descriptor);
    static std::shared_ptr<KSAUInstance> initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid,
                                                            bool inProcess);
    ~KSAUInstance();
    KSAUInstance(const KSAUInstance &) = delete;
    KSAUInstance &operator=(const KSAUInstance &) = delete;

    // ---- Identity and mode ----
    KSAUDescriptorPtr descriptor() const;
    /// Makes a configuration when there is none and watches the descriptor's validity on disk.
    void setDescriptor(const KSAUDescriptorPtr &descriptor);
    KSAUInstanceConfigPtr config() const { return m_config; }
    QString uid() const;
    QString hostServiceLabel() const;
    void setHostServiceLabel(const QString &label);
    bool inProcess() const;
    bool liveParameters() const;
    /// Runs in a host service through a proxy: never inside a host service itself.
    bool isWrapped() const;
    bool isV3audioUnit() const;

    // ---- Loading ----
    /// The current channel count, waiting, no completion.
    OSStatus instantiateAudioUnitWithSettings(const QVariantMap &settings, double rate);
    /// Returns the status known so far (0: the load goes on or is done); the completion gets the
    /// unit or nullptr and a status, once per pass.
    OSStatus instantiateAudioUnitWithSettings(const QVariantMap &settings, double rate, std::uint32_t channels, bool wait,
                                              Completion completion);
    void reload();
    bool valid() const;
    void destroyAudioUnit();
    AudioUnit audioUnit() const;
    std::int32_t errorCode() const { return m_errorCode.load(); }
    /// The sub-units, the main one first (a copy).
    std::vector<std::shared_ptr<KSAUSubUnit>> units() const;

    // ---- Processing ----
    /// Processes `channels` blocks of `frames` samples in place and returns `samples`.
    float *const *processSamples(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate);
    void setRateIfNecessary(double rate, std::uint32_t channels);
    void reset();
    double rate() const;
    std::uint32_t channels() const;
    std::int32_t inputChannels() const { return m_inputChannels.load(); }
    std::int32_t outputChannels() const { return m_outputChannels.load(); }
    bool unitAcceptsInput() const { return m_unitAcceptsInput.load(); }
    double processingLatency() const;

    // ---- Settings and parameters ----
    QVariantMap audioUnitSettings();
    void setAudioUnitSettings(const QVariantMap &settings);
    void setAudioUnitSettings(const QVariantMap &settings, bool ignoreMainInstance);
    void setAudioUnitSettings(const QVariantMap &settings, bool ignoreMainInstance, bool notify);
    QVariantMap parametersValues();
    void setParameterValues(const QVariantMap &values);
    void forEachParameter(const ParameterBlock &block);
    QList<AudioUnitParameterID> parameterIDs();
    AudioUnitParameterValue valueForParameter(AudioUnitParameterID parameter);
    void setValue(AudioUnitParameterValue value, AudioUnitParameterID parameter);
    void forEachInstance(const std::function<void(AudioUnit)> &block);

    // ---- Presets ----
    void selectPreset(const std::optional<AUAudioUnitPreset> &preset);
    std::optional<AUAudioUnitPreset> selectedPreset();
    QList<AUAudioUnitPreset> factoryPresets();

    // ---- Observers ----
    /// Registers the block for parameter changes of this instance, called on the main thread;
    /// a null block gives 0.
    NotificationCenter::Token addParameterChangeObserver(ObserverBlock block);
    void removeParameterChangeObserver(NotificationCenter::Token token);
    NotificationCenter::Token addParameterListChangeObserver(ObserverBlock block);
    void removeParameterListChangeObserver(NotificationCenter::Token token);
    void setParameterChangeObservationsActive(bool active);
    void setParameterListChangeObservationsActive(bool active);
    bool parameterChangeObservationsActive() const { return m_parameterChangeObservationsActive; }
    bool parameterListChangeObservationsActive() const { return m_parameterListChangeObservationsActive; }
    std::int32_t parameterChangeObserverCount() const { return m_parameterChangeObserverCount; }
    std::int32_t parameterListChangeObserverCount() const { return m_parameterListChangeObserverCount; }
    /// Told of changes of the instance's own keys "processingLatency" and "selectedPreset".
    int addKeyObserver(KeyObserver observer);
    void removeKeyObserver(int token);

    // ---- Views ----
    void getViewWithBlock(const ViewBlock &block);
    void getViewWithBlock(const ViewBlock &block, const QMargins &insets);
    void getViewWithBlock(const ViewBlock &block, const QMargins &insets, bool visualizer);

    // ---- Host side and visualizer tap ----
    bool enableAudioProcessingReceivePortWithName(const QString &name);
    void disableAudioProcessingReceivePort();
    void disableVisualizerTapReceivePort();
    void setVisualizerSendPortName(const QString &name);
    QString visualizerSendPortName() const;
    void setVisualizerRecievePortName(const QString &name);
    QString visualizerRecievePortName() const;

    /// The visualizer's block length, and the shortest scratch buffer made for received blocks.
    static constexpr std::int32_t kVisualizerTapFrames = 2048;
    static constexpr std::int64_t kMinimumScratchFrames = 16384;

    /// The sub-units of a slot, as the audio threads see them.
    struct UnitList
    {
        std::vector<std::shared_ptr<KSAUSubUnit>> units;
        std::uint32_t channelsPerUnit = 0;
    };

private:
    explicit KSAUInstance(const KSAUInstanceConfigPtr &config);
    void _setUp();

    struct Tap;
    struct ReceiveGate;

    void _updateChannelCounts();
    std::uint32_t _calculateRequiredInstances() const;
    OSStatus _createRequiredInstances(std::uint32_t count, const QVariantMap &settings, bool wait, bool notifyOnComplete);
    void _finishAudioUnitInit(AudioUnit unit, OSStatus error, const std::shared_ptr<KSAUInstanceInitToken> &token);
    void _audioUnitInitialized(AudioUnit unit, OSStatus code);
    void setUnits(std::vector<std::shared_ptr<KSAUSubUnit>> units);
    void _publishUnits();
    void _collectRetired();
    void _updateObservers();
    void _mainUnitChanged(const QString &key);
    void _post(const QString &type);
    void _postOnMain(const QString &type);
    void _notifyKey(const QString &key);
    NotificationCenter::Token _addObserver(const QString &name, ObserverBlock block, std::int32_t *count);
    bool _removeObserver(NotificationCenter::Token token, std::int32_t *count);
    void _descriptorValidityDidChanged();
    void _instanceInvalidatedNotification(const Notification &notification);
    void _invalidated();
    std::shared_ptr<KSAUSubUnit> mainUnit() const;

    void _applyRequestedFormat();
    void _requestFormat(double rate, std::uint32_t channels);
    void _processUnits(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate);
    void _processReceivedAudioSamples(float *samples, std::int32_t channels, std::int32_t frames, double rate);
    void _sendSamplesToRemoteVisualizer(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate);
    void _publishTap(std::shared_ptr<KSAUMessagePortSend> port);
    void _rebuildTap();
    void _makeScratch(std::int32_t channels, std::int64_t frames, double rate);
    void _visualizerReceivePortDidRegister(const QString &name);
    void _observeVisualizerReceivePort(const QString &name);
    void _postVisualizerReceivePortRegistered(const QString &name);
    std::shared_ptr<KSAUMessagePortRecieve> _openReceivePort(const QString &name);

    const KSAUInstanceConfigPtr m_config;
    KSAUDescriptorPtr m_descriptor;

    std::atomic<std::int32_t> m_inputChannels{2};
    std::atomic<std::int32_t> m_outputChannels{2};
    std::atomic<double> m_rate{0};
    std::atomic<std::uint32_t> m_channels{2};
    std::atomic<bool> m_unitAcceptsInput{false};
    std::atomic<std::int32_t> m_errorCode{0};
    Completion m_completion;

    bool m_parameterChangeObservationsActive = false;
    bool m_parameterListChangeObservationsActive = false;
    std::int32_t m_parameterChangeObserverCount = 0;
    std::int32_t m_parameterListChangeObserverCount = 0;

    mutable std::recursive_mutex m_unitsLock;
    mutable std::recursive_mutex m_audioPortLock;
    // The audio-processing lock, shared with the receive threads' callbacks so that a block
    // arriving while the instance goes away finds it gone rather than freed.
    std::shared_ptr<ReceiveGate> m_gate;

    std::shared_ptr<KSAUMessagePortRecieve> m_audioProcessingReceivePort;
    std::shared_ptr<KSAUMessagePortRecieve> m_visualizerTapReceivePort;
    QString m_visualizerSendPortName;
    QString m_visualizerRecievePortName;
    std::atomic<bool> m_hasVisualizerRecievePortName{false};
    // The receiving side's announcement that it (re-)registered the tap's name.
    std::unique_ptr<DistributedNotificationObserver> m_visualizerObservation;

    std::vector<std::shared_ptr<KSAUSubUnit>> m_units;
    KSAUSnapshot<UnitList> m_liveUnits;
    KSAUSnapshot<Tap> m_tap;
    KSAUSnapshot<KSAUScratchBuffer> m_scratch;
    std::atomic<bool> m_tapPortInvalid{false};
    bool m_collectScheduled = false;
    int m_mainUnitObservation = 0;
    std::shared_ptr<KSAUSubUnit> m_observedMainUnit;

    std::optional<QList<AUAudioUnitPreset>> m_factoryPresets;
    std::atomic<bool> m_destroyed{false};
    mutable std::mutex m_settingsMutex;
    QVariantMap m_loadSettings;
    std::shared_ptr<KSAUInstanceInitToken> m_loadToken;

    // Format changes asked for by an audio thread, carried out on the main thread.
    std::atomic<bool> m_formatRequested{false};
    std::atomic<double> m_requestedRate{0};
    std::atomic<std::uint32_t> m_requestedChannels{0};
    std::atomic<bool> m_scratchRequested{false};
    std::atomic<std::int64_t> m_requestedScratchFrames{0};
    std::atomic<std::int32_t> m_requestedScratchChannels{0};
    std::atomic<double> m_requestedScratchRate{0};
    std::unique_ptr<KSAUMainThreadWaker> m_waker;

    NotificationObserver m_observations;
    NotificationCenter::Token m_invalidationObservation = 0;
    KSAUKeyObservers m_keyObservers;
};
