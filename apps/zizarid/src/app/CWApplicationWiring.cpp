#include "app/CWApplicationWiring.h"

#include "app/CWApplicationBoard.h"
#include "app/CWStatusItemController.h"
#include "app/CWZizaridAlerts.h"
#include "shell/CWAppController.h"

#include <QMenu>

void CWWireApplicationController(CWAppController &controller)
{
    controller.setBoardFactory(CWMakeApplicationBoard);
    controller.setStatusItemController(std::make_unique<CWStatusItemController>());
    controller.buildMenus(nullptr);
    CWInstallAlertRunner();
}

void CWUnwireApplicationController(CWAppController &controller)
{
    QMenu *status = controller.statusItemMenu();
    QMenu *speakers = controller.speakersMenu();
    controller.setStatusItemController(nullptr);
    controller.setMenus(nullptr, nullptr, nullptr, nullptr);
    delete status;
    delete speakers;
}
