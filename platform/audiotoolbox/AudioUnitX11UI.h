#pragma once
/// A plugin's own X11 interface, running in this process inside a window the caller owns (the
/// interface's parent feature). The interface reads and writes the unit's control ports through
/// the caller: a write goes to `writeParameter`, and `idle` hands the interface every control
/// value that changed since it last saw it (from `readParameter`), then runs the interface's idle
/// call. Everything happens on the thread that made it, which must be the GUI thread: X11
/// interfaces draw from their idle call.
///
/// The interface's library stays loaded after the interface is gone, as plugin libraries do:
/// interfaces leave threads and atexit handlers behind that must never meet unloaded code.

#include "audiocomponent/AudioComponent.h"
#include "audiotoolbox/AudioUnitUI.h"

#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct AudioUnitX11UIHost
{
    /// A control port's value as the unit has it now; none for a port it does not know.
    std::function<std::optional<float>(std::uint32_t port)> readParameter;
    /// The interface set a control port.
    std::function<void(std::uint32_t port, float value)> writeParameter;
    /// The interface asked for another size of its window.
    std::function<void(QSize size)> resize;
    /// The unit's sample rate, told to the interface when known (greater than 0).
    double sampleRate = 0;
};

class AudioUnitX11UI
{
public:
    /// Opens the first X11 interface of the component's plugin whose required features this host
    /// offers, inside `parentWindow`. None, with `*status` set, when the plugin has no such
    /// interface (kAudioUnitErr_InvalidProperty), its library or descriptor cannot be loaded
    /// (kAudioUnitErr_InvalidFile) or it fails to start (kAudioUnitErr_FailedInitialization).
    static std::unique_ptr<AudioUnitX11UI> create(AudioComponent component, unsigned long parentWindow,
                                                  AudioUnitX11UIHost host, OSStatus *status);
    /// The same with the interface chosen by the caller (one that `canHost`).
    static std::unique_ptr<AudioUnitX11UI> create(AudioComponent component, const AudioUnitUIInfo &interface,
                                                  unsigned long parentWindow, AudioUnitX11UIHost host, OSStatus *status);
    /// Whether this host gives everything the interface requires: an X11 interface with a binary,
    /// asking for nothing beyond the features below. Interfaces that reach into the running
    /// plugin's memory are refused: a unit rebuilds its plugin on a rate change, which would leave
    /// them holding freed memory.
    static bool canHost(const AudioUnitUIInfo &interface);
    /// The first interface of the component that `canHost`; none when there is none.
    static std::optional<AudioUnitUIInfo> hostableInterface(AudioComponent component);
    ~AudioUnitX11UI();
    AudioUnitX11UI(const AudioUnitX11UI &) = delete;
    AudioUnitX11UI &operator=(const AudioUnitX11UI &) = delete;

    /// The interface's own window, a child of the parent.
    unsigned long widget() const { return m_widget; }
    const AudioUnitUIInfo &info() const { return m_info; }
    /// The size the interface last asked for through the resize feature (empty before).
    QSize requestedSize() const { return m_requestedSize; }
    /// Whether the interface's idle call asked to be closed.
    bool closeRequested() const { return m_closeRequested; }

    /// Feeds changed control values to the interface and runs its idle call; call it often (about
    /// 30 times a second) from the thread that made it.
    void idle();
    /// Feeds changed control values to the interface now, without its idle call.
    void deliverParameterChanges();
    /// Tells the interface its parent window now has this size, when it listens for that.
    void parentDidResize(int width, int height);

    /// The features this host offers an interface.
    static const QStringList &supportedFeatures();

private:
    struct Private;
    explicit AudioUnitX11UI(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
    AudioUnitUIInfo m_info;
    unsigned long m_widget = 0;
    QSize m_requestedSize;
    bool m_closeRequested = false;
};
