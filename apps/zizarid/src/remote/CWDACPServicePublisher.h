#pragma once
/// The DNS-SD publication of the DACP server: "_dacp._tcp" in "local." under "iTunes_Ctrl_" and the
/// sender's DACP identifier, with the TXT record receivers look for. Its status says whether the
/// record is out; a record the daemon withdrew (it went away) counts as not published until the
/// daemon is back and the record is out again.

#include "dnssd/NetService.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CWDACPServicePublisher : public NetServiceDelegate
{
public:
    enum PublicationStatus : qint64 {
        NotPublished = 0, ///< not published, failed, or withdrawn by the daemon
        AboutToPublish = 1,
        Published = 2,
    };

    explicit CWDACPServicePublisher(QString serviceIdentifier);
    ~CWDACPServicePublisher() override;
    CWDACPServicePublisher(const CWDACPServicePublisher &) = delete;
    CWDACPServicePublisher &operator=(const CWDACPServicePublisher &) = delete;

    /// Builds the TXT record (error 28), the service (27) and sets its TXT (26), then publishes.
    ErrorOr publishDACPServiceWithPort(quint16 port);
    /// Forgets the service's events and withdraws it.
    void unpublishDACPService();

    qint64 publicationStatus() const { return _publicationStatus; }
    /// Called after every change of the status.
    void setPublicationStatusObserver(std::function<void()> observer) { m_observer = std::move(observer); }
    /// Why the publication failed for good (DNS-SD refused it); none while it stands or waits for
    /// the daemon.
    const std::optional<Error> &publicationError() const { return m_publicationError; }

    const QString &serviceIdentifier() const { return _serviceIdentifier; }
    /// "iTunes_Ctrl_" followed by the identifier.
    QString serviceName() const;
    /// The name the record is out under (another after a collision); empty before.
    QString publishedName() const;

    /// {"txtvers": "1", "Ver": "65537", "OSsi": "0x1F6", "DbId": identifier}.
    static TXTRecordDictionary TXTRecordDictionaryForIdentifier(const QString &identifier);

    void netServiceWillPublish(NetService *service) override;
    void netServiceDidPublish(NetService *service) override;
    void netServiceDidNotPublish(NetService *service, const Error &error) override;
    void netServiceDidLosePublication(NetService *service) override;

private:
    void setPublicationStatus(qint64 status);

    qint64 _publicationStatus = NotPublished;
    std::unique_ptr<NetService> _netService;
    QString _serviceIdentifier;
    std::optional<Error> m_publicationError;
    std::function<void()> m_observer;
};
