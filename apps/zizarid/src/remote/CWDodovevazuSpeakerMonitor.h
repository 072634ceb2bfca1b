#pragma once
/// Watches one speaker, on a remote client's behalf, until it has connected or disconnected, and
/// then calls its completion once: with no error when the speaker reached the state asked for,
/// with the speaker's error when it reported one, and with a connection error (code -1300) when it
/// went back to the state it was asked from without an error (switched off while connecting, for
/// one). A speaker already past the state it was asked from counts as done, except one in the
/// opposite transition (a connect while it disconnects, a disconnect while it connects): the
/// monitor waits for that transition to end, then asks. Main thread.

#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"

#include <cstdint>
#include <functional>
#include <memory>

class CWSpeaker;

class CWDodovevazuSpeakerMonitor
{
public:
    using Completion = std::function<void(const ErrorOr &error)>;

    static constexpr std::uint32_t kIdle = 0xDEAD;
    static constexpr std::uint32_t kConnecting = 0xFACE;
    static constexpr std::uint32_t kConnected = 0xCAFE;
    static constexpr std::uint32_t kDisconnecting = 0xBEEF;

    /// `targetState` is kConnected or kIdle (anything else is a programming error at `start`).
    CWDodovevazuSpeakerMonitor(std::shared_ptr<CWSpeaker> speaker, std::uint32_t initialState, std::uint32_t targetState);
    ~CWDodovevazuSpeakerMonitor();
    CWDodovevazuSpeakerMonitor(const CWDodovevazuSpeakerMonitor &) = delete;
    CWDodovevazuSpeakerMonitor &operator=(const CWDodovevazuSpeakerMonitor &) = delete;

    const std::shared_ptr<CWSpeaker> &speaker() const { return _speaker; }
    void start(Completion completion);
    /// Stops watching and drops the speaker and the completion: nothing is called after this.
    void invalidate();

private:
    void speakerDidChangeState();
    void speakerDidReceiveError(const Notification &notification);
    /// Asks the speaker for the target state.
    void act();
    void finish(const ErrorOr &error);

    std::shared_ptr<CWSpeaker> _speaker;
    std::uint32_t _initialState;
    std::uint32_t _targetState;
    Completion _callback;
    // Set while the speaker ends the opposite transition; the request goes out after it.
    bool m_waitingForTransition = false;
    // Set once the speaker was asked: from then on a return to the initial state is a failure.
    bool m_asked = false;
    NotificationObserver m_observer;
};
