#pragma once
/// One service of the browser: resolves it once (without a time-out) and then watches its TXT
/// record, posting `NPNetServiceDidResolveNotification` and
/// `NPNetServiceDidUpdateTXTRecordNotification` with itself as the object. A failed resolve asks
/// the user whether to try again. Main thread only.

#include "dnssd/NetService.h"

#include <QString>

#include <memory>

class NPNetService : public NetServiceDelegate
{
public:
    /// `service` is required.
    explicit NPNetService(std::shared_ptr<NetService> service);
    ~NPNetService() override;
    NPNetService(const NPNetService &) = delete;
    NPNetService &operator=(const NPNetService &) = delete;

    /// Becomes the service's delegate, watches its TXT record and, when not resolved yet, resolves
    /// it. Nothing when already started.
    void start();
    /// Undoes `start`; nothing when not started.
    void stop();

    bool isResolved() const { return m_isResolved; }
    bool isStarted() const { return m_isStarted; }
    QString serviceName() const { return m_service->name(); }
    const std::shared_ptr<NetService> &netService() const { return m_service; }

    void netServiceWillResolve(NetService *sender) override;
    void netServiceDidResolveAddress(NetService *sender) override;
    void netServiceDidNotResolve(NetService *sender, const Error &error) override;
    void netServiceDidStop(NetService *sender) override;
    void netServiceDidUpdateTXTRecordData(NetService *sender, const QByteArray &data) override;

private:
    void askToResolveAgain(const Error &error);

    std::shared_ptr<NetService> m_service;
    bool m_isResolved = false;
    bool m_isStarted = false;
    /// Cleared when this object goes, for the alert that runs after the callback has returned.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
