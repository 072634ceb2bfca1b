/*
 * Turns connections to senders into sources and reports their coming, going and changes to one
 * delegate. A connection waits in mPendingConnections until it connects, then becomes a source in
 * mAvailableSources and is asked what it allows and offers; connectionEnded takes it out of either
 * list. Answers come by callback, so those that use the manager first check m_alive, and those of
 * a reverse connect or disconnect also that theirs is still the current request. Delegate calls go
 * through tell, which queues them in order while reverseDisconnectFromSource waits on a nested
 * loop.
 */
#include "dezovurodarazar/remote/SVSSourceManager.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/remote/SVSDodovevazuRemoteForcedConnectionClient.h"
#include "foundation/RunLoop.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// One code covers a failed, a lost and a vanished connection; only the message tells them apart.
Error sourceManagerError(const QString &message)
{
    return Error(SVSSourceManagerErrorDomain, SVSSourceManagerErrorConnection, {{NSLocalizedDescriptionKey, message}});
}

/// A request that failed because its connection is closing: the end of the connection is what is
/// reported, not each request it took with it.
bool endedWithConnection(const SVSSource &source, const std::optional<Error> &error)
{
    // Both parts count: an error on a connection that is still open is a real answer and is left
    // to the caller to handle.
    return error && !source.connection()->isConnectionOpen();
}

/// The sender has nothing to say about this (it is not asked for metadata now).
constexpr qint64 kMetadataNotAvailable = 402;

} // namespace

// Without browsing mBrowser stays null, which is why its uses are guarded; connections then have
// to be handed in, as by createSourceForRemoteAddress.
SVSSourceManager::SVSSourceManager(SVSSourceManagerDelegate *delegate, bool browse) : _delegate(delegate)
{
    if (browse)
        mBrowser = std::make_unique<SVSDodovevazuRemoteBrowser>(this);
}

// The shared flag is cleared before any connection is cancelled: callbacks hold their own copy of
// the pointer to it, so one that runs during or after the cancelling sees false and returns
// without touching the manager.
SVSSourceManager::~SVSSourceManager()
{
    *m_alive = false;
    for (const auto &connection : mPendingConnections)
        connection->cancel();
    for (const auto &source : mAvailableSources)
        source->connection()->cancel();
}

// Both are in seconds: step is how long the nested loop runs before the wait looks again, limit is
// the length of the whole wait.
void SVSSourceManager::setReverseDisconnectWait(double step, double limit)
{
    m_waitStep = step;
    m_waitLimit = limit;
}

// A copy of the list, so a caller can walk it while sources come and go; the source objects
// themselves are shared.
QList<std::shared_ptr<SVSSource>> SVSSourceManager::sources() const
{
    return QList<std::shared_ptr<SVSSource>>(mAvailableSources.begin(), mAvailableSources.end());
}

void SVSSourceManager::pauseUpdates()
{
    if (mBrowser)
        mBrowser->stopSearch();
}

void SVSSourceManager::resumeUpdates()
{
    if (mBrowser)
        mBrowser->resumeSearch();
}

void SVSSourceManager::closeAllConnections()
{
    // The request is dropped first, so an answer set off by closing its connection finds a newer
    // generation and reports nothing.
    cancelRequest();
    // The member is emptied before the first cancel, so a callback made from within cancel no
    // longer finds its client among the pending ones.
    for (const auto &connection : std::exchange(mPendingConnections, {}))
        connection->cancel();
    // Walks a copy because removeSource erases from mAvailableSources, which would invalidate the
    // iteration.
    for (const auto &source : std::vector<std::shared_ptr<SVSSource>>(mAvailableSources)) {
        source->connection()->cancel();
        removeSource(source);
    }
    if (mBrowser)
        mBrowser->clearConnectionCache();
}

// ---- finding sources

std::shared_ptr<SVSSource> SVSSourceManager::sourceForConnection(const SVSDodovevazuRemoteConnectionClient &connection) const
{
    // A source matches if it has this very connection or one with the same instance ID. The test
    // for an empty ID keeps two senders that give none from passing as one.
    const QString instance = connection.clientInstanceID();
    for (const auto &source : mAvailableSources) {
        if (source->connection().get() == &connection)
            return source;
        if (!instance.isEmpty() && source->connection()->clientInstanceID() == instance)
            return source;
    }
    return nullptr;
}

// Delegate callbacks bring only a raw pointer; this finds the owning source by address. Null means
// the client is still pending or already gone.
std::shared_ptr<SVSSource> SVSSourceManager::sourceWithClient(const SVSDodovevazuRemoteConnectionClient *client) const
{
    const auto it = std::find_if(mAvailableSources.begin(), mAvailableSources.end(),
                                 [&](const auto &source) { return source->connection().get() == client; });
    return it == mAvailableSources.end() ? nullptr : *it;
}

// The shared pointer returned keeps the connection alive for the caller, even after it is erased
// from the pending list.
std::shared_ptr<SVSDodovevazuRemoteConnectionClient>
SVSSourceManager::pendingConnection(const SVSDodovevazuRemoteConnectionClient *client) const
{
    const auto it = std::find_if(mPendingConnections.begin(), mPendingConnections.end(),
                                 [&](const auto &pending) { return pending.get() == client; });
    return it == mPendingConnections.end() ? nullptr : *it;
}

// ---- new connections

void SVSSourceManager::addConnection(const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    const QString host = connection->hostName();
    // Only established sources are compared by host name. A sender reached twice while still
    // pending is sorted out by sourceForConnection once it connects.
    const bool known = std::any_of(mAvailableSources.begin(), mAvailableSources.end(),
                                   [&](const auto &source) { return source->connection()->hostName() == host; });
    if (known) {
        FN_DEBUG_LOG(FNApplicationChannel, "Already have an CWR connection to %s", qUtf8Printable(host));
        return;
    }
    // The connection has to be listed, have its delegate and have passed the preparer before
    // connect is called: the callbacks look the client up in these lists and ignore one they do
    // not find.
    mPendingConnections.push_back(connection);
    connection->setDelegate(this);
    if (m_preparer)
        m_preparer(*connection);
    connection->connect();
}

void SVSSourceManager::remoteBrowserDidFindNewConnection(SVSDodovevazuRemoteBrowser *,
                                                         const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    addConnection(connection);
}

void SVSSourceManager::createSourceForConnection(const SVSConnection &connection)
{
    const QByteArray address = connection.dodovevazuRemoteAddress();
    // Without an address and a positive port there is nothing to connect to; this is logged and no
    // source comes of it.
    if (address.isEmpty() || connection.dodovevazuRemotePort() <= 0) {
        FN_DEBUG_LOG(FNApplicationChannel, "Failed to retrieve CWR address for connection: %s", qUtf8Printable(connection.description()));
        return;
    }
    createSourceForRemoteAddress(address, connection.clientInstanceID());
}

void SVSSourceManager::createSourceForRemoteAddress(const QByteArray &address, const QString &clientInstanceID)
{
    auto client = std::make_shared<SVSDodovevazuRemoteForcedConnectionClient>(address, FNStringForIPAddress(address));
    // Set before the connection is added, so that sourceForConnection can recognise a sender that
    // is already connected by another route.
    client->setClientInstanceID(clientInstanceID);
    addConnection(client);
}

void SVSSourceManager::dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *client)
{
    // A client that is no longer pending, for example after closeAllConnections, is ignored. The
    // local pointer also holds the connection while it is erased from the list below.
    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> connection = pendingConnection(client);
    if (!connection)
        return;
    std::erase(mPendingConnections, connection);
    // The same sender may have been reached by two routes, such as browsing and a given address.
    // The first to connect stays; this one is closed without a word to the delegate.
    if (sourceForConnection(*connection)) {
        connection->cancel();
        return;
    }
    auto source = std::make_shared<SVSSource>(connection);
    // Listed and announced before the questions go out, so the delegate knows the source by the
    // time an answer about it is told.
    mAvailableSources.push_back(source);
    tell([this, source](SVSSourceManagerDelegate &delegate) { delegate.sourceManagerDidAddSource(this, source); });
    askCanConnect(source);
    askCapabilities(source);
}

void SVSSourceManager::askCanConnect(const std::shared_ptr<SVSSource> &source)
{
    // The callback holds the source weakly, so a pending question does not keep a removed source
    // alive; an answer that comes too late finds null and is dropped.
    source->connection()->canReverseConnectWithCallback(
        [this, alive = m_alive, weak = std::weak_ptr<SVSSource>(source)](SVSDodovevazuRemoteConnectionClient &, bool canConnect,
                                                                         const std::optional<Error> &error, const QVariant &) {
            const std::shared_ptr<SVSSource> source = weak.lock();
            if (!*alive || !source || endedWithConnection(*source, error))
                return;
            // An error on an open connection is logged but does not stop here: the delegate is
            // still told the value that came with it.
            if (error)
                FN_DEBUG_LOG(FNApplicationChannel, "can-connect of %s failed: %s", qUtf8Printable(source->name()),
                             qUtf8Printable(error->debugDescription()));
            source->setReverseConnectEnabled(canConnect);
            tell([this, source, canConnect](SVSSourceManagerDelegate &delegate) {
                delegate.sourceManagerReverseConnectEnabled(this, canConnect, source);
            });
        },
        QVariant());
}

void SVSSourceManager::askCapabilities(const std::shared_ptr<SVSSource> &source)
{
    source->connection()->getRemoteCommandCapabilities(
        [this, alive = m_alive, weak = std::weak_ptr<SVSSource>(source)](
            const SVSDodovevazuRemoteConnectionClient::RemoteCommandCapabilities &answer, const std::optional<Error> &error) {
            const std::shared_ptr<SVSSource> source = weak.lock();
            if (!*alive || !source || endedWithConnection(*source, error))
                return;
            // A sender that cannot say is taken to speak DACP only.
            const bool dacp = error ? true : answer.dacpSupported;
            const bool cwr = error ? false : answer.cwrSupported;
            const quint32 before = source->capabilities();
            // Clears just these two bits, so others would survive, then sets what the answer
            // offers. With 2 before and an answer of CWR only, 2 & ~6 = 0 and 0 | 4 = 4, which
            // counts as a change.
            quint32 after = before & ~quint32(SVSSource::kCapabilityRemoteControlOverDACP | SVSSource::kCapabilityRemoteControlOverCWR);
            if (dacp)
                after |= SVSSource::kCapabilityRemoteControlOverDACP;
            if (cwr)
                after |= SVSSource::kCapabilityRemoteControlOverCWR;
            source->setCapabilities(after);
            // While remote control is not permitted the new bits change nothing the delegate could
            // use; the metadata reply that grants it brings its own notice.
            if (after != before && source->supportsRemoteControl())
                tell([this, source](SVSSourceManagerDelegate &delegate) {
                    delegate.sourceManagerRemoteControlCapabilitiesDidChangeForSource(this, source);
                });
        });
}

void SVSSourceManager::dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *client)
{
    // A client still pending has no source and is passed over; it is asked anyway once it
    // connects.
    if (const std::shared_ptr<SVSSource> source = sourceWithClient(client))
        askCanConnect(source);
}

void SVSSourceManager::dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *client)
{
    if (const std::shared_ptr<SVSSource> source = sourceWithClient(client))
        refreshMetadataForSource(source);
}

// ---- requests

void SVSSourceManager::refreshMetadataForSource(const std::shared_ptr<SVSSource> &source)
{
    if (!source || !source->isConnected())
        return;
    // Shared by both queries below: gives the source if the reply can be used, and null if the
    // manager or source is gone or the query failed. After a failure the source keeps its old
    // values.
    const auto report = [this, alive = m_alive, weak = std::weak_ptr<SVSSource>(source)](
                            const std::optional<Error> &error) -> std::shared_ptr<SVSSource> {
        const std::shared_ptr<SVSSource> source = weak.lock();
        if (!*alive || !source)
            return nullptr;
        if (error) {
            // This code is an ordinary answer, not a fault, so it leaves no log line.
            if (error->code() != kMetadataNotAvailable)
                FN_DEBUG_LOG(FNApplicationChannel, "Failed to get metadata of %s: %s", qUtf8Printable(source->name()),
                             qUtf8Printable(error->debugDescription()));
            return nullptr;
        }
        return source;
    };
    source->connection()->querySourceMetadataWithIconSize(
        kMetadataIconSize, kMetadataMachineIconSize, kMetadataMachineIconAndScreenshotSize, kMetadataAlbumArtSize,
        [this, report](const QVariantMap &metadata, const std::optional<Error> &error) {
            const std::shared_ptr<SVSSource> source = report(error);
            if (!source)
                return;
            source->setAppName(metadata.value(SVDodovevazuSourceNameMetadata).toString());
            source->setAppBundleID(metadata.value(SVDodovevazuBundleidMetadata).toString());
            source->setMachineModel(metadata.value(SVDodovevazuMachineModelMetadata).toString());
            // The track is replaced or cleared with every good reply, so an old title does not
            // linger when nothing is playing.
            if (metadata.value(SVDodovevazuTrackMetadataAvailableMetadata).toBool())
                source->setTrackInfo(SVSTrackInfo::trackInfoWithArtist(metadata.value(SVDodovevazuArtistMetadata).toString(),
                                                                       metadata.value(SVDodovevazuAlbumMetadata).toString(),
                                                                       metadata.value(SVDodovevazuTitleMetadata).toString()));
            else
                source->setTrackInfo(nullptr);
            source->setSupportsRemoteControl(metadata.value(SVDodovevazuRemoteControlAvailableMetadata).toBool());
            source->setAppIcon(metadata.value(SVDodovevazuIconMetadata).value<QImage>());
            source->setSmallMachineIcon(metadata.value(SVDodovevazuMachineIconMetadata).value<QImage>());
            const QImage large = metadata.value(SVDodovevazuMachineIconAndScreenshotMetadata).value<QImage>();
            // A reply without the key leaves the last large picture in place; one that has the key
            // but no picture clears it.
            if (!large.isNull() || metadata.contains(SVDodovevazuMachineIconAndScreenshotMetadata))
                source->setMachineIconAndScreenshot(large);
            source->setAlbumArt(metadata.value(SVDodovevazuAlbumArtMetadata).value<QImage>());
            tell([this, source](SVSSourceManagerDelegate &delegate) {
                delegate.sourceManagerMetadataDidChangeForSource(this, source);
            });
        });
    // Tests the picture held at this moment, without waiting for the reply above. A source that
    // has none gets a second query, with a size for the machine icon and 0 for the other three.
    if (!source->machineIconAndScreenshot().isNull())
        return;
    source->connection()->querySourceMetadataWithIconSize(
        0, kMetadataLargeMachineIconSize, 0, 0, [this, report](const QVariantMap &metadata, const std::optional<Error> &error) {
            const std::shared_ptr<SVSSource> source = report(error);
            if (!source)
                return;
            // Here the machine icon was asked for in the large size, so it goes into the large
            // picture and not over the small icon. An empty one is dropped, so it cannot wipe out
            // a picture the first reply brought.
            const QImage large = metadata.value(SVDodovevazuMachineIconMetadata).value<QImage>();
            if (large.isNull())
                return;
            source->setMachineIconAndScreenshot(large);
            tell([this, source](SVSSourceManagerDelegate &delegate) {
                delegate.sourceManagerMetadataDidChangeForSource(this, source);
            });
        });
}

void SVSSourceManager::authenticateSource(const std::shared_ptr<SVSSource> &source, const QString &dacpID)
{
    if (!source)
        return;
    // Cleared before asking, so an earlier success does not count while the new answer is awaited,
    // nor if the connection ends and the callback returns early.
    source->setAuthenticated(false);
    source->connection()->authenticateWithDACPIdentifier(
        dacpID, [this, alive = m_alive, weak = std::weak_ptr<SVSSource>(source), dacpID](bool success,
                                                                                          const std::optional<Error> &error) {
            const std::shared_ptr<SVSSource> source = weak.lock();
            if (!*alive || !source || endedWithConnection(*source, error))
                return;
            if (!success)
                FN_DEBUG_LOG(FNApplicationChannel, "Failed to authenticate %s with DACP ID %s", qUtf8Printable(source->name()),
                             qUtf8Printable(dacpID));
            source->setAuthenticated(success);
            // Told for failure as well as success; the delegate reads the outcome from
            // authenticated().
            tell([this, source](SVSSourceManagerDelegate &delegate) { delegate.sourceManagerAuthenticatedSource(this, source); });
        });
}

bool SVSSourceManager::reverseConnectToSource(const std::shared_ptr<SVSSource> &source, const QString &authToken)
{
    if (!source || !source->isConnected())
        return false;
    // Another source's request blocks this one, but the same source may ask again, and the new
    // request then takes the place of the old.
    if (mCurrentRequest && mCurrentRequest != source)
        return false;
    mCurrentRequest = source;
    // Tells connectionEnded whether the delegate is owed a completion call if the connection goes.
    m_currentRequestIsConnect = true;
    // Marks the answer that counts: if a first request got 1 and a repeat got 2, the answer to the
    // first finds mRequestGeneration at 2 and is ignored.
    const quint64 generation = ++mRequestGeneration;
    source->connection()->reverseConnectWithAuthToken(
        authToken,
        [this, alive = m_alive, source, generation](SVSDodovevazuRemoteConnectionClient &, const std::optional<Error> &error,
                                                    const QVariant &) {
            if (!*alive || generation != mRequestGeneration || mCurrentRequest != source)
                return;
            // The connection is ending: its end fails the request, as a lost connection.
            if (endedWithConnection(*source, error))
                return;
            // Cleared before the delegate is told, so the delegate can start its next request from
            // within the call. An empty error there means success.
            mCurrentRequest.reset();
            tell([this, source, error](SVSSourceManagerDelegate &delegate) {
                delegate.sourceManagerReverseConnectCompletedWithError(this, error, source);
            });
        },
        QVariant());
    return true;
}

bool SVSSourceManager::reverseDisconnectFromSource(const std::shared_ptr<SVSSource> &source)
{
    return reverseDisconnectFromSource(source, false);
}

// Unlike a reverse connect, this refuses while a request is in progress, even one for the same
// source. True means the request was sent: neither a failure nor a wait that runs out turns it
// into false, and both are only logged.
bool SVSSourceManager::reverseDisconnectFromSource(const std::shared_ptr<SVSSource> &source, bool waitUntilDone)
{
    if (!source)
        return false;
    if (mCurrentRequest) {
        FN_DEBUG_LOG(FNApplicationChannel, "Reverse-disconnect failed: request already in progress");
        return false;
    }
    mCurrentRequest = source;
    m_currentRequestIsConnect = false;
    const quint64 generation = ++mRequestGeneration;
    // Both values live on the heap and are shared with the callback, because the answer may come
    // after this method has returned and its locals are gone.
    auto done = std::make_shared<bool>(false);
    auto loopGuard = std::make_shared<QEventLoop *>(nullptr);
    source->connection()->reverseDisconnectWithCallback(
        [this, alive = m_alive, source, generation, done, loopGuard](bool success, const std::optional<Error> &error) {
            *done = true;
            // The waiting loop is woken before the checks below, so the caller is released even
            // when the request has been replaced or cancelled meanwhile. The pointer is null when
            // no one waits.
            if (*loopGuard)
                (*loopGuard)->quit();
            if (!*alive || generation != mRequestGeneration || mCurrentRequest != source)
                return;
            mCurrentRequest.reset();
            if (!success)
                FN_DEBUG_LOG(FNApplicationChannel, "Reverse-disconnect from %s failed: %s", qUtf8Printable(source->name()),
                             error ? qUtf8Printable(error->debugDescription()) : "");
        });
    if (!waitUntilDone)
        return true;

    // A bounded wait on a loop of its own: the answer arrives through it; delegate calls that fall
    // due meanwhile wait in the queue, so the caller is never re-entered.
    ++m_waiting;
    QEventLoop loop;
    *loopGuard = &loop;
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 limit = qint64(std::ceil(m_waitLimit * 1000));
    // Seconds become whole milliseconds, rounded up, and never fewer than 1, so a step of 0 does
    // not turn the wait into a busy loop.
    const qint64 step = std::max<qint64>(1, qint64(std::ceil(m_waitStep * 1000)));
    // An answer already given during the call above skips the loop altogether.
    while (!*done && elapsed.elapsed() < limit) {
        // The last step is shortened to the time left: with a step of 100 ms and a limit of 250 ms
        // the loop wakes at about 100, 200 and 250. The loop is the timer's context, so a timer
        // left over after an early answer ends with it.
        QTimer::singleShot(std::min(step, limit - elapsed.elapsed()), &loop, &QEventLoop::quit);
        // Clicks and keys are held back during the wait, so the user cannot start something else
        // in the middle of the caller's work.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    *loopGuard = nullptr;
    --m_waiting;
    if (!*done)
        FN_DEBUG_LOG(FNApplicationChannel, "Reverse-disconnect from %s: no answer within %.1f s", qUtf8Printable(source->name()), m_waitLimit);
    // What fell due is told once the caller has had its answer.
    if (m_waiting == 0 && !m_deferred.empty())
        RunLoop::current().performAfterDelay(0, [this, alive = m_alive] {
            if (*alive)
                flushDeferredCalls();
        });
    return true;
}

void SVSSourceManager::sendRemoteControlCommand(const QString &command, const std::shared_ptr<SVSSource> &source)
{
    if (!source)
        return;
    // Captures only copies of the name and command, neither manager nor source, so a late answer
    // needs no check before it is logged.
    source->connection()->remoteCommand(command, [name = source->name(), command](bool success, const std::optional<Error> &error) {
        if (!success)
            FN_DEBUG_LOG(FNApplicationChannel, "Remote command %s to %s failed: %s", qUtf8Printable(command), qUtf8Printable(name),
                         error ? qUtf8Printable(error->debugDescription()) : "");
    });
}

// Nothing is sent to the sender: the request is only forgotten. The raised generation makes a late
// answer to it fall through, and the delegate hears nothing from here.
void SVSSourceManager::cancelRequest()
{
    mCurrentRequest.reset();
    ++mRequestGeneration;
}

// ---- connections that end

void SVSSourceManager::dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                           const Error &error)
{
    if (error.is(NSPOSIXErrorDomain, ETIMEDOUT))
        FN_DEBUG_LOG(FNApplicationChannel, "CWR connection to %s timed out", qUtf8Printable(client->name()));
    else
        FN_DEBUG_LOG(FNApplicationChannel, "Failed to connect to CWR connection '%s' %s", qUtf8Printable(client->name()),
                     qUtf8Printable(error.debugDescription()));
    connectionEnded(client, QStringLiteral("A network connection could not be established."));
}

void SVSSourceManager::dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                       const Error &)
{
    connectionEnded(client, QStringLiteral("The network connection was lost."));
}

void SVSSourceManager::remoteBrowserConnectionDidDisappear(SVSDodovevazuRemoteBrowser *,
                                                           const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    if (connection)
        connectionEnded(connection.get(), QStringLiteral("Connection disappeared before request completed"));
}

void SVSSourceManager::connectionEnded(SVSDodovevazuRemoteConnectionClient *client, const QString &message)
{
    // The three ways a connection can end all come here. A client found in neither list has been
    // dealt with already, so a second report of the same end does nothing.
    const std::shared_ptr<SVSSource> source = sourceWithClient(client);
    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> pending = pendingConnection(client);
    // Holds the connection until the method returns: the lists may have the last references to it,
    // and client is only a raw pointer.
    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> keep = source ? source->connection() : pending;
    if (!keep)
        return;
    keep->cancel();
    if (mBrowser)
        mBrowser->forgetConnection(keep);
    if (source && mCurrentRequest == source) {
        const bool wasConnect = m_currentRequestIsConnect;
        // Dropped before the delegate is told, so a late answer cannot report the same request
        // twice. A disconnect cut short this way gets no completion call; the removal of the
        // source is its only notice.
        cancelRequest();
        if (wasConnect) {
        const Error error = sourceManagerError(message);
        tell([this, source, error](SVSSourceManagerDelegate &delegate) {
            delegate.sourceManagerReverseConnectCompletedWithError(this, error, source);
        });
        }
    }
    // Comes after the failure is passed on, so the delegate hears of the failed request before it
    // hears that the source is gone.
    if (source)
        removeSource(source);
    else
        std::erase(mPendingConnections, pending);
}

void SVSSourceManager::removeSource(const std::shared_ptr<SVSSource> &source)
{
    // The count of erased entries guards the notice: if cancelling the connection has already led
    // to the removal, a second call finds 0 and the delegate is told once.
    if (std::erase(mAvailableSources, source) == 0)
        return;
    tell([this, source](SVSSourceManagerDelegate &delegate) { delegate.sourceManagerDidRemoveSource(this, source); });
}

// ---- the delegate

void SVSSourceManager::tell(std::function<void(SVSSourceManagerDelegate &)> call)
{
    // Calls also queue when no wait is on but older ones are still held; told directly, a new one
    // would overtake them, such as a removal arriving before its addition.
    if (m_waiting > 0 || !m_deferred.empty()) {
        m_deferred.push_back(std::move(call));
        return;
    }
    if (_delegate)
        call(*_delegate);
}

// A flush that falls due inside another wait finds m_waiting above 0 and leaves the queue alone;
// the end of that wait schedules a new one.
void SVSSourceManager::flushDeferredCalls()
{
    const auto alive = m_alive;
    while (!m_deferred.empty() && *alive && m_waiting == 0) {
        auto call = std::move(m_deferred.front());
        // Taken off the queue before it is made, so a flush started from within the call cannot
        // make it again.
        m_deferred.pop_front();
        if (_delegate)
            call(*_delegate);
    }
}
