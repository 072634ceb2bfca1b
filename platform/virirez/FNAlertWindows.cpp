#include "virirez/FNAlertWindows.h"

#include "virirez/FNAppController.h"

#include <algorithm>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

namespace {
/// How many errors of a chain of underlying errors the details show.
constexpr int kMaximumDetailDepth = 8;
} // namespace

FNErrorAlertPresenter::FNErrorAlertPresenter(QString title) : m_title(std::move(title)) {}

FNErrorAlertPresenter::~FNErrorAlertPresenter()
{
    // An installed presenter lives to static destruction, after the application object: its
    // windows are gone then, and closing a box would reach into what is freed. The process is
    // ending and takes the boxes with it.
    if (!QCoreApplication::instance())
        return;
    for (const QPointer<QMessageBox> &alert : m_alerts)
        delete alert.data();
}

void FNErrorAlertPresenter::present(const FNErrorPresentation &presentation)
{
    FNLogErrorPresentation(presentation);
    const bool isWarning = (presentation.options & FNErrorWindowOptionWarning) != 0;
    auto *box = new QMessageBox(isWarning ? QMessageBox::Warning : QMessageBox::Critical, m_title, presentation.messageText);
    // A dismissed alert is gone: a long run does not gather them.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setInformativeText(presentation.informativeText);
    if (presentation.showsDetails && presentation.error) {
        // The error and what it came from, down to the cause (a socket's own words).
        QStringList details;
        std::optional<Error> error = presentation.error;
        for (int depth = 0; error && depth < kMaximumDetailDepth; ++depth, error = error->underlyingError())
            details << error->debugDescription();
        box->setDetailedText(details.join(QLatin1Char('\n')));
    }
    QList<QAbstractButton *> buttons;
    for (int i = 0; i < presentation.recoveryOptions.size(); ++i)
        buttons << box->addButton(presentation.recoveryOptions[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (buttons.isEmpty())
        buttons << box->addButton(QMessageBox::Ok);
    if (!presentation.dontShowAgainIdentifier.isEmpty())
        box->setCheckBox(new QCheckBox(QObject::tr("Do not show this message again")));
    const quint64 identifier = presentation.identifier;
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, buttons, identifier](QAbstractButton *button) {
        const int index = int(buttons.indexOf(button));
        FNErrorWindow::dismiss(identifier, index < 0 ? 0 : index, box->checkBox() && box->checkBox()->isChecked());
    });
    // Closed by its close box: dismissed without a recovery (an index past the options attempts
    // none). After a button the dismissal has happened already and this one does nothing.
    QObject::connect(box, &QObject::destroyed, box, [identifier, count = buttons.size()] {
        FNErrorWindow::dismiss(identifier, int(count), false);
    });
    m_alerts.erase(std::remove_if(m_alerts.begin(), m_alerts.end(), [](const auto &a) { return a.isNull(); }), m_alerts.end());
    m_alerts.emplace_back(box);
    box->show();
}

std::vector<QMessageBox *> FNErrorAlertPresenter::openAlerts() const
{
    std::vector<QMessageBox *> open;
    for (const QPointer<QMessageBox> &alert : m_alerts)
        if (alert && alert->isVisible())
            open.push_back(alert.data());
    return open;
}

void FNInstallErrorAlertPresenter(const QString &title)
{
    FNErrorWindow::setPresenter(std::make_shared<FNErrorAlertPresenter>(title));
}

void FNInstallAlertRunner(const QString &title)
{
    FNAppController::setAlertRunner([title](const FNConditionalAlert &alert, bool &suppress) {
        QMessageBox box(QMessageBox::Warning, title, alert.messageText);
        box.setInformativeText(alert.informativeText);
        QList<QAbstractButton *> buttons;
        for (int i = 0; i < alert.buttons.size(); ++i)
            buttons << box.addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (buttons.isEmpty())
            buttons << box.addButton(QMessageBox::Ok);
        // Not asking again needs a key to remember the answer under: a question without one is
        // asked every time, and offers nothing it could not keep.
        QCheckBox *check = nullptr;
        if (!alert.key.isEmpty()) {
            check = new QCheckBox(QObject::tr("Do not show this message again"));
            box.setCheckBox(check);
        }
        box.exec();
        suppress = check && check->isChecked();
        const int index = int(buttons.indexOf(box.clickedButton()));
        return FNAlertFirstButtonReturn + (index < 0 ? int(buttons.size()) - 1 : index);
    });
}
