/*
 * Turns a host name, a service record or a single socket address into a list of socket addresses
 * and hands it to waiting completions. A host name is looked up on a private queue, and its result
 * returns to the shared work loop; a service record resolves through its delegate calls. Both
 * gather callers in one completion list, so calls made during a running resolution join it. The
 * property-list forms serve to rebuild a service and also to compare two of them.
 */
#include "Cast/CXCastvaleService.h"
#include "Cast/CXCastvaleServiceMembers.h"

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
    // Created on first use and never deleted, so completions queued late in the process do not
    // meet a destroyed queue.
    static DispatchQueue *queue = new DispatchQueue(QStringLiteral("com.rizudoza.CXCastvaleService"));
    return *queue;
}

} // namespace

void CXCastvaleServiceCompletions::add(CXCastvaleService::ResolveCompletion completion)
{
    // An empty function is dropped here because calling it later would throw.
    if (completion)
        m_completions.push_back(std::move(completion));
}

void CXCastvaleServiceCompletions::resolvedDidComplete(const QList<QByteArray> &addresses)
{
    std::vector<CXCastvaleService::ResolveCompletion> pending;
    // The list is emptied before anything is queued, so a completion that starts another
    // resolution adds to a fresh list and none is called twice.
    pending.swap(m_completions);
    for (auto &completion : pending)
        completionQueue().async([completion = std::move(completion), addresses] { completion(addresses); });
}

// ---- Host name ----

QList<QByteArray> CXCastvaleService_HostName::addresses() const
{
    // The lock lets any thread read while finish stores a result on the work loop.
    std::lock_guard lock(m_lock);
    return _addresses.value_or(QList<QByteArray>());
}

QVariant CXCastvaleService_HostName::plistRepresentation() const
{
    return QVariantMap{{QStringLiteral("class"), QStringLiteral("HostName")}, {QStringLiteral("name"), _name}};
}

void CXCastvaleService_HostName::resolveWithTimeout(double seconds, ResolveCompletion completion)
{
    // Queued work holds only a weak reference, so a slow look-up or a pending time-out does not
    // keep the service alive.
    std::weak_ptr<CXCastvaleService_HostName> weak = shared_from_this();
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
        {
            std::lock_guard lock(m_lock);
            // A stored result answers at once, even when its list is empty, because the optional
            // then still has a value.
            if (_addresses) {
                _completions.add(std::move(completion));
                _completions.resolvedDidComplete(*_addresses);
                return;
            }
        }
        _completions.add(std::move(completion));
        // A look-up is already running: this caller shares its result, and the time-out of the
        // call that started it applies.
        if (_lookup)
            return;
        // The integer's value is never read; ownership of it identifies this look-up, and the weak
        // copies let finish recognise a report from an earlier one.
        auto lookup = std::make_shared<int>(0);
        _lookup = lookup;
        const QString host = _name;
        std::weak_ptr<int> current = lookup;
        completionQueue().async([weak, host, current] {
            // This call blocks until the system answers, which is why it runs here and not on the
            // work loop.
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
        // Seconds become whole milliseconds, so 2.5 gives 2500. With 0 or less no timer starts and
        // only the look-up can end the wait. The context object makes the timer's function run on
        // the work loop.
        if (seconds > 0)
            QTimer::singleShot(int(seconds * 1000), CXWorkLoop::sharedWorkLoop().context(), [weak, current] {
                if (const auto self = weak.lock())
                    self->finish(current, {});
            });
    });
}

// On the shared work loop: the first of the look-up and the time-out completes.
void CXCastvaleService_HostName::finish(const std::weak_ptr<int> &lookup, const QList<QByteArray> &addresses)
{
    // The null test matters: once _lookup is reset the token is destroyed, so a late report locks
    // to null, which would otherwise compare equal to the empty _lookup.
    if (!_lookup || lookup.lock() != _lookup)
        return;
    _lookup.reset();
    {
        // Stored before the completions are queued, so one that calls addresses() finds this
        // result.
        std::lock_guard lock(m_lock);
        _addresses = addresses;
    }
    _completions.resolvedDidComplete(addresses);
}

// ---- Service record ----

CXCastvaleService_NetService::CXCastvaleService_NetService(const QString &domain, const QString &type, const QString &name,
                                                           const QByteArray &txt)
    : m_domain(domain), m_type(type), m_name(name), m_browsedTXT(txt)
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { _service = std::make_unique<NetService>(domain, type, name); });
}

CXCastvaleService_NetService::~CXCastvaleService_NetService()
{
    // The delegate is cleared before stop so that no report reaches an object being destroyed.
    // Callers still waiting receive an empty list.
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
        _service->setDelegate(nullptr);
        _service->stop();
        _service.reset();
        _completions.resolvedDidComplete({});
    });
}

QString CXCastvaleService_NetService::model() const
{
    QByteArray txt;
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { txt = _service->TXTRecordData(); });
    // The record's own TXT data wins; the data seen while browsing fills in only while the record
    // has none.
    if (txt.isEmpty())
        txt = m_browsedTXT;
    const QString model = QString::fromUtf8(NetService::dictionaryFromTXTRecordData(txt).value(QStringLiteral("md")));
    return model.isEmpty() ? CXCastvaleUnknownModel : model;
}

QList<QByteArray> CXCastvaleService_NetService::addresses() const
{
    QList<QByteArray> addresses;
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { addresses = ks_orderedAddresses(*_service); });
    return addresses;
}

QVariant CXCastvaleService_NetService::plistRepresentation() const
{
    return QVariantMap{{QStringLiteral("class"), QStringLiteral("NetService")},
                       {QStringLiteral("domain"), m_domain},
                       {QStringLiteral("name"), m_name},
                       {QStringLiteral("type"), m_type}};
}

void CXCastvaleService_NetService::resolveWithTimeout(double seconds, ResolveCompletion completion)
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
        _completions.add(std::move(completion));
        // A known port means the record has already resolved, so everyone waiting is answered
        // without a new resolution.
        if (_service->port() > 0) {
            _completions.resolvedDidComplete(ks_orderedAddresses(*_service));
            return;
        }
        if (m_resolving)
            return;
        // Set before the resolution starts, since finish ignores reports while this is false.
        m_resolving = true;
        _service->setDelegate(this);
        _service->resolveWithTimeout(seconds);
    });
}

void CXCastvaleService_NetService::finish(const QList<QByteArray> &addresses)
{
    // Several delegate calls may end one resolution; the first clears the flag and the later ones
    // stop here.
    if (!m_resolving)
        return;
    m_resolving = false;
    _service->setDelegate(nullptr);
    _service->stop();
    _completions.resolvedDidComplete(addresses);
}

void CXCastvaleService_NetService::netServiceDidResolveAddress(NetService *service)
{
    const QList<QByteArray> addresses = ks_orderedAddresses(*service);
    // A report without addresses leaves the resolution open for a later report, a failure or a
    // stop.
    if (!addresses.isEmpty())
        finish(addresses);
}

void CXCastvaleService_NetService::netServiceDidStop(NetService *service)
{
    // A stop ends the wait with whatever addresses are known by then, perhaps none.
    finish(ks_orderedAddresses(*service));
}

// ---- Socket address ----

QString CXCastvaleService_SocketAddress::name() const
{
    return CXAddressString::initWithSocketAddress(_address);
}

QVariant CXCastvaleService_SocketAddress::plistRepresentation() const
{
    return QVariantMap{{QStringLiteral("class"), QStringLiteral("SocketAddress")}, {QStringLiteral("address"), _address}};
}

void CXCastvaleService_SocketAddress::resolveWithTimeout(double, ResolveCompletion completion)
{
    // A local list is enough, as the completion moves to the queue before this returns. The
    // time-out is unused because the address is already known.
    CXCastvaleServiceCompletions completions;
    completions.add(std::move(completion));
    completions.resolvedDidComplete({_address});
}

namespace {

// Accepts 16 bytes for IPv4 and 28 for IPv6, with the first byte repeating that length. The size
// is tested first, so the byte is read only when it exists.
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
    return std::make_shared<CXCastvaleService_HostName>(hostName);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithNetService(const QString &domain, const QString &type,
                                                                        const QString &name, const QByteArray &TXTRecordData)
{
    return std::make_shared<CXCastvaleService_NetService>(domain, type, name, TXTRecordData);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithSocketAddress(const QByteArray &address)
{
    return std::make_shared<CXCastvaleService_SocketAddress>(address);
}

std::shared_ptr<CXCastvaleService> CXCastvaleService::initWithPlistRepresentation(const QVariant &plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap form = plist.toMap();
    const QString kind = form.value(QStringLiteral("class")).toString();
    // Checks the stored type instead of converting, so a number under "name" is refused rather
    // than turned into text.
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
    // The domain must be present but may be empty, unlike name and type. The form carries no TXT
    // data, so the rebuilt service has no browsed model to fall back on.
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
    // Two services without a form both give an invalid variant, which would compare equal; the
    // validity test prevents that. The class is part of the form, so a host name never equals a
    // service record.
    return mine.isValid() && mine == other.plistRepresentation();
}
