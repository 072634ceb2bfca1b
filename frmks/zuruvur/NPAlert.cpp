/*
 * Shows a modal warning and returns the index of the button chosen, unless a runner is installed,
 * which then answers instead. The runner sits in a single function-local slot that
 * NPSetAlertRunner writes and NPRunAlert reads first, so no message box is created while one is
 * set.
 */
#include "zuruvur/NPAlert.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QMessageBox>

namespace {

NPAlertRunner &runnerSlot()
{
    static NPAlertRunner runner;
    return runner;
}

} // namespace

int NPRunAlert(const NPAlert &alert)
{
    if (const NPAlertRunner &runner = runnerSlot())
        return runner(alert);
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QList<QAbstractButton *> buttons;
    for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
        QPushButton *button =
            box.addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        button->setAccessibleName(alert.buttons[i]);
        if (i == 0)
            box.setDefaultButton(button);
        buttons << button;
    }
    box.exec();
    // Gives -1 when the clicked button is not in the list, so callers should compare with the
    // index they want.
    return int(buttons.indexOf(box.clickedButton()));
}

void NPSetAlertRunner(NPAlertRunner runner)
{
    runnerSlot() = std::move(runner);
}

QString NPErrorDictionaryDescription(qint64 code)
{
    // The DNS-SD errors' domain is reported as the number 10 beside the code.
    return QStringLiteral("{\n    NSNetServicesErrorCode = %1;\n    NSNetServicesErrorDomain = 10;\n}").arg(code);
}
