#pragma once
/// What shows a password or passcode prompt to the user: the window of the user interface, or a
/// provider that answers from a script (tests, headless runs). A provider is called on the main
/// thread, returns at once and answers later; it never runs a nested event loop.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

enum class SVPasswordPromptKind {
    /// A receiver's password; the user may ask to remember it.
    Password,
    /// The on-screen code a receiver shows during PIN pairing; never remembered.
    Passcode,
};

struct SVPasswordPromptRequest
{
    std::uint64_t identifier = 0;
    SVPasswordPromptKind kind = SVPasswordPromptKind::Password;
    QString speakerName;
    /// "The remote speaker "%1" requires a password." or "Enter the on-screen code shown by "%1".".
    QString title;
    /// "Password:" or "Passcode:".
    QString fieldLabel;
    /// The remember check box is shown (passwords only).
    bool offersRemember = true;

    static SVPasswordPromptRequest make(std::uint64_t identifier, SVPasswordPromptKind kind,
                                        const QString &speakerName);
    /// OK is enabled exactly while the visible field holds at least one character.
    static bool canConfirm(const QString &text) { return !text.isEmpty(); }
};

struct SVPasswordPromptAnswer
{
    /// The entered text when the user confirmed; none when the prompt was cancelled or withdrawn.
    std::optional<QString> text;
    /// The remember check box was on (never for a passcode or a cancelled prompt).
    bool rememberPassword = false;

    static SVPasswordPromptAnswer cancelled() { return {}; }
};

class SVPasswordPromptProvider
{
public:
    /// Hands the user's answer back; call it once, on the main thread. Later calls are ignored.
    using Reply = std::function<void(const SVPasswordPromptAnswer &)>;

    virtual ~SVPasswordPromptProvider();
    /// Shows the prompt and returns; the answer goes to `reply`, possibly before this returns.
    virtual void showPrompt(const SVPasswordPromptRequest &request, Reply reply) = 0;
    /// The prompt was withdrawn before the user answered: close it without answering.
    virtual void closePrompt(std::uint64_t identifier) = 0;
};
