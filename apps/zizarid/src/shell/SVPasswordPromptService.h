#pragma once
/// The one queue of password and passcode prompts. Any thread may ask; the request travels to
/// the main thread, where the provider shows one prompt at a time (a second request waits until
/// the open one is answered), and the answer comes back to the asker's completion on the main
/// thread. Nothing here blocks the main thread or runs a nested event loop.

#include "shell/SVPasswordPromptProvider.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class SVPasswordPromptService
{
public:
    using Completion = std::function<void(const SVPasswordPromptAnswer &)>;

    static SVPasswordPromptService &sharedService();

    SVPasswordPromptService();
    ~SVPasswordPromptService();

    /// Main thread. The provider that shows prompts from now on (none: every prompt is refused).
    void setProvider(std::shared_ptr<SVPasswordPromptProvider> provider);
    std::shared_ptr<SVPasswordPromptProvider> provider() const;

    /// Any thread. Queues a prompt and answers its identifier; `completion` runs once, on the
    /// main thread, with the answer. Without an application object to run the prompt, the
    /// completion is never called and 0 is answered.
    std::uint64_t requestPrompt(SVPasswordPromptKind kind, const QString &speakerName, Completion completion);
    /// Any thread. Withdraws a queued or open prompt: it is closed and answers no text.
    void cancelPrompt(std::uint64_t identifier);
    /// Main thread. Withdraws every prompt (at quit, so that no asker waits for ever).
    void cancelAllPrompts();

    /// Main thread. The identifier of the prompt being shown, 0 when none.
    std::uint64_t openPromptIdentifier() const;
    /// Main thread. Prompts waiting behind the open one.
    std::size_t queuedPromptCount() const;

private:
    struct Pending
    {
        SVPasswordPromptRequest request;
        Completion completion;
    };
    void enqueue(Pending pending);
    void showNext();
    void reply(std::uint64_t identifier, const SVPasswordPromptAnswer &answer);
    void withdraw(std::uint64_t identifier);
    static void finish(const Pending &pending, SVPasswordPromptAnswer answer);

    std::atomic<std::uint64_t> m_nextIdentifier{1};
    // Everything below is touched on the main thread only.
    std::shared_ptr<SVPasswordPromptProvider> m_provider;
    std::deque<Pending> m_queue;
    std::optional<Pending> m_open;
    bool m_showing = false;
    // Outlives this object inside queued blocks, so a block that runs late finds it gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
