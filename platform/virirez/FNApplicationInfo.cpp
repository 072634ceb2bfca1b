/*
 * Finds a name for this computer, taking the pretty host name from a machine-info file and falling
 * back to the system's host name.
 */
#include "virirez/FNApplicationInfo.h"

#include <QFile>
#include <QSysInfo>

QString FNApplicationInfo::machineName()
{
    return QSysInfo::machineHostName();
}

QString FNApplicationInfo::computerName()
{
    return computerName(QStringLiteral("/etc/machine-info"));
}

QString FNApplicationInfo::computerName(const QString &machineInfoPath)
{
    // The name the user gave the machine (hostnamectl's pretty name) when there is one.
    QFile machineInfo(machineInfoPath);
    if (machineInfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!machineInfo.atEnd()) {
            const QString line = QString::fromUtf8(machineInfo.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
                continue;
            QString value = line.mid(int(qstrlen("PRETTY_HOSTNAME=")));
            // Strips one matching pair of quotes: "Den" with its quotes, five characters, becomes
            // Den. The size test stops a lone quote from counting as both ends.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) && value.endsWith(value.front()))
                value = value.mid(1, value.size() - 2);
            // A blank value does not end the search; a later line may still give a name.
            if (!value.trimmed().isEmpty())
                return value;
        }
    }
    return machineName();
}
