#pragma once
/// The receiving end of a sample port: registers a name, and from `resume` on runs one real-time
/// thread that hands every block it receives to a callback, which processes the samples in place,
/// and sends the block back to senders that wait for it. Only processes of this user are heard.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class KSAUMessagePortRecieve
{
public:
    /// Called on the receive thread with the block's samples, channels, frames and rate. It must
    /// not block: it runs within the sender's render deadline.
    using Callback = std::function<void(float *samples, int32_t channels, int32_t frames, double rate)>;

    /// Registers the name; null when it is taken by a live receiver or cannot be registered.
    static std::shared_ptr<KSAUMessagePortRecieve> initWithPortName(const QString &portName);
    /// Invalidates and waits (at most 0.5 s) for the thread to end.
    ~KSAUMessagePortRecieve();

    /// Keeps the callback and starts the receive thread.
    void resume(Callback callback);
    /// Unregisters the name and stops the thread; waits for it unless called on it.
    void invalidate();
    void invalidateWithoutWaitingForThreadExit();

    /// The receive thread's id while it runs, else a default id.
    std::thread::id thread() const;
    const QString &portName() const { return m_portName; }
    bool isValid() const;

    struct Core;

private:
    explicit KSAUMessagePortRecieve(const QString &portName);
    void invalidateAndWaitForThreadExit(bool wait);

    const QString m_portName;
    std::shared_ptr<Core> m_core;
};
