/*
 * Passes the application's name to the shared alert runner's installer.
 */
#include "app/CWZizaridAlerts.h"

#include "virirez/FNAlertWindows.h"

void CWInstallAlertRunner()
{
    FNInstallAlertRunner(QStringLiteral("Zizarid"));
}
