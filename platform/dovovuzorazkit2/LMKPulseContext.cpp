/*
 * Owns the program's one connection to the sound server and the thread that runs its main loop.
 * The connection's state callback marks it ready, subscribes to changes and tells the state
 * handlers; when it fails, it is dropped and tried again a second later. Server events are passed
 * on to the event handlers. All this happens under the main loop's lock, which the loop's thread
 * holds while it runs callbacks, so handlers run on that thread with the lock held and must not
 * block.
 */
#include "dovovuzorazkit2/LMKPulseContext.h"

#include "virirez/FNThreads.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <sys/time.h>
#include <thread>
#include <vector>

LMKPulseContext &LMKPulseContext::shared()
{
    // Never destroyed: streams and listeners may be torn down during static destruction.
    static LMKPulseContext *context = new LMKPulseContext;
    return *context;
}

LMKPulseContext::LMKPulseContext()
{
    m_mainloop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(m_mainloop, "LMKPulse");
    pa_threaded_mainloop_start(m_mainloop);
    // The loop's thread is already running, so the rest needs the lock. It is taken on *this
    // because shared() is still creating its object, and calling it from here would enter that
    // initialization again.
    Lock lock(*this);
    // The loop's thread moves every stream's audio between our rings and the server: woken late on
    // a busy machine, a playback stream runs dry and sounds later from then on. It runs when the
    // render thread does, at the same priority (at normal priority where the system refuses).
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(m_mainloop), [](pa_mainloop_api *, void *) { FNThreadSetRealtime(); }, nullptr);
    connect();
}

// On the loop's own thread this does nothing: callbacks already run with the lock held, and
// PulseAudio forbids locking from there. Elsewhere locks may be nested, as the loop's mutex is
// recursive; a caller holding one can therefore call addEventHandler(), which takes its own.
LMKPulseContext::Lock::Lock(LMKPulseContext &context)
    : m_mainloop(context.m_mainloop), m_locked(!pa_threaded_mainloop_in_thread(context.m_mainloop))
{
    if (m_locked)
        pa_threaded_mainloop_lock(m_mainloop);
}

LMKPulseContext::Lock::~Lock()
{
    if (m_locked)
        pa_threaded_mainloop_unlock(m_mainloop);
}

bool LMKPulseContext::inMainloopThread() const
{
    return pa_threaded_mainloop_in_thread(m_mainloop);
}

// Takes no lock, so the answer is sure to hold only while the caller has it.
bool LMKPulseContext::isReady() const
{
    return m_ready;
}

void LMKPulseContext::connect()
{
    // Lock held.
    QString name = QCoreApplication::applicationName();
    if (name.isEmpty())
        name = QStringLiteral("zizarid");
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.toUtf8().constData());
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_mainloop), name.toUtf8().constData(), props);
    // The context has made its own copy of the properties.
    pa_proplist_free(props);
    // Set before connecting, as a refusal may be reported from inside the connect call. In that
    // case connectionLost() has already run and cleared m_context, and the test below keeps it
    // from running twice, which would count two failures and start two timers.
    pa_context_set_state_callback(m_context, &LMKPulseContext::stateCallback, this);
    pa_context_set_subscribe_callback(m_context, &LMKPulseContext::eventCallback, this);
    // A connection refused at once may or may not have gone through the state callback already.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && m_context)
        connectionLost();
}

// Serves both a lost connection and an attempt that never succeeded. Handlers hear of it only if
// the connection had been ready, so a server that stays away does not bring them a notice every
// second.
void LMKPulseContext::connectionLost()
{
    // Lock held.
    ++m_failedAttempts;
    const bool wasReady = m_ready;
    m_ready = false;
    if (m_context) {
        // The callbacks are taken off first, so the context we let go of cannot call back into
        // this object.
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    if (wasReady)
        notifyState(false);
    // Try again in a second: the server may be restarting.
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_mainloop);
    timeval tv;
    gettimeofday(&tv, nullptr);
    // The timer takes a wall-clock time, not a delay, and fires once; each further failure sets a
    // new one.
    tv.tv_sec += 1;
    api->time_new(api, &tv, &LMKPulseContext::reconnectCallback, this);
    // Wakes threads waiting on the loop so that they look at their condition again.
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

void LMKPulseContext::stateCallback(pa_context *context, void *userdata)
{
    auto *self = static_cast<LMKPulseContext *>(userdata);
    // A late call from a context already replaced must not change the state of the present one.
    if (!context || context != self->m_context)
        return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->m_ready = true;
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                 PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                 PA_SUBSCRIPTION_MASK_MODULE);
        // A subscription belongs to its connection, so it is made anew each time. It goes out
        // before the handlers are told, so a change that comes after their own requests is still
        // reported.
        if (pa_operation *op = pa_context_subscribe(context, mask, nullptr, nullptr))
            pa_operation_unref(op);
        self->notifyState(true);
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        self->connectionLost();
        return;
    }
    pa_threaded_mainloop_signal(self->m_mainloop, 0);
}

void LMKPulseContext::reconnectCallback(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *userdata)
{
    auto *self = static_cast<LMKPulseContext *>(userdata);
    // A timer that has fired stays allocated until it is freed.
    api->time_free(event);
    if (!self->m_context)
        self->connect();
}

void LMKPulseContext::eventCallback(pa_context *context, pa_subscription_event_type_t event, uint32_t index,
                                    void *userdata)
{
    auto *self = static_cast<LMKPulseContext *>(userdata);
    if (context != self->m_context)
        return;
    // A handler may remove others: look each one up again before calling it.
    std::vector<uint64_t> tokens;
    for (auto &entry : self->m_eventHandlers)
        tokens.push_back(entry.first);
    for (uint64_t token : tokens) {
        auto it = self->m_eventHandlers.find(token);
        if (it != self->m_eventHandlers.end()) {
            // Called through a copy: a handler that removes itself would otherwise destroy the
            // function while it runs.
            EventHandler handler = it->second;
            handler(event, index);
        }
    }
}

// Goes through the handlers as eventCallback() does: tokens first, then a fresh look-up for each.
// A handler added during the round is not called in it.
void LMKPulseContext::notifyState(bool ready)
{
    std::vector<uint64_t> tokens;
    for (auto &entry : m_stateHandlers)
        tokens.push_back(entry.first);
    for (uint64_t token : tokens) {
        auto it = m_stateHandlers.find(token);
        if (it != m_stateHandlers.end()) {
            StateHandler handler = it->second;
            handler(ready);
        }
    }
}

// Looks every 10 ms and releases the lock in between, so the loop can get on with connecting. On
// the loop's own thread it looks once and gives up, because sleeping there would hold up the very
// connection it waits for.
bool LMKPulseContext::waitUntilReady(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t failuresBefore;
    {
        Lock lock(*this);
        failuresBefore = m_failedAttempts;
    }
    for (;;) {
        {
            Lock lock(*this);
            if (m_ready)
                return true;
            // An attempt failed meanwhile, or we are between attempts (no server there): do not
            // wait out the time.
            if (m_failedAttempts > failuresBefore || !m_context)
                return false;
        }
        if (std::chrono::steady_clock::now() >= deadline || inMainloopThread())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Call it with the lock held and not on the loop's thread: the wait releases the lock until the
// loop signals, which that thread could never do for itself. It takes over the reference to the
// operation. True means that the operation ran to its end, not that the server granted the
// request; a null or cancelled one gives false.
bool LMKPulseContext::waitForOperation(pa_operation *operation)
{
    if (!operation)
        return false;
    pa_operation_set_state_callback(
        operation, [](pa_operation *, void *m) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(m), 0); },
        m_mainloop);
    // A signal wakes waiters for other reasons too, so the state is checked again after each one.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(m_mainloop);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
}

uint64_t LMKPulseContext::addEventHandler(EventHandler handler)
{
    Lock lock(*this);
    const uint64_t token = m_nextToken++;
    m_eventHandlers.emplace(token, std::move(handler));
    return token;
}

uint64_t LMKPulseContext::addStateHandler(StateHandler handler)
{
    Lock lock(*this);
    const uint64_t token = m_nextToken++;
    m_stateHandlers.emplace(token, std::move(handler));
    return token;
}

// Both kinds of handler draw tokens from one counter, so a token is in at most one of the maps and
// erasing from both is right. Handlers run under the lock, so once this returns on another thread,
// the handler is not running and will not be called again.
void LMKPulseContext::removeHandler(uint64_t token)
{
    Lock lock(*this);
    m_eventHandlers.erase(token);
    m_stateHandlers.erase(token);
}
