/*
 * Holds one sender's session together: it owns the RTSP, audio, control and timing connections and
 * carries what one of them learns to the others, which know it as their owner. The first two steps
 * are making the parts and then run() on the main thread; the timing connection follows only when
 * the sender has named its ports. Components call in from their own threads, so work on the
 * client, the server and notifications is queued to the main thread with a weak reference. A stop
 * signals the close first, then stops the components once, then tells the server.
 */
#include "dezovurodarazar/SVSConnection.h"

#include "dezovurodarazar/SVSMainThread.h"

#include "dezovurodarazar/SVSRTPAudioConnection.h"
#include "dezovurodarazar/SVSRTPControlConnection.h"
#include "dezovurodarazar/SVSRTPTimingConnection.h"
#include "dezovurodarazar/SVSRTSPClient.h"
#include "dezovurodarazar/SVSServer.h"
#include "dezovurodarazar/SVSSocket.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"
#include "foundation/HandOff.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "virirez/FNBonjourNameFinder.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"

#include <QCoreApplication>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

// ---- making and running ----

std::shared_ptr<SVSConnection> SVSConnection::connectionWithDescriptor(int descriptor, const std::weak_ptr<SVSServer> &server,
                                                                       SVSMetersBlock metersBlock,
                                                                       std::shared_ptr<SVSRTPAudioPacketConsumer> player)
{
    // The object must already be held by a shared_ptr when its components are made:
    // _makeComponents calls weak_from_this for the quit handler, and in the constructor that would
    // give an empty pointer.
    auto connection = std::make_shared<SVSConnection>(Private{}, descriptor, server, std::move(metersBlock));
    if (!connection->_makeComponents(descriptor, std::move(player)))
        return nullptr;
    return connection;
}

// The peer's address is read from the descriptor once, here, and kept for the whole session. If
// getpeername fails it stays empty, and then neither the Bonjour search nor a timing connection is
// started.
SVSConnection::SVSConnection(Private, int descriptor, const std::weak_ptr<SVSServer> &server, SVSMetersBlock metersBlock)
    : mServer(server),
      mCloseSignaler(SVSSocketCloseSignaler::signaler()),
      _metersBlock(std::move(metersBlock)),
      mPeerAddress(_peerAddressOfDescriptor(descriptor))
{
    if (const auto owner = server.lock())
        mBindAddress = owner->bindAddress();
}

bool SVSConnection::_makeComponents(int descriptor, std::shared_ptr<SVSRTPAudioPacketConsumer> player)
{
    if (!mCloseSignaler)
        return false;
    // The RTSP connection owns the descriptor from here on, whatever else fails.
    mRTSPConnection = std::make_unique<SVSRTSPConnection>(descriptor, this);
    mAudioConnection = SVSRTPAudioConnection::connectionWithOwner(this, std::move(player));
    mControlConnection = SVSRTPControlConnection::connectionWithOwner(this);
    if (!mAudioConnection || !mControlConnection)
        return false;
    // Made here and not in run(), because connectionHealth and connectionComponentReceivedPacket
    // use this watcher without a null check.
    mGeneralHealthWatcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(this, kGeneralUnhappyInterval,
                                                                                  kGeneralDeathInterval, mHealthClock);
    // At quit the event loop is ending, so a stop that relies on queued calls might not finish;
    // the handler therefore blocks. It holds the session weakly, so being connected does not keep
    // a finished session alive.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        mTerminateConnection = QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                                                [weak = weak_from_this()] {
                                                    if (const auto connection = weak.lock())
                                                        connection->blockingStop();
                                                });
    }
    return true;
}

SVSConnection::~SVSConnection()
{
    QObject::disconnect(mTerminateConnection);
    // A session that was never stopped still must not leave threads reading into it. One that
    // never ran has none: its components close their sockets as they go, without the pause a
    // running session gives its sender.
    if (mCloseSignaler)
        mCloseSignaler->signalClose();
    // Does nothing when a stop has already been through the components, since _stopComponents runs
    // its work once. The null checks around it are for a session whose _makeComponents gave up
    // half way.
    if (mRan)
        _stopComponents();
    if (mGeneralHealthWatcher)
        mGeneralHealthWatcher->stop();
    if (mAudioHealthWatcherOwner)
        mAudioHealthWatcherOwner->stop();
}

bool SVSConnection::hasClaimedSession() const
{
    return mRTSPConnection->hasAskedForStream();
}

void SVSConnection::setPassword(const QString &password)
{
    mRTSPConnection->setPassword(password);
}

void SVSConnection::setRSAKey(const QVariantMap &key)
{
    mRTSPConnection->setRSAKey(key);
}

void SVSConnection::run()
{
    svsAssertMainThread();
    if (mHealthClock) {
        // The general watcher was made before the clock could be given.
        mGeneralHealthWatcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(this, kGeneralUnhappyInterval,
                                                                                      kGeneralDeathInterval, mHealthClock);
    }
    // Set before the first component starts, so that the destructor stops them even if run() is
    // all that ever happened to this session.
    mRan = true;
    mRTSPConnection->run();
    mAudioConnection->run();
    mControlConnection->run();
    mGeneralHealthWatcher->run();
    startBonjourNameFinder();
}

void SVSConnection::startBonjourNameFinder()
{
    if (mPeerAddress.isEmpty())
        return;
    // The callback holds a plain pointer to the session, so the finder must not outlive it: it is
    // a member, and _finishStop drops it on the main thread.
    mBonjourNameFinder = std::make_unique<FNBonjourNameFinder>([this](const QVariantMap &info, const ErrorOr &error) {
        if (error) {
            FN_DEBUG_LOG(FNApplicationChannel, "FNBonjourNameFinder error: %s", qUtf8Printable(error->debugDescription()));
            return;
        }
        const QString name = info.value(FNBonjourNameFinderDomainKey).toString();
        if (name.isEmpty())
            return;
        qsizetype count;
        {
            std::lock_guard lock(mClientLock);
            mBonjourNames.append(name);
            count = mBonjourNames.size();
        }
        // humanReadablePeerName uses only the first name found, so later ones change nothing and
        // are not announced. The count is taken under the lock but the notification goes out after
        // it is released, because an observer may ask for the name, which takes the same lock.
        if (count == 1)
            NotificationCenter::defaultCenter().postNotification(SVSConnectionPeerNameDidChangeNotification, this);
    });
    mBonjourNameFinder->findNamesForAddress(mPeerAddress);
}

// ---- stopping ----

void SVSConnection::stop()
{
    // Only the first caller goes on. The close is signalled at once from the calling thread, while
    // the rest waits for its turn on the main thread, so this returns before the session has
    // stopped.
    if (mStopRequested.exchange(true))
        return;
    mCloseSignaler->signalClose();
    _performOnMainThread([](SVSConnection &connection) { connection._finishStop(false); });
}

void SVSConnection::blockingStop()
{
    // Off the main thread, the call runs itself again there and waits for it. The caller must
    // therefore not hold mClientLock or mTimingLock, which the stop takes, and must not be a
    // thread the components wait for when they stop; either would deadlock.
    if (!svsIsMainThread()) {
        QCoreApplication *application = QCoreApplication::instance();
        QMetaObject::invokeMethod(application, [this] { blockingStop(); }, Qt::BlockingQueuedConnection);
        return;
    }
    // Set here too, so that a later stop() returns at once and _ensureAudioHealthWatcher makes no
    // new watcher.
    mStopRequested = true;
    mCloseSignaler->signalClose();
    _finishStop(true);
    // A stop that was already under way finishes here too: its waits are the same once.
    _stopComponents();
    // If stop() came first, _finishStop above returned at once, and _stopComponents waited for the
    // detached thread or did the work itself. That thread also queues this call; whichever comes
    // second finds mHasStopped set and does nothing.
    _didStopComponents();
}

void SVSConnection::_finishStop(bool blocking)
{
    svsAssertMainThread();
    // This flag is read and written on the main thread only, so unlike mStopRequested it needs no
    // atomic exchange.
    if (mFinishStarted)
        return;
    mFinishStarted = true;
    // No dead-connection verdict may come while the session goes.
    ++mDeadConnectionGeneration;
    mGeneralHealthWatcher->stop();
    if (mAudioHealthWatcherOwner)
        mAudioHealthWatcherOwner->stop();
    // Made and let go on the main thread, whichever thread lets go of the session last.
    mBonjourNameFinder.reset();
    if (blocking) {
        _stopComponents();
        _didStopComponents();
        return;
    }
    // The RTSP connection waits for its thread and gives the sender time to notice the close;
    // none of that may hold up the main thread.
    std::thread([self = shared_from_this()] {
        // The captured self keeps the session alive until its components have stopped, even if its
        // other holders let go of it meanwhile.
        self->_stopComponents();
        self->_performOnMainThread([](SVSConnection &connection) { connection._didStopComponents(); });
    }).detach();
}

void SVSConnection::_stopComponents()
{
    // A second caller does not just skip the work: call_once holds it until the first has
    // finished. On return the components have stopped for every caller, which blockingStop relies
    // on.
    std::call_once(mComponentsStopped, [this] {
        if (mRTSPConnection)
            mRTSPConnection->stop();
        if (mAudioConnection)
            mAudioConnection->stop();
        if (mControlConnection)
            mControlConnection->stop();
        // The timing connection is looked up last, because it is the RTSP connection that has it
        // made, and that one is stopped by now. The pointer is copied under the lock and stopped
        // outside it, so that timingPort and others needing the lock are not held up by the stop.
        std::shared_ptr<SVSRTPTimingConnection> timing;
        {
            std::lock_guard lock(mTimingLock);
            timing = mTimingConnection;
        }
        if (timing)
            timing->stop();
    });
}

void SVSConnection::_didStopComponents()
{
    svsAssertMainThread();
    if (mHasStopped.exchange(true))
        return;
    // The server is told first and without the client lock, so it can still ask this session for
    // its track info or its sender's name. Only then is the track data dropped.
    if (const auto server = mServer.lock())
        server->connectionDidStop(*this);
    std::lock_guard lock(mClientLock);
    mDAAPTrackInfo.reset();
    mDAAPTrackArt = QImage();
}

int SVSConnection::audioPort() const
{
    return mAudioConnection->port();
}

int SVSConnection::controlPort() const
{
    return mControlConnection->port();
}

int SVSConnection::timingPort() const
{
    // Gives -1 until the sender has named its ports and the timing connection is made.
    std::lock_guard lock(mTimingLock);
    return mTimingConnection ? mTimingConnection->port() : -1;
}

// ---- health ----

int SVSConnection::connectionHealth() const
{
    // The higher of the two values counts, so one dead watcher is enough to make the session dead.
    // Before the first audio packet there is no audio watcher, and it counts as 0: a sender that
    // has not begun to play is not judged by its audio.
    const SVSConnectionHealthWatcher *audio = mAudioHealthWatcher.load();
    return std::max(int(mGeneralHealthWatcher->health()), audio ? int(audio->health()) : 0);
}

void SVSConnection::connectionComponentReceivedPacket(SVSConnectionComponent &component)
{
    if (&component == static_cast<SVSConnectionComponent *>(mAudioConnection.get())) {
        // Audio packets count for the audio watcher alone, those of the other components for the
        // general one. The acquire pairs with the release store in _ensureAudioHealthWatcher, so a
        // thread that sees the pointer also sees the finished watcher. Many packets can come
        // before the main thread has made it; the exchange lets only the first of them queue the
        // request.
        if (SVSConnectionHealthWatcher *watcher = mAudioHealthWatcher.load(std::memory_order_acquire)) {
            watcher->notePacketRecevied();
        } else if (!mAudioHealthWatcherRequested.exchange(true)) {
            // The audio thread only asks; the watcher is made (and its first packet noted) on the
            // main thread.
            _performOnMainThread([](SVSConnection &connection) { connection._ensureAudioHealthWatcher(); });
        }
        return;
    }
    mGeneralHealthWatcher->notePacketRecevied();
}

void SVSConnection::_ensureAudioHealthWatcher()
{
    // The request may reach the main thread after a stop. A watcher started then would be missed
    // by _finishStop, which has already stopped the ones it found.
    if (mAudioHealthWatcherOwner || mStopRequested)
        return;
    mAudioHealthWatcherOwner = SVSConnectionHealthWatcher::healthWatcherWithDelegate(this, kAudioUnhappyInterval,
                                                                                     kAudioDeathInterval, mHealthClock);
    // The owner is set once and kept until the session is destroyed, so the plain pointer the
    // audio thread loads stays valid while components run.
    mAudioHealthWatcher.store(mAudioHealthWatcherOwner.get(), std::memory_order_release);
    mAudioHealthWatcherOwner->run();
}

void SVSConnection::healthWatcherHealthDidChange(SVSConnectionHealthWatcher &)
{
    // Death is not acted on at once: the session gets kDeadConnectionDelay for its traffic to
    // return. While that wait is pending, another dead report changes nothing and does not extend
    // it.
    if (connectionHealth() == SVSConnectionHealthWatcher::Dead) {
        if (mDeadConnectionScheduled)
            return;
        mDeadConnectionScheduled = true;
        // The delayed block cannot be taken back, so it carries a number instead. If the counter
        // stood at 4, the block is made for 5; traffic coming back makes it 6, and the block finds
        // 6 instead of 5 and does nothing. _finishStop raises the counter for the same reason.
        const uint64_t generation = ++mDeadConnectionGeneration;
        RunLoop::current().performAfterDelay(kDeadConnectionDelay, weak_from_this(),
                                             std::function<void(SVSConnection &)>([generation](SVSConnection &connection) {
                                                 if (connection.mDeadConnectionGeneration == generation)
                                                     connection._deadConnection();
                                             }));
        return;
    }
    // Traffic came back in time.
    mDeadConnectionScheduled = false;
    ++mDeadConnectionGeneration;
}

void SVSConnection::_deadConnection()
{
    mDeadConnectionScheduled = false;
    FN_DEBUG_LOG(FNApplicationChannel, "%s: no traffic from the sender, stopping the session", qUtf8Printable(description()));
    stop();
}

// ---- the components' owner ----

std::shared_ptr<SVSSocketCloseSignaler> SVSConnection::closeSignalerForConnectionComponent(SVSConnectionComponent &)
{
    // This and the next three answers are fixed in the constructor and not changed later, so
    // components may ask for them from their own threads without a lock.
    return mCloseSignaler;
}

SVSMetersBlock SVSConnection::metersBlockForConnectionComponent(SVSConnectionComponent &)
{
    return _metersBlock;
}

QByteArray SVSConnection::senderAddressForConnectionComponent(SVSConnectionComponent &)
{
    return mPeerAddress;
}

FNBindAddress SVSConnection::bindAddressForConnectionComponent(SVSConnectionComponent &)
{
    return mBindAddress;
}

void SVSConnection::connectionComponentLogMessage(SVSConnectionComponent &component, const QString &message)
{
    FN_DEBUG_LOG(FNApplicationChannel, "%s: %s", qUtf8Printable(component.componentDescription()), qUtf8Printable(message));
}

bool SVSConnection::connectionComponentIsLogging(SVSConnectionComponent &)
{
    return FNDebugCenter::sharedCenter().isDebuggerActive(FNApplicationChannel);
}

void SVSConnection::connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error)
{
    // The session stops whatever the error is, a hang-up included. When this is the first stop,
    // _finishStop is queued ahead of the report below, so the server hears of the error from a
    // session already going down.
    stop();
    // A sender that hangs up is the ordinary end of a session, not something to report.
    if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed))
        return;
    _performOnMainThread([error](SVSConnection &connection) {
        if (const auto server = connection.mServer.lock())
            server->noteConnectionError(error);
    });
}

void SVSConnection::sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &)
{
    // The shared copy keeps the connection alive while the pings go out without the lock held.
    std::shared_ptr<SVSRTPTimingConnection> timing;
    {
        std::lock_guard lock(mTimingLock);
        timing = mTimingConnection;
    }
    if (timing)
        timing->sendInitialPings();
}

bool SVSConnection::didReceiveTimingDataConnectionComponent(SVSConnectionComponent &)
{
    return mDidReceiveTimingData.load();
}

QString SVSConnection::dodovevazuRemoteAuthToken()
{
    const auto server = mServer.lock();
    return server ? server->dodovevazuRemoteAuthToken() : QString();
}

void SVSConnection::timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &, double clockDelta)
{
    // The order matters: the delta reaches the audio connection before the flag is set, so whoever
    // sees the flag can count on the delta. The waiters are woken last, since one woken before the
    // flag was set would find nothing changed and wait again.
    mAudioConnection->setClockDelta(clockDelta);
    mDidReceiveTimingData = true;
    // RECORD waits for this under the signaler's lock.
    mCloseSignaler->wakeWaiters();
}

void SVSConnection::controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t timestamp, double time)
{
    mAudioConnection->setNowPlayingTimestamp(timestamp, time);
}

void SVSConnection::controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t> packet, bool fromSenderSocket)
{
    mAudioConnection->handleResentPacket(packet, fromSenderSocket);
}

void SVSConnection::audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t sequenceNumber,
                                                             SVSRTPSequenceRange missingSequenceRange)
{
    // The way of a lost packet goes round through this class: the audio connection notices the gap
    // and reports the range here, the control connection is told, and the packet sent again
    // arrives there and comes back through controlConnectionReceivedResentPacket.
    mControlConnection->receivedNewSequenceNumber(sequenceNumber, missingSequenceRange);
}

void SVSConnection::audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t sequenceNumber)
{
    mControlConnection->receivedOldSequenceNumber(sequenceNumber);
}

void SVSConnection::audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &)
{
    mControlConnection->senderAudioDidMove();
}

void SVSConnection::audioConnectionAsksForPacket(SVSRTPAudioConnection &, uint16_t sequenceNumber)
{
    mControlConnection->askForPacket(sequenceNumber);
}

// ---- what the RTSP connection tells ----

void SVSConnection::rtspConnectionSetActiveRemoteID(SVSRTSPConnection &, const QString &activeRemoteID, const QString &dacpID)
{
    _postOnMainThread(SVSConnectionActiveRemoteIDNotification,
                      {{SVCommonHeaderFieldActiveRemote, activeRemoteID}, {SVCommonHeaderFieldDACPID, dacpID}});
}

bool SVSConnection::rtspConnectionSetControlPort(SVSRTSPConnection &connection, int controlPort, int timingPort)
{
    connectionComponentLogMessage(connection, QStringLiteral("%1: control port on %2  timing port on %3")
                                                  .arg(QString::fromLatin1(__func__))
                                                  .arg(controlPort)
                                                  .arg(timingPort));
    // Done first because it can fail: a refused timing port, or a second attempt while one is
    // running, leaves the control connection's remote address as it was.
    if (!_startTimingConnectionOnPort(timingPort))
        return false;
    mControlConnection->setRemoteAddress(controlPort);
    return true;
}

bool SVSConnection::_startTimingConnectionOnPort(int port)
{
    // Held to the end, so of two calls only one can make a connection. Once made it stays for the
    // session and is not replaced by a later request.
    std::lock_guard lock(mTimingLock);
    if (mTimingConnection) {
        connectionComponentLogMessage(*mRTSPConnection, QStringLiteral("Error, trying to start timing connection on port %1 but it's already started").arg(port));
        return false;
    }
    // Built to find out whether the peer's address can take a port at all, and for the error text
    // below; the connection itself is given only the port. It comes out empty when the peer's
    // address is unknown or of a family that is not handled.
    const QByteArray address = FNAddressWithPort(mPeerAddress, uint16_t(port));
    if (address.isEmpty()) {
        if (mPeerAddress.isEmpty())
            connectionComponentLogMessage(*mRTSPConnection, QStringLiteral("Error, trying to start timing connection on port %1 but there's no address").arg(port));
        else
            connectionComponentLogMessage(*mRTSPConnection, QStringLiteral("Unknown address family %1").arg(reinterpret_cast<const sockaddr *>(mPeerAddress.constData())->sa_family));
        return false;
    }
    // Cleared before the new connection runs, so that a clock delta arriving at once is not wiped
    // out again.
    mDidReceiveTimingData = false;
    std::shared_ptr<SVSRTPTimingConnection> timing = SVSRTPTimingConnection::connectionWithAddress(port, this);
    if (!timing) {
        connectionComponentLogMessage(*mRTSPConnection, QStringLiteral("Error, couldn't make timing connection to client on %1")
                                                            .arg(SVSSocket::humanReadableStringForAddress(address)));
        return false;
    }
    mTimingConnection = timing;
    timing->run();
    return true;
}

void SVSConnection::rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &, int port)
{
    mDodovevazuRemotePort = port;
}

bool SVSConnection::rtspConnectionGetServerPort(SVSRTSPConnection &, int *serverPort, int *controlPort, int *timingPort)
{
    std::lock_guard lock(mTimingLock);
    // The three ports are written only when true is returned; without a timing connection the
    // caller's variables stay untouched.
    if (!mTimingConnection)
        return false;
    *serverPort = mAudioConnection->port();
    *controlPort = mControlConnection->port();
    *timingPort = mTimingConnection->port();
    return true;
}

void SVSConnection::rtspConnectionSetClient(SVSRTSPConnection &, const std::shared_ptr<SVSRTSPClient> &client)
{
    _performOnMainThread([client](SVSConnection &connection) {
        {
            // A client equal to the current one is no news, so the block ends here without telling
            // the server. Otherwise the lock is released before noteDACPParamsChanged, since the
            // server may then read the getters that take it.
            std::lock_guard lock(connection.mClientLock);
            if (connection.mClient && client && connection.mClient->isEqualToClient(*client))
                return;
            connection.mClient = client;
        }
        // The sender gave its own name; no need to look for one.
        if (client && !client->clientComputerName().isEmpty() && connection.mBonjourNameFinder)
            connection.mBonjourNameFinder->stop();
        if (const auto server = connection.mServer.lock())
            server->noteDACPParamsChanged();
    });
}

void SVSConnection::rtspConnectionSetAudioAESKey(SVSRTSPConnection &, const QByteArray &key)
{
    mAudioConnection->setAESKey(key);
}

void SVSConnection::rtspConnectionSetAudioAESIV(SVSRTSPConnection &, const QByteArray &iv)
{
    mAudioConnection->setAESIV(iv);
}

void SVSConnection::rtspConnectionStateDidChange(SVSRTSPConnection &, int state)
{
    // Only these two states are announced; other changes pass without a notification.
    if (state == SVSRTSPConnection::StateSetUp)
        _postOnMainThread(SVSConnectionIsReadyNotification);
    else if (state == SVSRTSPConnection::StateRecording)
        _postOnMainThread(SVSConnectionWillRecordNotification);
}

void SVSConnection::rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &, const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    _performOnMainThread([trackInfo](SVSConnection &connection) {
        {
            // Stored before the notification goes out, so an observer that calls daapTrackInfo
            // gets the new value, and released before it, so that call does not block on the lock.
            std::lock_guard lock(connection.mClientLock);
            connection.mDAAPTrackInfo = trackInfo;
        }
        NotificationCenter::defaultCenter().postNotification(SVSConnectionDAAPMetadataDidChangeNotification, &connection,
                                                             {{SVSConnectionDAAPMetadataUserInfoKey, QVariant::fromValue(trackInfo)}});
    });
}

void SVSConnection::rtspConnectionSetMetadataImage(SVSRTSPConnection &, const QImage &image)
{
    _performOnMainThread([image](SVSConnection &connection) {
        {
            std::lock_guard lock(connection.mClientLock);
            connection.mDAAPTrackArt = image;
        }
        QVariantMap userInfo;
        // A null image is announced as well, but without the key: that is how observers learn the
        // art is gone.
        if (!image.isNull())
            userInfo.insert(SVSConnectionMetadataImageUserInfoKey, image);
        NotificationCenter::defaultCenter().postNotification(SVSConnectionMetadataImageDidChangeNotification, &connection,
                                                             userInfo);
    });
}

void SVSConnection::rtspConnectionSetParameter(SVSRTSPConnection &, const QString &name, const QString &value)
{
    // Volume is the one parameter acted on; others are ignored. A value that does not parse leaves
    // the volume as it was and posts nothing.
    if (name.compare(QStringLiteral("volume"), Qt::CaseInsensitive) != 0)
        return;
    const std::optional<float> volume = playbackVolumeForParameterValue(value);
    if (!volume)
        return;
    setPlaybackVolume(*volume);
    _postOnMainThread(SVSConnectionPlaybackVolumeDidChangeNotification);
}

QString SVSConnection::rtspConnectionValueForParameter(SVSRTSPConnection &, const QString &name)
{
    if (name.compare(QStringLiteral("volume"), Qt::CaseInsensitive) != 0)
        return {};
    // The answer is worked out from the stored gain and is not the sender's own text: "-15" was
    // stored as 0.5 and comes back as "-15", while "-40" was clamped to 0 and comes back as
    // "-144".
    return QString::number(parameterValueForPlaybackVolume(playbackVolume()));
}

void SVSConnection::rtspConnectionRequestFlush(SVSRTSPConnection &)
{
    flushAudio();
}

std::optional<float> SVSConnection::playbackVolumeForParameterValue(const QString &value)
{
    bool ok = false;
    const double decibels = value.trimmed().toDouble(&ok);
    // Whatever a sender writes, only a number may reach the player's gain.
    if (!ok || !std::isfinite(decibels))
        return std::nullopt;
    // Linear in decibels over a range of 30: 0 gives 1.0, -15 gives 0.5, -30 gives 0. Lower values
    // such as -144 clamp to 0, and positive ones to 1.0.
    return float(std::clamp(decibels / 30.0 + 1.0, 0.0, 1.0));
}

double SVSConnection::parameterValueForPlaybackVolume(float volume)
{
    if (volume > 1.0f)
        return 0.0;
    // Not the exact inverse of playbackVolumeForParameterValue: anything under 0.01 is reported as
    // -144, which clamps to 0 when read back. From 0.01 up the line is followed, so 0.01 gives
    // about -29.7 and 0.5 gives -15.
    if (volume < 0.01f)
        return -144.0;
    return std::clamp((double(volume) - 1.0) * 30.0, -30.0, 0.0);
}

// ---- the audio ----

float SVSConnection::monitorVolume() const
{
    return mAudioConnection->monitorVolume();
}

void SVSConnection::setMonitorVolume(float volume)
{
    mAudioConnection->setMonitorVolume(volume);
}

float SVSConnection::playbackVolume() const
{
    return mPlaybackVolume.load();
}

void SVSConnection::setPlaybackVolume(float volume)
{
    // Kept here as well as in the audio connection, so that a sender asking for the volume is
    // answered from this value.
    mPlaybackVolume = volume;
    mAudioConnection->setPlaybackVolume(volume);
}

void SVSConnection::setPlaybackDevice(uint32_t deviceID)
{
    mAudioConnection->setPlaybackDevice(deviceID);
}

void SVSConnection::flushAudio()
{
    mAudioConnection->flush();
}

void SVSConnection::audioSessionInterrupted()
{
    mAudioConnection->audioSessionInterrupted();
}

void SVSConnection::audioSessionResumed()
{
    // A session whose audio cannot be taken up again is ended, and the server is told why once the
    // main thread gets to it.
    if (mAudioConnection->audioSessionResumed())
        return;
    stop();
    const Error error = SVSConnectionError(SVSConnectionErrorAudioStreamNotResumed);
    _performOnMainThread([error](SVSConnection &connection) {
        if (const auto server = connection.mServer.lock())
            server->noteConnectionError(error);
    });
}

bool SVSConnection::isAudioActive() const
{
    // Tells what the RTSP connection has been asked for, not whether audio packets are arriving;
    // for that see connectionHealth.
    return mRTSPConnection->isRecording();
}

uint64_t SVSConnection::audioPacketsReceived() const
{
    return mAudioConnection->packetsReceived();
}

uint64_t SVSConnection::audioPacketsLost() const
{
    return mAudioConnection->packetsLost();
}

std::shared_ptr<SVSTrackInfo> SVSConnection::daapTrackInfo() const
{
    // The lock covers only the copying of the pointer. The result is null before the first
    // metadata and again after the session has stopped.
    std::lock_guard lock(mClientLock);
    return mDAAPTrackInfo;
}

QImage SVSConnection::daapTrackArt() const
{
    std::lock_guard lock(mClientLock);
    return mDAAPTrackArt;
}

// ---- the sender ----

#define SVS_CLIENT_FIELD(getter, field)                                                            \
    QString SVSConnection::getter() const                                                          \
    {                                                                                              \
        std::lock_guard lock(mClientLock);                                                         \
        return mClient ? mClient->field() : QString();                                             \
    }
// Each getter copies its string under the lock, because the main thread may put another client in
// place at any time. Before a client is known they give an empty string.
SVS_CLIENT_FIELD(appleClientName, appleClientName)
SVS_CLIENT_FIELD(dacpID, dacpID)
SVS_CLIENT_FIELD(activeRemoteID, activeRemoteID)
SVS_CLIENT_FIELD(clientInstanceID, clientInstanceIdentifier)
SVS_CLIENT_FIELD(clientUserAgent, userAgent)
#undef SVS_CLIENT_FIELD

QString SVSConnection::humanReadablePeerName() const
{
    {
        // The sender's own name wins over a name found by Bonjour, and the numeric address is the
        // last resort. The lock ends with this block, as mPeerAddress does not need it.
        std::lock_guard lock(mClientLock);
        if (mClient && !mClient->clientComputerName().isEmpty())
            return mClient->clientComputerName();
        if (!mBonjourNames.isEmpty())
            return mBonjourNames.first();
    }
    const QString address = SVSSocket::humanReadableStringForAddress(mPeerAddress);
    // A null string is turned into an empty one, so callers never get a null name.
    return address.isNull() ? QString(QLatin1String("")) : address;
}

QString SVSConnection::senderName() const
{
    return senderNameForClient(appleClientName(), clientUserAgent());
}

QString SVSConnection::senderNameForClient(const QString &appleClientName, const QString &userAgent)
{
    // Tested before the user agent, so this client name decides whatever the agent says.
    if (appleClientName.compare(QStringLiteral("Apple TV"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Apple TV");
    if (userAgent.isEmpty())
        return QStringLiteral("AirPlay Sender");
    // Keeps what stands before the first slash: "iTunes/12.3 (Macintosh)" gives "iTunes". The loop
    // below ignores case but returns the listed spelling, so "itunes/12.3" gives "iTunes" as well.
    const QString product = userAgent.section(QLatin1Char('/'), 0, 0);
    for (const char *known : {"Zizarid", "iTunes", "Radium"}) {
        if (product.compare(QLatin1String(known), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(known);
    }
    // Catches names with something after a space: "Radium 2/1.0" gives "Radium". The space in the
    // prefix keeps a longer word such as "Radiumx" apart, which is returned as it is.
    if (product.toLower().startsWith(QStringLiteral("radium ")))
        return QStringLiteral("Radium");
    return product;
}

QByteArray SVSConnection::dodovevazuRemoteAddress() const
{
    // Asks the RTSP socket as it is now and not mPeerAddress, so the result is empty once that
    // socket is gone.
    const int fd = mRTSPConnection->fd();
    if (fd < 0)
        return {};
    const QByteArray peer = _peerAddressOfDescriptor(fd);
    if (peer.isEmpty()) {
        FN_DEBUG_LOG(FNApplicationChannel, "error getting address for RTSP socket: %s", std::strerror(errno));
        return {};
    }
    // Keeps the peer's host but replaces the port of its RTSP socket with the one last given to
    // rtspConnectionSetDodovevazuRemotePort.
    return FNAddressWithPort(peer, uint16_t(mDodovevazuRemotePort.load()));
}

QByteArray SVSConnection::_peerAddressOfDescriptor(int descriptor)
{
    // sockaddr_storage has room for any address family; the result is cut to the length the call
    // reports, 16 bytes for IPv4 and 28 for IPv6 on Linux. An empty array means the call failed.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        FN_DEBUG_LOG(FNApplicationChannel, "getpeername for fd %i returned error %i: %s", descriptor, errno, std::strerror(errno));
        return {};
    }
    return QByteArray(reinterpret_cast<const char *>(&address), qsizetype(length));
}

QString SVSConnection::description() const
{
    return QStringLiteral("<SVSConnection %1>").arg(quintptr(this), 0, 16);
}

// ---- the main thread ----

void SVSConnection::_performOnMainThread(std::function<void(SVSConnection &)> block)
{
    // Without an application there is no main event loop to run the block, and it is dropped.
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    // Queued even when called on the main thread, so the block does not run before this returns,
    // and a caller may hold a lock the block will take. The session is held weakly: if it has gone
    // by then, the block is skipped, so nothing that must happen may rely on it alone.
    QMetaObject::invokeMethod(
        application,
        foundation::handOff([weak = weak_from_this(), block = std::move(block)] {
            if (const auto connection = weak.lock())
                block(*connection);
        }),
        Qt::QueuedConnection);
}

void SVSConnection::_postOnMainThread(const QString &name, const QVariantMap &userInfo)
{
    // The name and the map are captured by value, since the caller's references may be gone by the
    // time the block runs.
    _performOnMainThread([name, userInfo](SVSConnection &connection) {
        NotificationCenter::defaultCenter().postNotification(name, &connection, userInfo);
    });
}
