/*
 * Runs the RTSP control session with one remote speaker over a TCP socket. connect() opens the
 * socket and resets the session's state, after which OPTIONS, ANNOUNCE, SETUP and RECORD lead up
 * to the audio, and FLUSH, SET_PARAMETER, GET_PARAMETER and TEARDOWN act on the session they made.
 * The rtsp… methods build a request and pass it to _sendRequest(), which handles 401 and turns
 * status codes into errors. Below it _basicSendRequest() adds the shared headers, encrypts when a
 * cipher is set, writes, and uses _readReply() to gather the answer. Calls block their thread
 * until the reply or a deadline, while abort() takes a lock so that it can cut such a wait short.
 */
#include "engine/CWRTSPConnection.h"

#include "zirorez/au_time.h"
#include "engine/CWNetworkAddress.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPReplyReader.h"
#include "engine/CWRTSPSocket.h"
#include "engine/CWRTSPTimingListener.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"
#include "virirez/FNStackTrace.h"
#include "zirorez/RTPFramesPerPacket.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kUserAgentVersion = QStringLiteral("380.20.3");
const QString kDigestUser = QStringLiteral("iTunes");

/// Headers of the requests (SVCommonHeaderField… of the remote-control vocabulary).
const QString kDACPIDHeader = QStringLiteral("DACP-ID");
const QString kActiveRemoteHeader = QStringLiteral("Active-Remote");

constexpr qsizetype kReadChunk = 4096;
// Waits that end without the socket being readable, before the reading starts anyway.
constexpr int kMaximumIdleWaits = 5;

uint32_t randomUInt32()
{
    // If fewer than four random bytes come back, only those are copied and the rest of the value
    // stays zero, so nothing is read past the array.
    const QByteArray bytes = ks_randomDataOfLength(4);
    uint32_t value = 0;
    std::memcpy(&value, bytes.constData(), std::min<std::size_t>(sizeof value, std::size_t(bytes.size())));
    return value;
}

uint64_t secondsSince1904()
{
    // The epoch is built in UTC and compared with the UTC clock, so time zone and daylight saving
    // changes do not shift the number. connect() uses it as the client's session ID.
    static const QDateTime epoch(QDate(1904, 1, 1), QTime(0, 0), QTimeZone::utc());
    return uint64_t(epoch.secsTo(QDateTime::currentDateTimeUtc()));
}

/// The leading decimal number of the text as a port; none when it has none or it is no port.
std::optional<uint16_t> portOf(const QString &text)
{
    // Only ASCII digits count, since isDigit() also accepts digits of other scripts. "6001/udp"
    // gives 6001, while "", "0" and "70000" give no port.
    qsizetype digits = 0;
    while (digits < text.size() && text[digits].isDigit() && text[digits].unicode() < 128)
        ++digits;
    bool ok = false;
    const uint value = text.left(digits).toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return std::nullopt;
    return uint16_t(value);
}

/// The reply's CSeq; none when it has none that is a number (it is then taken as it comes).
std::optional<int32_t> cseqOf(const CWRTSPResponse &response)
{
    bool ok = false;
    const int32_t cseq = response.headerForKey(QStringLiteral("CSeq")).trimmed().toInt(&ok);
    return ok ? std::optional<int32_t>(cseq) : std::nullopt;
}

} // namespace

// The identifiers made here last as long as the object, so reconnecting keeps them. The
// Active-Remote number is padded to at least eight digits, 1234 becoming "00001234". A remote port
// of zero or less is stored as an empty string, which rtspSetup() reads as "send no header".
CWRTSPConnection::CWRTSPConnection(CWRemoteSpeakerPersonality *personality,
                                   std::weak_ptr<CWRTSPConnectionPasswordDelegate> passwordDelegate,
                                   const QString &dodovevazuRemoteAuthToken, const QString &DACPIdentifier,
                                   const QString &instanceIdentifier, int32_t dodovevazuRemotePort,
                                   const QString &speakerName)
    : mPersonality(personality), mPasswordDelegate(std::move(passwordDelegate)),
      mRTSPUserAgent(QStringLiteral("AirPlay/%1 (Macintosh; N; Intel)").arg(kUserAgentVersion)),
      mClientIdentifier(randomHexIdentifier()),
      mDACPIdentifier(DACPIdentifier.isEmpty() ? randomHexIdentifier() : DACPIdentifier),
      mInstanceIdentifier(instanceIdentifier),
      mDACPActiveRemoteIdentifier(QString::asprintf("%08u", randomUInt32())),
      mDodovevazuRemoteAuthToken(dodovevazuRemoteAuthToken),
      mDodovevazuRemotePort(dodovevazuRemotePort > 0 ? QString::asprintf("%i", dodovevazuRemotePort) : QString()),
      mSpeakerName(speakerName.isNull() ? QStringLiteral("") : speakerName)
{
    FN_PARAMETER_ASSERT(personality != nullptr);
    const std::optional<QString> debugActiveRemote =
        UserDefaults::standardUserDefaults().stringForKey(QStringLiteral("debug.dacpActiveRemoteIdentifier"));
    // A non-empty debug default replaces the random number, which gives a fixed Active-Remote
    // value from run to run.
    if (debugActiveRemote && !debugActiveRemote->isEmpty())
        mDACPActiveRemoteIdentifier = *debugActiveRemote;
}

CWRTSPConnection::~CWRTSPConnection()
{
    // Closing also ends the RTSP socket and the listeners' hold, which a connection released
    // without `close` would otherwise keep for the life of the process.
    _closeSocket();
    // rtspSetup() handed both shared listeners a plain pointer to this object, so it has to be
    // taken out of them before the memory goes.
    CWRTSPControlConnection::sharedListener().removeUDPConnection(this);
    CWRTSPTimingListener::sharedListener().removeUDPConnection(this);
}

// ---- accessors

void CWRTSPConnection::setAddress(const QByteArray &address)
{
    // The same address keeps the open socket and its session. A different one closes it, because
    // _openSocket() returns early while a socket is open and would go on using the old speaker.
    if (address == mSocketAddress)
        return;
    mSocketAddress = address;
    _closeSocket();
}

void CWRTSPConnection::incrementConnectionSequenceNumber()
{
    std::lock_guard lock(mConnectionSeqNumLock);
    ++mConnectionSeqNum;
}

uint32_t CWRTSPConnection::connectionSequenceNumber() const
{
    std::lock_guard lock(mConnectionSeqNumLock);
    return mConnectionSeqNum;
}

// The number in the notification is the caller's, not the current mConnectionSeqNum. The two
// differ when the counter has moved on since the connection that closed.
void CWRTSPConnection::connectionDidCloseWithSequenceNumber(uint32_t sequenceNumber)
{
    NotificationCenter::defaultCenter().postNotification(
        CWRTSPConnectionDidCloseNotification, this,
        {{CWRTSPConnectionDidCloseSequenceNumberUserInfoKey, QVariant::fromValue(qulonglong(sequenceNumber))}});
}

// Has to be called before rtspAnnounce() when the format is encrypted ALAC, which otherwise fails
// for lack of a key.
void CWRTSPConnection::setAudioKey(const QString &rsaAESKey, const QString &aesIV)
{
    mRSAAESKey = rsaAESKey;
    mAESIV = aesIV;
}

// The delegate is held weakly and asked again at each call, so a changed password takes effect
// with the next request. With the delegate gone the result is a null string, which callers treat
// as no password.
QString CWRTSPConnection::_password()
{
    const auto delegate = mPasswordDelegate.lock();
    return delegate ? delegate->rtspConnectionNeedsPassword(*this) : QString();
}

QString CWRTSPConnection::_localAirplayName() const
{
    const CWAppController *controller = CWAppController::sharedController();
    QString name = controller ? controller->localAirplayName() : QString();
    // Before the application has a name for this computer, the computer's own.
    return name.isEmpty() ? CWAppController::defaultHostName() : name;
}

// ---- connecting

ErrorOr CWRTSPConnection::_openSocket()
{
    // An open socket is kept as it is, so calling this twice does not leak a descriptor.
    if (mSocket >= 0)
        return std::nullopt;
    const QString address = FNStringForIPAddress(mSocketAddress);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP connecting to %s [%s]", qUtf8Printable(mSpeakerName), qUtf8Printable(address));
    const int socket = ConnectSocketWithTimeout(reinterpret_cast<const sockaddr *>(mSocketAddress.constData()),
                                                socklen_t(mSocketAddress.size()), mTimeouts.connect);
    if (socket < 0) {
        // errno is saved first because the logging below makes calls that may overwrite it.
        const int error = errno;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP connection to %s [%s] got error %s (%d)", qUtf8Printable(mSpeakerName),
                     qUtf8Printable(address), std::strerror(error), error);
        if (error == ETIMEDOUT)
            return CWRTSPError::connectionError(QStringLiteral("Zizarid timed out trying to connect to the remote speaker."));
        return CWRTSPError::connectionError(
            QStringLiteral("Zizarid was unable to connect to the remote speaker (errno: %1).").arg(error));
    }
    // Connecting runs without the lock, so abort() does not have to wait for it. The lock covers
    // only the moment the descriptor becomes visible, together with clearing the mark of an
    // earlier abort.
    std::lock_guard lock(mSocketLock);
    mSocket = socket;
    mAborted = false;
    return std::nullopt;
}

// May be called repeatedly, since a descriptor is closed only when it is not negative and is set
// to -1 afterwards. The AP2 cipher and shared key go with the socket, so a new connection does not
// start with old encryption state.
void CWRTSPConnection::_closeSocket()
{
    if (mSocket >= 0) {
        // The lock is held until mSocket is -1. Otherwise abort(), which takes the same lock,
        // could shut down a descriptor number that the system has already given to something else.
        std::lock_guard lock(mSocketLock);
        ::shutdown(mSocket, SHUT_RDWR);
        ::close(mSocket);
        mSocket = -1;
    }
    if (mAP2EventSocket >= 0) {
        ::close(mAP2EventSocket);
        mAP2EventSocket = -1;
    }
    mAP2Cipher.reset();
    mAP2SharedKey.clear();
}

// Succeeds at once on the socket side when one is open, but still resets the session: request
// numbers, server session ID and cached authentication start over, and the URI gets a new session
// ID.
ErrorOr CWRTSPConnection::connect()
{
    if (ErrorOr error = _openSocket())
        return error;

    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    QString localText;
    // The local end of the connected socket is the address this speaker is really reached from. It
    // goes into the session URI and the SDP; the guess by route and then the loopback address are
    // used only when the socket gives none.
    if (::getsockname(mSocket, reinterpret_cast<sockaddr *>(&local), &localLength) != 0)
        FNLogError(QStringLiteral("getsockname returned error %1 (%2)").arg(QString::fromLocal8Bit(std::strerror(errno))).arg(errno));
    else
        localText = FNStringForIPAddress(reinterpret_cast<const sockaddr *>(&local));
    if (localText.isEmpty())
        localText = CWNetworkAddress::bestLocalAddressForAddress(mSocketAddress);
    if (localText.isEmpty())
        localText = QStringLiteral("127.0.0.1");
    mLocalIPAddress = localText;
    mRemoteIPAddress = FNStringForIPAddress(mSocketAddress);

    // _basicSendRequest() increments before use, so the first request on a connection carries CSeq
    // 1.
    mRTSPNextSequenceID = 0;
    mSessionPlays = false;
    mReplyReader.reset(); // nothing of an earlier socket's stream belongs to this one
    mRAOPJackStatus = -1;
    // With no challenge cached, requests go out without a digest until this connection receives a
    // 401 of its own.
    mRTSPCachedAuthInfo.reset();
    mRTSPServerSessionID.clear();
    mRTSPClientSessionID = secondsSince1904();
    return std::nullopt;
}

// Ends the socket and the listeners' hold without sending anything. A speaker that should be told
// first needs rtspTeardown() before this.
void CWRTSPConnection::close()
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP connection to %s [%s] closing, called from %s", qUtf8Printable(mSpeakerName),
                 qUtf8Printable(mRemoteIPAddress), qUtf8Printable(FNStackTrace::fromCurrentStack().description()));
    _closeSocket();
    CWRTSPControlConnection::sharedListener().removeUDPConnection(this);
    CWRTSPTimingListener::sharedListener().removeUDPConnection(this);
}

// Leaves the descriptor open and mSocket unchanged, because the thread blocked in a read or write
// still uses it. _closeSocket() releases it later. The mark is set before the shutdown, so the
// woken thread can tell our own abort from a speaker that hung up.
void CWRTSPConnection::abort()
{
    std::lock_guard lock(mSocketLock);
    if (mSocket >= 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP connection to %s aborted", qUtf8Printable(mSpeakerName));
        mAborted = true;
        // Wakes a reply wait at once (the read sees the end of the stream) and fails every write.
        ::shutdown(mSocket, SHUT_RDWR);
    }
}

// An IPv6 address needs brackets in a URI, and its zone is cut off because it has meaning only on
// this computer: an address ending in "%en0" loses that ending. This applies to AP2 sessions;
// others get the address unchanged.
QString CWRTSPConnection::_sessionURI() const
{
    if (mIsAP2 && mLocalIPAddress.contains(u':')) {
        const QString host = mLocalIPAddress.section(u'%', 0, 0);
        return QStringLiteral("rtsp://[%1]/%2").arg(host).arg(mRTSPClientSessionID);
    }
    return QStringLiteral("rtsp://%1/%2").arg(mLocalIPAddress).arg(mRTSPClientSessionID);
}

CWRTSPRequest CWRTSPConnection::_request(const QString &method, const QString &uri) const
{
    CWRTSPRequest request = CWRTSPRequest::request();
    request.setMethod(method);
    request.setRequestURI(uri);
    return request;
}

// The play time is rounded to whole seconds and never goes below zero: 12.6 gives "npt=13-" and -3
// gives "npt=0-". RTP-Info names the sequence number and timestamp of the same moment.
CWRTSPRequest CWRTSPConnection::_recordRequest(const CWRTPTimeSignature &timeSignature) const
{
    CWRTSPRequest request = _request(QStringLiteral("RECORD"), _sessionURI());
    request.setHeader(QString::asprintf("npt=%.0f-", std::max(0.0, double(timeSignature.normalPlayTime))), QStringLiteral("Range"));
    request.setHeader(QString::asprintf("seq=%hu;rtptime=%u", timeSignature.sequence, timeSignature.timestamp),
                      QStringLiteral("RTP-Info"));
    return request;
}

// ---- sending

ErrorOr CWRTSPConnection::_basicSendRequest(CWRTSPRequest &request, std::optional<CWRTSPResponse> *responseOut)
{
    // Sends one request and takes the reply that belongs to it, without judging the status code,
    // which is left to _sendRequest(). Clearing the output first means that a failed write or read
    // leaves no response from an earlier attempt.
    if (responseOut)
        responseOut->reset();
    const QString quotedName = QStringLiteral("\"%1\"").arg(mSpeakerName);

    // Once a 401 has been cached, each request is signed in advance, which saves a refused round
    // trip. Without a password the request goes out unsigned.
    if (mRTSPCachedAuthInfo) {
        const QString password = _password();
        if (!password.isEmpty()) {
            // The last argument asks for lower-case hex unless the personality's value is 2, which
            // _sendRequest() sets for a single attempt.
            if (ErrorOr error = request.setDigestAuthForResponse(*mRTSPCachedAuthInfo, kDigestUser, password,
                                                                 mPersonality->wantsLowercaseAuthorization() != 2))
                return error;
        }
    }
    if (!mDodovevazuRemoteAuthToken.isEmpty())
        request.setHeader(mDodovevazuRemoteAuthToken, QStringLiteral("X-DodovevazuRemoteAuthToken"));
    // A resend gets a new number too, so a late answer to the first attempt can be told from the
    // answer to the second.
    ++mRTSPNextSequenceID;
    request.setHeader(QString::asprintf("%i", mRTSPNextSequenceID), QStringLiteral("CSeq"));
    request.setHeader(mRTSPUserAgent, QStringLiteral("User-Agent"));
    if (!mClientIdentifier.isEmpty())
        request.setHeader(mClientIdentifier, QStringLiteral("Client-Instance"));
    if (!mDACPIdentifier.isEmpty())
        request.setHeader(mDACPIdentifier, kDACPIDHeader);
    if (!mDACPActiveRemoteIdentifier.isEmpty())
        request.setHeader(mDACPActiveRemoteIdentifier, kActiveRemoteHeader);
    // Empty until rtspSetup() has read the ID from the speaker's reply, so the requests before
    // that carry no Session header.
    if (!mRTSPServerSessionID.isEmpty())
        request.setHeader(mRTSPServerSessionID, QStringLiteral("Session"));
    request.setHeader(QStringLiteral("Zizarid on %1").arg(_localAirplayName()), QStringLiteral("X-Apple-Client-Name"));

    // Serialised only after the last header is set, since a header added later would not be in
    // these bytes. The log uses a separate rendering of the request.
    QByteArray data = request.asData();
    CWDebugLogSendingData(request.asDataShownInLogs(), mSpeakerName, mRemoteIPAddress);
    CWStatisticsManager::sharedManager().postEvent(0, kCWStatisticsRTSPKey, this);
    // From here data holds the encrypted bytes, so the write loop and the sizes in the messages
    // count those and not the plain request.
    if (mAP2Cipher) {
        std::optional<QByteArray> sealed = mAP2Cipher->encryptWithData(data);
        if (!sealed)
            return CWRTSPError::connectionError(QStringLiteral("AP2: could not encrypt the request"), request);
        data = *sealed;
    }

    // Every byte goes out, however many writes it takes, within the write time-out.
    const double writeDeadline = au_now() + mTimeouts.write;
    qsizetype written = 0;
    while (written < data.size()) {
        // Each write gets only what is left of the total. With ten seconds allowed and four used
        // by a first partial write, the second has six. Once nothing is left, -4 stands for the
        // result and no write is tried.
        const double remaining = writeDeadline - au_now();
        const ssize_t result = remaining > 0 ? swrite(mSocket, data.constData() + written, size_t(data.size() - written), remaining)
                                             : -4;
        if (result <= 0) {
            // Read before the message is built, because later calls may change errno.
            const int error = errno;
            // After abort() writes fail because of our own shutdown, so the error says that
            // Zizarid stopped waiting instead of blaming the send.
            if (mAborted)
                return _stoppedAnsweringError(request);
            QString message = QStringLiteral("Zizarid was unable to send a request to the remote speaker %1").arg(quotedName);
            if (result == -1 || result == -2)
                message += QStringLiteral(" (size: %1 errno: %2).").arg(data.size()).arg(error);
            else
                message += QStringLiteral(" (size: %1).").arg(data.size());
            return CWRTSPError::connectionError(message, request);
        }
        written += result;
    }
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP sent %li bytes to %s [%s]", long(written), qUtf8Printable(mSpeakerName),
                 qUtf8Printable(mRemoteIPAddress));

    // Replies are matched to the request by CSeq: a late reply to an earlier request (a receiver
    // that answered twice, or after our time-out) is passed over, not taken for this one's.
    const int32_t sequence = mRTSPNextSequenceID;
    // One deadline covers the whole loop, so passing over late replies does not extend the wait.
    // While a session plays it is at most two single waits: with a wait of 3 seconds and a total
    // of 30, the limit is 6.
    const double replyDeadline = au_now() + (mSessionPlays ? std::min(mTimeouts.replyTotal, 2 * _replyTimeout()) : mTimeouts.replyTotal);
    std::optional<CWRTSPResponse> response;
    ErrorOr parseError;
    for (;;) {
        QByteArray buffer;
        if (ErrorOr error = _readReply(request, replyDeadline, buffer))
            return error;
        CWDebugLogReceivingData(buffer, mSpeakerName, mRemoteIPAddress);
        response = CWRTSPResponse::responseWithData(buffer, request);
        parseError = response->parse();
        // Waiting for CSeq 7, a reply numbered 6 is skipped, 7 is taken and 8 is a protocol error.
        // A reply that does not parse skips both comparisons and ends the loop with its parse
        // error.
        const std::optional<int32_t> answered = parseError ? std::nullopt : cseqOf(*response);
        if (answered && *answered < sequence) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP passed over a late reply (CSeq %d) from %s [%s] waiting for CSeq %d",
                         *answered, qUtf8Printable(mSpeakerName), qUtf8Printable(mRemoteIPAddress), sequence);
            continue;
        }
        if (answered && *answered > sequence)
            parseError = CWRTSPError::protocolError(
                QStringLiteral("Zizarid received a reply to a request it has not sent (CSeq: %1, expected %2) from the "
                               "remote speaker %3.")
                    .arg(*answered)
                    .arg(sequence)
                    .arg(quotedName),
                *response);
        break;
    }
    CWStatisticsManager::sharedManager().postEvent(1, kCWStatisticsRTSPKey, this);
    // Handed out before the parse error is returned, so the caller can still look at a reply that
    // was received but is faulty.
    if (responseOut)
        *responseOut = response;
    if (parseError)
        return parseError;

    // From now on _replyTimeout() may use the shorter session wait, until connect() clears the
    // flag.
    if (request.method() == QLatin1String("RECORD"))
        mSessionPlays = true;

    const QString jack = response->headerForKey(QStringLiteral("Audio-Jack-Status"));
    if (!jack.isNull()) {
        // "disconnected" contains "connected", so it has to be tested first. The status is 0 for
        // disconnected, 1 for connected, 2 for connected with "digital" in the text and -1 for
        // anything else. A reply without the header keeps the earlier value.
        if (jack.contains(QLatin1String("disconnected")))
            mRAOPJackStatus = 0;
        else if (jack.contains(QLatin1String("connected")))
            mRAOPJackStatus = jack.contains(QLatin1String("digital")) ? 2 : 1;
        else
            mRAOPJackStatus = -1;
    }
    return std::nullopt;
}

Error CWRTSPConnection::_stoppedAnsweringError(const CWRTSPRequest &request) const
{
    return CWRTSPError::connectionError(
        QStringLiteral("The remote speaker \"%1\" stopped answering, and Zizarid stopped waiting for its reply.").arg(mSpeakerName),
        request);
}

// The minimum means that the session value can only shorten the wait, even if it is configured
// longer than the normal one.
double CWRTSPConnection::_replyTimeout() const
{
    return mSessionPlays ? std::min(mTimeouts.reply, mTimeouts.sessionReply) : mTimeouts.reply;
}

// Gathers one complete reply in two phases: poll() waits for the first data, then reads feed
// mReplyReader until it reports a whole reply. Bytes beyond that reply stay in the reader for the
// next call, so it must not be reset between requests on the same socket.
ErrorOr CWRTSPConnection::_readReply(const CWRTSPRequest &request, double deadline, QByteArray &reply)
{
    const QString quotedName = QStringLiteral("\"%1\"").arg(mSpeakerName);
    const auto unableToReceive = [&](int error) {
        return CWRTSPError::connectionError(
            QStringLiteral("Zizarid was unable to receive a reply from the remote speaker %1 (select errno: %2).").arg(quotedName).arg(error),
            request);
    };
    const auto timedOut = [&] {
        return CWRTSPError::connectionError(
            QStringLiteral("Zizarid timed out waiting to receive a reply from the remote speaker %1.").arg(quotedName), request);
    };
    const auto closedEarly = [&] {
        // The end of the stream that our own abort makes is not the receiver's doing.
        if (mAborted)
            return _stoppedAnsweringError(request);
        return CWRTSPError::connectionError(
            QStringLiteral("The remote speaker %1 closed the connection unexpectedly while Zizarid was waiting for a reply.").arg(quotedName),
            request);
    };

    // A reply that came behind the one taken before may be here whole already.
    if (mReplyReader.progress() == CWRTSPReplyReader::Progress::Complete) {
        reply = mReplyReader.takeReply();
        return std::nullopt;
    }

    // The first byte.
    for (int idleWaits = 0;;) {
        // poll() ignores a negative descriptor and would merely run into the time-out, so a closed
        // socket is reported here at once.
        if (mSocket < 0)
            return unableToReceive(EBADF);
        pollfd fd{mSocket, POLLIN, 0};
        const double wait = std::min(_replyTimeout(), deadline - au_now());
        // Rounding up matters for short remainders: 0.0004 seconds becomes 1 ms, where truncation
        // would give 0 and report a time-out without waiting. If the deadline has already passed,
        // poll() is skipped and the result counts as a time-out.
        const int ready = wait > 0 ? ::poll(&fd, 1, int(std::ceil(wait * 1000.0))) : 0;
        if (ready == 0)
            return timedOut();
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 && errno != EAGAIN)
            return unableToReceive(errno);
        // Hang-up and error events also end the wait, since the read that follows tells what
        // happened.
        if (ready > 0 && fd.revents)
            break;
        // Reached only for EAGAIN or a wake-up without events, because a real time-out has
        // returned above. The fifth such wait moves on to reading, so this loop cannot spin for
        // ever.
        if (++idleWaits >= kMaximumIdleWaits)
            break;
    }

    char chunk[kReadChunk];
    for (;;) {
        // Computed anew for each read, so a speaker that sends a few bytes at a time is still held
        // to the overall deadline.
        const double wait = std::min(_replyTimeout(), deadline - au_now());
        const ssize_t result = wait > 0 ? sread(mSocket, chunk, sizeof chunk, wait) : -4;
        if (result > 0) {
            // Decrypted before it reaches the reader, which therefore looks for the end of a reply
            // in plain text only.
            if (mAP2Cipher) {
                QByteArray plain;
                if (!mAP2Cipher->decryptBytes(chunk, result, plain))
                    return CWRTSPError::connectionError(
                        QStringLiteral("AP2: a reply from %1 failed authentication.").arg(quotedName), request);
                mReplyReader.append(plain);
            } else {
                mReplyReader.append(chunk, result);
            }
            switch (mReplyReader.progress()) {
            case CWRTSPReplyReader::Progress::Complete:
                reply = mReplyReader.takeReply();
                return std::nullopt;
            case CWRTSPReplyReader::Progress::TooLarge:
                mReplyReader.reset();
                return CWRTSPError::protocolError(
                    QStringLiteral("The reply from the remote speaker %1 is too large.").arg(quotedName), request);
            // This continues the for loop around the switch and reads the next chunk.
            case CWRTSPReplyReader::Progress::Incomplete:
                continue;
            }
        }
        if (result == 0) {
            // A reply cut short of the body it announced is as broken as no reply.
            mReplyReader.reset();
            return closedEarly();
        }
        // No more of it within the wait for a read, or within the whole reply's time.
        if (result == -4)
            return timedOut();
        int error = errno;
        // For -5 the reason is the result itself and not errno, so it is mapped to EAGAIN and
        // handled with the other blocked reads below.
        if (result == -5)
            error = EAGAIN;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Blocked before any byte of the reply is an error. Blocked in the middle of one goes
            // on reading, still limited by the deadline.
            if (mReplyReader.isEmpty())
                return CWRTSPError::connectionError(
                    QStringLiteral("The remote speaker %1 blocked the connection unexpectedly while Zizarid was waiting for a reply.")
                        .arg(quotedName),
                    request);
            continue; // more of it is on its way
        }
        return unableToReceive(error);
    }
}

// Resends after a 401 where that can help, then maps the final status to an error. Only 200 counts
// as success; even a 204 ends as a protocol error.
ErrorOr CWRTSPConnection::_sendRequest(CWRTSPRequest &request, std::optional<CWRTSPResponse> *responseOut)
{
    std::optional<CWRTSPResponse> response;
    // Every exit goes through here, so the caller gets the last response along with an error as
    // well. rtspPoll() depends on that.
    const auto finish = [&](ErrorOr error) {
        if (responseOut)
            *responseOut = response;
        return error;
    };
    if (ErrorOr error = _basicSendRequest(request, &response))
        return finish(error);

    if (response->statusCode() == 401) {
        // Must be stored before the resend, because _basicSendRequest() takes the challenge for
        // the digest from here.
        mRTSPCachedAuthInfo = *response;
        if (!_password().isEmpty()) {
            if (ErrorOr error = _basicSendRequest(request, &response))
                return finish(error);
        }
        if (response->statusCode() == 401 && mPersonality->wantsLowercaseAuthorization() == 1) {
            // Some receivers compare the digest as upper-case hex only.
            mPersonality->setWantsLowercaseAuthorization(2);
            // The error is kept until the personality's value is back at 1. Returning directly on
            // failure would leave it at 2 for later requests.
            ErrorOr error = _basicSendRequest(request, &response);
            mPersonality->setWantsLowercaseAuthorization(1);
            if (error)
                return finish(error);
        }
    }

    const int32_t status = response->statusCode();
    const QString name = mSpeakerName;
    // Tested ahead of the switch, whose own 403 case would give the general "forbidden" message
    // instead of the one about the OS version.
    if (status == 403 && !mIsAP2 && mPersonality->isOS27OrHigher() == 1)
        return finish(CWRTSPError::badDeviceOSError(
            QStringLiteral("The remote speaker \"%1\" is using an OS version that is incompatible with Zizarid.").arg(name), *response));
    switch (status) {
    case 200:
        return finish(std::nullopt);
    case 401:
    case 470:
        return finish(CWRTSPError::authorizationError(
            QStringLiteral("The password entered for the remote speaker \"%1\" was incorrect.").arg(name), *response));
    case 403:
        return finish(CWRTSPError::forbiddenError(QStringLiteral("The remote speaker \"%1\" has forbidden access.").arg(name), *response));
    case 453:
        return finish(CWRTSPError::alreadyInUseError(
            QStringLiteral("The remote speaker \"%1\" is currently being used by someone else.").arg(name), *response));
    default:
        return finish(CWRTSPError::protocolError(
            QStringLiteral("Zizarid received an unexpected status code (Code: %1, Reason: %2) from the remote speaker \"%3\".")
                .arg(status)
                .arg(response->reasonPhrase(), name),
            *response, status));
    }
}

// Checks the atomic value every millisecond and blocks the calling thread until it is known or the
// time is up. The value is tested before the deadline, so a known timestamp is returned without
// any sleep.
std::optional<uint32_t> CWRTSPConnection::_knownRTPTimestamp() const
{
    const double deadline = au_now() + mTimeouts.rtpTimestamp;
    for (;;) {
        const uint32_t timestamp = mRTPTimestamp.load(std::memory_order_seq_cst);
        if (timestamp != kUnknownRTPTimestamp)
            return timestamp;
        if (au_now() >= deadline) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP connection to %s: no RTP timestamp known yet", qUtf8Printable(mSpeakerName));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- the requests

ErrorOr CWRTSPConnection::rtspOptions()
{
    CWRTSPRequest request = _request(QStringLiteral("OPTIONS"), QStringLiteral("*"));
    // Sixteen random bytes make 24 base64 characters ending in "==". The padding is removed, so 22
    // are sent.
    if (mPersonality->wantsAppleChallenge() == 1) {
        QString challenge = base64Encode(ks_randomDataOfLength(16));
        while (challenge.endsWith(u'='))
            challenge.chop(1);
        request.setHeader(challenge, QStringLiteral("Apple-Challenge"));
    }
    std::optional<CWRTSPResponse> response;
    if (ErrorOr error = _sendRequest(request, &response))
        return error;
    static const QRegularExpression separators(QStringLiteral("[, ]"));
    // Whole names are compared: "SETUP, GET_PARAMETER" yields two entries and supports it, while
    // SET_PARAMETER alone does not. The personality records 1 for yes and 2 for no, and a missing
    // Public header counts as no.
    const QStringList methods = response->headerForKey(QStringLiteral("Public")).split(separators, Qt::SkipEmptyParts);
    mPersonality->setSupportsGetParameter(methods.contains(QStringLiteral("GET_PARAMETER")) ? 1 : 2);
    return std::nullopt;
}

// Describes the stream to the speaker in an SDP body. Payload type 96 appears in the m=, rtpmap
// and fmtp lines and has to stay the same in all three, or the format no longer refers to the
// announced stream.
ErrorOr CWRTSPConnection::rtspAnnounce()
{
    CWRTSPRequest request = _request(QStringLiteral("ANNOUNCE"), _sessionURI());
    const QString computerName = CWAppController::defaultHostName();
    if (!computerName.isEmpty())
        request.setHeader(computerName, QStringLiteral("Client-computer-name"));
    if (!mInstanceIdentifier.isEmpty())
        request.setHeader(mInstanceIdentifier, QStringLiteral("Client-instance-identifier"));

    QString sdp;
    sdp += QLatin1String("v=0\r\n");
    // The session ID and local address are the ones _sessionURI() puts into the request, so the
    // body and the URI name the same session.
    sdp += QStringLiteral("o=iTunes %1 0 IN IP4 %2\r\n").arg(mRTSPClientSessionID).arg(mLocalIPAddress);
    sdp += QLatin1String("s=iTunes\r\n");
    sdp += QStringLiteral("c=IN IP4 %1\r\n").arg(mRemoteIPAddress);
    sdp += QLatin1String("t=0 0\r\n");
    sdp += QLatin1String("m=audio 0 RTP/AVP 96\r\n");
    sdp += QLatin1String("a=rtpmap:96 AppleLossless\r\n");
    // RTPFramesPerPacket tells the speaker how many frames to expect in a packet, so it has to
    // match what the sender packs.
    sdp += QStringLiteral("a=fmtp:96 %1 0 16 40 10 14 2 255 0 0 44100\r\n").arg(RTPFramesPerPacket);
    if (mPersonality->audioFormat() == CWAudioFormatEncryptedALAC) {
        // The key and IV the packets are really encrypted with: without them the receiver
        // decrypts noise.
        if (mRSAAESKey.isEmpty() || mAESIV.isEmpty())
            return CWRTSPError::internalError(
                QStringLiteral("No audio key to announce to the remote speaker \"%1\".").arg(mSpeakerName), request);
        sdp += QStringLiteral("a=rsaaeskey:%1\r\n").arg(mRSAAESKey);
        sdp += QStringLiteral("a=aesiv:%1\r\n").arg(mAESIV);
    }
    sdp += QLatin1String("\r\n");
    request.setContentBodyString(sdp, QStringLiteral("application/sdp"));
    return _sendRequest(request, nullptr);
}

// Registers with the shared control and timing listeners first, because their local ports go into
// the Transport header. The speaker answers with its own ports and a session ID. An error leaves
// the registration in place until close() or the destructor removes it.
ErrorOr CWRTSPConnection::rtspSetup()
{
    CWRTSPControlConnection &control = CWRTSPControlConnection::sharedListener();
    CWRTSPTimingListener &timing = CWRTSPTimingListener::sharedListener();
    control.addUDPConnection(this);
    timing.addUDPConnection(this);
    const uint16_t controlPort = control.listenPort();
    const uint16_t timingPort = timing.listenPort();

    CWRTSPRequest request = _request(QStringLiteral("SETUP"), _sessionURI());
    // Port 0 means that a listener has no port to announce, so this fails before anything is sent.
    if (controlPort == 0 || timingPort == 0)
        return CWRTSPError::internalError(QStringLiteral("Zizarid could not open its timing and control ports."), request);
    request.setHeader(QStringLiteral("RTP/AVP/UDP;unicast;mode=record;control_port=%1;timing_port=%2").arg(controlPort).arg(timingPort),
                      QStringLiteral("Transport"));
    if (!mDodovevazuRemotePort.isEmpty())
        request.setHeader(mDodovevazuRemotePort, QStringLiteral("X-Dodovevazu-Remote-Port"));

    std::optional<CWRTSPResponse> response;
    if (ErrorOr error = _sendRequest(request, &response))
        return error;

    const QStringList parts = response->headerForKey(QStringLiteral("Transport")).split(u';');
    // Searches from the end, so the last of several equal fields wins. From
    // "server_port=6000;control_port=6001;timing_port=6002" the three calls take 6000, 6001 and
    // 6002.
    const auto lastPort = [&](const QString &prefix) -> std::optional<uint16_t> {
        for (auto part = parts.crbegin(); part != parts.crend(); ++part)
            if (part->startsWith(prefix))
                return portOf(stringByTrimmingWhitespace(part->mid(prefix.size())));
        return std::nullopt;
    };
    // All three ports are required. Each check may overwrite the message, so when several are
    // missing the last one is reported.
    QString problem;
    if (const auto port = lastPort(QStringLiteral("server_port=")))
        mRTPStartState.networkPort = *port;
    else
        problem = QStringLiteral("Could not parse Transport reply header");
    if (const auto port = lastPort(QStringLiteral("control_port=")))
        mRTPStartState.controlPort = *port;
    else
        problem = QStringLiteral("Transport reply header missing control_port");
    if (const auto port = lastPort(QStringLiteral("timing_port=")))
        mRTPStartState.timingPort = *port;
    else
        problem = QStringLiteral("Transport reply header missing timing_port");
    if (!problem.isEmpty())
        return CWRTSPError::protocolError(problem, *response);

    mRTSPServerSessionID = stringByTrimmingWhitespace(response->headerForKey(QStringLiteral("Session")));
    if (mRTSPServerSessionID.isEmpty())
        return CWRTSPError::protocolError(QStringLiteral("Could not parse Session reply header"), *response);
    return std::nullopt;
}

// Starts the audio session and counts the timing requests that arrive from the speaker meanwhile.
// That count tells a speaker that refused from one whose packets do not get through to this
// computer.
ErrorOr CWRTSPConnection::rtspRecord(const CWRTPTimeSignature &timeSignature)
{
    mRTPStartState.timeSignature = timeSignature;
    CWRTSPRequest request = _recordRequest(timeSignature);

    CWRTSPTimingListener &timing = CWRTSPTimingListener::sharedListener();
    // Counting has to begin before the request goes out, since the speaker may ask for the time
    // before it answers RECORD.
    timing.beginCountingForAddress(mSocketAddress);
    std::optional<CWRTSPResponse> response;
    ErrorOr error = _sendRequest(request, &response);
    if (error) {
        // The pause lies inside the counted span, so timing requests that arrive shortly after the
        // failure still count against the firewall explanation.
        std::this_thread::sleep_for(std::chrono::duration<double>(mTimeouts.recordFailurePause));
    } else {
        const QString latency = response->headerForKey(QStringLiteral("Audio-Latency"));
        FN_DEBUG_LOG(FNNetworkActivityChannel, "RECORD reply Audio-Latency: %s",
                     latency.isNull() ? "ABSENT (receiver may not consume AirPlay 1 audio)" : qUtf8Printable(latency));
    }
    const uint32_t timingRequests = timing.endCountingForAddress(mSocketAddress);
    mTimingRequestsDuringRecord = timingRequests;
    // Blames a firewall only when no timing request arrived and the error is -1300, or -1500 with
    // HTTP status 500. A single timing request shows that packets do get in, and the original
    // error is then returned.
    if (error && timingRequests == 0
        && (error->is(CWZizaridErrorDomain, -1300)
            || (error->is(CWZizaridErrorDomain, -1500) && error->userInfo().value(CWHTTPStatusCodeKey).toInt() == 500)))
        return Error(CWZizaridErrorDomain, -2000,
                     {{NSLocalizedDescriptionKey,
                       QStringLiteral("It appears that a firewall is preventing Zizarid from connecting to the speaker \"%1\". "
                                      "Please check your firewall settings and try again.")
                           .arg(mSpeakerName)}});
    return error;
}

// The sequence number is read atomically from mRTPLastSeqNum; the timestamp sent here is 0 in
// every case.
ErrorOr CWRTSPConnection::rtspFlush()
{
    CWRTSPRequest request = _request(QStringLiteral("FLUSH"), _sessionURI());
    request.setHeader(QString::asprintf("seq=%u;rtptime=%u", mRTPLastSeqNum.load(std::memory_order_seq_cst), 0u),
                      QStringLiteral("RTP-Info"));
    return _sendRequest(request, nullptr);
}

// The text goes out exactly as passed, so the caller has to format it the way the speaker expects.
ErrorOr CWRTSPConnection::rtspSetVolume(const QString &volume)
{
    CWRTSPRequest request = _request(QStringLiteral("SET_PARAMETER"), _sessionURI());
    request.setContentBodyString(QStringLiteral("volume: %1\r\n").arg(volume), QStringLiteral("text/parameters"));
    return _sendRequest(request, nullptr);
}

// Takes the first line that starts with "volume:" in any letter case. "volume: -20.0" yields "
// -20.0" with its leading space. A reply without a body has no such line and gives the -2400
// error, and a null pointer just discards the value.
ErrorOr CWRTSPConnection::rtspGetVolume(QString *volume)
{
    CWRTSPRequest request = _request(QStringLiteral("GET_PARAMETER"), _sessionURI());
    request.setContentBodyString(QStringLiteral("volume\r\n"), QStringLiteral("text/parameters"));
    std::optional<CWRTSPResponse> response;
    if (ErrorOr error = _sendRequest(request, &response))
        return error;
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]"));
    const QString body = response->body() ? QString::fromUtf8(*response->body()) : QString();
    for (const QString &line : body.split(lineBreaks)) {
        if (line.toLower().startsWith(QLatin1String("volume:"))) {
            if (volume)
                *volume = line.mid(7);
            return std::nullopt;
        }
    }
    return Error(CWZizaridErrorDomain, -2400,
                 {{NSLocalizedDescriptionKey, QStringLiteral("RTSP GET_PARAMETER did not return valid volume.")}});
}

ErrorOr CWRTSPConnection::rtspSetImageData(const QByteArray &imageData)
{
    if (mPersonality->acceptsAlbumArt() != 2)
        return std::nullopt;
    CWRTSPRequest request = _request(QStringLiteral("SET_PARAMETER"), _sessionURI());
    request.setContentBody(imageData, QStringLiteral("image/png"));
    if (const auto timestamp = _knownRTPTimestamp())
        request.setHeader(QStringLiteral("rtptime=%1").arg(*timestamp), QStringLiteral("RTP-Info"));
    return _sendRequest(request, nullptr);
}

// May block for the timestamp wait. If none becomes known, the metadata is still sent, only
// without RTP-Info to tie it to a position in the stream.
ErrorOr CWRTSPConnection::rtspSetDAAPMetadata(const QByteArray &metadata)
{
    CWRTSPRequest request = _request(QStringLiteral("SET_PARAMETER"), _sessionURI());
    request.setContentBody(metadata, QStringLiteral("application/x-dmap-tagged"));
    if (const auto timestamp = _knownRTPTimestamp())
        request.setHeader(QStringLiteral("rtptime=%1").arg(*timestamp), QStringLiteral("RTP-Info"));
    return _sendRequest(request, nullptr);
}

ErrorOr CWRTSPConnection::rtspSetIndeterminateProgress()
{
    if (mPersonality->acceptsProgress() != 1)
        return std::nullopt;
    // Progress without a position means nothing: with no timestamp yet it is left out.
    const auto timestamp = _knownRTPTimestamp();
    if (!timestamp)
        return std::nullopt;
    CWRTSPRequest request = _request(QStringLiteral("SET_PARAMETER"), _sessionURI());
    // All three positions are the same, for example "progress: 1000/1000/1000", so the track has
    // no length to show.
    request.setContentBodyString(QString::asprintf("progress: %u/%u/%u", *timestamp, *timestamp, *timestamp),
                                 QStringLiteral("text/parameters"));
    return _sendRequest(request, nullptr);
}

// Only tells the speaker. The socket and the listener registrations remain until close().
ErrorOr CWRTSPConnection::rtspTeardown()
{
    CWRTSPRequest request = _request(QStringLiteral("TEARDOWN"), _sessionURI());
    return _sendRequest(request, nullptr);
}

// Checks whether the speaker still answers. A 404 or 500 counts as alive and returns no error,
// while a time-out or lost connection leaves no response and its error is passed on.
ErrorOr CWRTSPConnection::rtspPoll()
{
    CWRTSPRequest request = mIsAP2 ? _request(QStringLiteral("POST"), QStringLiteral("/feedback"))
                                   : _request(QStringLiteral("OPTIONS"), QStringLiteral("*"));
    std::optional<CWRTSPResponse> response;
    ErrorOr error = _sendRequest(request, &response);
    // The receiver answered: it is there, whatever it thought of the request.
    if (error && response && response->statusCode() >= 1)
        return std::nullopt;
    return error;
}
