// The DACP link to the sender of the session being received.

#include "dacp/SVSDACPManager.h"

#include "dacp/SVSDACPConnectionDelegate.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/remote/SVSDACPTransmitter.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "vadedeza/HWHTTPMessage.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetServiceBrowser.h"
#include "virirez/FNNetwork.h"

#include <QTimer>

#include <algorithm>

namespace {

// Finds the remote-control service of the current session's sender and sends it commands over one
// connection. Browser notifications fill mKnownServices, and services being resolved wait in
// _servicesPendingResolution with the manager as their delegate. A link is made when a resolve
// reports or in loadDACPForConnection, both through connectIfSessionService, and it ends in
// dropConnection. A dropped delegate is parked in mRetiredDelegates until the event loop runs
// again. Services are reported only after start; stop empties the lists and closes the link
// without posting a change.
const QString kAppChannel = QStringLiteral("Davudov Ovuraruza");

// Both identifiers are needed: the DACP-ID picks the service by name, and the Active-Remote goes
// out with each command. A null session gives false, so callers may pass one unchecked.
bool hasBothIdentifiers(const std::shared_ptr<SVSConnection> &session)
{
    return session && !session->activeRemoteID().isEmpty() && !session->dacpID().isEmpty();
}

/// The service's address on the session's host, or empty.
QByteArray addressOnSessionHost(const NetService &service, const SVSConnection &session)
{
    const QByteArray peer = session.peerAddress();
    for (const QByteArray &address : service.addresses()) {
        // The first match wins, and the service's own entry is returned rather than the peer's
        // address.
        if (SVSDACPTransmitter::isSameHost(address, peer))
            return address;
    }
    return {};
}

} // namespace

const QString SVSDACPManager::kServiceType = QStringLiteral("_dacp._tcp.");

SVSDACPManager::SVSDACPManager(CurrentConnectionProvider currentConnection)
    : _browser(std::make_unique<FNNetServiceBrowser>(kServiceType)),
      mCurrentConnection(std::move(currentConnection)),
      mReplyTimeout(SVSDACPConnectionDelegate::kReplyTimeout), mRetireTimer(std::make_unique<QTimer>())
{
    mRetireTimer->setSingleShot(true);
    // An interval of 0 fires once control is back in the event loop, after the call stack that
    // dropped the delegate has unwound.
    mRetireTimer->setInterval(0);
    QObject::connect(mRetireTimer.get(), &QTimer::timeout, [this] { mRetiredDelegates.clear(); });
}

SVSDACPManager::~SVSDACPManager()
{
    stop();
    // stop may just have parked the live delegate. It is deleted here because the timer that would
    // do it goes away with the manager.
    mRetiredDelegates.clear();
}

void SVSDACPManager::start()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Clearing first keeps a second start from registering the handlers twice. The connection's
    // close handler is registered under &mConnectionObserver, not under this.
    center.removeObserver(this);
    center.addObserver(this, FNNetServiceBrowserDidFindServiceNotificationName, _browser.get(),
                       [this](const Notification &n) { didFindService(FNNetServiceBrowser::serviceFromNotification(n)); });
    center.addObserver(this, FNNetServiceBrowserDidRemoveServiceNotificationName, _browser.get(),
                       [this](const Notification &n) { didRemoveService(FNNetServiceBrowser::serviceFromNotification(n)); });
    // No object filter here: the current session changes over time, so peerNameDidChange does the
    // comparison.
    center.addObserver(this, SVSConnectionPeerNameDidChangeNotification, nullptr,
                       [this](const Notification &n) { peerNameDidChange(n); });
    _browser->startBrowser();
}

void SVSDACPManager::stop()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    _browser->stopBrowser();
    mKnownServices.clear();
    dropConnection(false);
    // dropPending erases the entry it is given, so taking the front each time ends the loop
    // without holding an iterator across the erase.
    while (!_servicesPendingResolution.empty())
        dropPending(_servicesPendingResolution.front().get());
}

QString SVSDACPManager::humanReadablePeerName() const
{
    return _connectionDelegate ? _connectionDelegate->humanReadablePeerName() : QString();
}

QString SVSDACPManager::senderName() const
{
    return _connectionDelegate ? _connectionDelegate->senderName() : QString();
}

// ---- Finding the service ----

void SVSDACPManager::didFindService(const std::shared_ptr<NetService> &service)
{
    if (!service)
        return;
    if (std::none_of(mKnownServices.begin(), mKnownServices.end(), [&](const auto &s) { return s.get() == service.get(); }))
        mKnownServices.push_back(service);
    // With a link up the service is only remembered; loadDACPForConnection can resolve it for a
    // later session.
    if (_connectionDelegate)
        return;
    if (findPending(service.get()) != _servicesPendingResolution.end())
        return;
    _servicesPendingResolution.push_back(service);
    service->setDelegate(this);
    service->resolveWithTimeout(0);
}

void SVSDACPManager::didRemoveService(const std::shared_ptr<NetService> &service)
{
    if (!service)
        return;
    std::erase_if(mKnownServices, [&](const auto &s) { return s.get() == service.get(); });
    dropPending(service.get());
    if (_connectionDelegate && _connectionDelegate->service().get() == service.get())
        dropConnection(true);
}

void SVSDACPManager::netServiceDidResolveAddress(NetService *resolved)
{
    const auto it = findPending(resolved);
    if (it == _servicesPendingResolution.end())
        return;
    // A copy of the shared pointer, since dropPending below erases the list entry the iterator
    // refers to.
    const std::shared_ptr<NetService> service = *it;
    FN_DEBUG_LOG(kAppChannel, "DACP service %s resolved to %s port %d", qUtf8Printable(service->name()),
                 qUtf8Printable(service->hostName()), service->port());
    const std::shared_ptr<SVSConnection> session = mCurrentConnection ? mCurrentConnection() : nullptr;
    // The name must be the prefix plus the session's DACP-ID: with the prefix "iTunes_Ctrl_" and
    // the ID "A1B2", only "iTunes_Ctrl_A1B2" fits. With a link already up this is false, and the
    // service merely leaves the pending list.
    const bool isSessionService = !_connectionDelegate && hasBothIdentifiers(session)
                                  && service->name() == SVSDACPTransmitter::kServiceNamePrefix + session->dacpID();
    if (isSessionService && addressOnSessionHost(*service, *session).isEmpty()) {
        // The sender's name on another host: it would get the session's Active-Remote. The resolve
        // goes on, as more addresses may come.
        FN_DEBUG_LOG(kAppChannel, "DACP service %s is not on the session's host %s", qUtf8Printable(service->name()),
                     qUtf8Printable(FNStringForIPAddress(session->peerAddress())));
        return;
    }
    dropPending(resolved);
    if (isSessionService && connectIfSessionService(service, session))
        postConnectionDidChange();
}

void SVSDACPManager::netServiceDidNotResolve(NetService *service, const Error &error)
{
    // A resolve asked for again while one runs: the one running goes on.
    if (error.is(NSNetServicesErrorDomain, NSNetServicesActivityInProgress))
        return;
    dropPending(service);
}

void SVSDACPManager::netServiceDidStop(NetService *service)
{
    dropPending(service);
}

std::vector<std::shared_ptr<NetService>>::iterator SVSDACPManager::findPending(const NetService *service)
{
    return std::find_if(_servicesPendingResolution.begin(), _servicesPendingResolution.end(),
                        [&](const auto &s) { return s.get() == service; });
}

void SVSDACPManager::dropPending(NetService *service)
{
    const auto it = findPending(service);
    if (it == _servicesPendingResolution.end())
        return;
    const std::shared_ptr<NetService> keep = *it; // alive until the stop has returned
    // Erased and detached before the stop, so a netServiceDidStop arriving from it would find
    // nothing left to drop.
    _servicesPendingResolution.erase(it);
    keep->setDelegate(nullptr);
    keep->stop();
}

bool SVSDACPManager::connectIfSessionService(const std::shared_ptr<NetService> &service,
                                             const std::shared_ptr<SVSConnection> &session)
{
    // loadDACPForConnection passes known services without looking at their names, so the test is
    // made here as well as in the resolve callback.
    if (!hasBothIdentifiers(session) || service->name() != SVSDACPTransmitter::kServiceNamePrefix + session->dacpID())
        return false;
    const QByteArray address = addressOnSessionHost(*service, *session);
    if (address.isEmpty())
        return false;
    auto delegate = std::make_unique<SVSDACPConnectionDelegate>(service, session->dacpID(), address);
    delegate->setActiveRemoteID(session->activeRemoteID());
    delegate->setHumanReadablePeerName(session->humanReadablePeerName());
    delegate->setSenderName(session->senderName());
    delegate->setReplyTimeout(mReplyTimeout);
    // A set ErrorOr means failure: the local delegate is destroyed on return and
    // _connectionDelegate stays as it was.
    if (const ErrorOr error = delegate->openConnection()) {
        FNLogError(QStringLiteral("DACP connection error: %1").arg(error->debugDescription()));
        return false;
    }
    FN_DEBUG_LOG(kAppChannel, "DACP connection to %s at %s port %d", qUtf8Printable(service->name()),
                 qUtf8Printable(FNStringForIPAddress(address)), service->port());
    _connectionDelegate = std::move(delegate);
    // The address of mConnectionObserver serves as a separate observer key, so this registration
    // can be removed without losing those made under this in start.
    NotificationCenter::defaultCenter().addObserver(&mConnectionObserver, HWConnectionDelegateDidCloseNotification,
                                                    static_cast<HWConnectionDelegate *>(_connectionDelegate.get()),
                                                    [this](const Notification &n) { connectionDidClose(n); });
    return true;
}

// ---- Binding to a session ----

void SVSDACPManager::loadDACPForConnection(const std::shared_ptr<SVSConnection> &session)
{
    if (_connectionDelegate) {
        // The same sender on the same host: only the names it shows may have changed.
        if (hasBothIdentifiers(session) && session->dacpID() == _connectionDelegate->dacpID()
            && SVSDACPTransmitter::isSameHost(_connectionDelegate->address(), session->peerAddress())) {
            // sendCommand reads the Active-Remote from the delegate, so the open link carries the
            // new session's value from the next command on.
            _connectionDelegate->setActiveRemoteID(session->activeRemoteID());
            _connectionDelegate->setHumanReadablePeerName(session->humanReadablePeerName());
            _connectionDelegate->setSenderName(session->senderName());
            return;
        }
        // Neither this drop nor a link opened directly in the loop below posts a change; a caller
        // can read hasConnection afterwards.
        dropConnection(false);
    }
    if (!hasBothIdentifiers(session))
        return;
    const auto known = mKnownServices; // a resolve may report at once
    bool connected = false;
    for (const auto &service : known) {
        // A service already pending keeps its running resolve. A new resolve may call back and
        // connect before it returns, which is why the test below also looks at
        // _connectionDelegate.
        if (findPending(service.get()) == _servicesPendingResolution.end()) {
            _servicesPendingResolution.push_back(service);
            service->setDelegate(this);
            service->resolveWithTimeout(kLoadResolveTimeout);
        }
        // A service resolved before has its addresses; one that has not connects when it resolves.
        if (!connected && !_connectionDelegate)
            connected = connectIfSessionService(service, session);
    }
}

// ---- Commands ----

void SVSDACPManager::sendCommand(int command)
{
    if (!_connectionDelegate)
        return;
    const QString word = SVSDACPTransmitter::commandName(command);
    if (word.isEmpty())
        return;
    const QUrl url = _connectionDelegate->commandURL(word);
    const auto message = HWHTTPMessage::initRequestWithMethod(QStringLiteral("GET"), url);
    message->setHeaderFieldName(SVCommonHeaderFieldActiveRemote, _connectionDelegate->activeRemoteID());
    message->setHeaderFieldName(SVCommonHeaderFieldDACPID, _connectionDelegate->dacpID());
    // A failed send is only logged here; the link itself is dropped when its close notification
    // arrives.
    if (const ErrorOr error = _connectionDelegate->sendHTTPMessage(message))
        FNLogError(QStringLiteral("DACP Error %1 %2").arg(url.toString(), error->debugDescription()));
}

// ---- The connection's end ----

void SVSDACPManager::peerNameDidChange(const Notification &notification)
{
    const std::shared_ptr<SVSConnection> session = mCurrentConnection ? mCurrentConnection() : nullptr;
    // The handler hears name changes of other connections too, so the sender of the notification
    // must be the current session.
    if (!_connectionDelegate || !session || notification.object != session.get())
        return;
    const QString name = session->humanReadablePeerName();
    // setHumanReadablePeerName asserts on null, so a session without a name leaves the old one in
    // place.
    if (!name.isNull())
        _connectionDelegate->setHumanReadablePeerName(name);
}

void SVSDACPManager::connectionDidClose(const Notification &notification)
{
    NotificationCenter::defaultCenter().removeObserver(&mConnectionObserver, QString(), notification.object);
    FN_DEBUG_LOG(FNApplicationChannel, "DACP connection closed");
    // A delegate that has already been dropped or replaced does not match, so its late close
    // cannot take down the current link.
    if (_connectionDelegate && notification.object == static_cast<HWConnectionDelegate *>(_connectionDelegate.get()))
        dropConnection(true);
}

void SVSDACPManager::dropConnection(bool notify)
{
    if (!_connectionDelegate)
        return;
    // The observer goes first: closing may post the close notification, and connectionDidClose
    // would then enter dropConnection a second time.
    NotificationCenter::defaultCenter().removeObserver(&mConnectionObserver);
    _connectionDelegate->closeConnectionWithError(std::nullopt);
    // The delegate may be the one reporting its close right now: it goes on the next pass.
    mRetiredDelegates.push_back(std::move(_connectionDelegate));
    // Several drops before the loop runs again are cleared together by one timeout. The move above
    // has left _connectionDelegate null, so hasConnection is already false when the change is
    // posted.
    mRetireTimer->start();
    if (notify)
        postConnectionDidChange();
}

void SVSDACPManager::postConnectionDidChange()
{
    // The class has two bases, so the cast fixes which pointer is posted; an observer filtering by
    // object must register with the SVSDACPManagerInterface pointer.
    NotificationCenter::defaultCenter().postNotification(SVSDACPManagerConnectionDidChangeNotification,
                                                         static_cast<SVSDACPManagerInterface *>(this));
}
