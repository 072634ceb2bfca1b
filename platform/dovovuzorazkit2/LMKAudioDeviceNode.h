#pragma once
/// What the device input and output nodes share: the device chosen (nullptr: the default one),
/// the device in use while started, and the clock of the device's stream.

#include "dovovuzorazkit2/LMAudioClockSource.h"
#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"

#include <memory>
#include <mutex>

class LMKAudioDeviceNode : public LMInOutAudioNode
{
public:
    /// nullptr uses the default device. A different device restarts a running node.
    void setDevice(std::shared_ptr<LMKAudioDevice> device);
    std::shared_ptr<LMKAudioDevice> device() const;
    /// The device in use while started.
    std::shared_ptr<LMKAudioDevice> currentDevice() const;
    /// The device's own rate, so that the server need not resample.
    double preferredRate() const override;

protected:
    explicit LMKAudioDeviceNode(bool isInput) : m_isInput(isInput) {}

    /// Processing thread: the device to open now (the chosen one, else the default), kept as the
    /// current one. When it is not there the node stops with "Missing Audio Device" and the
    /// answer is nullptr.
    std::shared_ptr<LMKAudioDevice> resolveDevice();
    /// Opens the device's stream through the backend with `open(backend, uid, callbacks, error)`.
    /// A stream that cannot open, or fails later, stops the node with "Missing Audio Device".
    template<typename Open>
    auto openDeviceStream(const LMKAudioDevice &device, Open &&open)
    {
        const Error missing = LMKMissingDeviceError(device.shortName(), m_isInput);
        Error error;
        auto stream =
            open(*backend(), device.deviceUID(), LMKStreamCallbacksForNode(*this, LMKStopNodeWith(missing)), &error);
        if (!stream)
            stopWithError(LMKErrorWithUnderlying(missing, error));
        return stream;
    }
    /// Lets the stream's clock pace the graph (nothing for nullptr); `releaseClock` takes it back.
    void adoptClock(LMAudioClockSource *clock, int priority);
    void releaseClock();
    void clearCurrentDevice();

private:
    std::shared_ptr<LMKAudioDevice> chosenOrDefault() const;
    static std::shared_ptr<LMKAudioBackend> backend();

    const bool m_isInput;
    mutable std::mutex m_mutex;
    std::shared_ptr<LMKAudioDevice> m_device;
    std::shared_ptr<LMKAudioDevice> m_current;
    LMAudioClockSource *m_clock = nullptr; // processing thread
};
