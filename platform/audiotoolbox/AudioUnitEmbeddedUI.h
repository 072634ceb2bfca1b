#pragma once
/// An opened unit's own X11 interface, running in this process inside a native window the host
/// gives it: the interface's library is loaded, told its parent window, driven by an idle timer on
/// the thread that made it, and joined to the unit's parameters both ways. What the interface
/// sets (its write function) goes to the unit's parameter at once; what changes in the unit
/// (another control, automation, a meter) reaches the interface at its next idle call.
///
/// Threads: make, use and destroy on the main thread; the interface is only ever called there.

#include "audiotoolbox/AudioUnit.h"
#include "audiotoolbox/AudioUnitUI.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class AudioUnitEmbeddedUI
{
public:
    /// How often the interface is given time to draw and handle its events.
    static constexpr int kIdleIntervalMilliseconds = 30;

    /// Whether this host gives everything the interface requires: an X11 interface with a binary,
    /// asking for nothing beyond the URI maps, the parent window, resizing, the idle interface and
    /// options. Interfaces that reach into the running plugin's memory are refused: the unit
    /// rebuilds its plugin on a rate change, which would leave them holding freed memory.
    static bool canEmbed(const AudioUnitUIInfo &interface);
    /// The first interface of the component that `canEmbed`; none when there is none.
    static std::optional<AudioUnitUIInfo> embeddableInterface(AudioComponent component);

    /// Makes the component's interface inside `parentWindow` (an X11 window id) for `unit`, an
    /// opened instance of that component. nullptr, with the reason in `status` when given, when
    /// the interface cannot be loaded or made.
    static std::unique_ptr<AudioUnitEmbeddedUI> create(AudioComponent component, AudioUnit unit,
                                                       const AudioUnitUIInfo &interface, std::uintptr_t parentWindow,
                                                       OSStatus *status = nullptr);
    ~AudioUnitEmbeddedUI();
    AudioUnitEmbeddedUI(const AudioUnitEmbeddedUI &) = delete;
    AudioUnitEmbeddedUI &operator=(const AudioUnitEmbeddedUI &) = delete;

    /// The interface's own window (a child of the parent window).
    std::uintptr_t window() const;
    const AudioUnitUIInfo &interface() const;

    /// Called when the interface asks for a new size of its window (the host's resize feature).
    void setResizeRequestHandler(std::function<void(int width, int height)> handler);
    /// Called once when the interface says it was closed; it gets no idle calls after that.
    void setClosedHandler(std::function<void()> handler);
    /// Tells the interface its parent window now has this size, when it listens for that.
    void parentDidResize(int width, int height);
    /// Hands the interface the unit's present values that it has not seen yet; the idle timer does
    /// this on its own, this is for a caller that wants it now.
    void deliverParameterChanges();
    /// Whether the interface still runs (it has not said it was closed).
    bool isRunning() const;

private:
    struct Private;
    explicit AudioUnitEmbeddedUI(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
