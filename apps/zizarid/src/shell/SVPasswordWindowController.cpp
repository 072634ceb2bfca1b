/*
 * Turns the asynchronous prompt service into a blocking call for a worker thread. ask posts the
 * request and sleeps on a condition variable until the completion or close marks the shared state
 * as done. The mutex in that state settles races between the asker, the main thread and whoever
 * closes the controller, and rememberPassword has a meaningful result only after ask has finished.
 */
#include "shell/SVPasswordWindowController.h"

#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"

SVPasswordWindowController::SVPasswordWindowController(SVPasswordPromptService &service) : m_service(service) {}

SVPasswordWindowController::~SVPasswordWindowController()
{
    close();
}

std::optional<QString> SVPasswordWindowController::passwordForSpeakerName(const QString &speakerName)
{
    return ask(SVPasswordPromptKind::Password, speakerName);
}

std::optional<QString> SVPasswordWindowController::passcodeForSpeakerName(const QString &speakerName)
{
    return ask(SVPasswordPromptKind::Passcode, speakerName);
}

std::optional<QString> SVPasswordWindowController::ask(SVPasswordPromptKind kind, const QString &speakerName)
{
    // The main thread shows the prompt: waiting on it there would never end.
    FN_ASSERT(!DispatchQueue::main().isCurrent(), "The password prompt must be awaited off the main thread.");
    {
        std::lock_guard lock(m_state->mutex);
        FN_ASSERT(m_state->identifier == 0 && !m_state->done, "One prompt per password window controller.");
        if (m_state->closed)
            return std::nullopt;
    }
    // The completion may run after the controller is gone, so it holds the state weakly and gives
    // up if the state no longer exists.
    std::weak_ptr<State> weakState = m_state;
    const std::uint64_t identifier = m_service.requestPrompt(kind, speakerName, [weakState](const SVPasswordPromptAnswer &answer) {
        const auto state = weakState.lock();
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        // After close has already answered, a later reply must not overwrite the cancelled result.
        if (state->done)
            return;
        state->answer = answer;
        state->done = true;
        state->answered.notify_all();
    });
    std::unique_lock lock(m_state->mutex);
    if (identifier == 0)
        return std::nullopt; // no application to show it: refused
    m_state->identifier = identifier;
    // A close that came before the identifier was stored had nothing to cancel, so the prompt is
    // withdrawn here.
    if (m_state->closed) {
        lock.unlock();
        m_service.cancelPrompt(identifier);
        return std::nullopt;
    }
    // The predicate covers an answer that arrived before the wait began as well as spurious
    // wake-ups.
    m_state->answered.wait(lock, [&] { return m_state->done; });
    return m_state->answer.text;
}

bool SVPasswordWindowController::rememberPassword() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->done && m_state->answer.rememberPassword;
}

void SVPasswordWindowController::close()
{
    std::uint64_t identifier = 0;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        if (!m_state->done) {
            // Wake the waiter now: the main thread may be quitting and never answer.
            m_state->answer = SVPasswordPromptAnswer::cancelled();
            // With no identifier yet there is no waiter to release; done stays false and ask
            // notices closed by itself.
            m_state->done = m_state->identifier != 0;
            m_state->answered.notify_all();
        }
        identifier = m_state->identifier;
    }
    // Called without the mutex, because on the main thread the cancel can run the completion at
    // once, and that takes the same mutex. An identifier of 0 is ignored.
    m_service.cancelPrompt(identifier);
}
