#include "Cast/CXCastvaleService.h"

#include "Cast/CXCastMessage.h"
#include "Cast/CXLog.h"
#include "Cast/CXSocketAddress.h"
#include "Cast/CXWorkLoop.h"
#include "dnssd/NetService.h"
#include "foundation/DispatchQueue.h"

#include <QHostInfo>
#include <QStringList>
#include <QTimer>

#include <mutex>
#include <sys/socket.h>

namespace {

// Completions never run on the caller's thread nor on the shared work loop.
DispatchQueue &completionQueue()
{
    static DispatchQueue *queue = new DispatchQueue(QStringLiteral("com.rizudoza.CXCastvaleService"));
    return *queue;
}

// The pending completions of one resolution, called once with its result.
class Completions
{
public:
    void add(CXCastvaleService::ResolveCompletion completion)
    {
        if (completion)
            m_completions.push_back(std::move(completion));
    }
    /// `resolvedDidComplete`: takes the list, empties it, calls each with the addresses.
    void resolvedDidComplete(const QList<QByteArray> &addresses)
    {
        std::vector<CXCastvaleService::ResolveCompletion> pending;
        pending.swap(m_completions);
        for (auto &completion : pending)
            completionQueue().async([completion = std::move(completion), addresses] { completion(addresses); });
    }

private:
    std::vector<CXCastvaleService::ResolveCompletion> m_completions;
};

class HostNameService final : public CXCastvaleService, public std::enable_shared_from_this<HostNameService>
{
public:
    explicit HostNameService(QString name) : _name(std::move(name)) {}
    QString name() const override { return _name; }
    QList<QByteArray> addresses() const override
    {
        std::lock_guard lock(m_lock);
        return _addresses.value_or(QList<QByteArray>());
    }
    QVariant plistRepresentation() const override
    {
        return QVariantMap{{QStringLiteral("class"), QStringLiteral("HostName")}, {QStringLiteral("name"), _name}};
    }
    void resolveWithTimeout(double seconds, ResolveCompletion completion) override
    {
        std::weak_ptr<HostNameService> weak = shared_from_this();
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
            {
                std::lock_guard lock(m_lock);
                if (_addresses) {
                    _completions.add(std::move(completion));
                    _completions.resolvedDidComplete(*_addresses);
                    return;
                }
            }
            _completions.add(std::move(completion));
            if (_lookup)
                return;
            auto lookup = std::make_shared<int>(0);
            _lookup = lookup;
            const QString host = _name;
            std::weak_ptr<int> current = lookup;
            completionQueue().async([weak, host, current] {
                const QHostInfo info = QHostInfo::fromName(host);
                QStringList texts;
                for (const QHostAddress &address : info.addresses())
                    texts << address.toString();
                const QList<QByteArray> found = ks_orderedSocketAddressesWithPort(texts, CXDeviceDefaultPort);
                CXWorkLoop::sharedWorkLoop().dispatchAsync([weak, current, found] {
                    if (const auto self = weak.lock())
                        self->finish(current, found);
                });
            });
            if (seconds > 0)
                QTimer::singleShot(int(seconds * 1000), CXWorkLoop::sharedWorkLoop().context(), [weak, current] {
                    if (const auto self = weak.lock())
                        self->finish(current, {});
                });
        });
    }

private:
    // On the shared work loop: the first of the look-up and the time-out completes.
    void finish(const std::weak_ptr<int> &lookup, const QList<QByteArray> &addresses)
    {
        if (!_lookup || lookup.lock() != _lookup)
            return;
        _lookup.reset();
        {
            std::lock_guard lock(m_lock);
            _addresses = addresses;
        }
        _completions.resolvedDidComplete(addresses);
    }

    mutable std::mutex m_lock;
    std::optional<QList<QByteArray>> _addresses;
    QString _name;
    std::shared_ptr<int> _lookup;
    Completions _completions;
};

class NetServiceService final : public CXCastvaleService, private NetServiceDelegate
{
public:
    NetServiceService(const QString &domain, const QString &type, const QString &name, const QByteArray &txt)
        : m_domain(domain), m_type(type), m_name(name), m_browsedTXT(txt)
    {
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] { _service = std::make_unique<NetService>(domain, type, name); });
    }
    ~NetServiceService() override
    {
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
            _service->setDelegate(nullptr);
            _service->stop();
            _service.reset();
            _completions.resolvedDidComplete({});
        });
    }
    QString name() const override { return m_name; }
    QString model() const override
    {
        QByteArray txt;
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] { txt = _service->TXTRecordData(); });
        if (txt.isEmpty())
            txt = m_browsedTXT;
        const QString model = QString::fromUtf8(NetService::dictionaryFromTXTRecordData(txt).value(QStringLiteral("md")));
        return model.isEmpty() ? CXCastvaleUnknownModel : model;
    }
    QList<QByteArray> addresses() const override
    {
        QList<QByteArray> addresses;
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] { addresses = ks_orderedAddresses(*_service); });
        return addresses;
    }
    QVariant plistRepresentation() const override
    {
        return QVariantMap{{QStringLiteral("class"), QStringLiteral("NetService")},
                           {QStringLiteral("domain"), m_domain},
                           {QStringLiteral("name"), m_name},
                           {QStringLiteral("type"), m_type}};
    }
    void resolveWithTimeout(double seconds, ResolveCompletion completion) override
    {
        CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
            _completions.add(std::move(completion));
            if (_service->port() > 0) {
                _completions.resolvedDidComplete(ks_orderedAddresses(*_service));
                return;
            }
            if (m_resolving)
                return;
            m_resolving = true;
            _service->setDelegate(this);
            _service->resolveWithTimeout(seconds);
        });
    }

private:
    void finish(const QList<QByteArray> &addresses)
    {
        if (!m_resolving)
            return;
        m_resolving = false;
        _service->setDelegate(nullptr);
        _service->stop();
        _completions.resolvedDidComplete(addresses);
    }
    void netServiceDidResolveAddress(NetService *service) override
    {
        const QList<QByteArray> addresses = ks_orderedAddresses(*service);
        if (!addresses.isEmpty())
            finish(addresses);
    }
    void netServiceDidNotResolve(NetService *, const Error &) override { finish({}); }
    void netServiceDidStop(NetService *service) override { finish(ks_orderedAddresses(*service)); }

    QString m_domain, m_type, m_name;
    QByteArray m_browsedTXT;
    std::unique_ptr<NetService> _service; // on the shared work loop
    bool m_resolving = false;
    Completions _completions;
};

class SocketAddressService final : public CXCastvaleService
{
public:
    explicit SocketAddressService(QByteArray address) : _address(std::move(address)) {}
    QString name() const override { return CXAddressString::initWithSocketAddress(_address); }
    QList<QByteArray> addresses() const override { return {_address}; }
    QVariant plistRepresentation() const override
    {
        return QVariantMap{{QStringLiteral("class"), QStringLiteral("SocketAddress")}, {QStringLiteral("address"), _address}};
    }
    void resolveWithTimeout(double, ResolveCompletion completion) override
    {
        Completions completions;
        completions.add(std::move(completion));
        completions.resolvedDidComplete({_address});
    }

private:
    QByteArray _address;
};

bool socketAddressFitsFamily(const QByteArray &address)
{
    switch (CXSocketAddressFamily(address)) {
    case AF_INET:
        return address.size() == 16 && uint8_t(address[0]) == 16;
    case AF_INET6:
        return address.size() == 28 && uint8_t(address[0]) == 28;
    default:
        return false;
    }
}

} // namespace

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithHostName(const QString &hostName)
{
    return std::make_shared<HostNameService>(hostName);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithNetService(const QString &domain, const QString &type,
                                                                        const QString &name, const QByteArray &TXTRecordData)
{
    return std::make_shared<NetServiceService>(domain, type, name, TXTRecordData);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithSocketAddress(const QByteArray &address)
{
    return std::make_shared<SocketAddressService>(address);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithPlistRepresentation(const QVariant &plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap form = plist.toMap();
    const QString kind = form.value(QStringLiteral("class")).toString();
    const auto string = [&](const char *key, QString *out) {
        const QVariant value = form.value(QLatin1String(key));
        if (value.typeId() != QMetaType::QString)
            return false;
        *out = value.toString();
        return true;
    };
    QString name, domain, type;
    if (kind == QLatin1String("HostName") && string("name", &name) && !name.isEmpty())
        return initWithHostName(name);
    if (kind == QLatin1String("NetService") && string("name", &name) && string("domain", &domain) && string("type", &type)
        && !name.isEmpty() && !type.isEmpty())
        return initWithNetService(domain, type, name);
    if (kind == QLatin1String("SocketAddress")) {
        const QVariant address = form.value(QStringLiteral("address"));
        if (address.typeId() == QMetaType::QByteArray && socketAddressFitsFamily(address.toByteArray()))
            return initWithSocketAddress(address.toByteArray());
    }
    return nullptr;
}

bool CXCastvaleService::isEqual(const CXCastvaleService &other) const
{
    if (this == &other)
        return true;
    const QVariant mine = plistRepresentation();
    return mine.isValid() && mine == other.plistRepresentation();
}
