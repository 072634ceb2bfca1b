#pragma once
/// The window that asks the user for a receiver's password or for the code it shows on screen.
///
/// It opens application-modal without a loop of its own: the prompt queue goes on running and
/// the answer reaches the queue through the reply, once. Closing the window or Escape is Cancel;
/// a prompt withdrawn by the queue closes without answering.

#include "shell/SVPasswordPromptProvider.h"

#include <QDialog>
#include <QPointer>

#include <map>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class SVPasswordWindow : public QDialog
{
    Q_OBJECT

public:
    SVPasswordWindow(const SVPasswordPromptRequest &request, SVPasswordPromptProvider::Reply reply,
                     QWidget *parent = nullptr);
    ~SVPasswordWindow() override;

    /// Shows it in front of every window of the application, the field ready for typing.
    void present();

    // Actions.
    /// Answers the visible field's text and the remember box; nothing while OK is unavailable.
    void ok();
    /// Answers no text, whatever was typed.
    void cancel();
    /// A field's text changed: OK follows the visible field.
    void controlTextDidChange();

    /// Closes it without answering: the queue has answered the asker already.
    void withdraw();

    QLabel *titleField() const { return _titleField; }
    QLabel *passwordFieldLabel() const { return _passworldFieldLabel; }
    QLineEdit *passwordField() const { return _passwordField; }
    QLineEdit *passcodeField() const { return _passcodeField; }
    QLabel *hintField() const { return _hintField; }
    QCheckBox *rememberButton() const { return _rememberButton; }
    QPushButton *okButton() const { return _okButton; }

    /// Escape and the title bar's close button come here.
    void reject() override;

private:
    /// The password field, or the passcode field while the password field is hidden.
    QLineEdit *visibleField() const;
    /// Closes the window and hands `answer` to the reply, the first time only.
    void finish(const SVPasswordPromptAnswer &answer, int result);

    SVPasswordPromptProvider::Reply m_reply;
    bool m_finished = false;

    QLabel *_titleField = nullptr;
    QLabel *_passworldFieldLabel = nullptr;
    QLineEdit *_passwordField = nullptr;
    QLineEdit *_passcodeField = nullptr;
    QLabel *_hintField = nullptr;
    QCheckBox *_rememberButton = nullptr;
    QPushButton *_okButton = nullptr;
};

/// The prompt queue's provider in the application: one window per prompt.
class SVPasswordWindowPromptProvider final : public SVPasswordPromptProvider
{
public:
    SVPasswordWindowPromptProvider();
    /// Closes the windows still open without answering.
    ~SVPasswordWindowPromptProvider() override;
    SVPasswordWindowPromptProvider(const SVPasswordWindowPromptProvider &) = delete;
    SVPasswordWindowPromptProvider &operator=(const SVPasswordWindowPromptProvider &) = delete;

    void showPrompt(const SVPasswordPromptRequest &request, Reply reply) override;
    void closePrompt(std::uint64_t identifier) override;

    /// The window on screen for a prompt; null once it is answered or withdrawn.
    SVPasswordWindow *openWindow(std::uint64_t identifier) const;

private:
    // Answered windows delete themselves, which empties their entry.
    std::map<std::uint64_t, QPointer<SVPasswordWindow>> m_windows;
};
