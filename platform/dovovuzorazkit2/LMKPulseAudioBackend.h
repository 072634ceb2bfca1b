#pragma once
/// The devices of the sound server: sinks are output devices, sources input devices, named by
/// the server's names. A device is Bluetooth when its "device.bus" is "bluetooth" (or its
/// "device.api" is "bluez"), virtual when it is not hardware ("device.class" other than "sound").
/// A device's latency is what the server reports for it while in use; an idle device reports
/// the latency our streams ask for (an idle null sink's 2 s is not a latency anyone will hear).
/// Sinks marked "lmkit.internal" (the system-capture sink) are kept out of the lists; while one
/// is the server's default, the default output is the sink it displaced.

#include "dovovuzorazkit2/LMKAudioBackend.h"

#include <condition_variable>
#include <memory>
#include <mutex>

/// Properties of our own on sinks we make.
inline constexpr const char *LMKPulseInternalProperty = "lmkit.internal";
inline constexpr const char *LMKPulseDisplacedDefaultProperty = "lmkit.displaced_default";
inline constexpr const char *LMKPulseOwnerProperty = "lmkit.owner_pid";
/// The latency our streams ask for.
inline constexpr uint32_t LMKPulseStreamLatencyMs = 20;
/// The latency our playback streams ask for: their buffer on the server must ride out a client
/// that is woken late on a loaded machine, or the server plays silence and what follows sounds
/// that much later, out of step with the other outputs.
inline constexpr uint32_t LMKPulsePlaybackLatencyMs = 3 * LMKPulseStreamLatencyMs;
/// The fragments our record streams ask for. Every fragment wakes the sound server, our stream
/// thread, the render thread and what the graph feeds, and a monitor's fragments set the period
/// of the sink it records and of every client playing to it: at 10 ms that was most of what
/// capturing cost, and at 40 ms still two thirds of sending to one speaker (the server and the
/// player woken 50 times a second where they would have been woken 20). Captured audio waits
/// about two seconds for network speakers anyway, and the graph lines local outputs up by when
/// each rendered cycle plays, so the longer fragments move nothing out of step.
inline constexpr uint32_t LMKPulseCaptureFragmentMs = 100;

class LMKPulseAudioBackend : public LMKAudioBackend
{
public:
    LMKPulseAudioBackend();
    ~LMKPulseAudioBackend() override;

    LMKAudioDeviceSnapshot start(LMKAudioBackendListener *listener) override;
    void stop() override;
    std::unique_ptr<LMKAudioOutputStream> openOutputStream(const QString &uid, double rate, uint32_t channels,
                                                           uint32_t framesPerCycle, uint32_t bufferMs, LMKAudioStreamCallbacks callbacks,
                                                           Error *error) override;
    std::unique_ptr<LMKAudioInputStream> openInputStream(const QString &uid, double rate, uint32_t channels,
                                                         uint32_t framesPerCycle, LMKAudioStreamCallbacks callbacks,
                                                         Error *error) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
