// The receiver's connection to one sender's Dodovevazu remote-control service.
#include "dezovurodarazar/remote/CWRClient.h"

#include "dezovurodarazar/remote/SVSRemoteValues.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"
#include "foundation/HandOff.h"
#include "vadedeza/HWConnection.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNError.h"
#include "virirez/FNNetwork.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdint>

using svs_remote::describe;
using svs_remote::isNumber;

namespace {

// These four belong to the process, not to one client: a setter called on one CWRClient changes
// what every other client asks for too. A new value is not sent by itself; it goes out with the
// next refreshMetadata or refreshSourceList.
double sSourceIconSize = 16;
double sAlbumArtSize = 64;
double sMachineIconAndScreenshotSize = 64;
double sScaleFactor = 1;

// Zero, a negative number and NaN fail the comparison and leave the setting as it was, so a
// request is not sent with a size or scale of zero.
void setIfPositive(double *setting, double value)
{
    if (value > 0)
        *setting = value;
}

void logText(const QString &text)
{
    svs_remote::logFromSender(text);
}

/// "%1" of the message's text filled with the value.
void logWith(const char *format, const QVariant &value)
{
    // The lambda holds the value by reference, so it may be used only while this call lasts;
    // keeping it for later would need a copy.
    svs_remote::logFromSender([format, &value] { return QString::fromLatin1(format).arg(describe(value)); });
}

// Each byte becomes two upper-case hex digits, so 10 gives 0A. The result is empty when the
// address can't be read, and connectToSpeakerWithIdentifier refuses a legacy connect in that case.
QString primaryMACAddressText()
{
    std::uint8_t bytes[6];
    if (!FNPrimaryMACAddressGetBytes(bytes))
        return {};
    return QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                             bytes[5]);
}

} // namespace

// The service must not be null, since name(), isEqual() and hash() use it unchecked. Request
// timeouts and the introduction timeout both go through m_scheduler; when the caller passes an
// empty one, Timer takes its place.
CWRClient::CWRClient(std::shared_ptr<NetService> service, TimerScheduler scheduler)
    : m_service(std::move(service)), m_scheduler(std::move(scheduler))
{
    FN_PARAMETER_ASSERT(m_service);
    if (!m_scheduler)
        m_scheduler = [](double seconds, std::function<void()> fire) {
            return Timer::scheduledTimer(seconds, false, [fire = std::move(fire)](Timer &) { fire(); });
        };
}

// Timer callbacks and the metadata decode hold a weak pointer to m_alive and test its value before
// they touch the client. The flag is cleared first, so that one of them running from here on does
// nothing.
CWRClient::~CWRClient()
{
    *m_alive = false;
    invalidate();
}

// A resolve that is already running goes on with its own record, made from the former service; the
// new one counts from the next openConnection().
void CWRClient::setNetService(std::shared_ptr<NetService> service)
{
    FN_PARAMETER_ASSERT(service);
    m_service = std::move(service);
}

QString CWRClient::name() const
{
    return m_service->name();
}

bool CWRClient::isEqual(const CWRClient &other) const
{
    return m_service->isEqual(*other.m_service);
}

// Takes in the name alone. Services that share a name but differ otherwise get the same hash, and
// isEqual has to tell them apart. If equality ever ignored the name, equal clients could hash
// differently.
size_t CWRClient::hash() const
{
    return qHash(m_service->name());
}

// MARK: - Opening

ErrorOr CWRClient::openConnection()
{
    // With an address at hand the connection is opened at once, and its error is the return value.
    // The other path, through a resolve, can report a failure only later, by notification.
    if (!m_service->addresses().isEmpty())
        return openConnection(HWNetServiceConnection::create(m_service));
    // A browsed record has no address yet; without multicast name lookups in the system's resolver
    // the host name is no use, so the record is resolved to its addresses first.
    stopResolving();
    // A fresh record with the same domain, type and name is resolved, so m_service stays as it is.
    // The delegate is set before the resolve starts, so that no answer is missed.
    m_resolvingService = std::make_shared<NetService>(m_service->domain(), m_service->type(), m_service->name());
    m_resolvingService->setDelegate(this);
    m_resolvingService->resolveWithTimeout(kResolveTimeout);
    // No error here means only that the resolve has begun. The outcome arrives in
    // netServiceDidResolveAddress, netServiceDidNotResolve or netServiceDidStop.
    return std::nullopt;
}

// Ends the resolve and opens the connection. A callback from a record that is no longer the
// current one is ignored, and one without addresses leaves the resolve running, so a later
// callback can still bring them.
void CWRClient::netServiceDidResolveAddress(NetService *service)
{
    if (!m_resolvingService || service != m_resolvingService.get() || service->addresses().isEmpty())
        return;
    // A second owner is needed here: stopResolving() empties m_resolvingService, and the record is
    // still used below to create the connection.
    const std::shared_ptr<NetService> resolved = m_resolvingService;
    stopResolving();
    ErrorOr error;
    if (const auto connection = HWNetServiceConnection::create(resolved))
        error = openConnection(connection);
    else
        error = Error(NSNetServicesErrorDomain, NSNetServicesNotFoundError);
    // The caller of openConnection() was given no error long before this point, so a failure can
    // reach it only as a notification.
    if (error)
        NotificationCenter::defaultCenter().postNotification(HWConnectionDelegateErrorNotification, this,
                                                             {{HWConnectionDelegateErrorUserInfoKey, QVariant::fromValue(*error)}});
}

// Reports a failed or timed-out resolve once: stopResolving() empties m_resolvingService, so a
// second callback for the same record fails the test at the top.
void CWRClient::netServiceDidNotResolve(NetService *service, const Error &error)
{
    if (!m_resolvingService || service != m_resolvingService.get())
        return;
    stopResolving();
    NotificationCenter::defaultCenter().postNotification(HWConnectionDelegateErrorNotification, this,
                                                         {{HWConnectionDelegateErrorUserInfoKey, QVariant::fromValue(error)}});
}

void CWRClient::netServiceDidStop(NetService *service)
{
    // The resolve's time ran out before an address came.
    netServiceDidNotResolve(service, Error(NSNetServicesErrorDomain, NSNetServicesTimeoutError));
}

// Safe to call with no resolve running, as openConnection() and invalidate() both do. Afterwards
// m_resolvingService is empty, which is how the callbacks above recognise a late call.
void CWRClient::stopResolving()
{
    if (!m_resolvingService)
        return;
    std::shared_ptr<NetService> service = std::move(m_resolvingService);
    m_resolvingService.reset();
    // The stop below runs on a later pass of the event loop, perhaps after this client is
    // destroyed. The record must hold no pointer to it by then. The lambda's shared pointer keeps
    // the record itself alive until the stop.
    service->setDelegate(nullptr);
    // Not from inside the record's own callback: stop it on the next pass.
    QTimer::singleShot(0, [service] { service->stop(); });
}

// Both ways of opening end here. Once the connection is open, the sender has kIntroductionTimeout
// seconds to finish its introduction; readyToSendCWRMessages() stops that timer.
ErrorOr CWRClient::openConnection(std::shared_ptr<KS_HWConnection> connection)
{
    if (ErrorOr error = CWRConnectionDelegate::openConnection(std::move(connection)))
        return error;
    // Drops the timer of an earlier opening, which would otherwise fire against the new
    // connection. If the opening fails, this line isn't reached and an existing timer runs on.
    stopIntroductionTimer();
    const std::weak_ptr<bool> alive = m_alive;
    m_introductionTimer = m_scheduler(kIntroductionTimeout, [this, alive] {
        if (const auto strong = alive.lock(); strong && *strong)
            introductionDidTimeOut();
    });
    return std::nullopt;
}

// Does nothing if the connection has reached messaging mode in the meantime. Otherwise it closes
// the connection with an error that names the sender, the name passed through boundedText because
// it comes from the network.
void CWRClient::introductionDidTimeOut()
{
    m_introductionTimer.reset();
    if (isInMessagingMode())
        return;
    CWR_DEBUG("%s did not finish its introduction in %g s", qUtf8Printable(name()), kIntroductionTimeout);
    closeConnectionWithError(Error(CWRClientErrorDomain, CWRClientIntroductionTimedOutError,
                                   {{NSLocalizedDescriptionKey, QCoreApplication::translate("CWRClient", "The sender did not answer in time.")},
                                    {NSLocalizedRecoverySuggestionErrorKey,
                                     QCoreApplication::translate("CWRClient", "'%1' did not introduce itself within %2 seconds.")
                                         .arg(svs_remote::boundedText(name()))
                                         .arg(kIntroductionTimeout)}}));
}

// The member is emptied before the timer is invalidated, so a second call finds nothing to do.
void CWRClient::stopIntroductionTimer()
{
    if (const std::shared_ptr<Timer> timer = std::exchange(m_introductionTimer, nullptr))
        timer->invalidate();
}

// Stops what would call back later: the request timeouts, the introduction timeout and a running
// resolve. A metadata decode already given to the thread pool is not stopped; m_alive decides
// whether its result is used.
void CWRClient::invalidate()
{
    for (const std::shared_ptr<Timer> &timer : std::as_const(m_timers))
        timer->invalidate();
    m_timers.clear();
    stopIntroductionTimer();
    stopResolving();
}

// MARK: - Data

std::shared_ptr<SVSRemoteSpeaker> CWRClient::speakerWithIdentifier(const QString &longIdentifier) const
{
    return m_speakerList.speakerWithIdentifier(longIdentifier);
}

void CWRClient::setMetadataSourceIconSize(double size)
{
    setIfPositive(&sSourceIconSize, size);
}

void CWRClient::setMetadataAlbumArtSize(double size)
{
    setIfPositive(&sAlbumArtSize, size);
}

void CWRClient::setMetadataMachineIconAndScreenshotSize(double size)
{
    setIfPositive(&sMachineIconAndScreenshotSize, size);
}

void CWRClient::setMetadataScaleFactor(double scale)
{
    setIfPositive(&sScaleFactor, scale);
}

// MARK: - Requests

ErrorOr CWRClient::sendRequest(const QString &name, const std::optional<QVariantMap> &data)
{
    // Sends a request and remembers it under its ID until didReceiveReply() or timerDidFire()
    // takes it out again. No error means that it was sent, not that the sender agreed. An empty
    // name is a mistake of the caller.
    FN_ASSERT(!name.isEmpty(), "A request needs a name.");
    // Bounds what a sender that doesn't reply can pile up. Entries leave by a reply or a timeout,
    // so room comes back within kRequestTimeout seconds at the latest while the timers run.
    if (m_sentRequests.size() >= kMaximumPendingRequests)
        return Error(CWRClientErrorDomain, CWRClientTooManyRequestsError,
                     {{NSLocalizedDescriptionKey, QCoreApplication::translate("CWRClient", "Too many requests are waiting for the sender's replies.")}});
    // The ID is the counter as text, for example "7", because replies are matched by a string ID.
    // It keys both m_sentRequests and m_timers.
    const QString requestID = QString::number(m_requestIDCounter);
    QVariantMap message{{SVDodovevazuRequestName, name}, {SVDodovevazuRequestID, requestID}};
    if (data)
        message.insert(SVDodovevazuData, *data);
    // Sending comes before any bookkeeping: a failed send leaves no entry and no timer behind, and
    // since the counter has not moved, the next request uses the same ID.
    if (ErrorOr error = sendCWRMessage(message))
        return error;
    m_sentRequests.insert(requestID, message);
    ++m_requestIDCounter;
    // The callback carries the ID rather than the request, so that timerDidFire() can look up
    // whether it is still waiting.
    m_timers.insert(requestID, m_scheduler(kRequestTimeout, [alive = std::weak_ptr<bool>(m_alive), this, requestID] {
        if (const auto strong = alive.lock(); strong && *strong)
            timerDidFire(requestID);
    }));
    return std::nullopt;
}

// Ends a request that got no reply. Its ID is forgotten here, so a reply that comes later is
// logged by didReceiveReply() and dropped.
void CWRClient::timerDidFire(const QString &requestID)
{
    m_timers.remove(requestID);
    if (!m_sentRequests.contains(requestID))
        return;
    const QVariantMap request = m_sentRequests.take(requestID);
    requestDidEnd(request);
    const QString name = request.value(SVDodovevazuRequestName).toString();
    // Connecting and disconnecting have error codes of their own, the same ones
    // handleSuccessReply() uses for a refusal. Other requests share the general timeout code.
    qint64 code = CWRClientRequestTimedOutError;
    if (name == SVDodovevazuConnectToSpeakerRequest)
        code = CWRClientConnectToSpeakerError;
    else if (name == SVDodovevazuDisconnectSpeakerRequest)
        code = CWRClientDisconnectFromSpeakerError;
    const Error error(CWRClientErrorDomain, code,
                      {{NSLocalizedDescriptionKey, QCoreApplication::translate("CWRClient", "Timeout Error")},
                       {NSLocalizedRecoverySuggestionErrorKey,
                        QCoreApplication::translate("CWRClient", "The '%1' request timed out. Please check your local network connections.")
                            .arg(name)}});
    // Names the speaker where the request was about one. A connect to a legacy sender carries
    // SVDodovevazuIdentifierKey instead, so the text stays empty and postError() leaves the
    // speaker out.
    QString longIdentifier;
    if (code != CWRClientRequestTimedOutError)
        longIdentifier = request.value(SVDodovevazuData).toMap().value(SVDodovevazuSpeakerLongIdentifierKey).toString();
    postError(error, longIdentifier);
}

// Asks for everything known about the current source. The three image entries carry the wanted
// size, the others just true. The reply goes to handleMetadataReply().
void CWRClient::refreshMetadata()
{
    const QVariantMap requested{
        {SVDodovevazuIconMetadata, sSourceIconSize},
        {SVDodovevazuMachineIconAndScreenshotMetadata, sMachineIconAndScreenshotSize},
        {SVDodovevazuAlbumArtMetadata, sAlbumArtSize},
        {SVDodovevazuAlbumMetadata, true},
        {SVDodovevazuArtistMetadata, true},
        {SVDodovevazuMachineModelMetadata, true},
        {SVDodovevazuMachineNameMetadata, true},
        {SVDodovevazuBundleidMetadata, true},
        {SVDodovevazuSourceNameMetadata, true},
        {SVDodovevazuTitleMetadata, true},
        {SVDodovevazuRemoteControlAvailableMetadata, true},
        {SVDodovevazuTrackMetadataAvailableMetadata, true},
    };
    // At most one metadata request waits at a time. If three changes are announced while one
    // waits, they set the same flag three times, and the end of the waiting request sends one
    // more, which covers all three.
    const bool waiting = std::any_of(m_sentRequests.cbegin(), m_sentRequests.cend(), [](const QVariantMap &request) {
        return request.value(SVDodovevazuRequestName).toString() == SVDodovevazuGetSourceMetadataRequest;
    });
    if (waiting) {
        m_metadataRefreshWanted = true;
        return;
    }
    if (ErrorOr error = sendRequest(SVDodovevazuGetSourceMetadataRequest,
                                    QVariantMap{{SVDodovevazuRequestedDataKey, requested},
                                                {SVDodovevazuMetadataScaleFactorKey, sScaleFactor}}))
        logText(QStringLiteral("refreshMetadata: %1").arg(error->debugDescription()));
}

// Unlike refreshMetadata(), calls are not merged: each sends a request, and each good reply
// replaces the whole of m_sourceList.
void CWRClient::refreshSourceList()
{
    if (ErrorOr error = sendRequest(SVDodovevazuGetSourceListRequest,
                                    QVariantMap{{QStringLiteral("iconSize"), sSourceIconSize},
                                                {QStringLiteral("scaleFactor"), sScaleFactor}}))
        logText(QStringLiteral("refreshSourceList: %1").arg(error->debugDescription()));
}

// Used for legacy senders, which are asked about this receiver's own address instead of sending a
// speaker list. The answer arrives in handleCanConnectReply().
void CWRClient::refreshCanConnect()
{
    if (ErrorOr error = sendRequest(SVDodovevazuCanConnectToSpeakerRequest,
                                    QVariantMap{{SVDodovevazuIdentifierKey, m_legacyIdentifier}}))
        logText(QStringLiteral("Error sending canConnect: %1").arg(error->debugDescription()));
}

// Sends the metadata request that was held back while this one waited. Call it only after the
// request has left m_sentRequests: refreshMetadata() would otherwise find it still waiting, set
// the flag again and send nothing.
void CWRClient::requestDidEnd(const QVariantMap &request)
{
    if (m_metadataRefreshWanted && request.value(SVDodovevazuRequestName).toString() == SVDodovevazuGetSourceMetadataRequest) {
        m_metadataRefreshWanted = false;
        refreshMetadata();
    }
}

// True means that the request went out, not that the speaker is connected. A refusal or a timeout
// follows as CWRClientErrorNotification.
bool CWRClient::connectToSpeakerWithIdentifier(const QString &longIdentifier)
{
    QVariantMap data;
    if (m_isLegacyVersion) {
        // A legacy sender connects the speaker of this receiver's own address.
        if (m_legacyIdentifier.isEmpty())
            return false;
        data.insert(SVDodovevazuIdentifierKey, m_legacyIdentifier);
    } else {
        if (longIdentifier.isEmpty()) {
            logText(QStringLiteral("connect with nil speaker identifier"));
            return false;
        }
        data.insert(SVDodovevazuSpeakerLongIdentifierKey, longIdentifier);
    }
    if (ErrorOr error = sendRequest(SVDodovevazuConnectToSpeakerRequest, data)) {
        logText(QStringLiteral("connect to speaker: %1").arg(error->debugDescription()));
        return false;
    }
    return true;
}

// Returns false without a log line for a legacy sender, since this request names the speaker by
// its long identifier, which connecting to such a sender does not use either. True means only that
// the request was sent.
bool CWRClient::disconnectSpeakerWithIdentifier(const QString &longIdentifier)
{
    if (m_isLegacyVersion)
        return false;
    if (longIdentifier.isEmpty()) {
        logText(QStringLiteral("disconnect with nil speaker identifier"));
        return false;
    }
    if (ErrorOr error = sendRequest(SVDodovevazuDisconnectSpeakerRequest,
                                    QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, longIdentifier}})) {
        logText(QStringLiteral("connect to speaker: %1").arg(error->debugDescription()));
        return false;
    }
    return true;
}

// A volume outside 0 to 1 is refused, not clamped: 1.2 is logged and nothing is sent. The speaker
// list is not changed here; it follows from the sender's volume notification.
void CWRClient::setSpeakerVolume(double volume, const QString &longIdentifier)
{
    if (longIdentifier.isEmpty()) {
        logText(QStringLiteral("set speaker volume with nil speaker identifier"));
        return;
    }
    // Written as a negated range test on purpose: NaN fails both comparisons, whereas testing for
    // below 0 or above 1 would let it through.
    if (!(volume >= 0.0 && volume <= 1.0)) { // NaN too
        logText(QString::asprintf("set speaker volume with invalid value: %f", volume));
        return;
    }
    if (ErrorOr error = sendRequest(SVDodovevazuSetSpeakerVolumeRequest,
                                    QVariantMap{{SVDodovevazuSpeakerLongIdentifierKey, longIdentifier},
                                                {SVDodovevazuSpeakerVolumeKey, volume}}))
        logText(QStringLiteral("set speaker volume: %1").arg(error->debugDescription()));
}

// Nothing changes locally. A refusal is posted by handleSuccessReply() with
// CWRClientSelectSourceError.
void CWRClient::selectSource(const SVSAudioSource &source)
{
    if (ErrorOr error = sendRequest(SVDodovevazuSelectSourceRequest,
                                    QVariantMap{{SVDodovevazuIdentifierKey, source.identifier()},
                                                {SVDodovevazuTypeKey, source.type()}}))
        logText(QStringLiteral("selectSource: %1").arg(error->debugDescription()));
}

// An empty command is a mistake of the caller and asserts; a failed send is only logged.
void CWRClient::remoteControlCommand(const QString &command)
{
    FN_PARAMETER_ASSERT(!command.isEmpty());
    if (ErrorOr error = sendRequest(SVDodovevazuRemoteCommandRequest, QVariantMap{{SVDodovevazuCommandNameKey, command}}))
        logText(QStringLiteral("remote control command %1: %2").arg(command, error->debugDescription()));
}

// MARK: - Readiness

QStringList CWRClient::subscribedNotifications() const
{
    // The list serves three places, which must agree: the subscribe request, the check of its
    // reply, where the order counts as well, and the filter in didReceiveRequest(). It depends on
    // m_isUpgradableVersion, so the version has to be settled first.
    if (m_isUpgradableVersion)
        return {SVDodovevazuRemoteControlChangedRequest};
    return {SVDodovevazuRemoteControlChangedRequest, SVDodovevazuSpeakerConnectedChangedRequest,
            SVDodovevazuSpeakerListChangedRequest,   SVDodovevazuSpeakerNameChangedRequest,
            SVDodovevazuSpeakerPasswordChangedRequest, SVDodovevazuSpeakerVolumeChangedRequest};
}

// Runs when the introduction is done: works out what kind of sender this is, then asks for its
// state. The flags must be set before the requests, because they choose which requests go out and
// what is subscribed to.
void CWRClient::readyToSendCWRMessages()
{
    stopIntroductionTimer();
    const qint64 major = remoteMajorVersion();
    const qint64 minor = remoteMinorVersion();
    // Both flags start afresh, so that a sender which comes back with another version is not
    // treated as the one before.
    m_isLegacyVersion = false;
    m_isUpgradableVersion = false;
    // Versions 1.0 to 1.2 are legacy, 1.3 and 1.4 are upgradable, and 1.5 or 2.0 set neither flag.
    // Anything below 1, such as 0.9, is logged and handled as legacy.
    if (major == 1 && minor <= 2) {
        m_isLegacyVersion = true;
    } else if (major == 1 && (minor == 3 || minor == 4)) {
        m_isUpgradableVersion = true;
    } else if (major < 1) {
        m_isLegacyVersion = true;
        logText(QString::asprintf("Unknown CWR Version %lld.%lld", major, minor));
    }

    refreshMetadata();
    // A legacy sender is asked whether it can connect to this receiver's own address. Newer ones
    // are asked for their sources and a subscription, whose reply also brings the remote-control
    // state and, unless the sender is upgradable, the speakers.
    if (m_isLegacyVersion) {
        m_legacyIdentifier = primaryMACAddressText();
        if (m_legacyIdentifier.isEmpty())
            logText(QStringLiteral("Can't get primary MAC address"));
        refreshCanConnect();
    } else {
        refreshSourceList();
        if (ErrorOr error = sendRequest(SVDodovevazuSubscribeRequest,
                                        QVariantMap{{SVDodovevazuSubscribedNotificationsKey, subscribedNotifications()}}))
            postError(*error);
    }
    // Set even if some of the requests above could not be sent; those failures are logged or
    // posted on their own.
    m_isCWRReady = true;
}

// MARK: - Receiving

void CWRClient::didReceiveCWRMessage(const QVariantMap &message)
{
    // The request name decides: a message that has one is handled as a request even if it also
    // carries a reply ID.
    if (message.contains(SVDodovevazuRequestName))
        didReceiveRequest(message.value(SVDodovevazuRequestName), message);
    else
        didReceiveReply(message);
}

// Matches a reply to the request that asked for it, ends that request and hands the data to its
// handler. A reply that can't be matched is logged and changes nothing.
void CWRClient::didReceiveReply(const QVariantMap &reply)
{
    if (!reply.contains(SVDodovevazuReplyID)) {
        logWith("Missing replyID: %1", reply);
        return;
    }
    const QVariant replyID = reply.value(SVDodovevazuReplyID);
    // IDs go out as strings, so a number is refused rather than converted.
    if (replyID.typeId() != QMetaType::QString) {
        logWith("Non-string replyID: %1", reply);
        return;
    }
    const QString requestID = replyID.toString();
    // A reply after its request timed out lands here too: the request is gone, so is the reply.
    if (!m_sentRequests.contains(requestID)) {
        logWith("Reply for non-existent request: %1", reply);
        return;
    }
    // The timer goes first, so that the timeout can't be reported for a request that has been
    // answered.
    if (const std::shared_ptr<Timer> timer = m_timers.take(requestID))
        timer->invalidate();
    // Taken out, not just read: requestDidEnd() relies on the request being gone, and the handlers
    // below still need its name and data.
    const QVariantMap request = m_sentRequests.take(requestID);
    // The same question may go again now (what changed since it was asked).
    requestDidEnd(request);

    // An error code ends the handling even if data came with it. It is logged, not posted, so no
    // listener hears of it; code 402 from a legacy sender isn't even logged.
    if (reply.contains(SVDodovevazuErrorCode)) {
        const QVariant code = reply.value(SVDodovevazuErrorCode);
        if (!isNumber(code))
            logWith("Invalid error code: %1", reply);
        else if (!(m_isLegacyVersion && code.toLongLong() == 402))
            logWith("CWR Error: %1", reply);
        return;
    }
    const QVariant dataValue = reply.value(SVDodovevazuData);
    if (dataValue.typeId() != QMetaType::QVariantMap) {
        logWith("Missing reply data: %1", reply);
        return;
    }
    // The handler is chosen by the name this client stored when it sent the request, not by
    // anything in the reply, so a sender can't steer its data to another handler.
    const QVariantMap data = dataValue.toMap();
    const QString name = request.value(SVDodovevazuRequestName).toString();
    if (name == SVDodovevazuSubscribeRequest)
        handleSubscribeReply(data);
    else if (name == SVDodovevazuGetSourceMetadataRequest)
        handleMetadataReply(data);
    else if (name == SVDodovevazuGetSourceListRequest)
        m_sourceList = SVSAudioSourceList::initWithCWRReply(data);
    else if (name == SVDodovevazuConnectToSpeakerRequest)
        handleSuccessReply(request, data, CWRClientConnectToSpeakerError, "Connect To Speaker");
    else if (name == SVDodovevazuDisconnectSpeakerRequest)
        handleSuccessReply(request, data, CWRClientDisconnectFromSpeakerError, "Disconnect From Speaker");
    else if (name == SVDodovevazuRemoteCommandRequest)
        handleSuccessReply(request, data, CWRClientRemoteControlError, "Remote Control");
    else if (name == SVDodovevazuSelectSourceRequest)
        handleSuccessReply(request, data, CWRClientSelectSourceError, "Select Source");
    else if (name == SVDodovevazuSetSpeakerVolumeRequest)
        handleSuccessReply(request, data, CWRClientSetSpeakerVolumeError, "Set Speaker Volume");
    else if (name == SVDodovevazuCanConnectToSpeakerRequest)
        handleCanConnectReply(data);
    else
        logWith("This should never happen. Unrecognized reply: %1", reply);
}

// Both values are checked before either is stored, so false means that the state is untouched.
// Posting the change is left to the caller.
bool CWRClient::didReceiveRemoteControlChanged(const QVariantMap &data)
{
    const QVariant canRemoteControl = data.value(SVDodovevazuCanRemoteControlKey);
    const QVariant canConnect = data.value(SVDodovevazuCanConnectKey);
    if (!isNumber(canRemoteControl) || !isNumber(canConnect))
        return false;
    const bool wasRemoteControllable = m_canRemoteControl;
    m_canRemoteControl = canRemoteControl.toBool();
    m_canReverseConnect = canConnect.toBool();
    // Only a change of state acts: gaining remote control asks for the sources, losing it drops
    // the list, and a repeated true sends nothing.
    if (m_canRemoteControl != wasRemoteControllable) {
        if (m_canRemoteControl)
            refreshSourceList();
        else
            m_sourceList.reset();
    }
    return true;
}

void CWRClient::handleSubscribeReply(const QVariantMap &data)
{
    const QVariant notifications = data.value(SVDodovevazuSubscribedNotificationsKey);
    // Either list type is accepted, because the same array of strings can be held as a list of
    // variants or as a string list.
    if (notifications.typeId() != QMetaType::QVariantList && notifications.typeId() != QMetaType::QStringList) {
        logWith("Missing notifications from subscribe reply: %1", data);
        return;
    }
    // A difference, even just in the order, is logged in the debug channel and the reply is still
    // used.
    if (notifications.toStringList() != subscribedNotifications())
        FN_DEBUG_LOG(FNApplicationChannel, "Unexpected subscriptions: %s", qUtf8Printable(describe(notifications)));
    if (!didReceiveRemoteControlChanged(data)) {
        logWith("Invalid subscribe reply: %1", data);
        return;
    }
    // An upgradable sender was not asked for any speaker notifications, so speakers are not
    // expected in its reply. For others a missing list is logged, and the change is posted all the
    // same.
    if (!m_isUpgradableVersion) {
        const QVariant speakers = data.value(SVDodovevazuSpeakersKey);
        if (speakers.typeId() == QMetaType::QVariantList)
            m_speakerList.addSpeakers(speakers.toList());
        else
            logWith("Missing speakers from subscribe reply: %1", data);
    }
    post(CWRClientDidChangeNotification);
}

// Metadata without images is applied on the spot. With images it is decoded on a thread of the
// pool, and whatever arrives meanwhile has to queue behind it.
void CWRClient::handleMetadataReply(const QVariantMap &data)
{
    const QVariant metadata = data.value(SVDodovevazuMetadataKey);
    if (metadata.typeId() != QMetaType::QVariantMap) {
        logWith("Missing metadata: %1", data);
        return;
    }
    // While a decode runs everything after it waits, so that an older reply never lands last.
    if (m_isDecodingMetadata || SVSMetadata::carriesImages(metadata.toMap())) {
        // There is one waiting place, and a newer reply overwrites it. If B and then C arrive
        // while A is decoded, B is lost; when A is done it is discarded, and C is decoded and
        // applied.
        m_waitingMetadata = metadata.toMap();
        if (!m_isDecodingMetadata)
            decodeWaitingMetadata();
        return;
    }
    applyMetadata(SVSMetadata::initWithCWRMetadata(metadata.toMap()));
}

// Expects m_waitingMetadata to hold a value and no decode to be running. It empties the place
// before starting, so that a value found there afterwards is known to be newer.
void CWRClient::decodeWaitingMetadata()
{
    QVariantMap metadata = std::move(*m_waitingMetadata);
    m_waitingMetadata.reset();
    m_isDecodingMetadata = true;
    // Through Qt's queues both ways, the hand-overs announced to the thread checker (handOff).
    QThreadPool::globalInstance()->start(foundation::handOff([metadata = std::move(metadata), alive = std::weak_ptr<bool>(m_alive), this] {
        // On the pool's thread the client may already be gone. This step works on its own copy and
        // just passes the pointer on; it must not touch a member.
        SVSMetadata decoded = SVSMetadata::initWithCWRMetadata(metadata);
        // The result goes back to the application object's thread, and only there are the alive
        // flag tested and the members changed.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            foundation::handOff([decoded = std::move(decoded), alive, this]() mutable {
                if (const auto strong = alive.lock(); !strong || !*strong)
                    return;
                // Cleared before the branch below, since decodeWaitingMetadata() sets it again for
                // the next decode.
                m_isDecodingMetadata = false;
                // A newer one came meanwhile: it is what the sender says now, this one is past.
                if (m_waitingMetadata) {
                    decodeWaitingMetadata();
                    return;
                }
                applyMetadata(std::move(decoded));
            }),
            Qt::QueuedConnection);
    }));
}

// The old source name has to be read before the move overwrites it. A different name means another
// source, so the source list is asked for again where remote control is available. The
// notification is posted even if nothing differs.
void CWRClient::applyMetadata(SVSMetadata metadata)
{
    const QString previousSourceName = m_metadata.sourceName();
    m_metadata = std::move(metadata);
    if (isCurrentVersion() && m_canRemoteControl && m_metadata.sourceName() != previousSourceName)
        refreshSourceList();
    post(CWRMetadataDidChangeNotification);
}

// Shared by the requests whose reply is just a yes or no. A yes is silent; a no is posted as an
// error with the given code, and a reply without a numeric success value is only logged.
void CWRClient::handleSuccessReply(const QVariantMap &request, const QVariantMap &data, qint64 code, const char *title)
{
    const QVariant success = data.value(SVDodovevazuSuccessKey);
    if (!isNumber(success)) {
        logWith("Missing success: %1", data);
        return;
    }
    if (success.toBool())
        return;
    // This text stands when the sender gives no message. A message that is not a string drops the
    // whole error, leaving a log line.
    QString suggestion = QCoreApplication::translate("CWRClient", "Unknown error");
    if (data.contains(SVDodovevazuErrorMessageKey)) {
        const QVariant message = data.value(SVDodovevazuErrorMessageKey);
        if (message.typeId() != QMetaType::QString) {
            logWith("Bad errorMessage type: %1", data);
            return;
        }
        suggestion = svs_remote::boundedText(message.toString());
    }
    // The title is translated by itself and then set into the pattern, so "Select Source" gives
    // "Select Source Error".
    const Error error(CWRClientErrorDomain, code,
                      {{NSLocalizedDescriptionKey,
                        QCoreApplication::translate("CWRClient", "%1 Error").arg(QCoreApplication::translate("CWRClient", title))},
                       {NSLocalizedRecoverySuggestionErrorKey, suggestion},
                       {FNErrorSupressesDetailsDisplay, true}});
    QString longIdentifier;
    // Only these two errors name a speaker, taken from the request because the reply need not
    // repeat it.
    if (code == CWRClientConnectToSpeakerError || code == CWRClientDisconnectFromSpeakerError)
        longIdentifier = request.value(SVDodovevazuData).toMap().value(SVDodovevazuSpeakerLongIdentifierKey).toString();
    postError(error, longIdentifier);
}

void CWRClient::handleCanConnectReply(const QVariantMap &data)
{
    const QVariant canConnect = data.value(SVDodovevazuCanConnectKey);
    if (!isNumber(canConnect)) {
        logWith("Invalid canConnectToSpeaker reply: %1", data);
        return;
    }
    // An unchanged answer posts nothing, so repeated questions don't disturb the listeners.
    if (canConnect.toBool() == m_canReverseConnect)
        return;
    m_canReverseConnect = canConnect.toBool();
    post(CWRClientDidChangeNotification);
}

// Sorts what the sender sends unasked. The order matters: messages with a meaning of their own
// come first, then those of the sender's version, and what is left gets an error reply or a log
// line.
void CWRClient::didReceiveRequest(const QVariant &nameValue, const QVariantMap &message)
{
    if (nameValue.typeId() != QMetaType::QString) {
        logWith("Non-string request name: %1", message);
        return;
    }
    const QString name = nameValue.toString();
    const QVariant data = message.value(SVDodovevazuData);

    // Carries nothing that is read here; it only prompts a new question, and a burst of these is
    // merged by refreshMetadata().
    if (name == SVDodovevazuSourceMetadataChangedRequest) {
        refreshMetadata();
        return;
    }
    // Known but not used. Returning here keeps it from being answered with 404 as an unknown
    // request.
    if (name == SVDodovevazuSpeakerZeroconfRemovedRequest)
        return;
    if (m_isLegacyVersion && name == SVDodovevazuSpeakerStateChangedRequest) {
        if (data.typeId() != QMetaType::QVariantMap) {
            logWith("Speaker state changed missing data: %1", message);
            return;
        }
        const QVariant identifiers = data.toMap().value(SVDodovevazuIdentifiersKey);
        if (identifiers.typeId() != QMetaType::QVariantList) {
            logWith("Speaker state changed missing identifiers: %1", message);
            return;
        }
        const QVariantList list = identifiers.toList();
        // All identifiers are checked before any is used: one that is not a string rejects the
        // whole message.
        for (const QVariant &identifier : list) {
            if (identifier.typeId() != QMetaType::QString) {
                logWith("Speaker state changed invalid identifiers: %1", message);
                return;
            }
        }
        // The test for an empty identifier matters: with no address of our own, an empty entry in
        // the list would otherwise count as a match.
        if (!m_legacyIdentifier.isEmpty() && identifiers.toStringList().contains(m_legacyIdentifier))
            refreshCanConnect();
        return;
    }
    // What counts is the list for this sender's version. A speaker volume change from an
    // upgradable sender is not in it, so it falls through to the error reply below.
    if (!m_isLegacyVersion && subscribedNotifications().contains(name)) {
        if (data.typeId() != QMetaType::QVariantMap) {
            logWith("Subscribed notification missing data: %1", message);
            return;
        }
        didReceiveSubscribedNotification(name, data.toMap());
        return;
    }
    const QVariant requestID = message.value(SVDodovevazuRequestID);
    // Only a string ID can be echoed in a reply. The reply goes out directly, not through
    // sendRequest(), because no answer to it is awaited and it needs no timeout.
    if (requestID.typeId() == QMetaType::QString) {
        if (ErrorOr error = sendCWRMessage({{SVDodovevazuReplyID, requestID}, {SVDodovevazuErrorCode, 404}}))
            logText(QStringLiteral("Error sending reply: %1 request: %2").arg(error->debugDescription(), describe(message)));
        return;
    }
    logWith("Received unknown request: %1", message);
}

// Applies one of the subscribed changes. Remote control has its own notification and returns
// early; the speaker changes go to m_speakerList, whose result decides whether anything is posted.
void CWRClient::didReceiveSubscribedNotification(const QString &name, const QVariantMap &data)
{
    bool changed = false;
    if (name == SVDodovevazuRemoteControlChangedRequest) {
        if (!didReceiveRemoteControlChanged(data)) {
            logWith("Invalid remote control changed data: %1", data);
            return;
        }
        post(CWRClientDidChangeNotification);
        // Asked for on each valid message, even if the remote-control state is the same as before.
        refreshMetadata();
        return;
    }
    if (name == SVDodovevazuSpeakerConnectedChangedRequest) {
        changed = m_speakerList.changeSpeakerConnected(data);
    } else if (name == SVDodovevazuSpeakerNameChangedRequest) {
        changed = m_speakerList.changeSpeakerName(data);
    } else if (name == SVDodovevazuSpeakerPasswordChangedRequest) {
        changed = m_speakerList.changeSpeakerPassword(data);
    } else if (name == SVDodovevazuSpeakerVolumeChangedRequest) {
        changed = m_speakerList.changeSpeakerVolume(data);
    } else if (name == SVDodovevazuSpeakerListChangedRequest) {
        const QVariant changeType = data.value(SVSDodovevazuSpeakerListChangeTypeKey);
        if (changeType.typeId() != QMetaType::QString) {
            logWith("Invalid speaker list change type: %1", data);
            return;
        }
        // Just "add" and "remove" are known. Another word is refused before the speakers are
        // looked at, so it can't be taken for a removal.
        const bool adds = changeType.toString() == QLatin1String("add");
        if (!adds && changeType.toString() != QLatin1String("remove")) {
            logWith("Unknown speaker list change type: %1", data);
            return;
        }
        const QVariant speakers = data.value(SVDodovevazuSpeakersKey);
        if (speakers.typeId() != QMetaType::QVariantList) {
            logWith("Missing speakers from speaker list changed: %1", data);
            return;
        }
        changed = adds ? m_speakerList.addSpeakers(speakers.toList()) : m_speakerList.removeSpeakers(speakers.toList());
    }
    // Listeners get the sender's own data as user info, and hear nothing if the list reports no
    // change.
    if (changed)
        post(CWRSpeakersDidChangeNotification, data);
}

// MARK: - Notifications

void CWRClient::postError(const Error &error, const QString &longIdentifier)
{
    // The speaker's identifier is added only when there is one, so listeners have to expect its
    // key to be absent.
    QVariantMap userInfo{{CWRClientErrorUserInfoKey, QVariant::fromValue(error)}};
    if (!longIdentifier.isEmpty())
        userInfo.insert(CWRClientLongIdentifierUserInfoKey, longIdentifier);
    post(CWRClientErrorNotification, userInfo);
}

void CWRClient::post(const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().postNotification(name, this, userInfo);
}
