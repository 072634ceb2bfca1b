#pragma once
/// The errors of the Cast channel, its buses and its requests, in the domain "CXCastErrorDomain",
/// each with its title and the given text as description.

#include "foundation/Error.h"

#include <QString>

inline const QString CXCastErrorDomain = QStringLiteral("CXCastErrorDomain");

class CXCastError
{
public:
    enum Code : qint64 {
        Connection = -1000,
        ConnectionUserAbort = -1001,
        DeviceBusy = -1002,
        InvalidRequest = -1003,
        Format = -1004,
        Launch = -1005,
        Protocol = -1006,
    };

    static Error connectionError(const QString &description);
    static Error connectionUserAbortError(const QString &description);
    static Error deviceBusyError(const QString &description);
    static Error invalidRequestError(const QString &description);
    static Error formatError(const QString &description);
    static Error launchError(const QString &description);
    static Error protocolError(const QString &description);
};
