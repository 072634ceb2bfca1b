#pragma once
/// The stand-in for an effect that runs in a host service: a unit class of this process that a
/// sub-unit opens and drives through an ordinary audio-unit handle. It registers its instance
/// with the host through the host client, talks to the unit's processor in the host for state,
/// presets and parameters, and sends every block through the unit's sample port, waiting at most
/// four block durations for it to come back. While no host serves it, blocks pass through.
///
/// Threads: set-up, state and parameters from ordinary threads (the host's calls arrive on the
/// main thread); `internalRender` on the caller's audio thread, which only ever tries the render
/// lock, never allocates and never waits but for the sample port's bounded reply.

#include "Catalogue/KSAUDescriptor.h"
#include "Hosting/KSAURegistration.h"
#include "Instance/KSAUInstanceConfig.h"
#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUProxyTarget.h"
#include "audiotoolbox/AUAudioUnit.h"
#include "xpc/XPCRemoteObjectProxy.h"

#include <QMap>
#include <QMarginsF>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KSAUMessagePortSend;
class KSAUScratchBuffer;
class XPCConnection;
class ZedarezeClient;
class ZedarezeClientViewController;

/// The render block's statuses.
inline constexpr OSStatus KSAUWrapperRenderNoConnection = -10867;
inline constexpr OSStatus KSAUWrapperRenderInvalidBuffers = -10878;
inline constexpr OSStatus KSAUWrapperRenderTimeout = -66745;

/// How long after the host's death the proxy registers again.
inline constexpr double KSAUWrapperReconnectDelay = 0.3;
/// A host that died holding a block of this unit counts as the unit crashing in its render. Each
/// such crash within the window waits four times longer than the last before the restart, and the
/// crash that reaches the limit disables the unit instead.
inline constexpr int KSAUWrapperCrashLimit = 3;
inline constexpr double KSAUWrapperCrashWindow = 60;
/// Blocks late without a single good one in between, for at least this long and this many, mean
/// the unit hangs in its render: its host is ended. When the host answered some of them after
/// their time-out meanwhile, the unit is slower than that rather than hung: it is disabled with
/// KSAUErrorTooSlow. A stall of the machine (a stopped or swapped-out host) that ends sooner only
/// makes those blocks late.
inline constexpr double KSAUWrapperHangSeconds = 3;
inline constexpr int KSAUWrapperHangBlocks = 16;
/// A host stopped that long (a debugger, a frozen group, swapping) looks the same as a hang, so
/// the first hang only restarts the unit, counted as a crash (with its back-off); the hang that
/// reaches this many within the crash window disables it.
inline constexpr int KSAUWrapperHangLimit = 2;
/// A unit slower than real time, though each block may still come back within its time-out: in
/// each window the time the audio thread spent on its blocks (sent until answered or given up) is
/// set against the audio they carried. A window where it took longer than the audio lasts (above
/// this ratio) while the host answered (on time or late) keeps the audio thread behind real time;
/// so many windows in a row disable the unit with KSAUErrorTooSlow and end its host. A window
/// without a single answer is a stall, left to the hang rule.
inline constexpr double KSAUWrapperSlowWindowSeconds = 1;
inline constexpr int KSAUWrapperSlowWindows = 3;
inline constexpr double KSAUWrapperSlowRatio = 1.0;

class ZedarezeWrapperUnit : public AUAudioUnit, public KSAUProxyTarget
{
public:
    using Completion = std::function<void(AudioUnit unit, OSStatus status)>;
    using ViewControllerCompletion = std::function<void(std::shared_ptr<ZedarezeClientViewController> controller)>;

    // ---- The class ----

    /// The catalogue entry of the registered proxy component ("aufx" "KScU" "ksCU"); registers
    /// the class on first use.
    static KSAUDescriptorPtr audioUnitDescriptor();
    static void setAudioUnitDescriptor(KSAUDescriptorPtr descriptor);

    /// Opens a proxy for the configuration's unit and registers it with its host service. The
    /// completion gets the proxy's handle once the host answered (with `wait`, before this
    /// returns), or none and a status. Answers the proxy, or none when the proxy component could
    /// not be opened.
    static std::shared_ptr<ZedarezeWrapperUnit> instantiateWithConfig(const KSAUInstanceConfigPtr &config, double rate,
                                                                      std::uint32_t channels,
                                                                      const std::optional<QVariantMap> &settings, bool wait,
                                                                      Completion completion);
    static std::shared_ptr<ZedarezeWrapperUnit> instantiateWithDescriptor(const KSAUDescriptorPtr &descriptor,
                                                                          const QString &hostServiceLabel, const QString &uid,
                                                                          double rate, std::uint32_t channels,
                                                                          const std::optional<QVariantMap> &settings, bool wait,
                                                                          bool liveParameters, Completion completion);

    /// Made by the platform when the proxy component is opened; takes the pending descriptor.
    explicit ZedarezeWrapperUnit(const AudioComponentDescription &description);
    ~ZedarezeWrapperUnit() override;

    // ---- The unit ----

    OSStatus allocateRenderResources() override;
    OSStatus internalRender(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp, std::uint32_t frames,
                            std::int64_t outputBus, AudioBufferList *output, const PullInputBlock &pullInput) override;
    bool canProcessInPlace() const override { return true; }
    double latency() const override;
    void reset() override;

    QVariantMap fullState() const override;
    void setFullState(const QVariantMap &state) override;
    void setAudioUnitSettings(const QVariantMap &settings);
    QList<AUAudioUnitPreset> factoryPresets() const override;
    std::optional<AUAudioUnitPreset> currentPreset() const override;
    void setCurrentPreset(const std::optional<AUAudioUnitPreset> &preset) override;

    std::shared_ptr<AUParameterTree> parameterTree() const override;
    /// From outside: no effect; the tree is the host's.
    void setParameterTree(const std::shared_ptr<AUParameterTree> &tree) { Q_UNUSED(tree); }
    AUValue getValueForParameter(AUParameterAddress address);
    AUValue getDefaultValueForParameter(AUParameterAddress address) const;
    void setValue(AUValue value, AUParameterAddress address);

    std::function<void()> loadedHandler() const;
    void setLoadedHandler(std::function<void()> handler);
    std::function<void()> interruptionHandler() const;
    void setInterruptionHandler(std::function<void()> handler);

    /// Disconnects from the host for good and forgets the handle.
    void invalidate();
    /// Registers again with the host and reconnects.
    void reload();

    QMarginsF viewInsets() const;
    void setViewInsets(const QMarginsF &insets);
    bool visualizer() const { return m_visualizer.load(); }
    void setVisualizer(bool visualizer) { m_visualizer.store(visualizer); }
    void requestViewControllerWithCompletionHandler(ViewControllerCompletion completion);

    // ---- What the host calls ----

    void settingsDidChangeWithPlist(const QVariantMap &plist);
    void parameterTreeUpdatedWithTree(const std::shared_ptr<AUParameterTree> &tree);

    // KSAUProxyTarget
    KSAUProxyTargetClass proxyTargetClass() const override;
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    QString description() const override;

    // ---- Inspection ----

    const KSAUDescriptorPtr &descriptor() const { return m_descriptor; }
    std::shared_ptr<const KSAURegistration> registration() const;
    bool isValid() const;
    bool isInitializing() const { return m_isInitializing.load(); }
    bool isReloading() const;
    /// The render time-out counter: raised per late block, lowered per good one.
    int loggedRenderTimeout() const { return m_loggedRenderTimeout.load(); }
    /// What the render waits at most for a block of `frames` at `rate`: four block durations.
    static double renderTimeout(std::uint32_t frames, double rate) { return double(frames) / rate * 4; }

private:
    std::shared_ptr<ZedarezeWrapperUnit> self() { return std::static_pointer_cast<ZedarezeWrapperUnit>(shared_from_this()); }
    std::weak_ptr<ZedarezeWrapperUnit> weakSelf() { return self(); }

    static std::shared_ptr<ZedarezeWrapperUnit> instantiate(const KSAUInstanceConfigPtr &config,
                                                            const std::optional<QString> &hostServiceLabel, double rate,
                                                            std::uint32_t channels, const std::optional<QVariantMap> &settings,
                                                            bool wait, Completion completion);
    void registered(std::shared_ptr<const KSAUInitialState> state, qint32 status, const Completion &completion);
    void applyInitialState(const std::shared_ptr<const KSAUInitialState> &state);
    void tearDownConnection();
    void reconnect(bool interrupted);
    /// Answers whether the change is to be announced (a tree replaced another), which the caller
    /// does once it holds no lock. A tree the host changed makes the values known here stale;
    /// the tree of a new host's initial state comes with its values.
    bool installParameterTree(const std::shared_ptr<AUParameterTree> &tree, bool forgetKnownValues);
    QString registrationDescription() const;
    void connectionInterrupted();
    void connectionInvalidated();
    /// After the host's death: a restart, later one, or none when the unit keeps crashing it.
    void hostDied();
    /// Disables the unit for good: its load error (`code`) says so to the slot's views, its
    /// observers hear of the interruption, and nothing starts a host for it again.
    void fail(const QString &why, qint32 code);
    /// On the main thread, once a hang was seen: ends the host, and gives the unit up when it
    /// hung before within the crash window.
    void hung();
    /// Disables a unit too slow for real time (KSAUErrorTooSlow) and ends its host.
    void tooSlow(const QString &why);
    /// Ends the host process behind this unit's connection (the unit hangs inside it).
    void endHost();
    /// The processor's proxy while connected: synchronous ones log their failures.
    std::optional<XPCRemoteObjectProxy> processorProxy(bool synchronous) const;
    void disposeHandle();
    void drainRenderLog();
    /// On the audio thread: counts a late block, and flags a hang once they have gone on too long
    /// without the host answering even late.
    void noteLateBlock(const KSAUMessagePortSend &port, std::int64_t now);
    /// On the audio thread, under the render lock: adds a block's cost to the window, and flags a
    /// unit slower than real time once windows in a row were behind.
    void noteBlockCost(const KSAUMessagePortSend &port, std::int64_t started, std::int64_t now, std::uint32_t frames,
                       double sampleRate, bool answered);
    /// Under the render lock: a new connection starts with nothing counted against it.
    void resetRenderWatchLocked();

    // Guards everything below up to the render state, as the host's calls and the client's
    // completions come from several threads. Never taken by the render.
    mutable std::recursive_mutex lock;
    std::atomic<bool> m_isInitializing{true};
    std::shared_ptr<ZedarezeClient> manager;
    std::shared_ptr<const KSAURegistration> m_registration;
    std::optional<QString> hostServiceLabel;
    KSAUDescriptorPtr m_descriptor;
    QVariantMap _lastSettings;
    std::shared_ptr<XPCConnection> connection;
    std::shared_ptr<KSAUMessagePortSend> remotePort;
    std::atomic<double> rate{44100};
    std::atomic<std::uint32_t> channels{2};
    bool valid = false;
    bool isResetting = false;
    bool isReloading_ = false;
    std::shared_ptr<const KSAUInitialState> initialState;
    /// Values closer than this are the same value: setting one again sends nothing.
    static constexpr float kSameValue = 1e-5f;
    std::function<void()> _loadedHandler;
    std::function<void()> _interruptionHandler;
    std::optional<AUAudioUnitPreset> _selectedPreset;
    AudioUnit _audioUnit = nullptr;
    // The handle until the caller took it: disposed here when the caller never gets it.
    AudioUnit m_ownedHandle = nullptr;
    QMarginsF m_viewInsets;
    std::atomic<bool> m_visualizer{false};
    std::shared_ptr<AUParameterTree> _remoteParameterTree;
    QMap<quint32, float> setValues;

    // What the render reads, swapped under the render lock (which the render only tries):
    // the port it sends through while connected, and the buffer it interleaves into.
    std::mutex m_renderLock;
    std::shared_ptr<KSAUMessagePortSend> m_renderPort;
    bool m_renderConnected = false;
    std::shared_ptr<KSAUScratchBuffer> renderBuffer;
    std::atomic<int> m_loggedRenderTimeout{0};
    // Late blocks in a row, since when (monotonic nanoseconds), the port's late answers when
    // they began, and whether they made a hang.
    std::atomic<int> m_consecutiveLate{0};
    std::atomic<std::int64_t> m_lateSince{0};
    std::uint64_t m_lateRepliesSince = 0;
    std::atomic<bool> m_hung{false};
    std::atomic<bool> m_hungAnswering{false};
    std::atomic<bool> m_hangHandled{false};
    std::atomic<bool> m_failed{false};
    // The cost window (render lock): since when, time spent and audio carried (nanoseconds),
    // blocks answered, the port's late answers when it began, and behind windows in a row.
    std::int64_t m_windowStart = 0;
    std::int64_t m_windowSpent = 0;
    std::int64_t m_windowAudio = 0;
    int m_windowAnswers = 0;
    std::uint64_t m_windowLateReplies = 0;
    int m_slowWindows = 0;
    std::atomic<bool> m_slow{false};
    std::atomic<bool> m_slowHandled{false};
    // Monotonic times of the host's deaths that took a block of this unit with them, and of the
    // hangs that ended a host; whether the host now ending was ended for a hang.
    QList<double> m_crashes;
    QList<double> m_hangs;
    bool m_endedForHang = false;

    // Lines the render asked for, written by the logging thread.
    std::atomic<int> m_pendingTimeoutLogs{0};
    std::atomic<int> m_pendingShapeLogs{0};
    std::atomic<std::int64_t> m_shapeChannels{0}, m_shapeFrames{0};
    std::atomic<int> m_pendingMissingDataLogs{0};
    std::atomic<std::int64_t> m_missingChannel{0};
    int m_renderLogToken = 0;
};
