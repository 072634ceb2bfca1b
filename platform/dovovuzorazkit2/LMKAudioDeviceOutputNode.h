#pragma once
/// Plays what reaches it on an output device (the default output when none is set, followed when
/// the default changes), at a gain
/// of 0..1 and with a mute, and passes it on unchanged. When its device goes away (or cannot be
/// opened) the node stops with an LMKitErrorDomain error. While it runs, the device's stream
/// paces the graph, so the graph renders exactly as fast as the device plays.
///
/// Device outputs of one graph sound together: what the graph hands them in one cycle comes out
/// of each after its device's latency and the same headroom of stream buffering, to the frame.
/// Each output measures when its stream will play what it writes, and moves its stream to where
/// the graph's first output to measure is (frames of silence put in, or frames left out): in one
/// step once its stream plays, then a frame at a time when the device's clock drifts, and in
/// one step again after the stream has run dry.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDeviceNode.h"
#include "dovovuzorazkit2/LMGainRamp.h"
#include "foundation/NotificationCenter.h"

#include <array>
#include <atomic>
#include <limits>
#include <memory>

class LMKAudioDeviceOutputNode : public LMKAudioDeviceNode
{
public:
    LMKAudioDeviceOutputNode() : LMKAudioDeviceNode(false) {}
    ~LMKAudioDeviceOutputNode() override;

    void setMuted(bool muted) { m_muted.store(muted, std::memory_order_relaxed); }
    bool isMuted() const { return m_muted.load(std::memory_order_relaxed); }
    /// 0..1; a value that is not finite is ignored.
    void setGain(float gain);
    float gain() const { return m_gain.load(std::memory_order_relaxed); }
    /// The device latency (seconds) that whoever lines this output up with others counts on;
    /// not finite: the device's own at start.
    void setDeviceLatency(double seconds) { m_deviceLatency.store(seconds, std::memory_order_relaxed); }
    /// The buffer (milliseconds) the stream asks the device for, from the next start on; 0: the
    /// backend's usual. Where the output sounds is measured, so this moves no frame's time.
    void setBufferMs(uint32_t milliseconds) { m_bufferMs.store(milliseconds, std::memory_order_relaxed); }

    /// Render thread (or any, after the output has measured): the steady-clock time (seconds) at
    /// which graph time `sampleTime` sounds on this output, from where the graph's outputs line up
    /// and the device latency counted on; false until an output of the graph has measured it.
    bool soundsAt(int64_t sampleTime, double *seconds) const;

    void willStart() override;
    void didStop() override;
    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

protected:
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;

private:
    static constexpr uint32_t kChannels = 2;
    /// Measurements of where the stream plays, of which the median counts (one a cycle).
    static constexpr uint32_t kAlignWindow = 9;
    /// A difference from the line-up larger than this (seconds) is a jump, not drift or noise...
    static constexpr double kAlignJumpSeconds = 0.0005;
    /// ...and is followed after this many measurements in a row have shown it.
    static constexpr uint32_t kAlignJumpRun = 3;
    /// An output measured later than the line-up with no sign that it ran dry (a server held up
    /// reports its position late as it catches up, and on a loaded machine that reading may be
    /// the only one taken in for a while) is followed only once it has held this long (seconds)...
    static constexpr double kAlignUnconfirmedLateSeconds = 0.3;
    /// ...through at least this many fresh measurements of the device: following a passing
    /// reading, and then coming back, would put silence into the audio.
    static constexpr uint64_t kAlignUnconfirmedLateMeasurements = 3;
    /// Cycles left unmeasured after the stream starts playing or moves, while its timing settles.
    static constexpr uint32_t kAlignSettleCycles = 16;
    void alignOutput(LMKAudioOutputStream &stream, int64_t sampleTime);
    /// The device latency (seconds) the line-up counts on.
    double alignmentLatency() const;

    std::atomic<float> m_gain{1.0f};
    std::atomic<bool> m_muted{false};
    std::atomic<double> m_deviceLatency{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<uint32_t> m_bufferMs{0};
    std::atomic<double> m_startLatency{0};
    std::unique_ptr<LMKAudioOutputStream> m_stream;
    NotificationObserver m_defaultObserver;

    // Render thread.
    LMKAudioOutputStream *m_renderStream = nullptr;
    LMGainRamp m_gainRamp;
    std::unique_ptr<float[]> m_scratch;
    uint32_t m_scratchFrames = 0;
    std::array<double, kAlignWindow> m_offsets{};
    uint32_t m_offsetCount = 0;
    uint32_t m_jumpRun = 0;
    int m_jumpSign = 0;
    int64_t m_lateSince = 0;     // graph time of the first of the late measurements in a row
    uint64_t m_lateMeasurements = 0; // the stream's measurements of where it plays then
    uint64_t m_lateStarts = 0;   // the stream's playback starts then
    uint32_t m_settleCycles = kAlignSettleCycles;
    bool m_aligned = false;
};
