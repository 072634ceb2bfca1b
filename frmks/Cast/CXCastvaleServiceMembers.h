#pragma once
/// The members of the Cast device cluster: a device named by host name, by DNS-SD service record
/// or by one socket address. Callers make them through CXCastvaleService's initialisers.

#include "Cast/CXCastvaleService.h"
#include "dnssd/NetService.h"

#include <mutex>
#include <optional>
#include <vector>

/// The pending completions of one resolution, called once with its result.
class CXCastvaleServiceCompletions
{
public:
    void add(CXCastvaleService::ResolveCompletion completion);
    /// Takes the list, empties it and calls each with the addresses, never on the caller's thread.
    void resolvedDidComplete(const QList<QByteArray> &addresses);

private:
    std::vector<CXCastvaleService::ResolveCompletion> m_completions;
};

class CXCastvaleService_HostName final : public CXCastvaleService,
                                         public std::enable_shared_from_this<CXCastvaleService_HostName>
{
public:
    explicit CXCastvaleService_HostName(QString name) : _name(std::move(name)) {}
    QString name() const override { return _name; }
    /// The last look-up's result, whatever it held; none before the first.
    QList<QByteArray> addresses() const override;
    QVariant plistRepresentation() const override;
    void resolveWithTimeout(double seconds, ResolveCompletion completion) override;

private:
    void finish(const std::weak_ptr<int> &lookup, const QList<QByteArray> &addresses);

    mutable std::mutex m_lock;
    std::optional<QList<QByteArray>> _addresses; // under m_lock
    QString _name;
    std::shared_ptr<int> _lookup; // on the shared work loop: the look-up that may still complete
    CXCastvaleServiceCompletions _completions;
};

class CXCastvaleService_NetService final : public CXCastvaleService, private NetServiceDelegate
{
public:
    CXCastvaleService_NetService(const QString &domain, const QString &type, const QString &name, const QByteArray &txt);
    ~CXCastvaleService_NetService() override;
    QString name() const override { return m_name; }
    QString model() const override;
    QList<QByteArray> addresses() const override;
    QVariant plistRepresentation() const override;
    void resolveWithTimeout(double seconds, ResolveCompletion completion) override;

private:
    void finish(const QList<QByteArray> &addresses);
    void netServiceDidResolveAddress(NetService *service) override;
    void netServiceDidNotResolve(NetService *, const Error &) override { finish({}); }
    void netServiceDidStop(NetService *service) override;

    QString m_domain, m_type, m_name;
    QByteArray m_browsedTXT;
    std::unique_ptr<NetService> _service; // on the shared work loop
    bool m_resolving = false;
    CXCastvaleServiceCompletions _completions;
};

class CXCastvaleService_SocketAddress final : public CXCastvaleService
{
public:
    explicit CXCastvaleService_SocketAddress(QByteArray address) : _address(std::move(address)) {}
    QString name() const override;
    QList<QByteArray> addresses() const override { return {_address}; }
    QVariant plistRepresentation() const override;
    void resolveWithTimeout(double, ResolveCompletion completion) override;

private:
    QByteArray _address;
};
