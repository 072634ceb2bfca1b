/*
 * Serves one RTSP sender on a thread of its own: it reads a request, checks authorisation and then
 * the session, dispatches on the method and writes the response before it reads again. ANNOUNCE
 * checks and keeps the stream description and audio key, SETUP passes them to the owner and
 * creates the session ID, and RECORD starts the session once timing data has arrived. What the
 * requests ask for reaches the owner through callbacks made on this thread. The reader, the writes
 * and the waits share one close signaler, which has to be signalled before stop() is called.
 */
#include "dezovurodarazar/SVSRTSPConnection.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSDAAPParser.h"
#include "dezovurodarazar/SVSRSA.h"
#include "dezovurodarazar/SVSRTSPClient.h"
#include "dezovurodarazar/SVSSocket.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSStringAdditions.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"
#include "virirez/FNThreads.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Sent both as "Public" for OPTIONS and as "Allow" with a 405, so it has to be kept in step with
// the methods that _handleMethod() dispatches.
const QString SVSRTSPConnection::kSupportedMethods =
    QStringLiteral("ANNOUNCE, SETUP, RECORD, FLUSH, OPTIONS, GET_PARAMETER, SET_PARAMETER, TEARDOWN");

namespace {

const QString kSessionHeader = QStringLiteral("Session");

/// Artwork is shown a few hundred pixels wide at most; a larger picture is decoded straight to
/// a half, a quarter... of its size that fits in this square (each pixel takes four bytes, so a
/// photograph of several megabytes decoded whole takes several times its size). Those fractions
/// are what a JPEG decoder makes directly, without a full-size image first.
constexpr int kLargestArtworkSide = 1024;

// Gives a null image when the data cannot be decoded. When the reader cannot tell the size in
// advance, the picture is decoded at its full size.
QImage artworkFromData(const QByteArray &data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kLargestArtworkSide || size.height() > kLargestArtworkSide)) {
        int divisor = 2;
        // Sides are rounded up, so a narrow picture never shrinks to zero. For 3000x2000, divisor
        // 2 gives 1500x1000, still too wide, and divisor 4 gives 750x500, which fits.
        while ((size.width() + divisor - 1) / divisor > kLargestArtworkSide || (size.height() + divisor - 1) / divisor > kLargestArtworkSide)
            divisor *= 2;
        reader.setScaledSize(QSize((size.width() + divisor - 1) / divisor, (size.height() + divisor - 1) / divisor));
    }
    return reader.read();
}

// Empty text decodes successfully to no bytes, so *ok alone does not prove that there is data; a
// caller that needs a certain length has to check it as well.
QByteArray decodeBase64(const QString &text, bool *ok)
{
    // Senders leave the "=" padding off; the decoder accepts that, but no foreign character.
    const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    *ok = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
    return decoded.decoded;
}

/// Integer after `prefix` in "prefix=123"; -1 when it is not a number.
int portAfterPrefix(const QString &part, qsizetype prefixLength)
{
    bool ok = false;
    // A negative number is returned as it stands; the range test in _extractTransportHeader()
    // refuses it along with the -1.
    const int value = part.mid(prefixLength).trimmed().toInt(&ok);
    return ok ? value : -1;
}

} // namespace

// Takes over the descriptor, which stop() or the destructor closes. The owner is used here already
// and from the thread later, so it must not be null and must outlive the connection. mReader is
// built from mCloseSignaler, so the signaler has to stay declared before it in the class.
SVSRTSPConnection::SVSRTSPConnection(int descriptor, SVSRTSPConnectionOwner *owner)
    : mOwner(owner),
      mfd(descriptor),
      mCloseSignaler(owner->closeSignalerForConnectionComponent(*this)),
      mReader(descriptor, mCloseSignaler),
      mMACAddressSource(FNPrimaryMACAddressGetBytes)
{
}

SVSRTSPConnection::~SVSRTSPConnection()
{
    // A session always stops its connection first; this keeps a forgotten stop from leaving a
    // thread that reads through a dangling object.
    if (mThread.joinable()) {
        mCloseSignaler->signalClose();
        mThread.join();
    }
    // stop() sets mfd to -1 after closing it, so the descriptor is not closed a second time here,
    // when its number may already belong to something else.
    if (mfd >= 0)
        ::close(mfd);
}

QString SVSRTSPConnection::componentDescription() const
{
    return QStringLiteral("<SVSRTSPConnection %1>").arg(quintptr(this), 0, 16);
}

void SVSRTSPConnection::log(const QString &message)
{
    mOwner->connectionComponentLogMessage(*this, message);
}

bool SVSRTSPConnection::isLogging()
{
    return mOwner->connectionComponentIsLogging(*this);
}

void SVSRTSPConnection::run()
{
    // Must not be called again before stop() has joined the thread: assigning to a std::thread
    // that is still joinable terminates the program.
    mThread = std::thread(&SVSRTSPConnection::_runThread, this);
}

void SVSRTSPConnection::stop()
{
    // Joined before the descriptor is closed, so the thread never reads or writes a closed or
    // reused number. The owner has to signal the close first, or the join can wait as long as the
    // sender stays connected. Owner callbacks run on the connection's thread, so they must not
    // call stop() themselves: a thread cannot join itself.
    if (mThread.joinable())
        mThread.join();
    if (mfd >= 0) {
        ::shutdown(mfd, SHUT_RDWR);
        ::close(mfd);
        mfd = -1;
    }
    // The sender sees the connection end before the session releases its audio.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // The caller is therefore blocked for at least 250 ms, and for at least 1.25 s if a RECORD has
    // succeeded.
    if (isRecording())
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool SVSRTSPConnection::isRecording() const
{
    std::lock_guard lock(mLock);
    return mRecording;
}

void SVSRTSPConnection::setConnectionState(int state)
{
    // The owner hears of real changes only; setting the current state again does nothing.
    if (state == mState)
        return;
    mState = state;
    // The ID goes before the owner is told, so a later request that still carries it fails the
    // session check.
    if (state == StateIdle)
        mSessionId.clear();
    mOwner->rtspConnectionStateDidChange(*this, state);
}

SVSRTSPResponse::Headers SVSRTSPConnection::sessionHeaders() const
{
    // Without a session there is no Session header at all, rather than an empty one.
    if (mSessionId.isEmpty())
        return {};
    return {{kSessionHeader, mSessionId}};
}

void SVSRTSPConnection::_runThread()
{
    ks_setThreadName(QStringLiteral("SVSRTSPConnection"));
    for (;;) {
        Error error;
        // The error is meaningful only when no request comes back. Closed ends the thread quietly,
        // a bad request that leaves the reader usable is skipped without a response, and anything
        // else is reported to the owner.
        const auto request = mReader.readRequestError(&error);
        if (request) {
            mOwner->connectionComponentReceivedPacket(*this);
            const SVSRTSPResponseRef response = _processRequest(*request);
            const QByteArray bytes = response->data();
            if (isLogging()) {
                log(QStringLiteral("Sending response: %1").arg(response->description()));
                log(QStringLiteral("Sending response data: %1").arg(QString::fromUtf8(bytes)));
            }
            if (SVSWrite(mfd, bytes, mCloseSignaler.get()))
                continue;
            // A sender that has gone, or that takes no answer for the write's stall bound, ends
            // the session as a read error would; a close signalled meanwhile just ends the thread.
            const int writeErrno = errno;
            if (mCloseSignaler->isClosed())
                break;
            log(QStringLiteral("could not send the response: %1").arg(QString::fromLocal8Bit(std::strerror(writeErrno))));
            mOwner->connectionComponentEncounteredError(*this, SVSPOSIXError(QStringLiteral("write"), writeErrno));
            // With -1 as the sole entry there is no descriptor to wait for, only the close signal.
            // The thread stays here after reporting the error, so it neither reads on nor reports
            // the same failure repeatedly while the owner ends the session.
            const int none[] = {-1};
            mCloseSignaler->waitOnFileDescriptors(none);
            break;
        }
        if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed))
            break;
        if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest) && !mReader.isBroken()) {
            log(QStringLiteral("bad request received"));
            continue;
        }
        // The owner ends the session; until it signals the close nothing more can be read.
        mOwner->connectionComponentEncounteredError(*this, error);
        const int none[] = {-1};
        mCloseSignaler->waitOnFileDescriptors(none);
        break;
    }
    log(QStringLiteral("closing"));
}

SVSRTSPResponseRef SVSRTSPConnection::_processRequest(const SVSRTSPRequest &request)
{
    if (isLogging())
        log(QStringLiteral("Processing request: %1").arg(request.description()));
    SVSRTSPResponseRef response;
    // Authorisation is checked before the session, so a sender without it gets a 401 whatever
    // session it names. Each 401 carries a fresh nonce if a password is set.
    if (!_isRequestAuthorized(request)) {
        response = SVSRTSPResponse::responseWithStatusCode(401, QStringLiteral("Unauthorized"),
                                                           mAuthorizer.generateUnauthorizedHeaders(), {}, request.CSeq());
    } else if (!_isRequestSessionValid(request)) {
        // SETUP gets this far only with a Session header that does not match, since without that
        // header it passes the session check.
        response = request.method() == QLatin1String("SETUP")
            ? SVSRTSPResponse::responseWithStatusCode(459, QStringLiteral("Aggregate Operation Not Allowed"), {}, {}, request.CSeq())
            : SVSRTSPResponse::responseWithStatusCode(454, QStringLiteral("Session Not Found"), {}, {}, request.CSeq());
    } else {
        response = _handleMethod(request);
    }
    // Applied to whichever response was chosen, refusals included, so a sender can have its
    // challenge answered even on a 401.
    if (!mRSAKey.isEmpty())
        response = _respondToAppleChallengeRequest(request, response);
    return response;
}

bool SVSRTSPConnection::_isRequestAuthorized(const SVSRTSPRequest &request)
{
    // Once granted, authorisation holds for the rest of the connection: later requests need
    // neither token nor response, and an expired nonce does not interrupt a running session. A
    // matching token also makes the password check unnecessary.
    if (!mAuthorized) {
        const QString token = request.stringForHeader(QStringLiteral("X-DodovevazuRemoteAuthToken"));
        const QString ownToken = mOwner->dodovevazuRemoteAuthToken();
        // An empty token on either side admits nobody.
        const bool tokenMatches = !token.isEmpty() && !ownToken.isEmpty() && token == ownToken;
        mAuthorized = tokenMatches || mAuthorizer.isAuthorizedWithRequest(request);
    }
    return mAuthorized;
}

bool SVSRTSPConnection::_isRequestSessionValid(const SVSRTSPRequest &request)
{
    // When the header is present, the ID alone decides. The test for an empty mSessionId keeps an
    // empty header value from matching before SETUP or after TEARDOWN.
    if (request.hasHeader(kSessionHeader))
        return !mSessionId.isEmpty() && request.stringForHeader(kSessionHeader) == mSessionId;
    const QString &method = request.method();
    // These three can come before there is a session, so they pass without an ID.
    if (method == QLatin1String("OPTIONS") || method == QLatin1String("SETUP") || method == QLatin1String("ANNOUNCE"))
        return true;
    // A sender that leaves the Session header out is recognised by its media instead, which have
    // to be those of the ANNOUNCE kept last.
    if (mAnnounceRequest && request.hasSameMediaAsRequest(*mAnnounceRequest))
        return true;
    if (isLogging())
        log(QStringLiteral("Request session does not match ANNOUNCE: %1").arg(request.description()));
    return false;
}

SVSRTSPResponseRef SVSRTSPConnection::_handleMethod(const SVSRTSPRequest &request)
{
    const QString &method = request.method();
    if (method == QLatin1String("OPTIONS"))
        return _handleOptions(request);
    if (method == QLatin1String("ANNOUNCE"))
        return _handleAnnounce(request);
    if (method == QLatin1String("SETUP"))
        return _handleSetup(request);
    if (method == QLatin1String("RECORD"))
        return _handleRecord(request);
    if (method == QLatin1String("SET_PARAMETER"))
        return _handleSetParameter(request);
    if (method == QLatin1String("GET_PARAMETER"))
        return _handleGetParameter(request);
    if (method == QLatin1String("FLUSH")) {
        // Passed on in any state; whether there is something to flush is left to the owner.
        mOwner->rtspConnectionRequestFlush(*this);
        return SVSRTSPResponse::okResponseWithHeaders(sessionHeaders(), {}, request.CSeq());
    }
    if (method == QLatin1String("TEARDOWN")) {
        // Going idle clears the session ID, so sessionHeaders() is empty by the next line and the
        // reply names no session. The connection stays open, and the sender can begin again with
        // ANNOUNCE or SETUP.
        setConnectionState(StateIdle);
        return SVSRTSPResponse::okResponseWithHeaders(sessionHeaders(), {}, request.CSeq());
    }
    SVSRTSPResponse::Headers headers = sessionHeaders();
    headers.insert(QStringLiteral("Allow"), kSupportedMethods);
    return SVSRTSPResponse::responseWithStatusCode(405, QStringLiteral("Method Not Allowed"), headers, {}, request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_notValidInThisState(const SVSRTSPRequest &request)
{
    return SVSRTSPResponse::responseWithStatusCode(455, QStringLiteral("Method Not Valid In This State"), sessionHeaders(), {},
                                                   request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_handleOptions(const SVSRTSPRequest &request)
{
    // The two values are passed on as a pair; if either header is missing the owner is not called,
    // and the reply is the same.
    if (request.hasHeader(SVCommonHeaderFieldDACPID) && request.hasHeader(SVCommonHeaderFieldActiveRemote))
        mOwner->rtspConnectionSetActiveRemoteID(*this, request.activeRemote(), request.dacpID());
    return SVSRTSPResponse::okResponseWithHeaders({{QStringLiteral("Public"), kSupportedMethods}}, {}, request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_handleAnnounce(const SVSRTSPRequest &request)
{
    // Has to come before _takeAnnounceBody(), which drops the stored key and IV even when it then
    // refuses the body.
    if (mState == StateRecording)
        return _notValidInThisState(request);
    // Taken as it stands, a stream that cannot be decrypted plays silence with nobody told: the
    // sender hears of it now instead.
    const QString refusal = _takeAnnounceBody(request);
    if (!refusal.isEmpty()) {
        log(QStringLiteral("Refusing ANNOUNCE: %1").arg(refusal));
        // The sender only hears a status code, and its user nothing: the error log says why, once
        // for the connection, however often the sender asks again.
        if (!mRefusalLogged) {
            mRefusalLogged = true;
            FNLogError(QStringLiteral("The sender at %1 is refused: %2").arg(_peerAddressText(), refusal));
        }
        return SVSRTSPResponse::responseWithStatusCode(456, QStringLiteral("Header Field Not Valid for Resource"), sessionHeaders(), {},
                                                       request.CSeq());
    }
    // A copy, because the request lives for just one pass of the loop in _runThread(), while SETUP
    // still takes the client's details from it and later requests are compared with its media.
    mAnnounceRequest = std::make_shared<const SVSRTSPRequest>(request);
    mAskedForStream = true;
    return SVSRTSPResponse::okResponseWithHeaders(sessionHeaders(), {}, request.CSeq());
}

QString SVSRTSPConnection::_peerAddressText() const
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (mfd < 0 || ::getpeername(mfd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return QStringLiteral("an unknown address");
    char text[INET6_ADDRSTRLEN] = {};
    // Any family but IPv6 is treated as IPv4 here; for one that is neither, inet_ntop() fails
    // below and the address is reported as unknown.
    const void *address = peer.ss_family == AF_INET6 ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr)
                                                     : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr);
    if (!::inet_ntop(peer.ss_family, address, text, sizeof text))
        return QStringLiteral("an unknown address");
    return QString::fromLatin1(text);
}

// Returns an empty string when the ANNOUNCE is accepted, otherwise the reason for refusing it. Key
// and IV are stored together after all checks have passed, so SETUP never finds one without the
// other.
QString SVSRTSPConnection::_takeAnnounceBody(const SVSRTSPRequest &announce)
{
    // Dropped first, so that neither a refused ANNOUNCE nor an unencrypted one leaves the previous
    // stream's key behind for the next SETUP.
    mAnnouncedAESKey.fill(0);
    mAnnouncedAESKey.clear();
    mAnnouncedAESIV.clear();
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    static const QRegularExpression sdpLine(QStringLiteral("^[a-z]="));
    QString wrappedKey, ivText;
    bool hasKey = false, hasIV = false, first = true;
    for (const QString &line : announce.bodyString().split(lineBreak)) {
        if (line.isEmpty())
            continue;
        // The first line that is not empty has to be exactly "v=0"; each later one has to begin
        // with a lower-case letter and "=". If "first" is still true after the loop, the body had
        // no content, which is refused too.
        if (first ? line != QLatin1String("v=0") : !sdpLine.match(line).hasMatch())
            return QStringLiteral("the body is not a session description");
        first = false;
        QString key, rest, attribute, value;
        ks_getPrefix(line, &key, &rest, QStringLiteral("="));
        if (key != QLatin1String("a"))
            continue;
        ks_getPrefix(rest, &attribute, &value, QStringLiteral(":"));
        // If an attribute is repeated, the last one counts.
        if (attribute == QLatin1String("rsaaeskey")) {
            wrappedKey = value;
            hasKey = true;
        } else if (attribute == QLatin1String("aesiv")) {
            ivText = value;
            hasIV = true;
        }
    }
    if (first)
        return QStringLiteral("the body is not a session description");
    // Without a wrapped key the stream counts as unencrypted and is accepted, even if an IV was
    // given; both stored values stay empty, which is how SETUP tells.
    if (!hasKey)
        return {};
    // Without a key of ours nothing sent for it can be read.
    if (mRSAKey.isEmpty())
        return QStringLiteral("the audio key is encrypted, and this receiver has no key to decrypt it");
    // Empty on failure, so the length check below catches a failed decryption as well as a key
    // that is not the 16 bytes of AES-128.
    const QByteArray audioKey = _unwrapAESKeyString(wrappedKey);
    // Senders that always encrypt for the public key built into them (PulseAudio's and PipeWire's
    // RAOP sinks in their RSA mode) do so whatever this receiver advertises: only the private half
    // of that key reads them.
    if (audioKey.size() != 16)
        return QStringLiteral("the audio key cannot be decrypted with this receiver's key (the sender encrypted it for another "
                              "receiver's key, as PulseAudio's and PipeWire's RAOP sinks do with the key built into them); "
                              "such a sender plays here with its encryption turned off");
    // Starts as false, so a missing IV and one that is not valid base64 end in the same refusal.
    bool decoded = false;
    const QByteArray iv = hasIV ? decodeBase64(ivText, &decoded) : QByteArray();
    if (!decoded || iv.size() != 16)
        return QStringLiteral("the audio key comes without a 16-byte IV");
    mAnnouncedAESKey = audioKey;
    mAnnouncedAESIV = iv;
    return {};
}

bool SVSRTSPConnection::_extractTransportHeader(const SVSRTSPRequest &request, int *controlPort, int *timingPort)
{
    *controlPort = -1;
    *timingPort = -1;
    // For "RTP/AVP/UDP;unicast;control_port=6001;timing_port=6002" the ports are 6001 and 6002; 13
    // and 12 are the lengths of the two prefixes. Other parts are ignored, and a repeated port
    // replaces the earlier one.
    const QStringList parts = request.stringForHeader(QStringLiteral("Transport")).split(QLatin1Char(';'));
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("control_port=")))
            *controlPort = portAfterPrefix(part, 13);
        else if (part.startsWith(QLatin1String("timing_port=")))
            *timingPort = portAfterPrefix(part, 12);
    }
    // Both ports have to be there: a missing or unreadable one is still -1. Zero passes, while
    // 70000 is a valid number but fails the range.
    return *controlPort >= 0 && *controlPort <= 65535 && *timingPort >= 0 && *timingPort <= 65535;
}

SVSRTSPResponseRef SVSRTSPConnection::_handleSetup(const SVSRTSPRequest &request)
{
    if (mState == StateRecording)
        return _notValidInThisState(request);
    int controlPort = -1;
    int timingPort = -1;
    // The header is checked first, so the owner is not given a port that failed the range test.
    // Failing here or at the server ports below leaves session ID and state as they were, so the
    // sender may try SETUP again.
    if (!_extractTransportHeader(request, &controlPort, &timingPort)
        || !mOwner->rtspConnectionSetControlPort(*this, controlPort, timingPort))
        return SVSRTSPResponse::internalServerErrorResponseWithCSeq(request.CSeq());
    if (request.hasHeader(QStringLiteral("X-Dodovevazu-Remote-Port"))) {
        const QString text = request.stringForHeader(QStringLiteral("X-Dodovevazu-Remote-Port")).trimmed();
        bool ok = false;
        const int port = text.toInt(&ok);
        // Only a port that can be connected to: anything else would be dialled as it stands.
        if (ok && port >= 1 && port <= 65535)
            mOwner->rtspConnectionSetDodovevazuRemotePort(*this, port);
        else
            log(QStringLiteral("Ignoring remote-control port %1: not a port number").arg(text));
    }
    int serverPort = 0;
    int ourControlPort = 0;
    int ourTimingPort = 0;
    if (!mOwner->rtspConnectionGetServerPort(*this, &serverPort, &ourControlPort, &ourTimingPort))
        return SVSRTSPResponse::internalServerErrorResponseWithCSeq(request.CSeq());
    // Client, key and IV reach the owner before the state change further down, so they are already
    // in place when it hears of StateSetUp.
    _parseAnnounceRequestForSetup(request);
    // Each successful SETUP makes a new ID. A repeated one before RECORD replaces the old ID,
    // which is then no longer accepted.
    mSessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const SVSRTSPResponse::Headers headers{
        {QStringLiteral("Transport"), QStringLiteral("RTP/AVP/UDP;server_port=%1;control_port=%2;timing_port=%3")
                                          .arg(serverPort)
                                          .arg(ourControlPort)
                                          .arg(ourTimingPort)},
        {kSessionHeader, mSessionId},
        {QStringLiteral("Audio-Jack-Status"), QStringLiteral("connected; type=digital")},
    };
    mAskedForStream = true;
    if (mState == StateIdle)
        setConnectionState(StateSetUp);
    return SVSRTSPResponse::okResponseWithHeaders(headers, {}, request.CSeq());
}

void SVSRTSPConnection::_parseAnnounceRequestForSetup(const SVSRTSPRequest &setup)
{
    if (!mAnnounceRequest)
        return;
    // An ANNOUNCE for other media is forgotten, and neither its client nor its key is passed on.
    // SETUP itself still succeeds, but later requests then have to carry the Session header, as
    // there is no ANNOUNCE left to match.
    if (!setup.hasSameMediaAsRequest(*mAnnounceRequest)) {
        mAnnounceRequest.reset();
        return;
    }
    _checkAnnounceHeaders(*mAnnounceRequest);
    // An empty key means that the ANNOUNCE described an unencrypted stream.
    if (mAnnouncedAESKey.isEmpty())
        return;
    mOwner->rtspConnectionSetAudioAESKey(*this, mAnnouncedAESKey);
    // The key itself never goes into a log.
    log(QStringLiteral("Got AES key: %1 bytes").arg(mAnnouncedAESKey.size()));
    mOwner->rtspConnectionSetAudioAESIV(*this, mAnnouncedAESIV);
    log(QStringLiteral("Got AES IV: %1 bytes").arg(mAnnouncedAESIV.size()));
}

void SVSRTSPConnection::_checkAnnounceHeaders(const SVSRTSPRequest &announce)
{
    auto client = std::make_shared<SVSRTSPClient>();
    // The header has precedence; without it, the first "i=" line of the session description gives
    // the computer name.
    if (announce.hasHeader(QStringLiteral("Client-computer-name"))) {
        client->setClientComputerName(announce.stringForHeader(QStringLiteral("Client-computer-name")));
    } else {
        static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
        for (const QString &line : announce.bodyString().split(lineBreak)) {
            QString key;
            QString value;
            ks_getPrefix(line, &key, &value, QStringLiteral("="));
            if (key == QLatin1String("i")) {
                client->setClientComputerName(value);
                break;
            }
        }
    }
    // Calls the given setter only if the header is present, so a value that was not sent stays
    // null in the client.
    const auto take = [&](const QString &header, void (SVSRTSPClient::*setter)(const QString &)) {
        if (announce.hasHeader(header))
            (client.get()->*setter)(announce.stringForHeader(header));
    };
    take(QStringLiteral("Client-instance-identifier"), &SVSRTSPClient::setClientInstanceIdentifier);
    take(SVCommonHeaderFieldDACPID, &SVSRTSPClient::setDacpID);
    take(SVCommonHeaderFieldActiveRemote, &SVSRTSPClient::setActiveRemoteID);
    take(QStringLiteral("User-Agent"), &SVSRTSPClient::setUserAgent);
    take(QStringLiteral("x-apple-client-name"), &SVSRTSPClient::setAppleClientName);
    client->setURI(announce.URI());
    // A new object for each SETUP, not changed here after it is handed over, so the owner may keep
    // it.
    mOwner->rtspConnectionSetClient(*this, client);
}

QByteArray SVSRTSPConnection::_unwrapAESKeyString(const QString &value)
{
    bool decoded = false;
    const QByteArray wrapped = decodeBase64(value, &decoded);
    nanoRSA_key key;
    // Text that is not base64 is refused before the RSA key is even set up. The empty result
    // stands for failure, and the caller recognises it by its length.
    if (!decoded || !nanoRSA_key_init(&key, mRSAKey)) {
        log(QStringLiteral("nanoRSA_private_decrypt error"));
        return {};
    }
    std::vector<uint8_t> output(size_t(key.k));
    const int length = nanoRSA_private_decrypt_pkcs1_oaep(int(wrapped.size()), reinterpret_cast<const uint8_t *>(wrapped.constData()),
                                                          output.data(), &key);
    // Cleared before the result is examined, so the failing path leaves no private key behind
    // either.
    nanoRSA_key_clear(&key);
    if (length < 0) {
        log(QStringLiteral("nanoRSA_private_decrypt error"));
        return {};
    }
    const QByteArray audioKey(reinterpret_cast<const char *>(output.data()), length);
    // audioKey holds its own copy by now, so the decrypted bytes in the work buffer can be
    // overwritten.
    std::fill(output.begin(), output.end(), 0);
    return audioKey;
}

SVSRTSPResponseRef SVSRTSPConnection::_handleRecord(const SVSRTSPRequest &request)
{
    // RECORD needs a SETUP before it, and a second RECORD while recording is refused with 455.
    if (mState != StateSetUp)
        return _notValidInThisState(request);
    mOwner->sendInitialTimingPingsConnectionComponent(*this);
    // Woken by the timing connection when a reply arrives, or by the session closing.
    const bool timed = mCloseSignaler->waitUntil([this] { return mOwner->didReceiveTimingDataConnectionComponent(*this); },
                                                 kTimingWaitSeconds);
    // The state is still StateSetUp, so after this error the sender can send RECORD again without
    // a new SETUP.
    if (!timed)
        return SVSRTSPResponse::internalServerErrorResponseWithCSeq(request.CSeq());
    {
        // isRecording() may be called from another thread, hence the lock. The flag is set before
        // the state change, so the owner already sees it in its callback, and the lock is released
        // by then because isRecording() takes the same one.
        std::lock_guard lock(mLock);
        mRecording = true;
    }
    setConnectionState(StateRecording);
    SVSRTSPResponse::Headers headers = sessionHeaders();
    headers.insert(QStringLiteral("Audio-Latency"), QString::number(kAudioLatencyFrames));
    return SVSRTSPResponse::okResponseWithHeaders(headers, {}, request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_handleSetParameter(const SVSRTSPRequest &request)
{
    // Lower-cased so that the comparisons below hold however the sender writes the type. Content
    // that cannot be used is not reported: the reply is OK in each case.
    const QString contentType = request.contentType().toLower();
    const QByteArray &body = request.body();
    if (contentType == QLatin1String("application/x-dmap-tagged")) {
        if (!body.isEmpty())
            if (auto track = SVSDAAPParser::trackInfoFromDAAP(body))
                mOwner->rtspConnectionSetDAAPTrackInfo(*this, track);
    } else if (contentType.startsWith(QLatin1String("image/"))) {
        // "image/none" and an empty body both pass a null image to the owner, as does a picture
        // that cannot be decoded.
        const bool none = contentType == QLatin1String("image/none") || body.isEmpty();
        mOwner->rtspConnectionSetMetadataImage(*this, none ? QImage() : artworkFromData(body));
    } else {
        const QString text = request.bodyString();
        qsizetype at = 0;
        const qsizetype end = text.size();
        // Reads "name: value" pairs, where a value is one run of characters without spaces. In
        // "volume: -20.5\r\n" the colon is at 6 and the value runs from 8 up to 13; the next pass
        // skips the line break to the end at 15, finds no colon and stops.
        for (;;) {
            while (at < end && text[at].isSpace())
                ++at;
            const qsizetype colon = text.indexOf(QLatin1Char(':'), at);
            if (colon < 0)
                break;
            const QString name = text.mid(at, colon - at);
            at = colon + 1;
            while (at < end && text[at].isSpace())
                ++at;
            const qsizetype valueStart = at;
            while (at < end && !text[at].isSpace())
                ++at;
            // The text ended after the colon, so there is no value, and the owner is not called
            // for this name.
            if (at == valueStart)
                break;
            mOwner->rtspConnectionSetParameter(*this, name, text.mid(valueStart, at - valueStart));
        }
    }
    return SVSRTSPResponse::okResponseWithHeaders(sessionHeaders(), {}, request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_handleGetParameter(const SVSRTSPRequest &request)
{
    static const QRegularExpression separators(QStringLiteral("\\s+"));
    QString body;
    // Names are separated by any white space, line breaks included. One for which the owner
    // returns a null string is left out of the reply, while an empty value that is not null is
    // still listed.
    for (const QString &name : request.bodyString().split(separators, Qt::SkipEmptyParts)) {
        const QString value = mOwner->rtspConnectionValueForParameter(*this, name);
        if (!value.isNull())
            body += QStringLiteral("%1: %2\r\n").arg(name, value);
    }
    return SVSRTSPResponse::okResponseWithHeaders({}, body, request.CSeq());
}

SVSRTSPResponseRef SVSRTSPConnection::_respondToAppleChallengeRequest(const SVSRTSPRequest &request,
                                                                      const SVSRTSPResponseRef &response)
{
    // Whatever prevents an answer, here or further down, the response goes out unchanged rather
    // than being replaced by an error.
    if (!request.hasHeader(QStringLiteral("Apple-Challenge")) || request.userAgent().startsWith(QLatin1String("Zizarid/"))
        || mfd < 0)
        return response;
    bool decoded = false;
    QByteArray challenge = decodeBase64(request.stringForHeader(QStringLiteral("Apple-Challenge")), &decoded);
    uint8_t mac[6];
    if (!decoded || !mMACAddressSource || !mMACAddressSource(mac))
        return response;

    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(mfd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        log(QStringLiteral("getsockname returned error %1 (%2)").arg(QString::fromLocal8Bit(std::strerror(errno))).arg(errno));
        // The family is now neither IPv6 nor IPv4, so the branch below signs four zero bytes as
        // the address instead of giving up.
        local = sockaddr_storage{};
    }
    // What gets signed is the challenge, the local address, the MAC address and zero bytes, in
    // that order. A 16-byte challenge grows by 16+6+10 to 48 bytes over IPv6 and by 4+6+6 to 32
    // over IPv4. The sender has to arrive at the same bytes, so neither order nor lengths may
    // change.
    if (local.ss_family == AF_INET6) {
        challenge.append(reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 *>(&local)->sin6_addr), 16);
        challenge.append(reinterpret_cast<const char *>(mac), 6);
        challenge.append(10, '\0');
    } else {
        const in_addr address = local.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&local)->sin_addr : in_addr{};
        challenge.append(reinterpret_cast<const char *>(&address), 4);
        challenge.append(reinterpret_cast<const char *>(mac), 6);
        challenge.append(6, '\0');
    }

    nanoRSA_key key;
    if (!nanoRSA_key_init(&key, mRSAKey)) {
        log(QStringLiteral("nanoRSA_private_encrypt failed"));
        return response;
    }
    std::vector<uint8_t> signature(size_t(key.k));
    const int signed_ = nanoRSA_private_encrypt_pkcs1_15(int(challenge.size()), reinterpret_cast<const uint8_t *>(challenge.constData()),
                                                         signature.data(), &key);
    // Cleared before the result is checked, so the private key is gone on the failing path too.
    nanoRSA_key_clear(&key);
    if (signed_ < 0) {
        log(QStringLiteral("nanoRSA_private_encrypt failed"));
        return response;
    }
    QString answer = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(signature.data()), signed_).toBase64());
    // The padding is left off, as senders do in their own base64. A 256-byte signature encodes to
    // 344 characters, of which the last two are "=", so 342 remain.
    answer.remove(QLatin1Char('='));
    return response->responseByAddingHeader(QStringLiteral("Apple-Response"), answer);
}
