#pragma once
/// Facts about this computer and application.

#include <QString>

class FNApplicationInfo
{
public:
    /// This computer's host name.
    static QString machineName();
    /// The name of this computer as users know it: the pretty host name the user gave it
    /// (PRETTY_HOSTNAME of /etc/machine-info), else the host name.
    static QString computerName();
    /// The same, with the pretty host name read from the machine-info file at `machineInfoPath`.
    static QString computerName(const QString &machineInfoPath);
};
