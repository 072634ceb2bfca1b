/*
 * Copies a NetService's details into a new shared CWServiceRecord, ending type and domain with a
 * dot so that both spellings of a name compare equal.
 */
#include "engine/CWNetServiceRecord.h"

#include "dnssd/NetService.h"

namespace {

QString withTrailingDot(const QString &text)
{
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

} // namespace

CWServiceRecordRef CWServiceRecordFromNetService(const NetService &service)
{
    auto record = std::make_shared<CWServiceRecord>();
    record->name = service.name();
    record->type = withTrailingDot(service.type());
    // Passing an empty domain to withTrailingDot would give just ".".
    record->domain = service.domain().isEmpty() ? QStringLiteral("local.") : withTrailingDot(service.domain());
    record->addresses = service.addresses();
    record->txtRecord = NetService::dictionaryFromTXTRecordData(service.TXTRecordData());
    return record;
}
