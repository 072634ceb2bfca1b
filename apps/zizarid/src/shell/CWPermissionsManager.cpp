/*
 * Answers Granted for whatever permission type is asked about and turns a reported denial into one
 * debug log line; both methods are virtual, so a subclass can decide otherwise.
 */
#include "shell/CWPermissionsManager.h"

#include "virirez/FNDebugCenter.h"

CWPermissionsManager::~CWPermissionsManager() = default;

CWPermissionStatus CWPermissionsManager::statusForPermissionType(int) const
{
    return CWPermissionStatus::Granted;
}

void CWPermissionsManager::handleDeniedPermissionWithType(int type, const QString &customTitle)
{
    static const QString channel = QStringLiteral("Application");
    FN_DEBUG_LOG(channel, "Permission of type %d reported denied (%s); nothing to ask for here", type,
                 qUtf8Printable(customTitle));
}
