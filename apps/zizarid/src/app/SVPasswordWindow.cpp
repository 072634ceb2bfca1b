// The password and passcode window, and the provider that opens one for each prompt of the queue.
#include "app/SVPasswordWindow.h"

#include "app/CWAccessibleNames.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

SVPasswordWindow::SVPasswordWindow(const SVPasswordPromptRequest &request, SVPasswordPromptProvider::Reply reply,
                                   QWidget *parent)
    : QDialog(parent)
    , m_reply(std::move(reply))
{
    setWindowTitle(QStringLiteral("Zizarid"));
    setWindowModality(Qt::ApplicationModal);
    // done() then deletes it on the next turn of the loop, after the reply has run.
    setAttribute(Qt::WA_DeleteOnClose);

    _titleField = new QLabel(request.title);
    _titleField->setWordWrap(true);
    _titleField->setMinimumWidth(320);
    _passworldFieldLabel = new QLabel(request.fieldLabel);
    _passwordField = new QLineEdit;
    _passwordField->setEchoMode(QLineEdit::Password);
    _passcodeField = new QLineEdit;
    // The code is read off the receiver's screen: the user checks what they typed against it.
    _passcodeField->setEchoMode(QLineEdit::Normal);
    _hintField = new QLabel;
    _hintField->setWordWrap(true);
    _rememberButton = new QCheckBox(tr("Remember this password"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    _okButton = buttons->button(QDialogButtonBox::Ok);
    // Return confirms only while OK is enabled: a disabled default button does not click.
    _okButton->setDefault(true);

    auto *grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->addWidget(_titleField, 0, 0, 1, 2);
    grid->addWidget(_passworldFieldLabel, 1, 0);
    // Both fields share a cell; only one is ever shown.
    grid->addWidget(_passwordField, 1, 1);
    grid->addWidget(_passcodeField, 1, 1);
    grid->addWidget(_hintField, 2, 1);
    grid->addWidget(_rememberButton, 3, 1);
    grid->addWidget(buttons, 4, 0, 1, 2);

    const bool passcode = request.kind == SVPasswordPromptKind::Passcode;
    _passwordField->setHidden(passcode);
    _passcodeField->setHidden(!passcode);
    _passworldFieldLabel->setBuddy(visibleField());
    _rememberButton->setHidden(!request.offersRemember);
    // No prompt carries a hint: the line stays empty and takes no room.
    _hintField->clear();
    _hintField->hide();

    connect(_passwordField, &QLineEdit::textChanged, this, &SVPasswordWindow::controlTextDidChange);
    connect(_passcodeField, &QLineEdit::textChanged, this, &SVPasswordWindow::controlTextDidChange);
    connect(buttons, &QDialogButtonBox::accepted, this, &SVPasswordWindow::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &SVPasswordWindow::cancel);
    CWNameButtonsByTheirLabels(this);
    controlTextDidChange();
}

SVPasswordWindow::~SVPasswordWindow() = default;

void SVPasswordWindow::present()
{
    show();
    raise();
    activateWindow();
    visibleField()->setFocus();
}

void SVPasswordWindow::ok()
{
    const QString text = visibleField()->text();
    if (!SVPasswordPromptRequest::canConfirm(text))
        return;
    SVPasswordPromptAnswer answer;
    answer.text = text;
    answer.rememberPassword = !_rememberButton->isHidden() && _rememberButton->isChecked();
    finish(answer, Accepted);
}

void SVPasswordWindow::cancel()
{
    finish(SVPasswordPromptAnswer::cancelled(), Rejected);
}

void SVPasswordWindow::controlTextDidChange()
{
    _okButton->setEnabled(SVPasswordPromptRequest::canConfirm(visibleField()->text()));
}

void SVPasswordWindow::withdraw()
{
    m_reply = nullptr;
    cancel();
}

void SVPasswordWindow::reject()
{
    cancel();
}

QLineEdit *SVPasswordWindow::visibleField() const
{
    return _passwordField->isHidden() ? _passcodeField : _passwordField;
}

void SVPasswordWindow::finish(const SVPasswordPromptAnswer &answer, int result)
{
    // Only the first ending counts: a close after OK, or a withdrawal after Cancel, changes nothing.
    if (m_finished)
        return;
    m_finished = true;
    const SVPasswordPromptProvider::Reply reply = std::exchange(m_reply, nullptr);
    // Closed before the reply: the queue may open the next prompt's window from within it, and
    // two application-modal windows must not compete for the user.
    done(result);
    if (reply)
        reply(answer);
}

SVPasswordWindowPromptProvider::SVPasswordWindowPromptProvider() = default;

SVPasswordWindowPromptProvider::~SVPasswordWindowPromptProvider()
{
    for (const auto &entry : m_windows) {
        if (SVPasswordWindow *window = entry.second.data()) {
            window->withdraw();
            delete window;
        }
    }
}

void SVPasswordWindowPromptProvider::showPrompt(const SVPasswordPromptRequest &request, Reply reply)
{
    std::erase_if(m_windows, [](const auto &entry) { return entry.second.isNull(); });
    auto *window = new SVPasswordWindow(request, std::move(reply));
    m_windows[request.identifier] = window;
    window->present();
}

void SVPasswordWindowPromptProvider::closePrompt(std::uint64_t identifier)
{
    const auto open = m_windows.find(identifier);
    if (open == m_windows.end())
        return;
    if (open->second)
        open->second->withdraw(); // deletes itself once closed
    m_windows.erase(open);
}

SVPasswordWindow *SVPasswordWindowPromptProvider::openWindow(std::uint64_t identifier) const
{
    const auto open = m_windows.find(identifier);
    if (open == m_windows.end() || !open->second || !open->second->isVisible())
        return nullptr;
    return open->second.data();
}
