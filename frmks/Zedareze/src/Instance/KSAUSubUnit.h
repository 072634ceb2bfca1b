#pragma once
/// One running copy of an audio unit inside an effect slot: it opens the unit, gives it its
/// formats, layouts and host clock, renders the slot's blocks in place, and reads and writes the
/// unit's settings, parameters and presets, watching them for changes.
///
/// Threads: loading, settings, presets and views on the main thread; `processSamples` and the
/// callbacks the unit makes during a render on the caller's audio thread, which never waits: a
/// render that meets the unit being reconfigured or destroyed leaves the block as it was. The
/// owner must not free a sub-unit while it renders.

#include "audiotoolbox/AUAudioUnitPreset.h"
#include "Instance/KSAUInstanceConfig.h"
#include "Instance/KSAUKeyObservers.h"
#include "Shared/KSAUEventListener.h"
#include "audiotoolbox/AudioUnit.h"

#include <QList>
#include <QMargins>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QObject;
class QWidget;
class ZedarezeWrapperUnit;

class KSAUSubUnit : public std::enable_shared_from_this<KSAUSubUnit>
{
public:
    using Completion = std::function<void(AudioUnit unit, OSStatus status)>;
    using ViewBlock = std::function<void(QWidget *view, QObject *viewController)>;
    using ParameterBlock = std::function<void(AudioUnit unit, AudioUnitParameterID parameter, const AudioUnitParameterInfo &info)>;
    /// Told the name of an observable key whose value changed: "settings", "processingLatency" or
    /// "parameterTreeUpdated".
    using KeyObserver = KSAUKeyObservers::KeyObserver;

    static std::shared_ptr<KSAUSubUnit> initWithConfig(const KSAUInstanceConfigPtr &config, bool wrapped);
    ~KSAUSubUnit();
    KSAUSubUnit(const KSAUSubUnit &) = delete;
    KSAUSubUnit &operator=(const KSAUSubUnit &) = delete;

    KSAUInstanceConfigPtr config() const { return m_config; }
    KSAUDescriptorPtr descriptor() const { return m_config->descriptor(); }

    /// Opens the unit; the completion gets the handle (or nullptr) and a status. Returns the
    /// status known so far: 0 while opening goes on.
    OSStatus initializeWithRate(double rate, std::uint32_t channels, const QVariantMap &settings, bool wait,
                                Completion completion);
    void destroyUnit();
    bool valid() const;
    /// Reconnects a unit hosted elsewhere; units in this process have nothing to reconnect.
    void reload();
    bool isRemotelyHosted() const;
    /// This program as the units see it: its name and packed version, made once.
    static const AUHostVersionIdentifier &hostID();
    /// The packed form of a version text "major.minor.patch" with an optional stage letter
    /// (d, a or b) and number in its last part.
    static std::uint32_t packedHostVersion(const QString &version);

    void initialize();
    void uninitialize();
    bool initialized() const { return m_initialized.load(); }
    void setRate(double rate);
    double rate() const;
    void setChannels(std::uint32_t channels);
    std::uint32_t channels() const;
    std::uint32_t inputChannels() const { return m_inputChannels.load(); }
    std::uint32_t outputChannels() const { return m_outputChannels.load(); }
    bool acceptsInput() const { return m_acceptsInput.load(); }
    double processingLatency() const;

    /// Renders `channels` blocks of `frames` samples in place.
    void processSamples(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate);
    void reset();

    QVariantMap settings();
    void setSettings(const QVariantMap &settings);
    void setSettings(const QVariantMap &settings, bool notify);

    void forEachParameter(const ParameterBlock &block);
    QList<AudioUnitParameterID> parameterIDs();
    AudioUnitParameterValue valueForParameter(AudioUnitParameterID parameter);
    void setValue(AudioUnitParameterValue value, AudioUnitParameterID parameter);

    void setSelectedPreset(const AUAudioUnitPreset &preset);
    std::optional<AUAudioUnitPreset> selectedPreset();
    QList<AUAudioUnitPreset> factoryPresets();

    bool postsParameterChanges() const { return m_postsParameterChanges; }
    void setPostsParameterChanges(bool posts);
    bool postsParameterListChanges() const { return m_postsParameterListChanges; }
    void setPostsParameterListChanges(bool posts);
    bool parameterTreeUpdated() const { return m_parameterTreeUpdated; }

    void getViewWithBlock(const ViewBlock &block);
    void getViewWithBlock(const ViewBlock &block, const QMargins &insets, bool visualizer);
    QWidget *getV2CocoaAudioUnitView();
    bool hasV3View();

    int addObserver(KeyObserver observer);
    void removeObserver(int token);

    void setLoadedHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    AudioUnit audioUnit() const;
    /// The proxy that forwards to a host service, when the unit runs out of process.
    std::shared_ptr<ZedarezeWrapperUnit> proxy() const;
    /// The system's file player: reconfigured and closed on the main thread, never reset.
    bool reconfiguresOnMain() const { return m_reconfigureOnMain; }

    /// How long a view request waits for the unit to become usable.
    static constexpr double kViewWaitSeconds = 10.0;

private:
    KSAUSubUnit(const KSAUInstanceConfigPtr &config, bool wrapped);

    OSStatus _finishInitWithUnit(AudioUnit unit);
    void _updateChannels();
    void _setupAudioUnit();
    bool _setAudioUnitASBD();
    void _setChannels(std::uint32_t channels, AudioUnitScope scope);
    void _reconfigure();
    void _reconfigureNow();
    void _updateParameterListeners();
    void _updateParameterListListener();
    void _updateProcessingLatency();
    void _observeProxy(AudioUnit unit);
    void _announceAnyParameterChange();
    void _notify(const QString &key);
    void _continueViewRequest(const ViewBlock &block);
    QString unitName() const;

    static OSStatus renderCallback(void *refCon, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *timeStamp,
                                   std::uint32_t bus, std::uint32_t frames, AudioBufferList *data);
    static OSStatus beatAndTempo(void *user, double *beat, double *tempo);
    static OSStatus musicalTimeLocation(void *user, std::uint32_t *deltaSampleOffsetToNextBeat, float *numerator,
                                        std::uint32_t *denominator, double *measureDownBeat);
    static OSStatus transportState(void *user, bool *playing, bool *changed, double *sampleInTimeLine, bool *cycling,
                                   double *cycleStart, double *cycleEnd);
    static OSStatus transportState2(void *user, bool *playing, bool *recording, bool *changed, double *sampleInTimeLine,
                                    bool *cycling, double *cycleStart, double *cycleEnd);
    double clockBeats() const;
    double clockRate() const;

    OSStatus _initializeThroughProxy(double rate, std::uint32_t channels, const QVariantMap &settings, bool wait,
                                     const Completion &finish);

    const KSAUInstanceConfigPtr m_config;
    const bool m_wrapped;
    // Set before the proxy is asked for its handle, which may come back before it is returned.
    std::atomic<bool> m_usesProxy{false};
    const bool m_reconfigureOnMain;

    mutable std::recursive_mutex m_stateMutex; // rate, channels, initialised
    std::atomic<double> m_rate{44100.0};
    std::atomic<std::uint32_t> m_channels{2};
    std::atomic<std::uint32_t> m_inputChannels{2};
    std::atomic<std::uint32_t> m_outputChannels{2};
    std::atomic<int> m_initialized{0};
    std::atomic<bool> m_acceptsInput{false};
    std::atomic<bool> m_reconfigurePending{false};

    // Held by a render (only ever tried) and by whatever changes what a render reads.
    std::mutex m_renderMutex;
    std::atomic<AudioUnit> m_audioUnit{nullptr};

    // Host clock, read by the unit during a render.
    std::atomic<double> m_sampleTime{0};
    std::atomic<bool> m_transportStateChanged{false};

    // Input pull during a render.
    std::uint32_t m_renderInputChannels = 0;
    std::uint32_t m_renderStep = 0;
    std::uint32_t m_renderChannels = 0;
    std::uint32_t m_renderFrames = 0;
    std::uint32_t m_renderCursor = 0;
    float *const *m_renderSamples = nullptr;
    AudioBufferList m_outputList;
    // A generator's copies of its input, made ahead for the largest block the unit takes.
    std::vector<std::vector<float>> m_generatorCopies;

    std::atomic<double> m_processingLatency{0};
    mutable std::mutex m_mutex; // settings, pending preset, handlers
    QVariantMap m_settings;
    std::optional<AUAudioUnitPreset> m_pendingPreset;
    std::function<void()> m_loadedHandler;
    std::function<void()> m_interruptionHandler;
    std::shared_ptr<ZedarezeWrapperUnit> m_proxy;
    // What the last view request asked for, handed to the proxy once the unit is usable.
    std::mutex m_viewRequestMutex;
    QMargins m_viewInsets;
    bool m_viewVisualizer = false;
    KSAUKeyObservers m_observers;

    bool m_postsParameterChanges = false;
    bool m_postsParameterListChanges = false;
    bool m_parameterTreeUpdated = false;
    QList<std::shared_ptr<KSAUEventListener>> m_parameterListeners;
    std::shared_ptr<KSAUEventListener> m_parameterListListener;
    std::shared_ptr<KSAUEventListener> m_latencyListener;
    // The proxy's own changes (its state and its tree, as the host tells them), always watched.
    std::shared_ptr<KSAUEventListener> m_proxyListener;
    std::unique_ptr<QObject> m_terminationContext;
};
