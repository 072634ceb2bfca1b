#pragma once
/// The process's one connection to the sound server (PulseAudio, or PipeWire's pulse server),
/// on libpulse's threaded main loop. It reconnects by itself when the server goes away and comes
/// back. Others subscribe to server events and connection changes; their handlers run on the
/// main-loop thread with the loop's lock held.
///
/// Calls into libpulse need the lock (`Lock`); `waitForOperation` waits for an operation with
/// the lock held (never on the main-loop thread itself).

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class LMKPulseContext
{
public:
    /// The connection, made on first use.
    static LMKPulseContext &shared();

    pa_threaded_mainloop *mainloop() const { return m_mainloop; }
    /// The current context (changes on reconnection); only with the lock held.
    pa_context *context() const { return m_context; }
    /// Whether the context is connected; only with the lock held.
    bool isReady() const;
    /// Waits, without the lock, until connected; false after `timeoutMs`, or as soon as an attempt
    /// to connect fails (at once while waiting to try again).
    bool waitUntilReady(int timeoutMs);
    bool inMainloopThread() const;

    /// Holds the main loop's lock (nothing on the main-loop thread, which holds it already).
    class Lock
    {
    public:
        explicit Lock(LMKPulseContext &context = LMKPulseContext::shared());
        ~Lock();
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_mainloop;
        bool m_locked;
    };

    /// Lock held: waits until `operation` is done (or cancelled); unrefs it. False unless done.
    bool waitForOperation(pa_operation *operation);

    using EventHandler = std::function<void(pa_subscription_event_type_t event, uint32_t index)>;
    using StateHandler = std::function<void(bool ready)>;
    /// Handlers run on the main-loop thread, lock held. Removal waits for nothing: call it with
    /// the lock held so that a handler is not running meanwhile.
    uint64_t addEventHandler(EventHandler handler);
    uint64_t addStateHandler(StateHandler handler);
    void removeHandler(uint64_t token);

private:
    LMKPulseContext();
    void connect();
    void notifyState(bool ready);
    void connectionLost();
    static void stateCallback(pa_context *context, void *userdata);
    static void eventCallback(pa_context *context, pa_subscription_event_type_t event, uint32_t index, void *userdata);
    static void reconnectCallback(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *userdata);

    pa_threaded_mainloop *m_mainloop = nullptr;
    pa_context *m_context = nullptr;
    bool m_ready = false;
    uint64_t m_failedAttempts = 0;
    std::map<uint64_t, EventHandler> m_eventHandlers;
    std::map<uint64_t, StateHandler> m_stateHandlers;
    uint64_t m_nextToken = 1;
};
