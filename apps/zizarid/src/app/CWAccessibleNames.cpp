#include "app/CWAccessibleNames.h"

#include <QAbstractButton>
#include <QRegularExpression>
#include <QWidget>

void CWNameButtonsByTheirLabels(QWidget *window)
{
    if (!window)
        return;
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->accessibleName().isEmpty())
            continue;
        // "&OK" reads "OK": the mark only chooses the key that presses it.
        QString label = button->text();
        label.remove(QRegularExpression(QStringLiteral("&(?!&)")));
        button->setAccessibleName(label.isEmpty() ? button->toolTip() : label);
    }
}
