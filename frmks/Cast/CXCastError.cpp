/*
 * Builds the Cast errors: each public function pairs one code with a fixed title and passes the
 * caller's text to a shared helper, which puts them all in the one domain.
 */
#include "Cast/CXCastError.h"

#include "virirez/FNError.h"

namespace {

Error castError(qint64 code, const char *title, const QString &description)
{
    // The description goes in as the argument of a bare "%@" format, not as the format itself, so
    // a percent sign in a device's text is kept as it is.
    return errorWithDomain(CXCastErrorDomain, code, QString::fromLatin1(title), QStringLiteral("%@"), description);
}

} // namespace

Error CXCastError::connectionError(const QString &description)
{
    return castError(Connection, "CAST Connection Error", description);
}

Error CXCastError::connectionUserAbortError(const QString &description)
{
    return castError(ConnectionUserAbort, "CAST Connection Error", description);
}

Error CXCastError::deviceBusyError(const QString &description)
{
    return castError(DeviceBusy, "CAST Device Busy Error", description);
}

Error CXCastError::invalidRequestError(const QString &description)
{
    return castError(InvalidRequest, "CAST Invalid Request Error", description);
}

Error CXCastError::formatError(const QString &description)
{
    return castError(Format, "CAST Format Error", description);
}

Error CXCastError::launchError(const QString &description)
{
    return castError(Launch, "CAST Launch Error", description);
}

Error CXCastError::protocolError(const QString &description)
{
    return castError(Protocol, "CAST Protocol Error", description);
}
