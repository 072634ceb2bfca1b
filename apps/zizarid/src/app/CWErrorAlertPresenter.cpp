/*
 * Gives the error window a message-box presenter titled with the application's name.
 */
#include "app/CWErrorAlertPresenter.h"

CWErrorAlertPresenter::CWErrorAlertPresenter() : FNErrorAlertPresenter(QStringLiteral("Zizarid")) {}

void CWInstallErrorAlertPresenter()
{
    FNErrorWindow::setPresenter(std::make_shared<CWErrorAlertPresenter>());
}
