// The Dodovevazu protocol on a raw socket: handshake, frames, requests and replies.
#include "dorovirivev/SVDodovevazuRemoteConnection.h"

#include "dorovirivev/CWRConnectionDelegate.h"
#include "dorovirivev/DodovevazuVocabulary.h"

#include "foundation/Assert.h"
#include "foundation/JSONSerialization.h"
#include "foundation/RunLoop.h"
#include "foundation/Timer.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The context string is the key under which translations are looked up, so it has to stay the same
// as in the translation files.
QString tr(const char *text)
{
    return QCoreApplication::translate("SVDodovevazuRemoteConnection", text);
}

// A description given by the caller wins; otherwise the code picks a default text. A code outside
// the list, which a peer may send, yields an error without a description entry.
Error remoteError(qint64 code, QString description = {})
{
    if (description.isEmpty()) {
        switch (code) {
        case SVDodovevazuRemoteErrorRefused:
            description = tr("The request was refused.");
            break;
        case SVDodovevazuRemoteErrorIntroduction:
            description = tr("The other side's introduction could not be read.");
            break;
        case SVDodovevazuRemoteErrorMajorVersion:
            description = tr("The other side speaks another major version of the protocol.");
            break;
        case SVDodovevazuRemoteErrorFrameLength:
            description = tr("The other side sent a message of a bad length.");
            break;
        case SVDodovevazuRemoteErrorMalformedMessage:
            description = tr("The other side sent a malformed message.");
            break;
        case SVDodovevazuRemoteErrorUnknownReply:
            description = tr("The other side replied to a request that is not waiting.");
            break;
        case SVDodovevazuRemoteErrorPeerClosed:
            description = tr("The other side closed the connection.");
            break;
        case SVDodovevazuRemoteErrorTimedOut:
            description = tr("The request timed out.");
            break;
        default:
            break;
        }
    }
    QVariantMap info;
    if (!description.isEmpty())
        info.insert(NSLocalizedDescriptionKey, description);
    return Error(SVDodovevazuRemoteConnectionErrorDomain, code, info);
}

// Takes the number as an argument so that callers can pass errno on before another call overwrites
// it.
Error posixError(int number)
{
    return Error(NSPOSIXErrorDomain, number,
                 {{NSLocalizedDescriptionKey,
                   tr("An error occurred: %1 (%2)").arg(QString::fromLocal8Bit(std::strerror(number))).arg(number)}});
}

/// The integer an "errorCode" value answers, if it answers one.
std::optional<qint64> integerValue(const QVariant &value)
{
    // Only the integer types count. A double, a string or a boolean gives no value, although
    // QVariant could convert them.
    switch (value.metaType().id()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

} // namespace

// Leaves a usable connection already under way: the introduction is queued before the constructor
// returns. The delegate is asked for the minor version during that time, so it receives this
// pointer before the creator has it.
SVDodovevazuRemoteConnection::SVDodovevazuRemoteConnection(SVDodovevazuRemoteConnectionDelegate *delegate, int socket,
                                                           TimerMaker timerMaker)
    : _delegate(delegate), _socket(socket), m_timerMaker(std::move(timerMaker))
{
    FN_PARAMETER_ASSERT(delegate);
    if (!m_timerMaker) {
        m_timerMaker = [](double seconds, std::function<void()> fire) {
            return Timer::scheduledTimer(seconds, false, [fire = std::move(fire)](Timer &) { fire(); });
        };
    }
    if (_socket < 0) {
        // Nothing to talk over: said on the next pass, as any other failure of the connection.
        _state = kStateClosed;
        // The connection may be destroyed before the next pass. The weak pointer lets the callback
        // find that out without touching the object.
        const std::weak_ptr<bool> alive = m_alive;
        RunLoop::current().performAfterDelay(0, [this, alive] {
            if (const auto guard = alive.lock(); guard && *guard)
                _delegate->dodovevazuRemoteConnectionDidFailConnectionWithError(this, posixError(EBADF));
        });
        return;
    }
    // The read and write steps run on the event loop and take EAGAIN as "try later"; on a blocking
    // socket they could stall the thread. A failure here is logged and the connection goes on.
    const int flags = ::fcntl(_socket, F_GETFL);
    if (flags < 0 || ::fcntl(_socket, F_SETFL, flags | O_NONBLOCK) < 0)
        FNLogError(QStringLiteral("fcntl: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    _readSource = new QSocketNotifier(_socket, QSocketNotifier::Read);
    QObject::connect(_readSource, &QSocketNotifier::activated, _readSource, [this] { readStep(); });
    _writeSource = new QSocketNotifier(_socket, QSocketNotifier::Write);
    // A socket with room to send counts as writable all the time, so the notifier stays off until
    // there are bytes waiting.
    _writeSource->setEnabled(false);
    QObject::connect(_writeSource, &QSocketNotifier::activated, _writeSource, [this] { writeStep(); });
    // Comes last because it appends to the write buffer, which switches on the write notifier made
    // just above.
    sendIntroduction();
}

SVDodovevazuRemoteConnection::~SVDodovevazuRemoteConnection()
{
    *m_alive = false;
    // Nobody is left to hear of the requests that wait: their timers just stop.
    for (auto &[id, record] : _outstandingRequests) {
        if (record.timer)
            record.timer->invalidate();
    }
    _outstandingRequests.clear();
    const int socket = _socket;
    _socket = -1;
    if (_readSource) {
        _readSource->setEnabled(false);
        _readSource->disconnect();
        // Deletion is deferred because the connection may be destroyed from inside this notifier's
        // own signal.
        _readSource->deleteLater();
    }
    if (_writeSource) {
        _writeSource->setEnabled(false);
        _writeSource->disconnect();
        _writeSource->deleteLater();
    }
    if (socket >= 0)
        ::close(socket);
}

// ---- socket

void SVDodovevazuRemoteConnection::appendToWriteBuffer(const QByteArray &bytes)
{
    // With bytes already queued the notifier is on, so only the change from empty to filled needs
    // to enable it. Nothing is sent here; writeStep does that from the event loop.
    const bool wasEmpty = _writeBuffer.isEmpty();
    _writeBuffer.append(bytes);
    if (wasEmpty && _writeSource)
        _writeSource->setEnabled(true);
}

void SVDodovevazuRemoteConnection::writeStep()
{
    if (_socket < 0 || _writeBuffer.isEmpty()) {
        if (_writeSource)
            _writeSource->setEnabled(false);
        return;
    }
    // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which
    // would by default end the process.
    const ssize_t written = ::send(_socket, _writeBuffer.constData(), size_t(_writeBuffer.size()), MSG_NOSIGNAL);
    if (written > 0) {
        // A send may take only part of the buffer. If 100 bytes wait and 60 go out, the other 40
        // stay at the front and the notifier remains on.
        _writeBuffer.remove(0, qsizetype(written));
        _writeSource->setEnabled(!_writeBuffer.isEmpty());
        return;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    closeWithResult(written, errno);
}

// Makes one recv for each activation and then lets the waiting step run. Bytes that nobody waits
// for yet simply stay in the buffer.
void SVDodovevazuRemoteConnection::readStep()
{
    if (_socket < 0)
        return;
    char buffer[kReadSize];
    const ssize_t count = ::recv(_socket, buffer, sizeof buffer, 0);
    if (count > 0) {
        _readBuffer.append(buffer, qsizetype(count));
        if (_state == kStateReadingError) {
            // A refusal's text is short; one that goes on is taken as ended.
            if (_readBuffer.size() > kMaximumErrorTextLength)
                finishReadingError();
            return;
        }
        checkPendingRead();
        return;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // The refusal's text has no end mark, so the peer closing the socket, or a read error, is what
    // completes it.
    if (_state == kStateReadingError) {
        finishReadingError();
        return;
    }
    closeWithResult(count, errno);
}

// A result of 0 means the peer ended the stream, and errno says nothing then; a negative result is
// reported by its errno.
void SVDodovevazuRemoteConnection::closeWithResult(qint64 result, int error)
{
    const Error reason = result == 0 ? remoteError(SVDodovevazuRemoteErrorPeerClosed) : posixError(error);
    closeWithError(reason, false);
}

// Ends the waiting requests first and tells the delegate afterwards. A request's handler may
// destroy the connection, hence the local copy of the flag, which outlives the object. The
// handshake argument picks which of the two delegate callbacks is used.
void SVDodovevazuRemoteConnection::closeWithError(const Error &reason, bool handshake)
{
    const auto alive = m_alive;
    closeAndComplete(reason);
    if (!*alive)
        return;
    if (handshake)
        _delegate->dodovevazuRemoteConnectionDidFailConnectionWithError(this, reason);
    else
        _delegate->dodovevazuRemoteConnectionDidDisconnectWithError(this, reason);
}

// Waiting requests end with ECANCELED, but the delegate is not called, since the owner itself
// asked for the close.
void SVDodovevazuRemoteConnection::close()
{
    closeAndComplete(posixError(ECANCELED));
}

void SVDodovevazuRemoteConnection::closeAndComplete(const Error &reason)
{
    // Set before any handler runs, so a request sent from within a handler returns without
    // touching the closed socket.
    _state = kStateClosed;
    _readCall = {};
    _readCharacterCall = {};
    _readCharacterTooLong = {};
    if (_readSource) {
        _readSource->setEnabled(false);
        _readSource->disconnect();
        // This can run inside the notifier's own activation, so it must not be deleted on the
        // spot.
        _readSource->deleteLater();
        _readSource = nullptr;
    }
    if (_writeSource) {
        _writeSource->setEnabled(false);
        _writeSource->disconnect();
        _writeSource->deleteLater();
        _writeSource = nullptr;
    }
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
    // Each request that waits ends once, with the reason; its timer goes with it.
    auto waiting = std::move(_outstandingRequests);
    _outstandingRequests.clear();
    const auto alive = m_alive;
    // Timers are stopped in a pass of their own, before the first handler runs, so that none can
    // fire while handlers are at work.
    for (auto &[id, record] : waiting) {
        if (record.timer)
            record.timer->invalidate();
    }
    for (auto &[id, record] : waiting) {
        // The previous handler may have destroyed the connection, and *this is passed to the next
        // one.
        if (!*alive)
            return;
        if (record.handler)
            record.handler(*this, record.request, QVariant(), reason, record.userInfo);
    }
}

// ---- pending reads

void SVDodovevazuRemoteConnection::readBytes(qsizetype count, Step step)
{
    _bytesToRead = count;
    _readCall = std::move(step);
    checkPendingRead();
}

void SVDodovevazuRemoteConnection::checkPendingRead()
{
    // A step may destroy the connection, so the loop condition checks this local copy before any
    // member.
    const auto alive = m_alive;
    while (*alive && _state != kStateClosed && _readCall && _readBuffer.size() >= _bytesToRead) {
        // Moved out before the call because the step usually sets up the next read, and assigning
        // _readCall would otherwise destroy the closure that is running.
        Step step = std::move(_readCall);
        _readCall = {};
        step();
    }
}

void SVDodovevazuRemoteConnection::readUntil(char delimiter, qsizetype limit, DelimitedStep step,
                                             std::function<void()> tooLong)
{
    _readCharacter = delimiter;
    _readCharacterLimit = limit;
    _readCharacterCall = std::move(step);
    _readCharacterTooLong = std::move(tooLong);
    // The search starts on the next pass of the run loop. Many small frames that arrive together
    // are thus handled one after another without the calls nesting deeper for each.
    const std::weak_ptr<bool> alive = m_alive;
    RunLoop::current().performAfterDelay(0, [this, alive] {
        if (const auto guard = alive.lock(); guard && *guard && _state != kStateClosed)
            searchDelimiter();
    });
}

void SVDodovevazuRemoteConnection::searchDelimiter()
{
    // Looks only at the first limit bytes, the delimiter included. With a limit of 5 the delimiter
    // may sit at index 4 at the latest, however much more is buffered.
    const qsizetype index = QByteArrayView(_readBuffer).first(std::min(_readBuffer.size(), _readCharacterLimit)).indexOf(_readCharacter);
    if (index >= 0) {
        DelimitedStep step = std::move(_readCharacterCall);
        _readCharacterCall = {};
        _readCharacterTooLong = {};
        step(index);
        return;
    }
    if (_readBuffer.size() >= _readCharacterLimit) {
        // More than the line may hold, and still no end: it is not coming.
        std::function<void()> tooLong = std::move(_readCharacterTooLong);
        _readCharacterCall = {};
        _readCharacterTooLong = {};
        tooLong();
        return;
    }
    // Asks for one byte more than is there, so the search repeats when something new arrives and
    // not before.
    readBytes(_readBuffer.size() + 1, [this] { searchDelimiter(); });
}

// ---- handshake

void SVDodovevazuRemoteConnection::sendIntroduction()
{
    const qint32 minor = _delegate->dodovevazuRemoteConnectionMinorVersion(this);
    // Both sides send this without waiting for the other, so neither can block the other's
    // handshake.
    appendToWriteBuffer(CWRProtocolLine + QByteArrayLiteral("majorversion=1,minorversion=") + QByteArray::number(minor) + '\n');
    readIntroduction();
}

void SVDodovevazuRemoteConnection::readIntroduction()
{
    readBytes(CWRProtocolLine.size(), [this] {
        // The prefix has a fixed size and is checked before a line end is searched for, so a peer
        // of another protocol is turned away early.
        if (!_readBuffer.startsWith(CWRProtocolLine)) {
            closeWithError(remoteError(SVDodovevazuRemoteErrorIntroduction), true);
            return;
        }
        _readBuffer.remove(0, CWRProtocolLine.size());
        readUntil('\n', kMaximumLineLength, [this](qsizetype index) { readVersionLine(index); },
                  [this] { closeWithError(remoteError(SVDodovevazuRemoteErrorIntroduction), true); });
    });
}

// Reads pairs such as "majorversion=1,minorversion=2", giving 1 and 2. Unknown keys are passed
// over, and a part without exactly one "=" ends the parsing while earlier values stay. A missing
// or unreadable major version is 0 and is therefore refused.
void SVDodovevazuRemoteConnection::readVersionLine(qsizetype index)
{
    const QByteArray line = _readBuffer.left(index);
    _readBuffer.remove(0, index + 1);
    if (!SVDodovevazuIsASCII(line)) {
        refuseIntroduction(SVDodovevazuRemoteErrorIntroduction);
        return;
    }
    qint32 major = 0;
    qint32 minor = 0;
    for (const QByteArray &part : line.split(',')) {
        const QList<QByteArray> pair = part.split('=');
        if (pair.size() != 2)
            break;
        if (pair[0] == "majorversion")
            major = pair[1].toInt();
        else if (pair[0] == "minorversion")
            minor = pair[1].toInt();
    }
    _remoteMajorVersion = major;
    _remoteMinorVersion = minor;
    if (major != 1) {
        refuseIntroduction(SVDodovevazuRemoteErrorMajorVersion);
        return;
    }
    // Accepting the peer's version is only half of the handshake: the connection counts as
    // connected once the peer's own acknowledgement has arrived.
    appendToWriteBuffer(SVDodovevazuHandshakeAcknowledgement);
    readUntil('\n', kMaximumLineLength, [this](qsizetype at) { readAcknowledgement(at); },
              [this] { closeWithError(remoteError(SVDodovevazuRemoteErrorIntroduction), true); });
}

void SVDodovevazuRemoteConnection::refuseIntroduction(qint64 code)
{
    // The refusal in the form a reader of refusals expects (a line "ERROR", the code on a line of
    // its own, then the text), written out before the socket closes: closing at once would drop it.
    appendToWriteBuffer(QByteArrayLiteral("ERROR\n") + QByteArray::number(code) + '\n'
                        + QByteArrayLiteral("Got error ") + QByteArray::number(code) + QByteArrayLiteral(" while reading introduction"));
    // Sends directly, not through the notifier, because the socket closes right after. A full
    // socket costs at most 20 ms for each of 50 attempts, so the thread is held for about one
    // second at worst.
    for (int attempts = 0; attempts < 50 && _socket >= 0 && !_writeBuffer.isEmpty(); ++attempts) {
        const ssize_t written = ::send(_socket, _writeBuffer.constData(), size_t(_writeBuffer.size()), MSG_NOSIGNAL);
        if (written > 0) {
            _writeBuffer.remove(0, qsizetype(written));
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{_socket, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        break;
    }
    closeWithError(remoteError(code), true);
}

// Tests only the start of the line, then drops the line up to its newline at index. Bytes behind
// it stay: frames after "OK", or the code and text after "ERROR".
void SVDodovevazuRemoteConnection::readAcknowledgement(qsizetype index)
{
    if (_readBuffer.startsWith("OK")) {
        _readBuffer.remove(0, index + 1);
        // Set before the delegate is told, so that it can send requests from within that callback.
        _state = kStateConnected;
        const auto alive = m_alive;
        _delegate->dodovevazuRemoteConnectionDidConnect(this);
        // The delegate may have closed or destroyed the connection in its callback.
        if (*alive && _state == kStateConnected)
            readFrame();
        return;
    }
    if (_readBuffer.startsWith("ERROR")) {
        _readBuffer.remove(0, index + 1);
        _state = kStateReadingError;
        if (_readBuffer.size() > kMaximumErrorTextLength)
            finishReadingError();
        return;
    }
    closeWithError(remoteError(SVDodovevazuRemoteErrorIntroduction), true);
}

// Splits what followed the "ERROR" line. "7\nNo access" gives code 7 and the text "No access".
// Without a newline, the text is dropped and the introduction error stands; if the first line is
// no number, that code stays but the rest still serves as description.
void SVDodovevazuRemoteConnection::finishReadingError()
{
    const QString text = QString::fromUtf8(_readBuffer);
    _readBuffer.clear();
    qint64 code = SVDodovevazuRemoteErrorIntroduction;
    QString description;
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    if (lineEnd >= 0) {
        bool ok = false;
        const qint64 given = text.left(lineEnd).trimmed().toLongLong(&ok);
        if (ok)
            code = given;
        description = text.mid(lineEnd + 1);
    }
    closeWithError(remoteError(code, description), true);
}

// ---- frames

void SVDodovevazuRemoteConnection::readFrame()
{
    // The limit is the greatest number of digits plus one for the semicolon, so an endless number
    // is turned down without buffering more of it.
    readUntil(';', kMaximumPrefaceDigits + 1, [this](qsizetype index) { readFramePreface(index); },
              [this] { closeWithError(remoteError(SVDodovevazuRemoteErrorFrameLength), false); });
}

// Turns the "25" of "25;" into the length of the body and waits for that many bytes.
void SVDodovevazuRemoteConnection::readFramePreface(qsizetype index)
{
    const QByteArray preface = _readBuffer.left(index);
    bool digits = !preface.isEmpty() && preface.size() <= kMaximumPrefaceDigits;
    // Checked digit by digit because toLongLong would also take a sign or surrounding spaces.
    for (const char c : preface)
        digits = digits && c >= '0' && c <= '9';
    const qint64 length = digits ? preface.toLongLong() : -1;
    // The length is judged before the body is awaited, so an oversized frame is refused on its
    // announcement alone.
    if (!digits || length > kMaximumFrameLength) {
        closeWithError(remoteError(SVDodovevazuRemoteErrorFrameLength), false);
        return;
    }
    _readBuffer.remove(0, index + 1);
    _currentFrameSize = quint32(length);
    readBytes(qsizetype(_currentFrameSize), [this] { readFrameBody(); });
}

void SVDodovevazuRemoteConnection::readFrameBody()
{
    // Body and length are taken out of the buffer before the message is handled, which leaves it
    // at the start of the next frame.
    const QByteArray body = _readBuffer.left(qsizetype(_currentFrameSize));
    _readBuffer.remove(0, qsizetype(_currentFrameSize));
    const auto alive = m_alive;
    const std::optional<Error> error = handleMessage(body);
    // Handling a message calls the delegate or a reply handler, and either may close or destroy
    // the connection.
    if (!*alive || _state != kStateConnected)
        return;
    if (error) {
        closeWithError(*error, false);
        return;
    }
    readFrame();
}

// Returns an error only when the connection has to close. A request the delegate cannot answer is
// no such case: it is refused by a reply and reading goes on.
std::optional<Error> SVDodovevazuRemoteConnection::handleMessage(const QByteArray &body)
{
    Error parseError;
    const QVariant object = JSONSerialization::JSONObjectWithData(body, &parseError);
    if (!object.isValid())
        return parseError;
    if (object.metaType() != QMetaType::fromType<QVariantMap>())
        return remoteError(SVDodovevazuRemoteErrorMalformedMessage);
    const QVariantMap message = object.toMap();
    const QVariant data = message.value(SVDodovevazuData);

    if (message.contains(SVDodovevazuRequestName)) {
        const QString request = message.value(SVDodovevazuRequestName).toString();
        // Stays empty for a request that wants no answer; sendReplyForID then sends nothing.
        std::optional<QString> requestID;
        if (message.contains(SVDodovevazuRequestID))
            requestID = message.value(SVDodovevazuRequestID).toString();
        if (_delegate->dodovevazuRemoteConnectionCanReplyToRequest(this, request))
            _delegate->dodovevazuRemoteConnectionDidReceiveRequest(this, request, data, requestID);
        else
            sendReplyForID(requestID, qint32(SVDodovevazuRemoteErrorRefused));
        return std::nullopt;
    }

    if (!message.contains(SVDodovevazuReplyID))
        return remoteError(SVDodovevazuRemoteErrorMalformedMessage);
    const auto found = _outstandingRequests.find(message.value(SVDodovevazuReplyID).toString());
    if (found == _outstandingRequests.end())
        return remoteError(SVDodovevazuRemoteErrorUnknownReply);
    // The record leaves the map before its handler runs. A handler that closes the connection is
    // then not called a second time by closeAndComplete.
    RequestRecord record = std::move(found->second);
    _outstandingRequests.erase(found);
    if (record.timer)
        record.timer->invalidate();
    std::optional<Error> replyError;
    if (message.contains(SVDodovevazuErrorCode)) {
        const std::optional<qint64> code = integerValue(message.value(SVDodovevazuErrorCode));
        if (!code)
            return remoteError(SVDodovevazuRemoteErrorMalformedMessage);
        // A reply {"replyID":"3","errorCode":7} reaches the handler of request "3" with an error
        // of code 7 in the remote connection's domain.
        replyError = remoteError(*code);
    }
    if (record.handler)
        record.handler(*this, record.request, data, replyError, record.userInfo);
    return std::nullopt;
}

// ---- sending

void SVDodovevazuRemoteConnection::sendDictionary(const QVariantMap &dictionary)
{
    FN_ASSERT(JSONSerialization::isValidJSONObject(dictionary), "Dictionary contents don't conform to JSON");
    const QByteArray body = JSONSerialization::dataWithJSONObject(dictionary);
    // The length counts bytes, not characters. A body of {"request":"getDACPPort"} goes out as
    // 25;{"request":"getDACPPort"}.
    appendToWriteBuffer(QByteArray::number(body.size()) + ';' + body);
}

void SVDodovevazuRemoteConnection::sendRequest(const QString &request, const QVariant &data)
{
    // Without a handler there is no ID, no record and no timer, so the peer has nothing to reply
    // to.
    sendRequest(request, data, nullptr, QVariant(), 0);
}

void SVDodovevazuRemoteConnection::sendRequest(const QString &request, const QVariant &data, ReplyHandler handler,
                                               const QVariant &userInfo, double timeout)
{
    FN_ASSERT(_state != kStateWaitingForIntroduction, "_state == kStateWaitingForIntroduction");
    // On a closed connection the request is dropped silently, and the handler is not called.
    if (_state != kStateConnected)
        return;
    if (!_delegate->dodovevazuRemoteConnectionShouldSendRequest(this, request, data)) {
        // Runs before sendRequest returns, so a caller must be ready for its handler at that
        // moment.
        if (handler)
            handler(*this, request, QVariant(), remoteError(SVDodovevazuRemoteErrorRefused), userInfo);
        return;
    }
    QVariantMap dictionary{{SVDodovevazuRequestName, request}};
    if (data.isValid())
        dictionary.insert(SVDodovevazuData, data);
    if (handler) {
        // Only requests that wait for a reply use up a number, which keeps the keys of the waiting
        // requests distinct.
        const QString requestID = QString::number(_requestIDCounter++);
        dictionary.insert(SVDodovevazuRequestID, requestID);
        const std::weak_ptr<bool> alive = m_alive;
        // A timeout of 0 stands for the default one, not for an immediate end.
        auto timer = m_timerMaker(timeout == 0 ? kDefaultTimeout : timeout, [this, alive, requestID] {
            if (const auto guard = alive.lock(); guard && *guard)
                requestTimedOut(requestID);
        });
        // Recorded before the message is queued, so the ID is known by the time a reply can come
        // in.
        _outstandingRequests[requestID] = RequestRecord{request, std::move(handler), userInfo, std::move(timer)};
    }
    sendDictionary(dictionary);
}

void SVDodovevazuRemoteConnection::requestTimedOut(const QString &requestID)
{
    // The request may have ended already; its timer must then have no effect.
    if (!_outstandingRequests.contains(requestID))
        return;
    // One unanswered request ends the whole connection, and the other waiting requests finish with
    // the same timeout error.
    closeWithError(remoteError(SVDodovevazuRemoteErrorTimedOut), true);
}

// The caller can pass on the ID from a received request unchecked: without an ID, or once the
// connection is closed, nothing is sent.
void SVDodovevazuRemoteConnection::sendReplyForID(const std::optional<QString> &replyID, const QVariant &data)
{
    if (!replyID)
        return;
    FN_ASSERT(_state != kStateWaitingForIntroduction, "_state == kStateWaitingForIntroduction");
    if (_state != kStateConnected)
        return;
    QVariantMap dictionary{{SVDodovevazuReplyID, *replyID}};
    if (data.isValid())
        dictionary.insert(SVDodovevazuData, data);
    sendDictionary(dictionary);
}

// An integer argument of type qint32 selects this overload, which sends "errorCode" and no "data".
// To reply with a plain number as data, wrap it in a QVariant.
void SVDodovevazuRemoteConnection::sendReplyForID(const std::optional<QString> &replyID, qint32 errorCode)
{
    if (!replyID)
        return;
    FN_ASSERT(_state != kStateWaitingForIntroduction, "_state == kStateWaitingForIntroduction");
    if (_state != kStateConnected)
        return;
    sendDictionary({{SVDodovevazuReplyID, *replyID}, {SVDodovevazuErrorCode, qint64(errorCode)}});
}
