// One client of the Dodovevazu remote-control server: checks, requests, replies, notifications.
#include "remote/CWDodovevazuRemoteServerConnection.h"

#include "remote/CWDodovevazuImageEncoder.h"
#include "remote/CWDodovevazuSourceList.h"
#include "remote/CWDodovevazuSpeakerMonitor.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/Assert.h"
#include "foundation/Timer.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "speakers/SVImages.h"
#include "virirez/FNLogError.h"

#include <QCryptographicHash>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The values speakerType() is compared with. AirPlay alone also decides behaviour: MAC address
// lookup and the reverse-connect exception look at AirPlay speakers only, while the other types
// matter just for the type name and for what older clients are shown.
constexpr unsigned kSpeakerTypeLocal = 1;
constexpr unsigned kSpeakerTypeGroup = 2;
constexpr unsigned kSpeakerTypeAirPlay = 3;
constexpr unsigned kSpeakerTypeBluetooth = 4;
constexpr unsigned kSpeakerTypeCast = 5;
constexpr int kNotFound = 404;

const QString kCommandPlayPause = QStringLiteral("playpause");
const QString kCommandNextItem = QStringLiteral("nextitem");
const QString kCommandPreviousItem = QStringLiteral("previtem");

bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// An exact type test as well, so a number sent where a name or identifier belongs is refused
// instead of being converted by toString().
bool isString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

/// A value as the text of an error message.
QString describe(const QVariant &value)
{
    // Only scalars are printed by value. A list or a nested map falls through to its type name, so
    // a map reads "QVariantMap" in the log however much it holds.
    if (isString(value) || isNumber(value) || value.typeId() == QMetaType::Bool)
        return value.toString();
    // An invalid variant is what QVariantMap::value() gives for an absent key. A volume request
    // without a volume is therefore answered with "Invalid volume value: (null)".
    if (!value.isValid())
        return QStringLiteral("(null)");
    // A variant holding nullptr is valid, so the test above does not catch it; it stands for a
    // null that was present in the message.
    if (value.typeId() == QMetaType::Nullptr)
        return QStringLiteral("<null>");
    return QString::fromUtf8(value.typeName());
}

// Goes one level deep, in key order since QVariantMap is sorted: a message with keys b and a reads
// "{a = 1; b = 2}".
QString describeMessage(const QVariantMap &message)
{
    QStringList keys;
    for (auto it = message.cbegin(); it != message.cend(); ++it)
        keys << QStringLiteral("%1 = %2").arg(it.key(), describe(it.value()));
    return QStringLiteral("{%1}").arg(keys.join(QStringLiteral("; ")));
}

/// An IP address of a socket address, as family and bytes; IPv4-mapped IPv6 addresses as IPv4.
struct IPAddress
{
    int family = AF_UNSPEC;
    QByteArray bytes;
};

// Yields AF_UNSPEC and no bytes for data that is too short or of another family, so callers must
// look at the family before they compare bytes. The structures are copied out with memcpy because
// the byte array promises no alignment for them.
IPAddress ipAddressOf(const QByteArray &data)
{
    IPAddress address;
    if (data.size() < qsizetype(sizeof(sa_family_t)))
        return address;
    sa_family_t family;
    // The family is read first, and at its real offset, since on some systems a length byte comes
    // before it. Only then is it known which full structure the data must be long enough for.
    std::memcpy(&family, data.constData() + offsetof(sockaddr, sa_family), sizeof family);
    if (family == AF_INET && data.size() >= qsizetype(sizeof(sockaddr_in))) {
        sockaddr_in in;
        std::memcpy(&in, data.constData(), sizeof in);
        address.family = AF_INET;
        address.bytes = QByteArray(reinterpret_cast<const char *>(&in.sin_addr), sizeof in.sin_addr);
    } else if (family == AF_INET6 && data.size() >= qsizetype(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, data.constData(), sizeof in6);
        // A socket that serves both protocols reports an IPv4 peer in this form. The IPv4 address
        // is the last 4 of the 16 bytes, hence offset 12. Without the unwrapping, the same host
        // would get a different host key and would not match a speaker's IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            address.family = AF_INET;
            address.bytes = QByteArray(reinterpret_cast<const char *>(&in6.sin6_addr) + 12, 4);
        } else {
            address.family = AF_INET6;
            address.bytes = QByteArray(reinterpret_cast<const char *>(&in6.sin6_addr), sizeof in6.sin6_addr);
        }
    }
    return address;
}

QIcon computerIcon()
{
    // fromTheme() gives a null icon when the theme has no such entry, and the bundled image then
    // takes its place.
    QIcon computer = QIcon::fromTheme(QStringLiteral("computer"));
    if (computer.isNull())
        computer = SVImageNamed(QStringLiteral("com.apple.mac"));
    return computer;
}

/// Lets an object go on a later pass of the loop: it may be on the stack of the call that ends it.
template<typename T>
void releaseLater(std::shared_ptr<T> object)
{
    // Moving the pointer into the timer's closure keeps the object alive until the event loop runs
    // again, when the calls now on the stack have returned. Null needs no timer.
    if (!object)
        return;
    QTimer::singleShot(0, [object = std::move(object)]() mutable { object.reset(); });
}

} // namespace

// A missing environment or encoder is replaced by a default one, so the rest of the class uses
// both without a null check. m_hostKey is computed from _address, so _address has to stay declared
// before it in the class: members are initialised in declaration order, not in the order written
// here.
CWDodovevazuRemoteServerConnection::CWDodovevazuRemoteServerConnection(
    QByteArray address, std::shared_ptr<const CWDodovevazuRemoteEnvironment> environment,
    std::shared_ptr<CWDodovevazuImageEncoder> imageEncoder, CWDodovevazuRemoteServerConnectionDelegate *delegate)
    : _delegate(delegate),
      m_environment(environment ? std::move(environment) : std::make_shared<CWDodovevazuRemoteEnvironment>()),
      m_imageEncoder(imageEncoder ? std::move(imageEncoder) : std::make_shared<CWDodovevazuImageEncoder>()),
      _address(std::move(address)),
      m_hostKey(hostKeyOfAddress(_address))
{
    // Main thread only, like every connection.
    static quint64 arrivals = 0;
    // Counts from 1 and grows with each construction, so of two connections the one with the
    // smaller number came first, even when their clock times are equal.
    m_arrival = ++arrivals;
}

// The key under which connections count as coming from one host. The prefixes keep the kinds
// apart, so 4 bytes of IPv4 cannot equal a key made from IPv6 or from an address that could not be
// read.
QByteArray CWDodovevazuRemoteServerConnection::hostKeyOfAddress(const QByteArray &address)
{
    const IPAddress peer = ipAddressOf(address);
    if (peer.family == AF_INET)
        return QByteArrayLiteral("4:") + peer.bytes;
    // Only the first 8 bytes, the 64-bit network prefix, go into the key. One machine can use many
    // IPv6 addresses inside its prefix, and with all 16 bytes each would count as a host of its
    // own. Different machines sharing a prefix share a key in turn.
    if (peer.family == AF_INET6)
        return QByteArrayLiteral("6:") + peer.bytes.left(8);
    return QByteArrayLiteral("?:") + address;
}

CWDodovevazuRemoteServerConnection::~CWDodovevazuRemoteServerConnection()
{
    // Observers and monitors hold plain pointers to this object, so they must be gone before it
    // is. A second run after close() is harmless, because the containers are empty by then.
    invalidate();
}

// ---- endpoint hooks

ErrorOr CWDodovevazuRemoteServerConnection::openConnection(std::shared_ptr<KS_HWConnection> connection)
{
    // The timer starts only when opening succeeded. From here a client has the handshake timeout
    // to reach messaging mode. The object must already be owned by a shared_ptr, because the timer
    // finds it through weak_from_this() and does nothing when that is empty.
    ErrorOr error = CWRConnectionDelegate::openConnection(std::move(connection));
    if (!error)
        restartIdleTimer();
    return error;
}

void CWDodovevazuRemoteServerConnection::sendData(const QByteArray &data)
{
    // The data is handed on before the server is told, so the byte counts the server may ask for
    // in that call can include it.
    CWRConnectionDelegate::sendData(data);
    // The server may close this now; the caller goes on with the object, which it still holds.
    if (_delegate && !m_invalidated)
        _delegate->dodovevazuRemoteServerConnectionDidQueueBytes(*this);
}

qsizetype CWDodovevazuRemoteServerConnection::queuedByteCount() const
{
    return connection() ? connection()->queuedByteCount() : 0;
}

qsizetype CWDodovevazuRemoteServerConnection::mostHeldAndQueuedByteCount() const
{
    // Adds two peaks that need not have occurred together: 3 MB held at one time and 1 MB queued
    // at another give 4 MB. The result is an upper bound on what the connection held at once, not
    // a measured moment.
    return mostHeldByteCount() + (connection() ? connection()->mostQueuedByteCount() : 0);
}

void CWDodovevazuRemoteServerConnection::connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection,
                                                                                   const char *bytes, qint64 length)
{
    // Bytes alone are no sign of life: a client could trickle an endless introduction or frame
    // and so keep its place. Only complete messages count (didReceiveCWRMessage).
    // The parse may end with this connection closed and let go by the server.
    const std::shared_ptr<CWDodovevazuRemoteServerConnection> keep = weak_from_this().lock();
    // A message handled during this call can close the connection. That is why m_invalidated is
    // tested after it, and why the local strong reference has to outlast both statements.
    CWRConnectionDelegate::connectionReadStreamEventHasBytesAvailable(connection, bytes, length);
    if (_delegate && !m_invalidated)
        _delegate->dodovevazuRemoteServerConnectionDidReadBytes(*this);
}

void CWDodovevazuRemoteServerConnection::readyToSendCWRMessages()
{
    // From here on notifications can go out. The peer's version is taken before the cabinet is
    // observed, since the handlers of those notifications choose their form by it.
    if (m_invalidated)
        return;
    _connected = true;
    takePeerVersion(remoteMajorVersion(), remoteMinorVersion());
    // Observed whether or not the client subscribes, because legacy peers are told of speakers
    // coming and going without asking. For the others listChangeSpeaker() checks the subscription.
    // State, name and volume are observed only from subscribeRequestWithData().
    if (m_environment->cabinetNotificationObject) {
        const void *cabinet = m_environment->cabinetNotificationObject;
        m_cabinetObserver.observe(CWSpeakerCabinetDidAddSpeakerNotification, cabinet,
                                  [this](const Notification &notification) { speakerCabinetDidAddSpeaker(notification); });
        m_cabinetObserver.observe(CWSpeakerCabinetDidRemoveSpeakerNotification, cabinet,
                                  [this](const Notification &notification) { speakerCabinetDidRemoveSpeaker(notification); });
    }
    // Replaces the timer set by openConnection(), so that a client in messaging mode is measured
    // by the idle timeout instead of the handshake timeout.
    restartIdleTimer();
}

// Sorts peers into three groups. Version 1.2 is legacy and gets no group, Bluetooth or Cast
// speakers; 1.3 uses long identifiers but still lacks those types; 1.4 and anything from 2.0 on
// has both.
void CWDodovevazuRemoteServerConnection::takePeerVersion(qint64 major, qint64 minor)
{
    _isLegacyVersion = major < 2 && minor < 3;
    _supportsSpeakerTypes = minor >= 4 || major >= 2;
}

// Checks a message in stages: request name, request ID, known name, then data. A message failing
// on its name, ID or data type is dropped without an answer; an unknown name gets an error reply,
// which is possible only because the ID was checked before it.
void CWDodovevazuRemoteServerConnection::didReceiveCWRMessage(const QVariantMap &message)
{
    if (m_invalidated)
        return;
    // A dropped message keeps nothing alive: a client could hold its place with `{}` once a second.
    const auto drop = [this, &message](const char *text) {
        // The count also ends the newcomer's grace, see isNewcomer(): one malformed message is
        // enough. As noteRequest() is not called, the idle timer keeps running towards its end.
        ++m_droppedMessages;
        FN_DEBUG_LOG(CWRDebugChannelName, text, qUtf8Printable(describeMessage(message)));
    };
    if (!message.contains(SVDodovevazuRequestName))
        return drop("Server does not accept replies: %s");
    const QVariant name = message.value(SVDodovevazuRequestName);
    if (!isString(name))
        return drop("Non-string request name: %s");
    if (!message.contains(SVDodovevazuRequestID))
        return drop("Server does not accept requests that don't require a reply: %s");
    const QVariant requestID = message.value(SVDodovevazuRequestID);
    if (!isString(requestID))
        return drop("Non-string requestID: %s");
    // Comes before the look at the data, so an unknown request is answered with 404 even if its
    // data has a form this server would otherwise drop.
    if (!canReplyToRequest(name.toString())) {
        // Refused, but answered: a newer client may ask what this server does not know.
        noteRequest();
        const ErrorOr error =
            sendCWRMessage({{SVDodovevazuReplyID, requestID.toString()}, {SVDodovevazuErrorCode, kNotFound}});
        if (error)
            FNLogError(QStringLiteral("Error sending 404: %1 request: %2")
                           .arg(error->debugDescription(), describeMessage(message)));
        return;
    }
    // Absent data and wrong data are different cases: without the key the handler gets an empty
    // map, while a null or a list under the key drops the message.
    const bool hasData = message.contains(SVDodovevazuData);
    const QVariant data = message.value(SVDodovevazuData);
    if (hasData && data.typeId() != QMetaType::QVariantMap)
        return drop("Non-dictionary data: %s");
    // Counts as activity before the handler decides, so a request refused for lack of permission
    // also restarts the idle timer.
    noteRequest();
    didReceiveRequest(name.toString(), hasData ? data.toMap() : QVariantMap(), requestID.toString());
}

const QHash<QString, CWDodovevazuRemoteServerConnection::Handler> &CWDodovevazuRemoteServerConnection::handlers()
{
    using C = CWDodovevazuRemoteServerConnection;
    // The single list of what clients can ask. canReplyToRequest() and didReceiveRequest() both
    // read it, so one new entry makes a request known and served; a name that is not here is
    // answered with 404.
    static const QHash<QString, Handler> table{
        {SVDodovevazuAuthenticateRequest, &C::authenticateRequestWithData},
        {SVDodovevazuConnectToSpeakerRequest, &C::connectToSpeakerRequestWithData},
        {SVDodovevazuCanConnectToSpeakerRequest, &C::canConnectToSpeakerRequestWithData},
        {SVDodovevazuDisconnectSpeakerRequest, &C::disconnectSpeakerRequestWithData},
        {SVDodovevazuGetSourceMetadataRequest, &C::getSourceMetadataRequestWithData},
        {SVDodovevazuGetDACPPortRequest, &C::getDACPPortRequestWithData},
        {SVDodovevazuRemoteCommandRequest, &C::remoteCommandRequestWithData},
        {SVDodovevazuGetRemoteCommandCapabilitiesRequest, &C::getRemoteCommandCapabilitiesRequestWithData},
        {SVDodovevazuGetSourceListRequest, &C::getSourceListRequestWithData},
        {SVDodovevazuSelectSourceRequest, &C::selectSourceRequestWithData},
        {SVDodovevazuSubscribeRequest, &C::subscribeRequestWithData},
        {SVDodovevazuSetSpeakerVolumeRequest, &C::setSpeakerVolumeRequestWithData},
    };
    return table;
}

bool CWDodovevazuRemoteServerConnection::canReplyToRequest(const QString &name)
{
    return handlers().contains(name);
}

// Decides which notifications a peer's version can take. A 1.1 peer gets the speaker-state message
// and nothing else; a 1.2 peer passes this test for every name although takePeerVersion() still
// calls it legacy.
bool CWDodovevazuRemoteServerConnection::shouldSendRequest(const QString &name) const
{
    if (remoteMajorVersion() > 1 || remoteMinorVersion() > 1)
        return true;
    return name == SVDodovevazuSpeakerStateChangedRequest;
}

void CWDodovevazuRemoteServerConnection::didReceiveRequest(const QString &name, const QVariantMap &data,
                                                           const QString &replyID)
{
    // value() gives a null member pointer for an unknown name, so the test keeps a direct call
    // with such a name from jumping through it.
    const Handler handler = handlers().value(name);
    if (handler)
        (this->*handler)(data, replyID);
}

// Sends a notification: the message has a name but no request ID, so no reply is asked for.
// Without a value the data key is left out, while an empty map is sent as an empty map. Failures
// are logged and not reported to the caller.
void CWDodovevazuRemoteServerConnection::sendRequest(const QString &name, const std::optional<QVariantMap> &data)
{
    FN_ASSERT(!name.isEmpty(), "A notification needs a name.");
    if (m_invalidated || !shouldSendRequest(name))
        return;
    QVariantMap message{{SVDodovevazuRequestName, name}};
    if (data)
        message.insert(SVDodovevazuData, *data);
    if (const ErrorOr error = sendCWRMessage(message))
        FNLogError(QStringLiteral("Error: %1\nRequest: %2").arg(error->debugDescription(), describeMessage(message)));
}

void CWDodovevazuRemoteServerConnection::sendReplyForID(const QString &replyID, const QVariantMap &data)
{
    // Replies can come late, from a speaker monitor or the icon encoder, when the connection has
    // already been shut down. They are then dropped without a log entry.
    if (m_invalidated)
        return;
    // An empty string passes the type check in didReceiveCWRMessage(), so a handler may have done
    // its work by now. Without an ID the client could not match the answer, so it is only logged.
    if (replyID.isEmpty()) {
        FNLogError(QStringLiteral("Missing requestID for reply: %1").arg(describeMessage(data)));
        return;
    }
    const QVariantMap message{{SVDodovevazuReplyID, replyID}, {SVDodovevazuData, data}};
    if (const ErrorOr error = sendCWRMessage(message))
        FNLogError(QStringLiteral("Error: %1\nReply: %2").arg(error->debugDescription(), describeMessage(message)));
}

// The common shape of a refusal: success false and a text. It returns void so that handlers can
// refuse and leave in one return statement.
void CWDodovevazuRemoteServerConnection::replyFailure(const QString &replyID, const QString &message)
{
    sendReplyForID(replyID, {{SVDodovevazuSuccessKey, false}, {SVDodovevazuErrorMessageKey, message}});
}

// ---- what is allowed

bool CWDodovevazuRemoteServerConnection::allowRemoteControl()
{
    // Asked of the server each time instead of being remembered, so a changed setting counts from
    // the next request on. After invalidate() there is no delegate and the answer is no.
    return _delegate && _delegate->dodovevazuRemoteServerConnectionAllowRemoteControl(*this);
}

bool CWDodovevazuRemoteServerConnection::allowReverseConnect()
{
    return _delegate && _delegate->dodovevazuRemoteServerConnectionAllowReverseConnect(*this);
}

// ---- speakers

QList<std::shared_ptr<CWSpeaker>> CWDodovevazuRemoteServerConnection::allSpeakers() const
{
    // Without a cabinet the list is empty, so lookups find nothing and lists come out empty;
    // callers need no check of their own.
    return m_environment->speakerCabinet ? m_environment->speakerCabinet->allSpeakers()
                                         : QList<std::shared_ptr<CWSpeaker>>();
}

// Exact comparison, first match wins. A value that is not a string finds nothing, which includes
// the invalid variant of an absent key.
std::shared_ptr<CWSpeaker> CWDodovevazuRemoteServerConnection::speakerMatchingLongIdentifier(const QVariant &longIdentifier) const
{
    if (!isString(longIdentifier))
        return nullptr;
    const QString wanted = longIdentifier.toString();
    for (const auto &speaker : allSpeakers())
        if (speaker && speaker->longIdentifier() == wanted)
            return speaker;
    return nullptr;
}

// The lookup by MAC address, for legacy connect and disconnect requests and for the can-connect
// question of any peer. Speakers that are not AirPlay are passed over even if their address
// matches.
std::shared_ptr<CWSpeaker> CWDodovevazuRemoteServerConnection::_speakerMatchingIdentifier(const QVariant &macAddress) const
{
    if (!isString(macAddress))
        return nullptr;
    const QString wanted = macAddress.toString();
    for (const auto &speaker : allSpeakers())
        if (speaker && speaker->speakerType() == kSpeakerTypeAirPlay && speaker->macAddress() == wanted)
            return speaker;
    return nullptr;
}

// Turns a notification's sender into a speaker by address alone, without dereferencing it. The
// cast matters: the comparison is with the CWSpeaker part of the object, so notifications must be
// posted with that same pointer. A sender that is not in the cabinet gives null and its change is
// not passed on.
std::shared_ptr<CWSpeaker> CWDodovevazuRemoteServerConnection::speakerForNotificationObject(const void *object) const
{
    for (const auto &speaker : allSpeakers())
        if (speaker && static_cast<const CWSpeaker *>(speaker.get()) == object)
            return speaker;
    return nullptr;
}

// Tells whether the client sits at one of the speaker's own addresses. Port and IPv6 scope play no
// part. For IPv6 all 16 bytes must agree, unlike the host key, which takes 8.
bool CWDodovevazuRemoteServerConnection::isReverseConnectFromSpeaker(const CWSpeaker &speaker) const
{
    if (speaker.speakerType() != kSpeakerTypeAirPlay)
        return false;
    const IPAddress peer = ipAddressOf(_address);
    // Needed because unreadable addresses all come out as AF_UNSPEC with no bytes. Without this
    // test an unreadable peer would equal an unreadable speaker address and be taken for the
    // speaker.
    if (peer.family != AF_INET && peer.family != AF_INET6)
        return false;
    for (const QByteArray &data : speaker.netServiceAddresses()) {
        const IPAddress candidate = ipAddressOf(data);
        if (candidate.family == peer.family && candidate.bytes == peer.bytes)
            return true;
    }
    return false;
}

// Builds the record a client gets for one speaker, or nothing when its version does not know the
// type. Identifier, name and type are always in it; the other fields depend on the subscriptions,
// so _subscriptions must be up to date before the call.
std::optional<QVariantMap> CWDodovevazuRemoteServerConnection::infoFromSpeaker(const CWSpeaker &speaker) const
{
    QString type;
    switch (speaker.speakerType()) {
    case kSpeakerTypeLocal: type = SVDodovevazuSpeakerTypeLocal; break;
    case kSpeakerTypeGroup: type = SVDodovevazuSpeakerTypeGroup; break;
    case kSpeakerTypeAirPlay: type = SVDodovevazuSpeakerTypeAirplay; break;
    case kSpeakerTypeBluetooth: type = SVDodovevazuSpeakerTypeBluetooth; break;
    case kSpeakerTypeCast: type = SVDodovevazuSpeakerTypeChromecast; break;
    default: type = QStringLiteral("unknown"); break;
    }
    const unsigned speakerType = speaker.speakerType();
    // Leaves out just these three types. A 1.3 peer still gets local and AirPlay speakers, and
    // also one of a type not named above, marked "unknown".
    if (!_supportsSpeakerTypes &&
        (speakerType == kSpeakerTypeGroup || speakerType == kSpeakerTypeBluetooth || speakerType == kSpeakerTypeCast))
        return std::nullopt;
    QVariantMap record{
        {SVDodovevazuSpeakerLongIdentifierKey, speaker.longIdentifier()},
        {SVDodovevazuSpeakerName, speaker.displayName()},
        {SVDodovevazuTypeKey, type},
    };
    // Only the connected state counts as true; a speaker on its way there is reported as not
    // connected, the same as in speakerDidChangeState().
    if (_subscriptions.contains(SVDodovevazuSpeakerConnectedChangedRequest))
        record.insert(SVDodovevazuSpeakerConnectedKey, speaker.state() == CWDodovevazuSpeakerMonitor::kConnected);
    if (_subscriptions.contains(SVDodovevazuSpeakerPasswordChangedRequest))
        record.insert(SVDodovevazuSpeakerPasswordKey, speaker.authorizationType() == 1);
    if (_subscriptions.contains(SVDodovevazuSpeakerVolumeChangedRequest))
        record.insert(SVDodovevazuSpeakerVolumeKey, double(speaker.volume()));
    return record;
}

// ---- requests

void CWDodovevazuRemoteServerConnection::authenticateRequestWithData(const QVariantMap &data, const QString &replyID)
{
    QVariantMap reply;
    // The result key is in the reply only when the client sent an identifier; otherwise the reply
    // is an empty map.
    if (data.contains(SVDodovevazuDACPIDKey)) {
        const QVariant dacpID = data.value(SVDodovevazuDACPIDKey);
        const QString own = m_environment->dacpIdentifier ? m_environment->dacpIdentifier() : QString();
        // An own identifier that is missing or empty makes the result false, so an empty string
        // from a client does not match it.
        reply.insert(SVDodovevazuDACPSuccessKey, isString(dacpID) && !own.isEmpty() && dacpID.toString() == own);
    }
    sendReplyForID(replyID, reply);
}

void CWDodovevazuRemoteServerConnection::connectToSpeakerRequestWithData(const QVariantMap &data, const QString &replyID)
{
    changeSpeakerConnection(data, replyID, true);
}

void CWDodovevazuRemoteServerConnection::disconnectSpeakerRequestWithData(const QVariantMap &data, const QString &replyID)
{
    changeSpeakerConnection(data, replyID, false);
}

// Serves connect and disconnect alike. All checks come first and answer at once; after that the
// reply waits for a monitor to report that the speaker reached the wanted state or failed.
void CWDodovevazuRemoteServerConnection::changeSpeakerConnection(const QVariantMap &data, const QString &replyID,
                                                                 bool connect)
{
    // Legacy peers name a speaker by MAC address under another key. For a 1.2 peer both the key
    // and the lookup below change, for a 1.3 peer neither does; the two choices must stay in step.
    const QString key = _isLegacyVersion ? SVDodovevazuIdentifierKey : SVDodovevazuSpeakerLongIdentifierKey;
    if (!data.contains(key))
        return replyFailure(replyID, QStringLiteral("Missing speaker identifier"));
    const QVariant identifier = data.value(key);
    const std::shared_ptr<CWSpeaker> speaker =
        _isLegacyVersion ? _speakerMatchingIdentifier(identifier) : speakerMatchingLongIdentifier(identifier);
    if (!speaker) {
        // A failed connect says which identifier was not found, a failed disconnect just says
        // false.
        if (connect)
            return replyFailure(replyID, QStringLiteral("No speaker was found with the identifier %1").arg(describe(identifier)));
        return sendReplyForID(replyID, {{SVDodovevazuSuccessKey, false}});
    }
    // Reverse connect must be on in every case. With remote control off, a client still gets
    // through for the one speaker whose address it has, which lets a receiver attach itself but
    // not switch others.
    if (!allowReverseConnect())
        return replyFailure(replyID, QStringLiteral("Reverse connect is disabled"));
    if (!allowRemoteControl() && !isReverseConnectFromSpeaker(*speaker))
        return replyFailure(replyID, QStringLiteral("Remote control is disabled"));
    // Put on the speaker before the monitor starts, so it is there for the attempt. A token of
    // another type is ignored, and disconnecting does not use one.
    if (connect && isString(data.value(SVDodovevazuAuthTokenKey)))
        speaker->setDodovevazuRemoteAuthToken(data.value(SVDodovevazuAuthTokenKey).toString());

    using Monitor = CWDodovevazuSpeakerMonitor;
    // The arguments are the state to leave and the state to reach: idle to connected for a
    // connect, the reverse for a disconnect.
    auto owned = connect ? std::make_unique<Monitor>(speaker, Monitor::kIdle, Monitor::kConnected)
                         : std::make_unique<Monitor>(speaker, Monitor::kConnected, Monitor::kIdle);
    // The plain pointer is taken before ownership moves into the list, and the monitor is in the
    // list before it starts. If it finished inside start(), the callback could still find and
    // remove it. While it is listed, isIdleCandidate() is false and the idle timer spares the
    // client.
    Monitor *monitor = owned.get();
    _speakerMonitors.push_back(std::move(owned));
    // Captures this without owning it. That holds because invalidate(), which the destructor also
    // runs, invalidates every listed monitor first. The speaker is held strongly, so it outlives
    // the attempt even if it leaves the cabinet.
    monitor->start([this, monitor, speaker, connect, replyID](const ErrorOr &error) {
        if (connect)
            speaker->setDodovevazuRemoteAuthToken(QString());
        QVariantMap reply{{SVDodovevazuSuccessKey, !error}};
        if (error)
            reply.insert(SVDodovevazuErrorMessageKey, error->localizedDescription());
        // Sending can make the server close this connection, and invalidate() then empties
        // _speakerMonitors. The loop below finds nothing in that case, which is fine, as the
        // monitor has already been dealt with.
        sendReplyForID(replyID, reply);
        // The monitor is inside the call that brought us here: it goes on a later pass.
        for (auto it = _speakerMonitors.begin(); it != _speakerMonitors.end(); ++it) {
            // Found by pointer, since other attempts may have been added or finished meanwhile and
            // shifted the positions.
            if (it->get() == monitor) {
                // Moved out before the erase, so that erasing destroys an empty slot and not the
                // running monitor. The iterator is invalid afterwards, hence the break.
                std::shared_ptr<Monitor> finished(std::move(*it));
                _speakerMonitors.erase(it);
                finished->invalidate();
                releaseLater(std::move(finished));
                break;
            }
        }
    });
}

void CWDodovevazuRemoteServerConnection::canConnectToSpeakerRequestWithData(const QVariantMap &data, const QString &replyID)
{
    // A missing or non-string identifier finds no speaker and so answers no instead of failing.
    // Remote control being off does not matter to this answer.
    const bool found = _speakerMatchingIdentifier(data.value(SVDodovevazuIdentifierKey)) != nullptr;
    sendReplyForID(replyID, {{SVDodovevazuCanConnectKey, found && allowReverseConnect()}});
}

void CWDodovevazuRemoteServerConnection::getDACPPortRequestWithData(const QVariantMap &, const QString &replyID)
{
    // Port 0 stands for no port, as when the server is already gone.
    const quint16 port = _delegate ? _delegate->dodovevazuRemoteServerConnectionGetDACPPort(*this) : 0;
    sendReplyForID(replyID, {{SVDodovevazuPortKey, int(port)}});
}

void CWDodovevazuRemoteServerConnection::remoteCommandRequestWithData(const QVariantMap &data, const QString &replyID)
{
    // Transport commands reach the source application: only while the user allows it.
    if (!allowReverseConnect())
        return replyFailure(replyID, QStringLiteral("Reverse connect is disabled"));
    // Both settings are needed here, and unlike in changeSpeakerConnection() a client at a
    // speaker's own address gets no exception.
    if (!allowRemoteControl())
        return replyFailure(replyID, QStringLiteral("Remote control is disabled."));
    if (!data.contains(SVDodovevazuCommandNameKey))
        return replyFailure(replyID, QStringLiteral("Missing command."));
    const QVariant name = data.value(SVDodovevazuCommandNameKey);
    QString command;
    // The client's word is translated into one of three fixed commands. Its own text is not passed
    // on to the delegate; it appears only in the error for an unknown command.
    if (isString(name) && name.toString() == SVDodovevazuPlayPause)
        command = kCommandPlayPause;
    else if (isString(name) && name.toString() == SVDodovevazuNextTrack)
        command = kCommandNextItem;
    else if (isString(name) && name.toString() == SVDodovevazuPreviousTrack)
        command = kCommandPreviousItem;
    else
        return replyFailure(replyID, QStringLiteral("Unknown remote control command %1").arg(describe(name)));
    if (!_delegate || !_delegate->dodovevazuRemoteServerConnectionPerformRemoteControlRequest(*this, command))
        return replyFailure(replyID, QStringLiteral("Remote control is not available for the current source."));
    sendReplyForID(replyID, {{SVDodovevazuSuccessKey, true}});
}

void CWDodovevazuRemoteServerConnection::getRemoteCommandCapabilitiesRequestWithData(const QVariantMap &,
                                                                                    const QString &replyID)
{
    // These three are the names remoteCommandRequestWithData() understands; a command added there
    // has to be listed here for clients to learn of it. The answer is the same whatever is allowed
    // at the moment.
    const QVariantMap cwr{{SVDodovevazuRemoteCommandCommandsKey,
                           QVariantList{SVDodovevazuPlayPause, SVDodovevazuNextTrack, SVDodovevazuPreviousTrack}}};
    sendReplyForID(replyID, {{SVDodovevazuRemoteCommandProtocolKey,
                              QVariantMap{{SVDodovevazuRemoteCommandProtocolDACP, QVariantMap()},
                                          {SVDodovevazuRemoteCommandProtocolCWR, cwr}}}});
}

void CWDodovevazuRemoteServerConnection::setSpeakerVolumeRequestWithData(const QVariantMap &data, const QString &replyID)
{
    // Depends on remote control alone: volumes can be set while reverse connect is off.
    if (!allowRemoteControl())
        return replyFailure(replyID, QStringLiteral("Remote control is disabled."));
    if (!data.contains(SVDodovevazuSpeakerLongIdentifierKey))
        return replyFailure(replyID, QStringLiteral("Missing speaker longIdentifier"));
    const QVariant identifier = data.value(SVDodovevazuSpeakerLongIdentifierKey);
    const std::shared_ptr<CWSpeaker> speaker = speakerMatchingLongIdentifier(identifier);
    if (!speaker)
        return replyFailure(replyID, QStringLiteral("No speaker was found with the longIdentifier %1").arg(describe(identifier)));
    const QVariant volume = data.value(SVDodovevazuSpeakerVolumeKey);
    // A volume from the network that is no finite number never reaches a speaker.
    if (!isNumber(volume) || !std::isfinite(volume.toDouble()))
        return replyFailure(replyID, QStringLiteral("Invalid volume value: %1").arg(describe(volume)));
    // Placed after all checks, so a refused request leaves the link to the system volume as it
    // was. It is undone before the speaker's volume is set, so the new value is applied to a
    // cabinet that no longer follows the system.
    if (m_environment->speakerCabinet)
        m_environment->speakerCabinet->setLinksVolumeToSystem(false);
    speaker->setVolume(float(volume.toDouble()));
    sendReplyForID(replyID, {{SVDodovevazuSuccessKey, true}});
}

// ---- now playing and sources

namespace {

/// "scaleFactor": 1 when absent; the error text when it is not a usable number.
std::optional<QString> readScaleFactor(const QVariantMap &data, double *scale)
{
    *scale = 1;
    // The result was set to 1 just before, so both absence and an error leave a usable number
    // behind. The return value is the error text; no value means success.
    if (!data.contains(SVDodovevazuMetadataScaleFactorKey))
        return std::nullopt;
    const QVariant value = data.value(SVDodovevazuMetadataScaleFactorKey);
    if (!isNumber(value))
        return QStringLiteral("Scale factor is not a number: %1").arg(describe(value));
    // Written as "not at least 1" because any comparison with NaN is false: NaN fails here, where
    // "less than 1" would let it through. 0.5 is refused, 2 accepted, and infinity is caught by
    // the second test.
    if (!(value.toDouble() >= 1) || !std::isfinite(value.toDouble()))
        return QStringLiteral("Invalid scale factor: %1").arg(describe(value));
    *scale = value.toDouble();
    return std::nullopt;
}

} // namespace

// Finds one piece of metadata. For pictures, value is the side length the client wants; for the
// other keys it is ignored. An invalid result means there is nothing to tell, and the caller then
// leaves the key out of its reply.
QVariant CWDodovevazuRemoteServerConnection::_sourceMetadataValueForKey(const QString &key, const QVariant &value,
                                                                        double scaleFactor) const
{
    CWSpeakerMetadataProvider *provider = m_environment->metadataProvider;
    // Null and empty differ: a null string leaves the key out, an empty but non-null one is sent
    // as empty text.
    const auto text = [](const QString &string) { return string.isNull() ? QVariant() : QVariant(string); };
    const auto imageSide = [&value, scaleFactor]() {
        // A size that is not a number becomes 0, which the picture branches treat as no picture,
        // so one bad entry does not fail the whole request.
        return isNumber(value) ? CWDodovevazuImageEncoder::pixelSide(value.toDouble(), scaleFactor) : 0;
    };
    const auto encoded = [](const QString &base64) { return base64.isEmpty() ? QVariant() : QVariant(base64); };

    if (key == SVDodovevazuIconMetadata) {
        const int side = imageSide();
        if (!provider || side <= 0)
            return {};
        return encoded(m_imageEncoder->base64ForIcon(QStringLiteral("metadata-source-icon"), provider->speakerMetadataSourceIcon(), side));
    }
    if (key == SVDodovevazuAlbumArtMetadata) {
        const int side = imageSide();
        if (!provider || side <= 0)
            return {};
        // The art arrives as encoded image bytes and is decoded and scaled for each request,
        // whereas icons go through the connection's encoder object under a name.
        const QByteArray art = provider->speakerMetadataAlbumArt();
        if (art.isEmpty())
            return {};
        return encoded(CWDodovevazuImageEncoder::scaledBase64ForImage(QImage::fromData(art), side));
    }
    // Both keys give the plain computer icon. The branch stands before the general provider check,
    // so it works when no provider is set.
    if (key == SVDodovevazuMachineIconMetadata || key == SVDodovevazuMachineIconAndScreenshotMetadata) {
        const int side = imageSide();
        if (side <= 0 || !CWDodovevazuImageEncoder::canDrawIcons())
            return {};
        return encoded(m_imageEncoder->base64ForIcon(QStringLiteral("metadata-machine-icon"), computerIcon(), side));
    }
    // Also independent of the provider. The result is a real boolean, so the key is in the reply
    // even when the answer is false. The cast is needed because the delegate takes a non-const
    // connection.
    if (key == SVDodovevazuRemoteControlAvailableMetadata) {
        auto *self = const_cast<CWDodovevazuRemoteServerConnection *>(this);
        return _delegate && _delegate->dodovevazuRemoteServerConnectionRemoteControlAvailable(*self);
    }
    // Everything below reads from the provider, so the keys that can do without one have to stay
    // above this line.
    if (!provider)
        return {};
    if (key == SVDodovevazuAlbumMetadata)
        return text(provider->speakerMetadataAlbum());
    if (key == SVDodovevazuArtistMetadata)
        return text(provider->speakerMetadataArtist());
    if (key == SVDodovevazuTitleMetadata)
        return text(provider->speakerMetadataTitle());
    if (key == SVDodovevazuMachineModelMetadata)
        return text(provider->speakerMetadataMachineModel());
    if (key == SVDodovevazuMachineNameMetadata)
        return text(provider->speakerMetadataMachineName());
    if (key == SVDodovevazuBundleidMetadata)
        return text(provider->speakerMetadataSourceBundleID());
    if (key == SVDodovevazuSourceNameMetadata)
        return text(provider->speakerMetadataSourceName());
    if (key == SVDodovevazuSelectableSourceidMetadata)
        return text(provider->speakerMetadataSourceSelectableID());
    if (key == SVDodovevazuSelectableSourceTypeMetadata)
        return text(provider->speakerMetadataSourceSelectableType());
    if (key == SVDodovevazuTrackMetadataAvailableMetadata)
        return provider->speakerMetadataCanProvideTrackMetadata();
    // An unknown key is left out of the reply instead of failing the request, so a client can ask
    // for more than is known here.
    return {};
}

void CWDodovevazuRemoteServerConnection::getSourceMetadataRequestWithData(const QVariantMap &data, const QString &replyID)
{
    // What plays here, and pictures of it, go only to clients reverse connect lets in.
    if (!allowReverseConnect())
        return replyFailure(replyID, QStringLiteral("Reverse connect is disabled"));
    double scale = 1;
    if (const auto error = readScaleFactor(data, &scale))
        return replyFailure(replyID, *error);
    QVariantMap metadata;
    const QVariant requested = data.value(SVDodovevazuRequestedDataKey);
    // Anything but a map, or nothing at all, gives a successful reply with empty metadata. The
    // map's keys name the wanted items and its values carry the picture sizes.
    if (requested.typeId() == QMetaType::QVariantMap) {
        const QVariantMap keys = requested.toMap();
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            const QVariant value = _sourceMetadataValueForKey(it.key(), it.value(), scale);
            if (value.isValid())
                metadata.insert(it.key(), value);
        }
    }
    sendReplyForID(replyID, {{SVDodovevazuMetadataKey, metadata}});
}

void CWDodovevazuRemoteServerConnection::getSourceListRequestWithData(const QVariantMap &data, const QString &replyID)
{
    if (!allowReverseConnect())
        return replyFailure(replyID, QStringLiteral("Reverse connect is disabled"));
    if (!data.contains(QStringLiteral("iconSize")))
        return replyFailure(replyID, QStringLiteral("Missing icon size."));
    const QVariant iconSize = data.value(QStringLiteral("iconSize"));
    if (!isNumber(iconSize))
        return replyFailure(replyID, QStringLiteral("Icon size is not a number: %1").arg(describe(iconSize)));
    // The same form as in readScaleFactor(), for the same reason: NaN must fail. Size and scale
    // have both been checked before pixelSide() combines them.
    if (!(iconSize.toDouble() >= 1) || !std::isfinite(iconSize.toDouble()))
        return replyFailure(replyID, QStringLiteral("Invalid icon size: %1").arg(describe(iconSize)));
    double scale = 1;
    if (const auto error = readScaleFactor(data, &scale))
        return replyFailure(replyID, *error);
    const int side = CWDodovevazuImageEncoder::pixelSide(iconSize.toDouble(), scale);

    // Every entry without its icon yet, and the icons to encode in the same order.
    struct Listed
    {
        QString key;
        QVariantList entries;
    };
    QList<Listed> lists;
    QList<CWDodovevazuImageEncoder::KeyedIcon> icons;
    // Adds to both lists in one step, so the n-th icon belongs to the n-th entry counted across
    // all types. With 2 devices, 3 applications and 1 system entry, icons 0 and 1, 2 to 4, and 5
    // belong together.
    const auto add = [&](const QString &type, const QList<CWDodovevazuSourceEntry> &sources) {
        Listed listed{type, {}};
        for (const CWDodovevazuSourceEntry &source : sources) {
            listed.entries << QVariantMap{{SVDodovevazuFriendlyNameKey, source.target->humanReadableDescription()},
                                          {SVDodovevazuIdentifierKey, source.identifier}};
            // The type is part of the icon's key, so the same identifier in two lists gives two
            // different keys.
            icons << CWDodovevazuImageEncoder::KeyedIcon{type + QLatin1Char('\n') + source.identifier, source.icon};
        }
        lists << listed;
    };
    add(SVDodovevazuSourceTypeAudioDevicesKey, CWDodovevazuSourceList::audioDevices(*m_environment));
    add(SVDodovevazuSourceTypeRecentApplicationsKey, CWDodovevazuSourceList::recentApplications(*m_environment));
    add(SVDodovevazuSourceTypeSystemAudioKey, CWDodovevazuSourceList::systemAudio());

    // Large icons take long to encode: the reply goes out when they are there, and the client's
    // other requests are served meanwhile.
    ++m_pendingReplies;
    // Encoding can outlast the client. A weak pointer lets the connection go meanwhile, and the
    // callback then ends without a reply.
    const std::weak_ptr<CWDodovevazuRemoteServerConnection> weak = weak_from_this();
    m_imageEncoder->encodeIcons(std::move(icons), side, [weak, lists, replyID](const QStringList &encodings) {
        const auto self = weak.lock();
        if (!self)
            return;
        // Balances the increment made before encoding. While the count is above zero the client is
        // not idle, so the callback must run exactly once: a missing call would keep the client
        // from ever being idle, a second one would upset the count.
        --self->m_pendingReplies;
        QVariantMap reply;
        qsizetype index = 0;
        for (const Listed &listed : lists) {
            QVariantList entries;
            for (const QVariant &entry : listed.entries) {
                QVariantMap item = entry.toMap();
                // The index moves on for every entry, with or without an icon, because it is
                // advanced in the initialiser and not in the body. Advancing only on success would
                // give all later entries the wrong icon. The encoder must return one string per
                // icon, empty where it has none.
                if (const QString &icon = encodings.at(index++); !icon.isEmpty())
                    item.insert(SVDodovevazuIconMetadata, icon);
                entries << item;
            }
            // A type without entries is left out of the reply altogether.
            if (!entries.isEmpty())
                reply.insert(listed.key, entries);
        }
        self->sendReplyForID(replyID, reply);
    });
}

void CWDodovevazuRemoteServerConnection::selectSourceRequestWithData(const QVariantMap &data, const QString &replyID)
{
    if (!allowRemoteControl())
        return replyFailure(replyID, QStringLiteral("Remote control is disabled."));
    if (!data.contains(SVDodovevazuIdentifierKey))
        return replyFailure(replyID, QStringLiteral("Missing identifier."));
    const QVariant identifier = data.value(SVDodovevazuIdentifierKey);
    if (!isString(identifier))
        return replyFailure(replyID, QStringLiteral("Identifier is not a string: %1").arg(describe(identifier)));
    if (!data.contains(SVDodovevazuTypeKey))
        return replyFailure(replyID, QStringLiteral("Missing type."));
    const QVariant type = data.value(SVDodovevazuTypeKey);
    if (!isString(type))
        return replyFailure(replyID, QStringLiteral("Type is not a string: %1").arg(describe(type)));
    const QString typeName = type.toString();
    // Checked before the lookup, so an unknown type gets an error of its own and is not reported
    // as a missing source.
    if (typeName != SVDodovevazuSourceTypeAudioDevicesKey && typeName != SVDodovevazuSourceTypeSystemAudioKey &&
        typeName != SVDodovevazuSourceTypeRecentApplicationsKey)
        return replyFailure(replyID, QStringLiteral("Unknown type: %1").arg(typeName));
    const std::shared_ptr<CWAudioTarget> target = CWDodovevazuSourceList::find(*m_environment, typeName, identifier.toString());
    // The source is looked up afresh, so one that was listed earlier and has gone since is
    // reported as not found. The same answer is given when the environment has no way to set a
    // source, which also guarantees the call at the end has a target function.
    if (!target || !m_environment->setSourceTarget)
        return replyFailure(replyID, QStringLiteral("Could not find audio source of type '%1' with identifier '%2'")
                                         .arg(typeName, identifier.toString()));
    // A microphone heard by another computer is the user's decision, not a client's.
    if (target->isAudioDeviceTarget() &&
        !(m_environment->allowsRemoteInputDeviceSelection && m_environment->allowsRemoteInputDeviceSelection()))
        return replyFailure(replyID, QStringLiteral("Choosing an input device from another computer is not allowed."));
    m_environment->setSourceTarget(target);
    sendReplyForID(replyID, {{SVDodovevazuSuccessKey, true}});
}

// ---- subscriptions and notifications

void CWDodovevazuRemoteServerConnection::subscribeRequestWithData(const QVariantMap &data, const QString &replyID)
{
    // The notifications a client may choose. Changes of metadata are not among them:
    // notifyMetadataChanged() goes to connected clients without a subscription. The password entry
    // adds a field to speaker records but starts no observer here.
    static const QStringList kSubscribable{
        SVDodovevazuRemoteControlChangedRequest, SVDodovevazuSpeakerConnectedChangedRequest,
        SVDodovevazuSpeakerListChangedRequest,   SVDodovevazuSpeakerNameChangedRequest,
        SVDodovevazuSpeakerPasswordChangedRequest, SVDodovevazuSpeakerVolumeChangedRequest,
    };
    QStringList kept;
    const QVariant names = data.value(SVDodovevazuSubscribedNotificationsKey);
    if (names.typeId() == QMetaType::QVariantList) {
        for (const QVariant &name : names.toList()) {
            // Unknown names, other types and repeats are left out silently. The client's order is
            // kept, and the reply lists what was accepted, so a client can see what it will get.
            if (isString(name) && kSubscribable.contains(name.toString()) && !kept.contains(name.toString()))
                kept << name.toString();
        }
    }
    // Each request replaces the whole set: volume first and name afterwards leaves name alone, and
    // an absent or empty list ends all subscriptions. It is stored before the records below are
    // built, since infoFromSpeaker() picks their fields by it.
    _subscriptions = QSet<QString>(kept.cbegin(), kept.cend());
    m_subscriptionOrder = kept;
    // Earlier observers go first; otherwise a client that subscribes twice would get each change
    // twice.
    m_speakerObserver.removeAll();

    QVariantMap reply{{SVDodovevazuSubscribedNotificationsKey, kept}};
    if (_subscriptions.contains(SVDodovevazuRemoteControlChangedRequest)) {
        reply.insert(SVDodovevazuCanConnectKey, allowReverseConnect());
        reply.insert(SVDodovevazuCanRemoteControlKey, allowRemoteControl());
    }
    if (_subscriptions.contains(SVDodovevazuSpeakerListChangedRequest)) {
        QVariantList speakers;
        for (const auto &speaker : allSpeakers()) {
            if (!speaker)
                continue;
            // Speakers of types the peer does not know are skipped. The list itself is in the
            // reply even if it ends up empty.
            if (const auto record = infoFromSpeaker(*speaker))
                speakers << *record;
        }
        reply.insert(SVDodovevazuSpeakersKey, speakers);
    }
    // No particular speaker is named, so one observer covers those added later. The handler finds
    // the sender through speakerForNotificationObject().
    if (_subscriptions.contains(SVDodovevazuSpeakerConnectedChangedRequest))
        m_speakerObserver.observe(CWSpeakerDidChangeStateNotification, nullptr,
                                  [this](const Notification &notification) { speakerDidChangeState(notification); });
    if (_subscriptions.contains(SVDodovevazuSpeakerNameChangedRequest))
        m_speakerObserver.observe(CWSpeakerDidChangeNameNotification, nullptr,
                                  [this](const Notification &notification) { speakerDidChangeName(notification); });
    if (_subscriptions.contains(SVDodovevazuSpeakerVolumeChangedRequest))
        m_speakerObserver.observe(CWSpeakerDidChangeVolumeNotification, nullptr,
                                  [this](const Notification &notification) { speakerDidChangeVolume(notification); });
    sendReplyForID(replyID, reply);
}

void CWDodovevazuRemoteServerConnection::sendRemoteControlChanged()
{
    // Legacy peers do not know this message; for a change of reverse connect they are told through
    // setAllowReverseConnect() instead.
    if (!_connected || _isLegacyVersion || !_subscriptions.contains(SVDodovevazuRemoteControlChangedRequest))
        return;
    sendRequest(SVDodovevazuRemoteControlChangedRequest,
                QVariantMap{{SVDodovevazuCanRemoteControlKey, allowRemoteControl()},
                            {SVDodovevazuCanConnectKey, allowReverseConnect()}});
}

void CWDodovevazuRemoteServerConnection::sendLegacySpeakerStateChanged(const QStringList &macAddresses)
{
    sendRequest(SVDodovevazuSpeakerStateChangedRequest, QVariantMap{{SVDodovevazuIdentifiersKey, macAddresses}});
}

// The argument is unused. The message takes its values from the delegate, so the server has to
// change its own flag before it calls this, or clients would be sent the old one.
void CWDodovevazuRemoteServerConnection::setAllowRemoteControl(bool)
{
    sendRemoteControlChanged();
}

void CWDodovevazuRemoteServerConnection::setAllowReverseConnect(bool)
{
    if (!_isLegacyVersion) {
        sendRemoteControlChanged();
        return;
    }
    if (!_connected)
        return;
    // A legacy peer is told that the state of every speaker with a MAC address changed, since it
    // has no message for the setting itself. Speakers without an address are left out because it
    // could not identify them.
    QStringList macAddresses;
    for (const auto &speaker : allSpeakers())
        if (speaker && !speaker->macAddress().isEmpty())
            macAddresses << speaker->macAddress();
    sendLegacySpeakerStateChanged(macAddresses);
}

void CWDodovevazuRemoteServerConnection::notifyMetadataChanged()
{
    // Says only that something changed; the client has to ask for the details, where permission is
    // checked. Peers up to 1.1 are filtered out in sendRequest().
    if (_connected)
        sendRequest(SVDodovevazuSourceMetadataChangedRequest, QVariantMap());
}

// Does two jobs: it sends legacy peers their message itself, and it returns the speaker only for
// other peers that subscribed to the list. Null tells both callers there is nothing more to do.
std::shared_ptr<CWSpeaker> CWDodovevazuRemoteServerConnection::listChangeSpeaker(const Notification &notification)
{
    // Taken from the notification and not looked up in the cabinet, so it also works for a speaker
    // that has just been removed.
    const auto speaker = notification.userInfo.value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>();
    if (!speaker)
        return nullptr;
    // Legacy peers hear of any change by the speaker's MAC address, and nothing more.
    if (_isLegacyVersion) {
        if (!speaker->macAddress().isEmpty())
            sendLegacySpeakerStateChanged({speaker->macAddress()});
        return nullptr;
    }
    return _subscriptions.contains(SVDodovevazuSpeakerListChangedRequest) ? speaker : nullptr;
}

void CWDodovevazuRemoteServerConnection::speakerCabinetDidAddSpeaker(const Notification &notification)
{
    const auto speaker = listChangeSpeaker(notification);
    if (!speaker)
        return;
    if (const auto record = infoFromSpeaker(*speaker))
        sendRequest(SVDodovevazuSpeakerListChangedRequest,
                    QVariantMap{{SVSDodovevazuSpeakerListChangeTypeKey, QStringLiteral("add")},
                                {SVDodovevazuSpeakersKey, QVariantList{*record}}});
}

void CWDodovevazuRemoteServerConnection::speakerCabinetDidRemoveSpeaker(const Notification &notification)
{
    const auto speaker = listChangeSpeaker(notification);
    if (!speaker)
        return;
    // The long identifier is enough for the client to drop its entry, so no full record is built
    // for a speaker that is leaving.
    sendRequest(SVDodovevazuSpeakerListChangedRequest,
                QVariantMap{{SVSDodovevazuSpeakerListChangeTypeKey, QStringLiteral("remove")},
                            {SVDodovevazuSpeakersKey,
                             QVariantList{QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, speaker->longIdentifier()}}}}});
}

void CWDodovevazuRemoteServerConnection::speakerDidChangeState(const Notification &notification)
{
    const auto speaker = speakerForNotificationObject(notification.object);
    // Without a long identifier the client could not tell which speaker is meant, so nothing is
    // sent.
    if (!speaker || speaker->longIdentifier().isEmpty())
        return;
    sendRequest(SVDodovevazuSpeakerConnectedChangedRequest,
                QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, speaker->longIdentifier()},
                            {SVDodovevazuSpeakerConnectedKey, speaker->state() == CWDodovevazuSpeakerMonitor::kConnected}});
}

void CWDodovevazuRemoteServerConnection::speakerDidChangeName(const Notification &notification)
{
    const auto speaker = speakerForNotificationObject(notification.object);
    // An empty name is held back as well, so the client keeps the one it has.
    if (!speaker || speaker->longIdentifier().isEmpty() || speaker->displayName().isEmpty())
        return;
    sendRequest(SVDodovevazuSpeakerNameChangedRequest,
                QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, speaker->longIdentifier()},
                            {SVDodovevazuSpeakerName, speaker->displayName()}});
}

void CWDodovevazuRemoteServerConnection::speakerDidChangeVolume(const Notification &notification)
{
    const auto speaker = speakerForNotificationObject(notification.object);
    if (!speaker)
        return;
    sendRequest(SVDodovevazuSpeakerVolumeChangedRequest,
                QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, speaker->longIdentifier()},
                            {SVDodovevazuSpeakerVolumeKey, double(speaker->volume())}});
}

// ---- lifecycle

bool CWDodovevazuRemoteServerConnection::isIdleCandidate() const
{
    // Nothing subscribed, no speaker being switched and no reply being prepared. Any one of the
    // three is reason enough for the client to keep its place while it sends no requests.
    return _subscriptions.isEmpty() && _speakerMonitors.empty() && m_pendingReplies == 0;
}

// A client counts as linked when it is past the handshake, has something to wait for and reads
// what it is sent. With an unread timeout of 10 seconds, a client whose oldest unsent data has
// waited 12 is no longer linked, whatever it subscribed to.
bool CWDodovevazuRemoteServerConnection::isLinked() const
{
    if (m_invalidated || !isInMessagingMode() || isIdleCandidate())
        return false;
    // No value means nothing is waiting to be sent. A negative timeout is treated as 0, so that
    // any waiting data then ends the link.
    const auto unsent = connection() ? connection()->oldestUnsentTime() : std::nullopt;
    return !unsent
           || std::chrono::steady_clock::now() - *unsent
                  < std::chrono::duration<double>(std::max(0.0, m_environment->unreadTimeout));
}

bool CWDodovevazuRemoteServerConnection::isNewcomer() const
{
    // The grace ends with the first request that gets past the checks, a 404 included, with the
    // first dropped message, or with time. It uses the steady clock, so setting the computer's
    // time neither shortens nor extends it.
    return !m_wasAnswered && m_droppedMessages == 0
           && std::chrono::steady_clock::now() - m_connectedTime
                  < std::chrono::duration<double>(std::max(0.0, m_environment->newcomerGrace));
}

void CWDodovevazuRemoteServerConnection::noteRequest()
{
    m_wasAnswered = true;
    m_lastRequestTime = std::chrono::steady_clock::now();
    restartIdleTimer();
}

void CWDodovevazuRemoteServerConnection::restartIdleTimer()
{
    // The old timer is stopped before a new one is set, so at most one runs for a connection.
    if (m_idleTimer)
        m_idleTimer->invalidate();
    m_idleTimer.reset();
    // The phase is read when the timer is set, not when it fires, so a change of phase needs a
    // restart. An interval of zero or less turns the check off for that phase.
    const double interval = isInMessagingMode() ? m_environment->idleTimeout : m_environment->handshakeTimeout;
    if (m_invalidated || interval <= 0)
        return;
    const std::weak_ptr<CWDodovevazuRemoteServerConnection> weak = weak_from_this();
    m_idleTimer = Timer::scheduledTimer(interval, false, [weak](Timer &) {
        const auto strong = weak.lock();
        if (!strong || strong->m_invalidated)
            return;
        // A client that never finished its handshake, or that listens to nothing and waits for
        // nothing, must not hold one of the server's places for ever.
        if (!strong->isInMessagingMode() || strong->isIdleCandidate()) {
            FN_DEBUG_LOG(CWRDebugChannelName, "Closing idle remote-control connection");
            strong->close();
        } else {
            // The timer fires once, so it must be set again. Otherwise a client that was busy now,
            // say with a speaker being switched, would not be checked once that has finished and
            // it sends nothing more.
            strong->restartIdleTimer();
        }
    });
}

void CWDodovevazuRemoteServerConnection::invalidate()
{
    // The flag is set before anything is torn down, so calls that come back in during the teardown
    // see it and stop. Clearing the delegate ends all reports to the server, and permission
    // questions then answer no. The socket is not closed here; close() does that.
    m_invalidated = true;
    _connected = false;
    _delegate = nullptr;
    m_cabinetObserver.removeAll();
    m_speakerObserver.removeAll();
    // A monitor may be the caller that led here: each goes on a later pass.
    auto monitors = std::move(_speakerMonitors);
    // Emptied before the monitors are stopped, so a callback that still arrives searches an empty
    // list and not one being taken apart. Each monitor is stopped at once and destroyed later.
    _speakerMonitors.clear();
    for (auto &monitor : monitors) {
        monitor->invalidate();
        releaseLater(std::shared_ptr<CWDodovevazuSpeakerMonitor>(std::move(monitor)));
    }
    if (m_idleTimer)
        m_idleTimer->invalidate();
    m_idleTimer.reset();
    // Nothing more is read: an unfinished frame goes now, not whenever the object does.
    discardReceivedBytes();
}

void CWDodovevazuRemoteServerConnection::close()
{
    if (m_closed)
        return;
    // Set before the work begins, so that a call coming back in from the closing connection
    // returns at once.
    m_closed = true;
    // Comes before the connection is closed, so events raised by the closing find no delegate and
    // are not served as requests.
    invalidate();
    closeConnectionWithError(std::nullopt);
}
