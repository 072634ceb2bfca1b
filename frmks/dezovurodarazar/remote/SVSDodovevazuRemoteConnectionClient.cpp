/*
 * Connects to a sender by trying its addresses one after another, then passes requests and replies
 * through an SVDodovevazuRemoteConnection made on the socket that succeeded. connect() fills
 * _addressEnumerator, tryNextAddress() starts an attempt, and attemptFinished() either hands the
 * socket over or schedules the next address. Every way down goes through disconnect(), which
 * resets the state before the delegate is told. Work left on the run loop holds m_alive and does
 * nothing once the client is destroyed. Apart from the connection, the client reads now-playing
 * values from the service's TXT record.
 */
#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"

#include "dezovurodarazar/SVSStringAdditions.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"
#include "foundation/PropertyListValues.h"
#include "foundation/RunLoop.h"
#include "foundation/Timer.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"

#include <QSocketNotifier>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Shared by the reply parsers for an answer whose values have the wrong type.
Error malformedReply()
{
    return Error(SVDodovevazuRemoteConnectionErrorDomain, SVDodovevazuRemoteErrorMalformedMessage);
}

bool isFamily(const QByteArray &address, int family)
{
    // An address too short to hold a family matches none, so the copy below always covers
    // ss_family.
    if (address.size() < qsizetype(sizeof(sa_family_t)))
        return false;
    // Copied into an aligned, zeroed structure, because the byte array promises no alignment for a
    // sockaddr. Longer input is cut to the size of the structure.
    sockaddr_storage storage{};
    std::memcpy(&storage, address.constData(), std::min<size_t>(size_t(address.size()), sizeof storage));
    return storage.ss_family == family;
}

// These three lists drive both sides: querySourceMetadataWithIconSize asks for the text and flag
// keys, and metadataFromReply checks the type of each key by the list it is in. A key added here
// is both requested and checked.
const QStringList &textMetadataKeys()
{
    static const QStringList keys{SVDodovevazuAlbumMetadata,      SVDodovevazuArtistMetadata,
                                  SVDodovevazuMachineModelMetadata, SVDodovevazuMachineNameMetadata,
                                  SVDodovevazuBundleidMetadata,     SVDodovevazuSourceNameMetadata,
                                  SVDodovevazuTitleMetadata};
    return keys;
}

const QStringList &flagMetadataKeys()
{
    static const QStringList keys{SVDodovevazuRemoteControlAvailableMetadata, SVDodovevazuTrackMetadataAvailableMetadata};
    return keys;
}

// Kept apart from the other keys because images are requested by size, not by a flag, and arrive
// as Base64 text.
const QStringList &imageMetadataKeys()
{
    static const QStringList keys{SVDodovevazuIconMetadata, SVDodovevazuMachineIconMetadata,
                                  SVDodovevazuMachineIconAndScreenshotMetadata, SVDodovevazuAlbumArtMetadata};
    return keys;
}

} // namespace

SVSDodovevazuRemoteConnectionClient::SVSDodovevazuRemoteConnectionClient(std::shared_ptr<NetService> service)
    : _netService(std::move(service))
{
    // The service must not be null; name, host name and TXT record are read from it right away.
    // The name and host name are kept as they were at this moment.
    FN_PARAMETER_ASSERT(_netService != nullptr);
    _name = _netService->name();
    _hostName = _netService->hostName();
    _txtRecord = NetService::dictionaryFromTXTRecordData(_netService->TXTRecordData());
    // From here the service reports to this client, so whoever resolved it must have let go of it
    // before.
    _netService->setDelegate(this);
    _netService->startMonitoring();
}

// Without a service there is no TXT record, so the now-playing getters return null strings, and
// connecting uses the given addresses.
SVSDodovevazuRemoteConnectionClient::SVSDodovevazuRemoteConnectionClient(const QString &name, const QString &hostName,
                                                                         const QList<QByteArray> &addresses)
    : _name(name), _hostName(hostName), _givenAddresses(addresses)
{
}

SVSDodovevazuRemoteConnectionClient::~SVSDodovevazuRemoteConnectionClient()
{
    *m_alive = false;
    closeSocketAttempt();
    // The service is shared and may have got another delegate since; then its monitoring is not
    // ours to stop.
    if (_netService && _netService->delegate() == this) {
        _netService->stopMonitoring();
        _netService->setDelegate(nullptr);
    }
}

QString SVSDodovevazuRemoteConnectionClient::machineIdentifier()
{
    // Sent as our identifier in the speaker requests and compared with the identifiers a sender
    // names, so both must come from here.
    return SVSPrimaryMACAddressText();
}

// ---- identity and TXT values

QString SVSDodovevazuRemoteConnectionClient::name() const
{
    return _name;
}

QString SVSDodovevazuRemoteConnectionClient::hostName() const
{
    return _hostName;
}

QString SVSDodovevazuRemoteConnectionClient::txtValue(const QString &key) const
{
    const auto it = _txtRecord.constFind(key);
    // A key that is absent and a key without a value both give a null string.
    if (it == _txtRecord.constEnd() || it->isNull())
        return {};
    return QString::fromUtf8(*it);
}

QString SVSDodovevazuRemoteConnectionClient::clientInstanceID() const { return txtValue(QStringLiteral("instance-identifier")); }
QString SVSDodovevazuRemoteConnectionClient::nowplayingTitle() const { return txtValue(QStringLiteral("nowplaying-title")); }
QString SVSDodovevazuRemoteConnectionClient::nowplayingAlbum() const { return txtValue(QStringLiteral("nowplaying-album")); }
QString SVSDodovevazuRemoteConnectionClient::nowplayingArtist() const { return txtValue(QStringLiteral("nowplaying-artist")); }
QString SVSDodovevazuRemoteConnectionClient::nowplayingBundleID() const { return txtValue(QStringLiteral("nowplaying-bundleid")); }
QString SVSDodovevazuRemoteConnectionClient::nowplayingSourceName() const
{
    return txtValue(QStringLiteral("nowplaying-source-name"));
}
QString SVSDodovevazuRemoteConnectionClient::nowplayingMachineModel() const
{
    return txtValue(QStringLiteral("nowplaying-machine-model"));
}

void SVSDodovevazuRemoteConnectionClient::netServiceDidUpdateTXTRecordData(NetService *, const QByteArray &data)
{
    // Replaces the whole record, so keys missing from the new data are gone from the getters too.
    _txtRecord = NetService::dictionaryFromTXTRecordData(data);
    if (_delegate)
        _delegate->dodovevazuRemoteConnectionNowplayingMetadataChanged(this);
}

// ---- connecting

QList<QByteArray> SVSDodovevazuRemoteConnectionClient::connectionAddresses() const
{
    QList<QByteArray> addresses = _netService ? _netService->addresses() : _givenAddresses;
    // IPv6 addresses go first, with the order within each family kept: v4 A, v6 B, v4 C, v6 D
    // becomes B, D, A, C.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const QByteArray &address) { return isFamily(address, AF_INET6); });
    return addresses;
}

void SVSDodovevazuRemoteConnectionClient::connect()
{
    if (_connectionIsConnected)
        return;
    // A second attempt would overwrite the address list and socket of the running one. Call
    // disconnect() first to start over.
    FN_ASSERT(!isConnecting(), "connect called while a connection attempt is running");
    // A snapshot: addresses the service learns during the attempt are not tried until the next
    // connect().
    _addressEnumerator = connectionAddresses();
    _lastErrno = 0;
    tryNextAddress();
}

// Takes addresses off the list until one attempt is under way, then returns; the outcome comes
// later through attemptFinished(). Addresses that fail at once are skipped in the same call. If
// none is left, the delegate is told here, which for an empty or unusable list happens before
// connect() returns.
void SVSDodovevazuRemoteConnectionClient::tryNextAddress()
{
    _connectionPending = false;
    while (!_addressEnumerator.isEmpty()) {
        const QByteArray address = _addressEnumerator.takeFirst();
        const int family = isFamily(address, AF_INET6) ? AF_INET6 : isFamily(address, AF_INET) ? AF_INET : AF_UNSPEC;
        if (family == AF_UNSPEC) {
            // Each failure overwrites the last, so the delegate gets the error of the last address
            // tried: B refused and then A timed out reports ETIMEDOUT.
            _lastErrno = EAFNOSUPPORT;
            continue;
        }
        // Non-blocking, so that connecting does not hold up the run loop; close-on-exec, so that
        // child processes do not inherit the socket.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            _lastErrno = errno;
            continue;
        }
        const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        // ::connect reads `length` bytes from the array, so a shorter address must not reach it.
        // An 8-byte IPv4 address, for example, is skipped with EINVAL, as sockaddr_in takes 16.
        if (address.size() < qsizetype(length)) {
            ::close(fd);
            _lastErrno = EINVAL;
            continue;
        }
        FN_DEBUG_LOG(FNApplicationChannel, "connecting to %s at %s", qUtf8Printable(name()), qUtf8Printable(FNStringForIPAddress(address)));
        if (::connect(fd, reinterpret_cast<const sockaddr *>(address.constData()), length) == 0) {
            _socketRef = fd;
            // Connected at once (loopback): the outcome still comes from the loop, as for any other.
            _connectionPending = true;
            // The descriptor is compared as well as m_alive, so that a disconnect() in between
            // turns this call into nothing.
            RunLoop::current().performAfterDelay(0, [this, alive = m_alive, fd] {
                if (*alive && _socketRef == fd)
                    attemptFinished(0);
            });
            return;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error ends this
        // address now.
        if (errno != EINPROGRESS) {
            _lastErrno = errno;
            ::close(fd);
            continue;
        }
        _socketRef = fd;
        // A socket that is connecting becomes writable when the attempt ends, whether it worked or
        // not, so the handler must ask which it was.
        _socketNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
        // Needs no m_alive check: the destructor disconnects the notifier through
        // closeSocketAttempt().
        QObject::connect(_socketNotifier, &QSocketNotifier::activated, _socketNotifier, [this, fd] {
            int error = 0;
            socklen_t size = sizeof error;
            // SO_ERROR holds the result of the asynchronous connect, 0 for success. If it can't be
            // read, that error counts as the result.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            attemptFinished(error);
        });
        // The limit is for each address, not for the whole connect(): three silent addresses take
        // up to three times m_connectTimeout.
        _attemptTimer = Timer::scheduledTimer(m_connectTimeout, false, [this, alive = m_alive, fd](Timer &) {
            if (*alive && _socketRef == fd)
                attemptFinished(ETIMEDOUT);
        });
        return;
    }

    // Nothing left to try.
    const int lastErrno = _lastErrno ? _lastErrno : EHOSTUNREACH;
    // disconnect() sets _lastErrno back to 0, which is why the error was copied before it. With no
    // recorded error, as for an empty list, the host counts as unreachable.
    const auto alive = m_alive;
    // Holds the client through the delegate call if a shared pointer owns it; otherwise this is
    // null and changes nothing.
    const auto keep = weak_from_this().lock();
    disconnect();
    if (*alive && _delegate)
        _delegate->dodovevazuRemoteConnectionFailedConnectionWithError(this, Error::posix(lastErrno));
}

// Ends the current attempt, with 0 for success or an errno. Called from the notifier, the timer or
// the delayed call for an immediate connect; whichever comes first clears _socketRef and so shuts
// out the others.
void SVSDodovevazuRemoteConnectionClient::attemptFinished(int error)
{
    const int fd = _socketRef;
    if (error != 0) {
        FN_DEBUG_LOG(FNApplicationChannel, "connection attempt to %s failed: %s", qUtf8Printable(name()), std::strerror(error));
        _lastErrno = error;
        // Also clears _connectionPending, so the flag has to be set after this call. If
        // disconnect() clears it again before the next pass, the remaining addresses are not
        // tried.
        closeSocketAttempt();
        // On the next pass: a delegate that hears of the end may drop the client.
        _connectionPending = true;
        RunLoop::current().performAfterDelay(0, [this, alive = m_alive] {
            if (*alive && _connectionPending)
                tryNextAddress();
        });
        return;
    }
    // The socket now belongs to the connection.
    _socketRef = -1;
    // With _socketRef already -1 this removes only the notifier and the timer and leaves the
    // descriptor open for the connection.
    closeSocketAttempt();
    _addressEnumerator.clear();
    // The client does not count as connected yet; that waits for
    // dodovevazuRemoteConnectionDidConnect().
    _connection = std::make_unique<SVDodovevazuRemoteConnection>(this, fd, m_timerMaker);
}

// Cleans up the attempt only, not an established connection. May be called at any time and any
// number of times, since each part is checked and reset.
void SVSDodovevazuRemoteConnectionClient::closeSocketAttempt()
{
    _connectionPending = false;
    if (_attemptTimer) {
        _attemptTimer->invalidate();
        _attemptTimer.reset();
    }
    if (_socketNotifier) {
        _socketNotifier->setEnabled(false);
        _socketNotifier->disconnect();
        // Deleted later because this can run inside the notifier's own activated signal.
        _socketNotifier->deleteLater();
        _socketNotifier = nullptr;
    }
    if (_socketRef >= 0) {
        ::close(_socketRef);
        _socketRef = -1;
    }
}

// Ends an attempt or a connection, whichever there is, and does not itself call the client's
// delegate. Callers that have an error to report do so afterwards.
void SVSDodovevazuRemoteConnectionClient::disconnect()
{
    _addressEnumerator.clear();
    _lastErrno = 0;
    closeSocketAttempt();
    if (_connection) {
        // The connection may be the caller (its delegate call brought us here): it goes on the
        // next pass, closed now.
        std::shared_ptr<SVDodovevazuRemoteConnection> closing(std::move(_connection));
        // _connection is already empty here, so delegate calls made by the connection while it
        // closes are ignored as coming from a stranger.
        closing->close();
        RunLoop::current().performAfterDelay(0, [closing] {});
    }
    _connectionIsConnected = false;
}

// Final, unlike disconnect(): the delegate is dropped and the TXT record is no longer followed.
void SVSDodovevazuRemoteConnectionClient::cancel()
{
    disconnect();
    _delegate = nullptr;
    if (_netService && _netService->delegate() == this) {
        _netService->stopMonitoring();
        _netService->setDelegate(nullptr);
    }
}

void SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionDidConnect(SVDodovevazuRemoteConnection *connection)
{
    // Ignores a connection that has been given up in the meantime.
    if (connection != _connection.get())
        return;
    _connectionIsConnected = true;
    if (_delegate)
        _delegate->dodovevazuRemoteConnectionDidConnect(this);
}

void SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionDidFailConnectionWithError(
    SVDodovevazuRemoteConnection *connection, const Error &error)
{
    connectionEnded(connection, error, true);
}

void SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionDidDisconnectWithError(
    SVDodovevazuRemoteConnection *connection, const Error &error)
{
    connectionEnded(connection, error, false);
}

// Common end for a failed and a lost connection; `failed` only picks the delegate method.
void SVSDodovevazuRemoteConnectionClient::connectionEnded(SVDodovevazuRemoteConnection *connection, const Error &error,
                                                          bool failed)
{
    if (connection != _connection.get())
        return;
    // The delegate may release its reference to the client during the call below.
    const auto keep = weak_from_this().lock();
    // Done before the delegate hears of it, so that it finds the client unconnected.
    disconnect();
    if (!_delegate)
        return;
    if (failed)
        _delegate->dodovevazuRemoteConnectionFailedConnectionWithError(this, error);
    else
        _delegate->dodovevazuRemoteConnectionDisconnectedWithError(this, error);
}

// ---- what the sender asks of us

bool SVSDodovevazuRemoteConnectionClient::senderVersionAcceptsRequest(qint32 major, qint32 minor, const QString &request)
{
    // Versions up to 1.1 get only the requests listed below; 1.2 and 2.0 get all. Capabilities,
    // remote commands and the DACP port are not on the list, so a 1.1 sender is not asked for
    // them.
    if (major > 1 || minor > 1)
        return true;
    static const QStringList legacy{SVDodovevazuAuthenticateRequest, SVDodovevazuConnectToSpeakerRequest,
                                    SVDodovevazuCanConnectToSpeakerRequest, SVDodovevazuDisconnectSpeakerRequest,
                                    SVDodovevazuGetSourceMetadataRequest};
    return legacy.contains(request);
}

bool SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionShouldSendRequest(
    SVDodovevazuRemoteConnection *connection, const QString &request, const QVariant &)
{
    return senderVersionAcceptsRequest(connection->remoteMajorVersion(), connection->remoteMinorVersion(), request);
}

bool SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *,
                                                                                      const QString &request)
{
    // Must name the same requests as dodovevazuRemoteConnectionDidReceiveRequest() handles.
    return request == SVDodovevazuSpeakerStateChangedRequest || request == SVDodovevazuSourceMetadataChangedRequest;
}

void SVSDodovevazuRemoteConnectionClient::dodovevazuRemoteConnectionDidReceiveRequest(
    SVDodovevazuRemoteConnection *, const QString &request, const QVariant &data, const std::optional<QString> &replyID)
{
    if (request == SVDodovevazuSpeakerStateChangedRequest)
        speakerStateChangedRequestWithData(data, replyID);
    else if (request == SVDodovevazuSourceMetadataChangedRequest)
        sourceMetadataChangedRequestWithData(data, replyID);
}

void SVSDodovevazuRemoteConnectionClient::speakerStateChangedRequestWithData(const QVariant &data,
                                                                             const std::optional<QString> &)
{
    // Data of another shape turns into an empty list, so it matches nobody and is ignored.
    const QVariantList identifiers = data.toMap().value(SVDodovevazuIdentifiersKey).toList();
    const QString own = machineIdentifier();
    // The sender names the machines whose state changed; the delegate is told only if ours is
    // among them. The text must match exactly, and entries that are not strings are passed over.
    const bool mine = std::any_of(identifiers.begin(), identifiers.end(), [&](const QVariant &identifier) {
        return identifier.typeId() == QMetaType::QString && identifier.toString() == own;
    });
    if (mine && _delegate)
        _delegate->dodovevazuRemoteConnectionReverseConnectStateChanged(this);
}

void SVSDodovevazuRemoteConnectionClient::sourceMetadataChangedRequestWithData(const QVariant &,
                                                                               const std::optional<QString> &)
{
    // Reported the same way as a TXT record change. The request's data is not read; the delegate
    // has to query for the new values.
    if (_delegate)
        _delegate->dodovevazuRemoteConnectionNowplayingMetadataChanged(this);
}

// ---- requests

void SVSDodovevazuRemoteConnectionClient::sendRequest(const QString &request, const QVariant &data, double timeout,
                                                      ReplyBlock reply)
{
    // Tests for the connection, not for _connectionIsConnected, so a request made before the
    // connection reports itself connected is handed on to it.
    if (!_connection) {
        // Not connected: the answer still comes from the loop, as a reply would.
        RunLoop::current().performAfterDelay(0, [alive = m_alive, reply = std::move(reply)] {
            if (*alive)
                reply({}, Error::posix(ENOTCONN));
        });
        return;
    }
    _connection->sendRequest(
        request, data,
        [alive = m_alive, reply = std::move(reply)](SVDodovevazuRemoteConnection &, const QString &, const QVariant &replyData,
                                                    const std::optional<Error> &error, const QVariant &) {
            // Once the client is destroyed the reply is dropped without a call. This is what lets
            // the lambdas of the methods below capture `this`.
            if (*alive)
                reply(replyData, error);
        },
        QVariant(), timeout);
}

// Returns no error for a true success value, a malformed-message error if the value is not a
// number, and otherwise a refusal that carries the sender's message if it sent one as text.
std::optional<Error> SVSDodovevazuRemoteConnectionClient::errorForSuccessReply(const QVariant &data)
{
    const QVariantMap reply = data.toMap();
    const QVariant success = reply.value(SVDodovevazuSuccessKey);
    if (!propertyListIsNumber(success))
        return malformedReply();
    if (success.toBool())
        return std::nullopt;
    const QVariant message = reply.value(SVDodovevazuErrorMessageKey);
    QVariantMap userInfo;
    if (message.typeId() == QMetaType::QString)
        userInfo.insert(NSLocalizedDescriptionKey, message.toString());
    return Error(SVSDodovevazuRemoteConnectionClientErrorDomain, SVSDodovevazuRemoteConnectionClientErrorSenderRefused,
                 userInfo);
}

void SVSDodovevazuRemoteConnectionClient::reverseConnectWithAuthToken(const QString &authToken,
                                                                      ReverseConnectCallback callback,
                                                                      const QVariant &userInfo)
{
    QVariantMap data{{SVDodovevazuIdentifierKey, machineIdentifier()}};
    // A null token leaves the key out; an empty but non-null one is still sent.
    if (!authToken.isNull())
        data.insert(SVDodovevazuAuthTokenKey, authToken);
    sendRequest(SVDodovevazuConnectToSpeakerRequest, data, kReverseConnectTimeout,
                [this, callback = std::move(callback), userInfo](const QVariant &reply, const std::optional<Error> &error) {
                    // An error from the connection wins; the reply is examined only without one.
                    if (callback)
                        callback(*this, error ? error : errorForSuccessReply(reply), userInfo);
                });
}

void SVSDodovevazuRemoteConnectionClient::reverseDisconnectWithCallback(SuccessCallback callback)
{
    sendRequest(SVDodovevazuDisconnectSpeakerRequest, QVariantMap{{SVDodovevazuIdentifierKey, machineIdentifier()}}, 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    // The callback's flag and error always agree: true comes without an error,
                    // false with one.
                    const std::optional<Error> failure = error ? error : errorForSuccessReply(reply);
                    callback(!failure, failure);
                });
}

void SVSDodovevazuRemoteConnectionClient::canReverseConnectWithCallback(CanConnectCallback callback,
                                                                        const QVariant &userInfo)
{
    sendRequest(SVDodovevazuCanConnectToSpeakerRequest, QVariantMap{{SVDodovevazuIdentifierKey, machineIdentifier()}}, 0,
                [this, callback = std::move(callback), userInfo](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    if (error)
                        return callback(*this, false, error, userInfo);
                    const QVariant canConnect = reply.toMap().value(SVDodovevazuCanConnectKey);
                    // "No" and "unknown" both give false; only the error tells them apart. A plain
                    // refusal comes without one.
                    if (!propertyListIsNumber(canConnect))
                        return callback(*this, false, malformedReply(), userInfo);
                    callback(*this, canConnect.toBool(), std::nullopt, userInfo);
                });
}

// Checks the metadata and turns its images into QImage. A text or flag of the wrong type rejects
// the whole reply, while a bad image is only left out. Absent keys are fine, and keys in none of
// the lists pass through unchecked.
std::variant<QVariantMap, Error> SVSDodovevazuRemoteConnectionClient::metadataFromReply(const QVariant &data)
{
    const QVariant value = data.toMap().value(SVDodovevazuMetadataKey);
    if (value.typeId() != QMetaType::QVariantMap)
        return malformedReply();
    QVariantMap metadata = value.toMap();
    for (const QString &key : textMetadataKeys()) {
        if (metadata.contains(key) && metadata.value(key).typeId() != QMetaType::QString)
            return malformedReply();
    }
    for (const QString &key : flagMetadataKeys()) {
        if (metadata.contains(key) && !propertyListIsNumber(metadata.value(key)))
            return malformedReply();
    }
    for (const QString &key : imageMetadataKeys()) {
        if (!metadata.contains(key))
            continue;
        // Taken out of the map first, so that an image that fails a later step leaves no raw text
        // under its key.
        const QVariant encoded = metadata.take(key);
        if (encoded.typeId() != QMetaType::QString)
            continue;
        // Strict decoding: one invalid character drops the image instead of giving damaged data.
        const auto decoded = QByteArray::fromBase64Encoding(encoded.toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            continue;
        const QImage image = QImage::fromData(*decoded);
        if (!image.isNull())
            metadata.insert(key, image);
    }
    return metadata;
}

void SVSDodovevazuRemoteConnectionClient::querySourceMetadataWithIconSize(int iconSize, int machineIconSize,
                                                                          int machineIconAndScreenshotSize,
                                                                          int albumArtSize, MetadataCallback callback)
{
    QVariantMap requested;
    const std::pair<const QString &, int> sizes[] = {{SVDodovevazuIconMetadata, iconSize},
                                                     {SVDodovevazuMachineIconMetadata, machineIconSize},
                                                     {SVDodovevazuMachineIconAndScreenshotMetadata, machineIconAndScreenshotSize},
                                                     {SVDodovevazuAlbumArtMetadata, albumArtSize}};
    for (const auto &[key, size] : sizes) {
        // Size 0 means the image is not wanted. With iconSize 64 and the rest 0, the request holds
        // the icon key with 64 and the nine text and flag keys with true.
        if (size != 0)
            requested.insert(key, size);
    }
    for (const QStringList *keys : {&textMetadataKeys(), &flagMetadataKeys()}) {
        for (const QString &key : *keys)
            requested.insert(key, true);
    }
    sendRequest(SVDodovevazuGetSourceMetadataRequest, QVariantMap{{SVDodovevazuRequestedDataKey, requested}}, 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    if (error)
                        return callback({}, error);
                    auto metadata = metadataFromReply(reply);
                    // A malformed reply reaches the callback like a failed request: empty metadata
                    // and an error.
                    if (const Error *failure = std::get_if<Error>(&metadata))
                        return callback({}, *failure);
                    callback(std::get<QVariantMap>(metadata), std::nullopt);
                });
}

void SVSDodovevazuRemoteConnectionClient::authenticateWithDACPIdentifier(const QString &dacpID, SuccessCallback callback)
{
    sendRequest(SVDodovevazuAuthenticateRequest, QVariantMap{{SVDodovevazuDACPIDKey, dacpID}}, 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    const QVariant success = reply.toMap().value(SVDodovevazuDACPSuccessKey);
                    // Unlike the other success replies, a refusal or a value that is not a number
                    // gives false without an error; an error comes only from the request itself.
                    callback(!error && propertyListIsNumber(success) && success.toBool(), error);
                });
}

void SVSDodovevazuRemoteConnectionClient::getDACPPortWithCallback(PortCallback callback)
{
    sendRequest(SVDodovevazuGetDACPPortRequest, QVariantMap(), 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    const QVariant port = reply.toMap().value(SVDodovevazuPortKey);
                    // -1 stands for every failure, a failed request as well as a reply without a
                    // numeric port. The number is not checked against the range of ports.
                    callback(!error && propertyListIsNumber(port) ? port.toLongLong() : -1);
                });
}

void SVSDodovevazuRemoteConnectionClient::remoteCommand(const QString &commandName, SuccessCallback callback)
{
    sendRequest(SVDodovevazuRemoteCommandRequest, QVariantMap{{SVDodovevazuCommandNameKey, commandName}}, 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    // Success means that the sender answered with a true success value, not only
                    // that the command was sent.
                    const std::optional<Error> failure = error ? error : errorForSuccessReply(reply);
                    callback(!failure, failure);
                });
}

SVSDodovevazuRemoteConnectionClient::RemoteCommandCapabilities
SVSDodovevazuRemoteConnectionClient::capabilitiesFromReply(const QVariant &data)
{
    RemoteCommandCapabilities capabilities;
    const QVariant protocol = data.toMap().value(SVDodovevazuRemoteCommandProtocolKey);
    // A reply without a protocol map is not an error; it gives the default capabilities.
    if (protocol.typeId() != QMetaType::QVariantMap)
        return capabilities;
    const QVariantMap protocols = protocol.toMap();
    // For DACP the key alone counts, whatever its value, while CWR needs a map as its value.
    capabilities.dacpSupported = protocols.contains(SVDodovevazuRemoteCommandProtocolDACP);
    const QVariant cwr = protocols.value(SVDodovevazuRemoteCommandProtocolCWR);
    capabilities.cwrSupported = cwr.typeId() == QMetaType::QVariantMap;
    if (capabilities.cwrSupported) {
        const QVariant commands = cwr.toMap().value(SVDodovevazuRemoteCommandCommandsKey);
        // CWR stays supported even if its command list is missing or of the wrong type; then the
        // commands keep their default.
        if (commands.typeId() == QMetaType::QVariantList)
            capabilities.commands = commands.toList();
    }
    return capabilities;
}

void SVSDodovevazuRemoteConnectionClient::getRemoteCommandCapabilities(CapabilitiesCallback callback)
{
    sendRequest(SVDodovevazuGetRemoteCommandCapabilitiesRequest, QVariant(), 0,
                [callback = std::move(callback)](const QVariant &reply, const std::optional<Error> &error) {
                    if (!callback)
                        return;
                    // On an error the callback still gets a capabilities value, the default one,
                    // so it should look at the error first.
                    callback(error ? RemoteCommandCapabilities{} : capabilitiesFromReply(reply), error);
                });
}
