/*
 * Sends playback commands back to the host of a session, as HTTP GET requests to the DACP service
 * that host announces. startDiscovery browses; a found service whose name carries the session's
 * DACP-ID is resolved, and the first one with an address on the session's host becomes the target.
 * From then until that service is removed, isReady holds and sendCommand can address it. The
 * resolving list and the set of active replies hold what is still under way, and the destructor
 * ends both.
 */
#include "dezovurodarazar/remote/SVSDACPTransmitter.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <sys/socket.h>

#include <algorithm>

namespace {

// Indexed by the command minus kCommandStop, so the order must follow the command constants:
// kCommandStop + 1 gives "playpause". The 12 names serve offsets 0 to 11; a constant added to the
// range needs its name at the same place here.
const char *const kCommandNames[] = {"stop",    "playpause",  "previtem", "nextitem",   "beginrew",   "beginff",
                                     "playresume", "pause",   "volumeup", "volumedown", "mutetoggle", "shufflesongs"};

std::optional<QHostAddress> hostOf(const QByteArray &socketAddress)
{
    // Must come before the cast: QHostAddress reads as many bytes as the family in the data calls
    // for, whatever the array's real length.
    if (FNStringForIPAddress(socketAddress).isEmpty())
        return std::nullopt; // another family, or too short for its own
    QHostAddress host(reinterpret_cast<const sockaddr *>(socketAddress.constData()));
    if (host.isNull())
        return std::nullopt;
    bool isIPv4 = false;
    const quint32 ipv4 = host.toIPv4Address(&isIPv4); // also unwraps an IPv4-mapped IPv6 address
    if (isIPv4)
        return QHostAddress(ipv4);
    return host;
}

} // namespace

const QString SVSDACPTransmitter::kServiceType = QStringLiteral("_dacp._tcp");
const QString SVSDACPTransmitter::kServiceNamePrefix = QStringLiteral("iTunes_Ctrl_");

QString SVSDACPTransmitter::commandName(int command)
{
    if (command < kCommandStop || command > kCommandShuffleSongs)
        return {};
    return QString::fromLatin1(kCommandNames[command - kCommandStop]);
}

bool SVSDACPTransmitter::isSameHost(const QByteArray &first, const QByteArray &second)
{
    const std::optional<QHostAddress> a = hostOf(first);
    const std::optional<QHostAddress> b = hostOf(second);
    // Ports play no part, since QHostAddress holds none. Two addresses that cannot be read do not
    // match each other either.
    return a && b && *a == *b;
}

SVSDACPTransmitter::SVSDACPTransmitter(const QString &dacpID, const QString &activeRemoteID, const QByteArray &peerAddress)
    : mDACPID(dacpID), mActiveRemoteID(activeRemoteID), mPeerAddress(peerAddress)
{
}

SVSDACPTransmitter::~SVSDACPTransmitter()
{
    if (mBrowser) {
        mBrowser->setDelegate(nullptr);
        mBrowser->stop();
    }
    for (const auto &service : mResolvingServices) {
        service->setDelegate(nullptr);
        service->stop();
    }
    // Disconnected first because abort emits finished at once, and requestFinished would then
    // erase from the set this loop walks.
    for (QNetworkReply *reply : mActiveConnections) {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
}

bool SVSDACPTransmitter::isReady() const
{
    return mReady || (!mTargetHostName.isEmpty() && mTargetPort != 0);
}

void SVSDACPTransmitter::startDiscovery()
{
    if (!mBrowser) {
        mBrowser = std::make_unique<NetServiceBrowser>();
        mBrowser->setDelegate(this);
    }
    mBrowser->searchForServicesOfType(kServiceType, QStringLiteral("local."));
}

void SVSDACPTransmitter::sendCommand(int command)
{
    const QString name = commandName(command);
    if (!isReady() || name.isEmpty() || mTargetAddress.isEmpty())
        return;
    const std::optional<QHostAddress> host = hostOf(mTargetAddress);
    if (!host)
        return;
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // The address matched against the session's peer is used, not mTargetHostName, so no second
    // lookup can lead to a different host.
    url.setHost(host->toString());
    url.setPort(mTargetPort);
    url.setPath(QStringLiteral("/ctrl-int/1/") + name);

    if (!mNetwork) {
        mNetwork = std::make_unique<QNetworkAccessManager>();
        // The sender is on the local network: never through a proxy of the environment's.
        mNetwork->setProxy(QNetworkProxy::NoProxy);
    }
    QNetworkRequest request(url);
    // Qt takes milliseconds. A request that runs out of time also emits finished, so it leaves
    // mActiveConnections the same way as an answered one.
    request.setTransferTimeout(int(kRequestTimeout * 1000));
    request.setRawHeader(SVCommonHeaderFieldActiveRemote.toLatin1(), mActiveRemoteID.toUtf8());
    request.setRawHeader(SVCommonHeaderFieldDACPID.toLatin1(), mDACPID.toUtf8());
    QNetworkReply *reply = mNetwork->get(request);
    mActiveConnections.insert(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] { requestFinished(reply); });
}

void SVSDACPTransmitter::requestFinished(QNetworkReply *reply)
{
    // The answer says nothing the receiver acts on.
    mActiveConnections.erase(reply);
    // Not deleted directly: this runs inside the reply's own finished signal.
    reply->deleteLater();
}

void SVSDACPTransmitter::netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &service,
                                                         bool)
{
    if (isReady() || service->name() != kServiceNamePrefix + mDACPID)
        return;
    // The same object reported twice is resolved once. Different objects of that name may resolve
    // side by side; the first with a matching address wins.
    if (std::any_of(mResolvingServices.begin(), mResolvingServices.end(),
                    [&](const auto &resolving) { return resolving.get() == service.get(); }))
        return;
    mResolvingServices.push_back(service);
    service->setDelegate(this);
    service->resolveWithTimeout(kResolveTimeout);
}

void SVSDACPTransmitter::netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &service,
                                                           bool)
{
    if (!isReady() || service->name() != mTargetServiceName)
        return;
    // mTargetPort may keep its old value: with the host name empty, isReady is false. The state is
    // cleared before the delegate hears of it, and since browsing goes on, a service found later
    // can become the target.
    mReady = false;
    mTargetServiceName.clear();
    mTargetHostName.clear();
    mTargetAddress.clear();
    if (mDelegate)
        mDelegate->transmitterIsNotReady(this);
}

void SVSDACPTransmitter::netServiceDidResolveAddress(NetService *service)
{
    if (isReady()) {
        finishResolving(service);
        return;
    }
    const QList<QByteArray> addresses = service->addresses();
    const auto match = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const QByteArray &address) { return isSameHost(address, mPeerAddress); });
    if (match == addresses.end()) {
        // Another host under the sender's name: it would get the session's Active-Remote. More
        // addresses may still come while the resolve runs.
        FN_DEBUG_LOG(FNApplicationChannel, "DACP service %s on %s is not on the session's host %s", qUtf8Printable(service->name()),
                     qUtf8Printable(service->hostName()), qUtf8Printable(FNStringForIPAddress(mPeerAddress)));
        return;
    }
    // The target is copied from the service before finishResolving, which may drop the last
    // reference to it. The delegate comes last, so it can send a command from within its callback.
    mReady = true;
    mTargetServiceName = service->name();
    mTargetHostName = service->hostName();
    mTargetPort = service->port();
    mTargetAddress = *match;
    finishResolving(service);
    if (mDelegate)
        mDelegate->transmitterIsReady(this);
}

void SVSDACPTransmitter::netServiceDidNotResolve(NetService *service, const Error &)
{
    finishResolving(service);
}

void SVSDACPTransmitter::netServiceDidStop(NetService *service)
{
    finishResolving(service);
}

void SVSDACPTransmitter::finishResolving(NetService *service)
{
    const auto it = std::find_if(mResolvingServices.begin(), mResolvingServices.end(),
                                 [&](const auto &resolving) { return resolving.get() == service; });
    if (it == mResolvingServices.end())
        return;
    const std::shared_ptr<NetService> keep = *it; // alive until the stop below has returned
    mResolvingServices.erase(it);
    // Without a delegate, stop cannot call back into netServiceDidStop and so into this method
    // again.
    keep->setDelegate(nullptr);
    keep->stop();
}
