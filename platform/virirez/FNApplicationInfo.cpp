#include "virirez/FNApplicationInfo.h"

#include <QSysInfo>

QString FNApplicationInfo::machineName()
{
    return QSysInfo::machineHostName();
}
