// The "_dacp._tcp" record through which receivers find the DACP server.
#include "remote/CWDACPServicePublisher.h"

#include "remote/CWRemoteControlError.h"
#include "virirez/FNLogError.h"

namespace {

// Registers one port and identifier as a DNS-SD service and follows what becomes of it. A publish
// request hands a new `NetService` its TXT record with this object as delegate; from then on the
// delegate callbacks alone move the status, and each change calls the one observer. Unpublishing
// cuts the delegate before it stops the service, so it moves no status and calls no observer.
const QString kType = QStringLiteral("_dacp._tcp");
const QString kNamePrefix = QStringLiteral("iTunes_Ctrl_");

} // namespace

CWDACPServicePublisher::CWDACPServicePublisher(QString serviceIdentifier)
    : _serviceIdentifier(std::move(serviceIdentifier))
{
}

CWDACPServicePublisher::~CWDACPServicePublisher()
{
    unpublishDACPService();
}

QString CWDACPServicePublisher::serviceName() const
{
    return kNamePrefix + _serviceIdentifier;
}

QString CWDACPServicePublisher::publishedName() const
{
    // The service is checked first: unpublishing drops it and leaves the status as it was.
    return _netService && _publicationStatus == Published ? _netService->name() : QString();
}

TXTRecordDictionary CWDACPServicePublisher::TXTRecordDictionaryForIdentifier(const QString &identifier)
{
    return {
        {QStringLiteral("txtvers"), "1"},
        {QStringLiteral("Ver"), "65537"},
        {QStringLiteral("OSsi"), "0x1F6"},
        {QStringLiteral("DbId"), identifier.toUtf8()},
    };
}

ErrorOr CWDACPServicePublisher::publishDACPServiceWithPort(quint16 port)
{
    const QByteArray txt = NetService::dataFromTXTRecordDictionary(TXTRecordDictionaryForIdentifier(_serviceIdentifier));
    // The failing checks return before any member is touched, so a refused call leaves the earlier
    // service and error in place.
    if (txt.isEmpty())
        return CWErrorWithCode(CWErrorCouldNotCreateTXTRecordData);
    if (port == 0)
        return CWErrorWithCode(CWErrorCouldNotCreateNetService);
    auto service = std::make_unique<NetService>(NetServiceLocalDomain, kType, serviceName(), int(port));
    if (!service->setTXTRecordData(txt))
        return CWErrorWithCode(CWErrorCouldNotSetTXTRecord);
    m_publicationError.reset();
    _netService = std::move(service);
    _netService->setDelegate(this);
    // A name taken by another sender on the network is renamed ("… (2)"), as receivers find us
    // by the identifier in the TXT record and the Active-Remote of our requests.
    _netService->publish();
    // No error here means only that publishing was asked for; whether the record got out is told
    // through the delegate methods.
    return std::nullopt;
}

void CWDACPServicePublisher::unpublishDACPService()
{
    if (!_netService)
        return;
    _netService->setDelegate(nullptr);
    _netService->stop();
    _netService.reset();
}

void CWDACPServicePublisher::setPublicationStatus(qint64 status)
{
    if (status == _publicationStatus)
        return;
    // Stored before the observer runs, so that it reads the new status.
    _publicationStatus = status;
    if (m_observer)
        m_observer();
}

void CWDACPServicePublisher::netServiceWillPublish(NetService *)
{
    setPublicationStatus(AboutToPublish);
}

void CWDACPServicePublisher::netServiceDidPublish(NetService *)
{
    setPublicationStatus(Published);
}

void CWDACPServicePublisher::netServiceDidNotPublish(NetService *, const Error &error)
{
    FNLogError(QStringLiteral("netService:didNotPublish:%1").arg(error.debugDescription()));
    // Set before the status, so an observer called by the next line already finds the reason.
    m_publicationError = error;
    setPublicationStatus(NotPublished);
}

void CWDACPServicePublisher::netServiceDidLosePublication(NetService *)
{
    // No error is recorded, which tells a lost record from a refused one.
    setPublicationStatus(NotPublished);
}
