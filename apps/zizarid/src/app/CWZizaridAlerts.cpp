#include "app/CWZizaridAlerts.h"

#include "virirez/FNAppController.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

void CWInstallAlertRunner()
{
    FNAppController::setAlertRunner([](const FNConditionalAlert &alert, bool &suppress) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Zizarid"), alert.messageText);
        box.setInformativeText(alert.informativeText);
        QList<QAbstractButton *> buttons;
        for (int i = 0; i < alert.buttons.size(); ++i)
            buttons << box.addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (buttons.isEmpty())
            buttons << box.addButton(QMessageBox::Ok);
        auto *check = new QCheckBox(QObject::tr("Do not show this message again"));
        box.setCheckBox(check);
        box.exec();
        suppress = check->isChecked();
        const int index = int(buttons.indexOf(box.clickedButton()));
        return FNAlertFirstButtonReturn + (index < 0 ? int(buttons.size()) - 1 : index);
    });
}
