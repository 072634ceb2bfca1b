#pragma once
/// One password or passcode prompt, as the AirPlay speaker's command thread asks for it: the
/// request goes to the main thread's prompt queue and the calling thread waits for the answer,
/// while the main thread goes on running. Made per prompt, dropped afterwards.

#include "shell/SVPasswordPromptService.h"

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class SVPasswordWindowController
{
public:
    explicit SVPasswordWindowController(SVPasswordPromptService &service = SVPasswordPromptService::sharedService());
    /// Closes a prompt that is still open.
    ~SVPasswordWindowController();
    SVPasswordWindowController(const SVPasswordWindowController &) = delete;
    SVPasswordWindowController &operator=(const SVPasswordWindowController &) = delete;

    /// Asks for the receiver's password, with a remember check box, and waits for the answer:
    /// the text the user confirmed, or none when cancelled. Never call it on the main thread,
    /// which shows the prompt (use SVPasswordPromptService::requestPrompt there).
    std::optional<QString> passwordForSpeakerName(const QString &speakerName);
    /// Asks for the on-screen code of PIN pairing (no remember check box) and waits likewise.
    std::optional<QString> passcodeForSpeakerName(const QString &speakerName);
    /// The remember check box was on when the user confirmed a password.
    bool rememberPassword() const;
    /// Withdraws the prompt if it is still open; a thread waiting on it gets no text. Any thread.
    void close();

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool closed = false;
        std::uint64_t identifier = 0;
        SVPasswordPromptAnswer answer;
    };
    std::optional<QString> ask(SVPasswordPromptKind kind, const QString &speakerName);

    SVPasswordPromptService &m_service;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
