/*
 * Builds three radio buttons whose row number serves as text index, object name suffix and group
 * id alike, so reordering the texts would change what an id already in use means.
 */
#include "riravever/RRAppIconLocationMatrix.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QRadioButton>

QButtonGroup *RRMakeAppIconLocationMatrix(QObject *owner, QBoxLayout *layout)
{
    auto *group = new QButtonGroup(owner);
    const char *const locations[] = {"In the taskbar and the tray", "In the taskbar only", "In the tray only"};
    for (int row = 0; row < 3; ++row) {
        auto *button = new QRadioButton(QCoreApplication::translate("RRAppIconLocationMatrix", locations[row]));
        button->setObjectName(QStringLiteral("mAppIconLocation%1").arg(row));
        group->addButton(button, row);
        layout->addWidget(button);
    }
    return group;
}
