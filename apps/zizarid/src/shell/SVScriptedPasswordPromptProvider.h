#pragma once
/// A prompt provider without a window: it answers each prompt with the next step of its script,
/// at once or after a delay on the main thread's event loop, and keeps a prompt open while the
/// script is empty (answerOpenPrompt answers it later). For tests and headless runs.

#include "shell/SVPasswordPromptProvider.h"

#include <QList>

#include <deque>
#include <map>

class SVScriptedPasswordPromptProvider final : public SVPasswordPromptProvider
{
public:
    struct Step
    {
        /// The text typed and confirmed; none for Cancel.
        std::optional<QString> text;
        bool rememberPassword = false;
        /// How long the "user" takes, in milliseconds of the main event loop.
        int delayMilliseconds = 0;
    };

    explicit SVScriptedPasswordPromptProvider(QList<Step> script = {});
    ~SVScriptedPasswordPromptProvider() override;

    void appendStep(const Step &step);

    void showPrompt(const SVPasswordPromptRequest &request, Reply reply) override;
    void closePrompt(std::uint64_t identifier) override;

    /// Answers the prompt shown first among those open; false when none is open.
    bool answerOpenPrompt(const Step &step);

    QList<SVPasswordPromptRequest> shownRequests() const { return m_shown; }
    QList<std::uint64_t> closedPrompts() const { return m_closed; }
    int openPromptCount() const { return int(m_open.size()); }
    /// The most prompts ever open at the same time.
    int maximumOpenPromptCount() const { return m_maximumOpen; }

private:
    void answer(std::uint64_t identifier, const Step &step);

    std::deque<Step> m_script;
    std::map<std::uint64_t, Reply> m_open;
    QList<SVPasswordPromptRequest> m_shown;
    QList<std::uint64_t> m_closed;
    int m_maximumOpen = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
