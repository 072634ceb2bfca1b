#pragma once
/// Wakes the main thread from a real-time thread: `wake` only bumps a counter the main loop
/// watches (no allocation, no lock, never waits), and the main thread then runs the handler once
/// for however many wakes came meanwhile.

#include <functional>
#include <memory>

class QSocketNotifier;

class KSAUMainThreadWaker
{
public:
    /// Made on any thread; the watch itself is set up on the main thread.
    explicit KSAUMainThreadWaker(std::function<void()> handler);
    ~KSAUMainThreadWaker();
    KSAUMainThreadWaker(const KSAUMainThreadWaker &) = delete;
    KSAUMainThreadWaker &operator=(const KSAUMainThreadWaker &) = delete;

    /// Safe on any thread, real-time ones included.
    void wake();

private:
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    std::shared_ptr<std::function<void()>> m_handler;
};
