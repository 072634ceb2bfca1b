// A plugin's X11 interface made inside a window of ours and joined to the opened unit: the
// interface itself is an AudioUnitX11UI; this joins it to the unit's handle and gives it time.

#include "audiotoolbox/AudioUnitEmbeddedUI.h"

#include "audiotoolbox/AudioUnitX11UI.h"

#include <QTimer>

// Lives on the heap behind a unique_ptr, so its address survives the move into the public object.
// The resize and timer lambdas rely on that, as they hold a raw pointer to it.
struct AudioUnitEmbeddedUI::Private
{
    AudioUnit unit = nullptr;
    std::unique_ptr<AudioUnitX11UI> ui;
    std::unique_ptr<QTimer> idleTimer;
    std::function<void(int, int)> resizeRequestHandler;
    std::function<void()> closedHandler;
    // The latest size asked for. It is not cleared once delivered.
    QSize requested;
    bool running = true;

    void idle()
    {
        if (!running)
            return;
        ui->idle();
        if (ui->closeRequested()) {
            // The state changes before the handler is called, so isRunning() already answers false
            // inside it and no later tick can call it again.
            running = false;
            idleTimer->stop();
            if (closedHandler)
                closedHandler();
        }
    }
};

bool AudioUnitEmbeddedUI::canEmbed(const AudioUnitUIInfo &interface)
{
    return AudioUnitX11UI::canHost(interface);
}

std::optional<AudioUnitUIInfo> AudioUnitEmbeddedUI::embeddableInterface(AudioComponent component)
{
    return AudioUnitX11UI::hostableInterface(component);
}

// When status is given it is written on every path, noErr included. The callbacks keep the raw
// unit handle, so the unit must stay open as long as the interface does.
std::unique_ptr<AudioUnitEmbeddedUI> AudioUnitEmbeddedUI::create(AudioComponent component, AudioUnit unit,
                                                                 const AudioUnitUIInfo &interface,
                                                                 std::uintptr_t parentWindow, OSStatus *status)
{
    if (!component || !unit || !parentWindow) {
        if (status)
            *status = kAudio_ParamError;
        return nullptr;
    }
    auto d = std::make_unique<Private>();
    d->unit = unit;
    Private *raw = d.get();
    AudioUnitX11UIHost host;
    host.readParameter = [unit](std::uint32_t port) -> std::optional<float> {
        float value = 0;
        if (AudioUnitGetParameter(unit, port, kAudioUnitScope_Global, 0, &value) != noErr)
            return std::nullopt;
        return value;
    };
    // The unit is set directly first, which shows whether it accepts the value; a refused value
    // stops here and never reaches AUParameterSet.
    host.writeParameter = [unit](std::uint32_t port, float value) {
        if (AudioUnitSetParameter(unit, port, kAudioUnitScope_Global, 0, value, 0) != noErr)
            return;
        AudioUnitParameter parameter;
        parameter.mAudioUnit = unit;
        parameter.mParameterID = port;
        AUParameterSet(nullptr, parameter, value);
    };
    // The size is stored before the handler is looked at, because the interface may ask while it
    // is still being made, when no handler can have been set.
    host.resize = [raw](QSize size) {
        raw->requested = size;
        if (raw->resizeRequestHandler)
            raw->resizeRequestHandler(size.width(), size.height());
    };
    // Read once, at creation. If the unit cannot tell its rate, the interface is still made, with
    // 44100.
    double rate = 0;
    std::uint32_t rateSize = sizeof rate;
    if (AudioUnitGetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &rate, &rateSize) != noErr)
        rate = 44100;
    host.sampleRate = rate;
    OSStatus made = noErr;
    d->ui = AudioUnitX11UI::create(component, interface, static_cast<unsigned long>(parentWindow), std::move(host), &made);
    if (!d->ui) {
        if (status)
            *status = made;
        return nullptr;
    }
    // Started only after the interface exists, since idle() uses it without a test.
    d->idleTimer = std::make_unique<QTimer>();
    d->idleTimer->setInterval(kIdleIntervalMilliseconds);
    QObject::connect(d->idleTimer.get(), &QTimer::timeout, [raw] { raw->idle(); });
    d->idleTimer->start();
    if (status)
        *status = noErr;
    return std::unique_ptr<AudioUnitEmbeddedUI>(new AudioUnitEmbeddedUI(std::move(d)));
}

AudioUnitEmbeddedUI::AudioUnitEmbeddedUI(std::unique_ptr<Private> d)
    : d(std::move(d))
{
}

AudioUnitEmbeddedUI::~AudioUnitEmbeddedUI()
{
    // The timer goes first so that no tick finds the interface gone. The interface goes next,
    // while the handlers and the stored size still exist: left to member order, those would be
    // destroyed before it, and a resize request during its teardown would touch them.
    d->idleTimer.reset();
    d->ui.reset();
}

std::uintptr_t AudioUnitEmbeddedUI::window() const
{
    return std::uintptr_t(d->ui->widget());
}

const AudioUnitUIInfo &AudioUnitEmbeddedUI::interface() const
{
    return d->ui->info();
}

void AudioUnitEmbeddedUI::setResizeRequestHandler(std::function<void(int, int)> handler)
{
    // A handler set later, replacing another, is also called at once with the last size asked for,
    // say 640 by 480. If nothing was asked, the size is still the empty default and no call is
    // made.
    d->resizeRequestHandler = std::move(handler);
    // A request made while the interface was being made has waited for someone to hear it.
    if (d->resizeRequestHandler && !d->requested.isEmpty())
        d->resizeRequestHandler(d->requested.width(), d->requested.height());
}

void AudioUnitEmbeddedUI::setClosedHandler(std::function<void()> handler)
{
    d->closedHandler = std::move(handler);
}

void AudioUnitEmbeddedUI::parentDidResize(int width, int height)
{
    d->ui->parentDidResize(width, height);
}

void AudioUnitEmbeddedUI::deliverParameterChanges()
{
    d->ui->deliverParameterChanges();
}

bool AudioUnitEmbeddedUI::isRunning() const
{
    return d->running;
}
