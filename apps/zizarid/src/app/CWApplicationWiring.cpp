/*
 * Connects the controller to the running application's parts, and takes them away again at the
 * end. The board factory, windows and tray item go to the controller itself, while error
 * presentations and password prompts go through shared services, so both places have to be cleared
 * when unwiring.
 */
#include "app/CWApplicationWiring.h"

#include "app/CWApplicationBoard.h"
#include "app/CWApplicationWindows.h"
#include "app/CWErrorAlertPresenter.h"
#include "app/CWStatusItemController.h"
#include "app/CWZizaridAlerts.h"
#include "app/SVPasswordWindow.h"
#include "shell/CWAppController.h"
#include "shell/SVPasswordPromptService.h"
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
    // A receiver's password or pairing code is asked for in a window of its own.
    SVPasswordPromptService::sharedService().setProvider(std::make_shared<SVPasswordWindowPromptProvider>());
}

void CWUnwireApplicationController(CWAppController &controller)
{
    // The pointers are taken first, because setMenus() below makes the controller forget the
    // menus.
    QMenu *status = controller.statusItemMenu();
    QMenu *speakers = controller.speakersMenu();
    QMenu *application = controller.applicationMenu();
    // Open prompts are cancelled before their provider is taken away.
    SVPasswordPromptService::sharedService().cancelAllPrompts();
    SVPasswordPromptService::sharedService().setProvider(nullptr);
    controller.setStatusItemController(nullptr);
    controller.setWindows(nullptr);
    FNErrorWindow::setPresenter(nullptr);
    controller.setMenus(nullptr, nullptr, nullptr, nullptr);
    // Deleted last, after the controller has let go of the windows, the tray item and the menus.
    delete status;
    delete speakers;
    delete application;
}
