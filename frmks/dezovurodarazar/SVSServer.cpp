/*
 * Ties a listening socket, its network advertisement and the admission of senders together.
 * Starting makes the listener and schedules the advertisement through the run loop; a generation
 * number makes scheduled publications that have been overtaken do nothing. An accepted descriptor
 * becomes a session at once when no session exists, waits in a single pending slot when the
 * present one may soon be gone, or is answered as busy and closed. A session's end comes back
 * through connectionDidStop, which admits the waiting descriptor. Sleep notifications stop and
 * restart the whole, and a timer runs while sessions exist.
 */
#include "dezovurodarazar/SVSServer.h"

#include "dezovurodarazar/SVSMainThread.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSRTSPResponse.h"
#include "dezovurodarazar/SVSSocket.h"
#include "dezovurodarazar/SVSStringAdditions.h"
#include "crypto/RSAPublicKey.h"
#include "foundation/Assert.h"
#include "foundation/RunLoop.h"
#include "foundation/Timer.h"
#include "virirez/FNApplicationInfo.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"

#include <QCoreApplication>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

// The server must be owned by a shared_ptr, because the listener, the sessions and the delayed
// calls are all given weak_from_this(). The Private argument keeps outside code from constructing
// one any other way.
std::shared_ptr<SVSServer> SVSServer::serverWithDelegate(SVSServerDelegate *delegate)
{
    auto server = std::make_shared<SVSServer>(Private{}, delegate);
    server->setUsesSleepManager(true);
    return server;
}

SVSServer::SVSServer(Private, SVSServerDelegate *delegate)
    : mDelegate(delegate), mMACAddressText(SVSPrimaryMACAddressText)
{
}

// The sleep manager holds a plain pointer to this server, so its notifications end first. Delayed
// calls are scheduled through weak references and need no cancelling here.
SVSServer::~SVSServer()
{
    if (mSleepManager)
        mSleepManager->stopSleepNotifications();
    _withdrawService();
    mRTSPListenSocket.reset();
    _closePendingDescriptor();
    for (const auto &connection : mConnections)
        connection->stop();
    // The run loop keeps a scheduled timer alive until it is invalidated.
    if (mIdleTimer)
        mIdleTimer->invalidate();
}

void SVSServer::setUsesSleepManager(bool uses)
{
    if (!uses) {
        if (mSleepManager)
            mSleepManager->stopSleepNotifications();
        mSleepManager.reset();
    } else if (!mSleepManager) {
        mSleepManager = std::make_unique<FNSleepManager>(this);
    }
}

// Can be called again while listening: the old listener is dropped before the new one is made, so
// that it does not itself occupy the preferred port.
ErrorOr SVSServer::start()
{
    svsAssertMainThread();
    mRTSPListenSocket.reset();
    mRTSPListenSocket = SVSTCPSocket::socketWithCloseSignaler(nullptr, weak_from_this(), mPreferredPort, mBindAddress);
    // Taken at once, since the logging below may overwrite errno. When it is 0 the error reported
    // is EADDRNOTAVAIL, so a failure never carries the code for success.
    const int savedErrno = errno;
    FN_DEBUG_LOG(FNApplicationChannel, "listen socket: %s",
                 mRTSPListenSocket ? qUtf8Printable(mRTSPListenSocket->description()) : "(null)");
    if (!mRTSPListenSocket) {
        // A receiver that cannot be reached must not be offered to senders.
        _withdrawService();
        // Cancels a publication still waiting from an earlier successful start: scheduled with
        // generation 5, it finds 6 and does nothing.
        ++mServiceGeneration;
        const Error error = SVSPOSIXError(QStringLiteral("listen"), savedErrno ? savedErrno : EADDRNOTAVAIL);
        if (mDelegate)
            mDelegate->serverEncounteredConnectionError(*this, error);
        return error;
    }
    reloadNetService();
    return std::nullopt;
}

// The order matters: with the listener gone and the pending descriptor closed before the sessions
// are stopped, the end of a session finds no waiting sender to admit. The loop runs over a copy
// because connectionDidStop erases from mConnections.
void SVSServer::stop()
{
    svsAssertMainThread();
    _withdrawService();
    ++mServiceGeneration; // no publication pending from before
    mRTSPListenSocket.reset();
    _closePendingDescriptor();
    // Each session leaves the list through connectionDidStop once it has finished stopping.
    for (const auto &connection : std::vector(mConnections))
        connection->stop();
}

int SVSServer::port() const
{
    return mRTSPListenSocket ? mRTSPListenSocket->port() : 0;
}

// While no service is published nothing is reloaded: a publication still waiting builds its TXT
// record when it runs and so picks up the new password. The same holds for the key, the audio
// format preference and the name.
void SVSServer::setPassword(const QString &password)
{
    if (password.isEmpty()) {
        if (mPassword.isEmpty())
            return;
        mPassword.clear();
    } else {
        if (password == mPassword)
            return;
        mPassword = password;
    }
    if (mService)
        reloadNetService();
}

void SVSServer::setRSAKey(const QVariantMap &key)
{
    if (key == mRSAKey)
        return;
    mRSAKey = key;
    if (mService)
        reloadNetService();
}

// The preference decides which format comes first in "ksAudioFormats"; both stay listed.
void SVSServer::setPrefersPCM(bool prefersPCM)
{
    if (prefersPCM == mPrefersPCM)
        return;
    mPrefersPCM = prefersPCM;
    if (mService)
        reloadNetService();
}

// With the address text "a1b2c3d4e5f6" and the name "Kitchen" this gives "A1B2C3D4E5F6@Kitchen".
// Without a delegate nothing follows the "@". Both arguments are filled in by one call, so a "%1"
// inside the name is left as it is.
QString SVSServer::longIdentifier() const
{
    const QString name = mDelegate ? mDelegate->nameForServer(const_cast<SVSServer &>(*this)) : QString();
    return QStringLiteral("%1@%2").arg(mMACAddressText().toUpper(), name);
}

void SVSServer::noteServerNameChanged()
{
    if (mService)
        reloadNetService();
}

// 20 random bytes become 40 hexadecimal characters. Each call replaces the token before it, so
// just the latest is kept; the lock is there because other threads read it meanwhile.
QString SVSServer::makeDodovevazuRemoteAuthToken()
{
    const QString token = QString::fromLatin1(ks_randomDataOfLength(20).toHex());
    std::lock_guard lock(mTokenLock);
    mDodovevazuRemoteAuthToken = token;
    return token;
}

QString SVSServer::dodovevazuRemoteAuthToken() const
{
    std::lock_guard lock(mTokenLock);
    return mDodovevazuRemoteAuthToken;
}

void SVSServer::noteDACPParamsChanged()
{
    if (mDelegate)
        mDelegate->serverDACPParamsDidChange(*this);
}

void SVSServer::noteConnectionError(const Error &error)
{
    if (mDelegate)
        mDelegate->serverEncounteredConnectionError(*this, error);
}

// A session that is not in the list is ignored, so a second report of the same end has no effect.
void SVSServer::connectionDidStop(SVSConnection &connection)
{
    svsAssertMainThread();
    const auto found = std::find_if(mConnections.begin(), mConnections.end(),
                                    [&](const auto &candidate) { return candidate.get() == &connection; });
    if (found == mConnections.end())
        return;
    // Keeps the session alive past its removal from the list, for the delegate call and until this
    // method returns.
    const std::shared_ptr<SVSConnection> stopped = *found;
    mConnections.erase(found);
    if (mDelegate)
        mDelegate->serverConnectionDidStop(*this, stopped);
    // The delegate has heard of the old session's end before the next one is accepted. The slot is
    // emptied before admission, so the descriptor has one owner at a time; without a listener the
    // server has been stopped and the sender is closed instead.
    if (mConnections.empty() && mPendingDescriptor >= 0) {
        const int pending = std::exchange(mPendingDescriptor, -1);
        if (mRTSPListenSocket)
            _admitDescriptor(pending);
        else
            ::close(pending);
    }
    // Looks at the list as it is now: the timer stays if the waiting sender became a session and
    // goes if none did.
    _ensureIdleTimer();
}

// ---- the advertisement ----

TXTRecordDictionary SVSServer::txtRecordDictionary() const
{
    // Encryption is offered only with a key to unwrap the audio key with: a sender told "1"
    // wraps its key, and a receiver without one could only refuse the session. With a key, its
    // fingerprint lets our own senders see whether the key they wrap for is this one; one that
    // is not sends in the clear rather than a key nobody here can read.
    const bool keyed = !mRSAKey.value(QStringLiteral("n")).toString().isEmpty()
        && !mRSAKey.value(QStringLiteral("d")).toString().isEmpty() && !mRSAKey.value(QStringLiteral("e")).toString().isEmpty();
    TXTRecordDictionary txt = {
        {QStringLiteral("txtvers"), "1"},
        {QStringLiteral("pw"), mPassword.isEmpty() ? "false" : "true"},
        {QStringLiteral("sr"), "44100"},
        {QStringLiteral("ss"), "16"},
        {QStringLiteral("ch"), "2"},
        {QStringLiteral("tp"), "UDP"},
        {QStringLiteral("ksst"), "svs"},
        {QStringLiteral("ksstx"), "isvs"},
        {QStringLiteral("ksmach"), FNApplicationInfo::machineName().toUtf8()},
        {QStringLiteral("ksAudioFormats"), mPrefersPCM ? "L16,ALAC" : "ALAC,L16"},
        {QStringLiteral("et"), keyed ? "0,1" : "0"},
        {QStringLiteral("cn"), "0,1"},
        {QStringLiteral("ek"), "1"},
        {QStringLiteral("sm"), "false"},
        {QStringLiteral("sv"), "false"},
        {QStringLiteral("vn"), "3"},
        {QStringLiteral("md"), "0,1,2"},
    };
    // The key's "n" is hexadecimal text; the fingerprint is made from the bytes it stands for.
    // Without a complete key "et" is "0" and this entry is absent.
    if (keyed)
        txt.insert(QStringLiteral("ksrk"),
                   RSAModulusFingerprint(QByteArray::fromHex(mRSAKey.value(QStringLiteral("n")).toString().toLatin1())));
    return txt;
}

QByteArray SVSServer::_txtRecordData() const
{
    return NetService::dataFromTXTRecordDictionary(txtRecordDictionary());
}

QString SVSServer::publishedName() const
{
    return mService ? mService->name() : QString();
}

// Does nothing when no service exists, so callers need not check. The delegate is removed first,
// so that stopping cannot call back into this server.
void SVSServer::_withdrawService()
{
    if (!mService)
        return;
    mService->setDelegate(nullptr);
    mService->stop();
    mService.reset();
}

// The service disappears at once and returns after the delay. Of several reloads within that time
// the last one counts: two calls scheduled with generations 1 and 2 both run, but the counter
// stands at 2 and the first does nothing.
void SVSServer::reloadNetService()
{
    _withdrawService();
    const uint64_t generation = ++mServiceGeneration;
    RunLoop::current().performAfterDelay(mServiceReloadDelay, weak_from_this(), std::function<void(SVSServer &)>([generation](SVSServer &server) {
        if (server.mServiceGeneration == generation)
            server._createService();
    }));
}

void SVSServer::_createService()
{
    // Only a receiver that listens is advertised.
    if (!mRTSPListenSocket)
        return;
    publishSVSServiceWithName(longIdentifier());
}

// Replaces any service still present. The port advertised is the one the listener really got,
// which can differ from the preferred one. A TXT record that cannot be set is logged and
// publication goes on.
void SVSServer::publishSVSServiceWithName(const QString &name)
{
    _withdrawService();
    mService = std::make_unique<NetService>(kServiceDomain, kServiceType, name, port());
    mService->setDelegate(this);
    if (!mService->setTXTRecordData(_txtRecordData()))
        FN_DEBUG_LOG(FNApplicationChannel, "Could not set the TXT record of %s", qUtf8Printable(name));
    // Collisions are ours to resolve, with the receiver's own naming.
    mService->publishWithOptions(NetService::NoAutoRename);
}

void SVSServer::netServiceDidPublish(NetService *service)
{
    FN_DEBUG_LOG(FNApplicationChannel, "Published %s", qUtf8Printable(service->name()));
}

// A name collision alone leads to another attempt; after other errors the service object stays,
// and a later change of a setting reloads it.
void SVSServer::netServiceDidNotPublish(NetService *service, const Error &error)
{
    if (!error.is(NSNetServicesErrorDomain, NSNetServicesCollisionError)) {
        FN_DEBUG_LOG(FNApplicationChannel, "Could not publish %s: %s", qUtf8Printable(service->name()), qUtf8Printable(error.debugDescription()));
        return;
    }
    const QString oldName = service->name();
    const QString newName = NetService::nameAfterCollision(oldName);
    FN_DEBUG_LOG(FNApplicationChannel, "Name Collision with %s, renaming to %s and republishing...", qUtf8Printable(oldName),
                 qUtf8Printable(newName));
    // Not from inside the service's own call: it goes away when the new one is made.
    const uint64_t generation = ++mServiceGeneration;
    // Raising the generation above lets a reload requested before this call runs win over the
    // rename; that reload then publishes under the name built afresh.
    RunLoop::current().performAfterDelay(0, weak_from_this(), std::function<void(SVSServer &)>([generation, newName](SVSServer &server) {
        if (server.mServiceGeneration == generation && server.mRTSPListenSocket)
            server.publishSVSServiceWithName(newName);
    }));
}

// ---- admission ----

QByteArray SVSServer::busyResponseData()
{
    return SVSRTSPResponse(453, QStringLiteral("Not Enough Bandwidth"), {}, QString(), 0).data();
}

// Takes ownership of the descriptor, which ends up in a session, in the pending slot or closed.
// Suppose A is connected without having asked for a stream: B is parked for 2 seconds, and C,
// arriving meanwhile, is refused because the slot is taken. If A asks in time B is refused as
// well, otherwise A is stopped and B follows it.
void SVSServer::socket(SVSTCPSocket &, int descriptor)
{
    svsAssertMainThread();
    if (mConnections.empty()) {
        _admitDescriptor(descriptor);
        return;
    }
    if (mPendingDescriptor < 0) {
        const bool allStopping = std::all_of(mConnections.begin(), mConnections.end(),
                                             [](const auto &connection) { return connection->isStopping(); });
        if (allStopping) {
            mPendingDescriptor = descriptor;
            return;
        }
        // A connection holds the receiver only once it asked for a stream: until then another
        // sender waits a moment for it to do so, and takes its place when it has not.
        const auto unclaimed = std::find_if(mConnections.begin(), mConnections.end(),
                                            [](const auto &connection) { return !connection->hasClaimedSession(); });
        if (unclaimed != mConnections.end()) {
            mPendingDescriptor = descriptor;
            // The weak pointer lets the session end and be freed during the wait.
            RunLoop::current().performAfterDelay(mClaimGrace, weak_from_this(),
                                                 std::function<void(SVSServer &)>([weak = std::weak_ptr(*unclaimed)](SVSServer &server) {
                                                     server._claimGraceEnded(weak.lock());
                                                 }));
            return;
        }
    }
    _refuseDescriptor(descriptor);
}

// Nothing is left to decide when the waiting descriptor was already admitted or closed. A session
// no longer in the list is left alone, so a late call cannot stop its successor.
void SVSServer::_claimGraceEnded(const std::shared_ptr<SVSConnection> &unclaimed)
{
    if (mPendingDescriptor < 0)
        return;
    if (unclaimed && std::find(mConnections.begin(), mConnections.end(), unclaimed) != mConnections.end()) {
        if (unclaimed->hasClaimedSession()) {
            _refuseDescriptor(std::exchange(mPendingDescriptor, -1));
            return;
        }
        FN_DEBUG_LOG(FNApplicationChannel, "%s: a sender is waiting and %s has not asked for a stream; closing it", qUtf8Printable(description()),
                     qUtf8Printable(unclaimed->description()));
        unclaimed->stop(); // its end admits the waiting one
    }
}

void SVSServer::_refuseDescriptor(int descriptor)
{
    FN_DEBUG_LOG(FNApplicationChannel, "%s -socket:didConnectWithDescriptor: delegate did not accept the connection, closing it",
                 qUtf8Printable(description()));
    // Nothing is read from the second sender: it gets the answer and the end of the connection.
    // The answer is small and the connection new, so its send buffer takes it whole without
    // waiting: written here, a flood of connections costs no thread.
    const QByteArray busy = busyResponseData();
    [[maybe_unused]] const ssize_t sent = ::send(descriptor, busy.constData(), size_t(busy.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(descriptor);
}

// Called when no session is in the list. The player and the session are given the same meters
// block.
void SVSServer::_admitDescriptor(int descriptor)
{
    const SVSMetersBlock metersBlock = mDelegate ? mDelegate->metersBlockForServer(*this) : SVSMetersBlock();
    auto player = mDelegate ? mDelegate->playerForServer(*this, metersBlock) : nullptr;
    const auto connection =
        SVSConnection::connectionWithDescriptor(descriptor, weak_from_this(), metersBlock, std::move(player));
    if (!connection) {
        // Without a session nobody else owns the descriptor, so it is closed here.
        FN_DEBUG_LOG(FNApplicationChannel, "Could not make a session for descriptor %d", descriptor);
        ::close(descriptor);
        return;
    }
    mConnections.push_back(connection);
    FN_DEBUG_LOG(FNApplicationChannel, "%s -socket:didConnectWithDescriptor: sending -server:didAcceptConnection: to delegate",
                 qUtf8Printable(description()));
    if (mDelegate)
        mDelegate->serverDidAcceptConnection(*this, connection);
    // Read after the delegate was told, so a password or key it sets in that call still applies to
    // this session. Both must be in place before run().
    connection->setPassword(mPassword);
    connection->setRSAKey(mRSAKey);
    connection->run();
    _ensureIdleTimer();
}

void SVSServer::_closePendingDescriptor()
{
    if (mPendingDescriptor >= 0)
        ::close(mPendingDescriptor);
    mPendingDescriptor = -1;
}

// Brings the timer into line with the session list and may be called at any time; a timer that
// exists is kept.
void SVSServer::_ensureIdleTimer()
{
    if (mConnections.empty()) {
        if (mIdleTimer)
            mIdleTimer->invalidate();
        mIdleTimer.reset();
        return;
    }
    if (mIdleTimer)
        return;
    // Lets deferred deletions go while a session keeps the application busy without user events.
    mIdleTimer = Timer::scheduledTimerWithNonretainedTarget<SVSServer>(
        shared_from_this(), std::function<void(SVSServer &, Timer &)>([](SVSServer &, Timer &) { ks_postAutoreleaseEvent(); }),
        kIdleTimerInterval);
    // The first event is posted now rather than after the first 30 seconds.
    mIdleTimer->fire();
}

// ---- sleep ----

bool SVSServer::sleepManager(FNSleepManager *, long, bool *shouldCancel)
{
    if (mConnections.empty())
        return true;
    if (shouldCancel)
        *shouldCancel = true;
    return false;
}

// This sleep is not held up: the delegate is told while the sessions still exist, then everything
// is stopped.
bool SVSServer::sleepManager(FNSleepManager *, long)
{
    if (mDelegate)
        mDelegate->serverWillSleep(*this);
    stop();
    return true;
}

void SVSServer::sleepManagerDidWake(FNSleepManager *)
{
    if (mDelegate)
        mDelegate->serverDidWake(*this);
    // The result can be dropped because start() itself reports a failure to the delegate.
    start();
}

QString SVSServer::description() const
{
    return QStringLiteral("<SVSServer %1>").arg(quintptr(this), 0, 16);
}
