#pragma once
/// Captures one application into the graph: every stream the application plays is recorded
/// through a monitor stream of its own (which stays on that stream, never moving to another
/// application's audio), and streams are followed as they come and go. The application is named
/// by a reference (its desktop entry or executable) or by a running process: a stream belongs to
/// it when it comes from that process or one it started, carries the entry's id or name, or, for
/// a stream that names no application id, comes from the application's executable. An application
/// that is not running is launched when the node starts.
///
/// Errors (LMKitErrorDomain, the node stops): 5410 nothing selected, 5411 the application cannot
/// be found or launched. LMApplicationSourceNodeDidHijackTargetNotification (object the node,
/// main thread) tells when the node first takes hold of the application's audio.

#include "dovovuzorazkit2/LMAudioClockSource.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"
#include "virirez/FNApplicationReference.h"

#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class LMKPulseInputStream;
namespace lmkpulse {
struct SinkInputInfo;
}

inline const QString LMApplicationSourceNodeDidHijackTargetNotification =
    QStringLiteral("LMApplicationSourceNodeDidHijackTargetNotification");

class LMKApplicationSourceNode : public LMInOutAudioNode, private LMAudioClockSource
{
public:
    LMKApplicationSourceNode();
    ~LMKApplicationSourceNode() override;

    /// The application to capture; a change restarts a running node.
    void setTargetApplication(std::shared_ptr<FNApplicationReference> application);
    std::shared_ptr<FNApplicationReference> targetApplication() const;
    /// Captures a running process (and what it starts) instead; 0 for none.
    void setTargetProcess(qint64 pid);
    /// The process captured: the one given, the one launched, or the first one found playing; 0
    /// before any.
    qint64 targetPID() const { return m_targetPID.load(); }

    /// Takes the process-wide policy with `requirements` laid over it (LMProcessSourceAudioPolicy).
    void autoLoadAudioPolicyWithRequirements(const QVariantMap &requirements);
    QVariantMap audioPolicy() const;
    /// Whether a launched application comes to the front; the desktop shows a newly started
    /// application's window in front anyway, so this is kept for callers that ask.
    void setActivateOnLaunch(bool activate) { m_activateOnLaunch = activate; }
    bool activateOnLaunch() const { return m_activateOnLaunch; }

    /// The sink inputs (streams of the application) being recorded now.
    std::vector<uint32_t> capturedStreams() const;
    /// Frames of the application's audio thrown away since the node was made (left unread too
    /// long, as when the machine is too busy to render). Any thread.
    uint64_t discardedFrames() const { return m_discarded.total(); }

    void willStart() override;
    void didStop() override;
    double preferredRate() const override { return 44100.0; }

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;

private:
    struct Slot {
        std::atomic<LMKPulseInputStream *> stream{nullptr}; // what the render thread reads
        std::unique_ptr<LMKPulseInputStream> owner;         // processing thread
        uint32_t sinkInput = 0xFFFFFFFFu;
        uint64_t discardsSeen = 0; // of the stream, by whoever holds it
    };
    static constexpr size_t kSlots = 16;

    uint32_t cyclesReady(uint32_t framesPerCycle) override;
    double stallAllowanceSeconds() const override;
    bool matches(const lmkpulse::SinkInputInfo &info) const;
    void consider(uint32_t sinkInput);
    void attach(const lmkpulse::SinkInputInfo &info);
    void detach(uint32_t sinkInput);
    void detachAll();
    void rescan();
    bool launchIfNeeded(Error *error);
    void post(std::function<void(LMKApplicationSourceNode &)> work);

    mutable std::mutex m_mutex;
    std::shared_ptr<FNApplicationReference> m_application;
    qint64 m_process = 0;
    QVariantMap m_policy;
    bool m_activateOnLaunch = false;
    std::atomic<qint64> m_targetPID{0};

    // Processing thread.
    uint64_t m_eventToken = 0;
    qint64 m_launchedPID = 0;
    bool m_hijacked = false;
    bool m_clockRegistered = false;
    bool m_continuousFlow = true;
    bool m_limitToDefault = false;
    std::array<Slot, kSlots> m_slots;

    LMKDiscardedFramesCounter m_discarded;

    // Render thread.
    std::atomic<LMKPulseInputStream *> m_inUse{nullptr};
    std::unique_ptr<float[]> m_scratch;
    uint32_t m_scratchFrames = 0;
};

/// The class side of application capture.
class LMKApplicationSource
{
public:
    /// A new node for capturing an application.
    static std::shared_ptr<LMKApplicationSourceNode> applicationSourceNode();
    /// Whether capturing this application needs an extra system component first: never here,
    /// the sound server records any application's streams as they are.
    static bool isDeriviruRequiredForAppRef(const std::shared_ptr<FNApplicationReference> &application);
};
