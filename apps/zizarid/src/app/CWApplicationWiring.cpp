#include "app/CWApplicationWiring.h"

#include "app/CWApplicationBoard.h"
#include "app/CWApplicationWindows.h"
#include "app/CWErrorAlertPresenter.h"
#include "app/CWStatusItemController.h"
#include "app/CWZizaridAlerts.h"
#include "shell/CWAppController.h"
#include "virirez/FNErrorWindow.h"

#include <QMenu>

void CWWireApplicationController(CWAppController &controller)
{
    controller.setBoardFactory(CWMakeApplicationBoard);
    controller.setWindows(std::make_unique<CWApplicationWindows>(controller));
    controller.setStatusItemController(std::make_unique<CWStatusItemController>());
    controller.buildMenus(nullptr);
    CWInstallAlertRunner();
    CWInstallErrorAlertPresenter();
}

void CWUnwireApplicationController(CWAppController &controller)
{
    QMenu *status = controller.statusItemMenu();
    QMenu *speakers = controller.speakersMenu();
    controller.setStatusItemController(nullptr);
    controller.setWindows(nullptr);
    FNErrorWindow::setPresenter(nullptr);
    controller.setMenus(nullptr, nullptr, nullptr, nullptr);
    delete status;
    delete speakers;
}
