#include "vudoruza/Vudoruza.h"

std::shared_ptr<FNDebugLogger> TMDebugLogger()
{
    return FNDebugLogger::loggerWithName(TMVudoruzaDebugChannel);
}

bool TMSameValue(const QString &a, const QString &b)
{
    // QString's own == takes a null string for an empty one.
    return a.isNull() ? b.isNull() : (!b.isNull() && a == b);
}

bool TMSameValue(const QByteArray &a, const QByteArray &b)
{
    return a.isNull() ? b.isNull() : (!b.isNull() && a == b);
}
