/*
 * Moves each prompt from the asking thread to the main thread, through the queue into the single
 * open slot, and from there to its completion. showNext fills the slot; reply, withdraw and
 * cancelAllPrompts empty it, and each ending passes through finish. The slot is emptied before
 * outside code is told of the ending, so a provider or completion that calls back in finds the
 * prompt already gone. The queue and the slot have no lock because they are used on the main
 * thread alone.
 */
#include "shell/SVPasswordPromptService.h"

#include "shell/CWMainThread.h"

#include "foundation/DispatchQueue.h"

#include <QCoreApplication>

SVPasswordPromptService &SVPasswordPromptService::sharedService()
{
    static SVPasswordPromptService service;
    return service;
}

SVPasswordPromptService::SVPasswordPromptService() = default;

SVPasswordPromptService::~SVPasswordPromptService()
{
    *m_alive = false;
}

void SVPasswordPromptService::setProvider(std::shared_ptr<SVPasswordPromptProvider> provider)
{
    CWAssertMainThread();
    m_provider = std::move(provider);
    showNext();
}

std::shared_ptr<SVPasswordPromptProvider> SVPasswordPromptService::provider() const
{
    CWAssertMainThread();
    return m_provider;
}

std::uint64_t SVPasswordPromptService::requestPrompt(SVPasswordPromptKind kind, const QString &speakerName,
                                                     Completion completion)
{
    // Counting starts at 1, which leaves 0 free to mean no prompt. Relaxed order suffices, as the
    // numbers only have to differ.
    const std::uint64_t identifier = m_nextIdentifier.fetch_add(1, std::memory_order_relaxed);
    Pending pending{SVPasswordPromptRequest::make(identifier, kind, speakerName), std::move(completion)};
    if (!QCoreApplication::instance())
        return 0; // no main loop to show it on
    // The block holds only a weak reference, so the lock fails once the service has released its
    // flag, and the block then does nothing.
    std::weak_ptr<bool> alive = m_alive;
    DispatchQueue::main().async([this, alive, pending = std::move(pending)]() mutable {
        if (alive.lock())
            enqueue(std::move(pending));
    });
    return identifier;
}

void SVPasswordPromptService::cancelPrompt(std::uint64_t identifier)
{
    if (identifier == 0)
        return;
    // On the main thread the withdrawal happens at once, so the completion can run before this
    // call returns. Callers must not hold a lock that their completion takes.
    if (DispatchQueue::main().isCurrent()) {
        withdraw(identifier);
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    DispatchQueue::main().async([this, alive, identifier] {
        if (alive.lock())
            withdraw(identifier);
    });
}

void SVPasswordPromptService::cancelAllPrompts()
{
    CWAssertMainThread();
    // The queue is emptied before any completion runs, so a completion that leads back to showNext
    // cannot bring up a prompt that is about to be cancelled.
    std::deque<Pending> queued;
    queued.swap(m_queue);
    if (m_open) {
        const Pending open = std::move(*m_open);
        m_open.reset();
        if (m_provider)
            m_provider->closePrompt(open.request.identifier);
        finish(open, SVPasswordPromptAnswer::cancelled());
    }
    for (const Pending &pending : queued)
        finish(pending, SVPasswordPromptAnswer::cancelled());
}

std::uint64_t SVPasswordPromptService::openPromptIdentifier() const
{
    CWAssertMainThread();
    return m_open ? m_open->request.identifier : 0;
}

std::size_t SVPasswordPromptService::queuedPromptCount() const
{
    CWAssertMainThread();
    return m_queue.size();
}

void SVPasswordPromptService::enqueue(Pending pending)
{
    m_queue.push_back(std::move(pending));
    showNext();
}

void SVPasswordPromptService::showNext()
{
    // A provider may answer before showPrompt returns; the loop then shows the next prompt
    // here instead of nesting one call per queued prompt.
    if (m_showing)
        return;
    m_showing = true;
    // Ends with one prompt open or the queue empty. With three prompts queued and no provider,
    // three passes refuse all three. When a provider answers at once, reply empties the slot, its
    // own showNext returns because of m_showing, and this loop takes the next prompt.
    while (!m_open && !m_queue.empty()) {
        m_open = std::move(m_queue.front());
        m_queue.pop_front();
        if (!m_provider) {
            // Nobody to ask: the authorisation is refused, as when the user cancels.
            const Pending refused = std::move(*m_open);
            m_open.reset();
            finish(refused, SVPasswordPromptAnswer::cancelled());
            continue;
        }
        const std::uint64_t identifier = m_open->request.identifier;
        std::weak_ptr<bool> alive = m_alive;
        // The identifier is captured so that an answer arriving late is matched against the prompt
        // then open and cannot answer a different one.
        m_provider->showPrompt(m_open->request, [this, alive, identifier](const SVPasswordPromptAnswer &answer) {
            CWAssertMainThread();
            if (alive.lock())
                reply(identifier, answer);
        });
    }
    m_showing = false;
}

void SVPasswordPromptService::reply(std::uint64_t identifier, const SVPasswordPromptAnswer &answer)
{
    if (!m_open || m_open->request.identifier != identifier)
        return; // answered already, or withdrawn
    const Pending answered = std::move(*m_open);
    m_open.reset();
    finish(answered, answer);
    // Comes after the completion, so the asker has its answer before the next prompt appears.
    showNext();
}

// An open prompt is closed and makes room for the next; a queued one leaves without disturbing the
// open one. An identifier found in neither place is ignored, which makes a cancel after the answer
// harmless.
void SVPasswordPromptService::withdraw(std::uint64_t identifier)
{
    if (m_open && m_open->request.identifier == identifier) {
        const Pending open = std::move(*m_open);
        m_open.reset();
        if (m_provider)
            m_provider->closePrompt(identifier);
        finish(open, SVPasswordPromptAnswer::cancelled());
        showNext();
        return;
    }
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->request.identifier == identifier) {
            // Moved out first because erase destroys the element. The return after finish matters
            // too, as the iterator is no longer valid.
            const Pending queued = std::move(*it);
            m_queue.erase(it);
            finish(queued, SVPasswordPromptAnswer::cancelled());
            return;
        }
    }
}

// Takes the answer by value so it can be corrected before delivery. An empty text with remember on
// becomes no text and no remember; a passcode of "1234" with remember on keeps its text and loses
// the flag.
void SVPasswordPromptService::finish(const Pending &pending, SVPasswordPromptAnswer answer)
{
    // OK is only enabled with text, so an empty text is no answer; a passcode is never remembered.
    if (answer.text && !SVPasswordPromptRequest::canConfirm(*answer.text))
        answer.text.reset();
    if (!answer.text || !pending.request.offersRemember)
        answer.rememberPassword = false;
    if (pending.completion)
        pending.completion(answer);
}
