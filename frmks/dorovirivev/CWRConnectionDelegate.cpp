// The Dodovevazu endpoint: handshake, then frames of JSON dictionaries.
#include "dorovirivev/CWRConnectionDelegate.h"

#include "foundation/Assert.h"
#include "foundation/HandOff.h"
#include "foundation/JSONSerialization.h"
#include "virirez/FNMemory.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>

namespace {

/// Bytes as text for an error's description.
QString described(const QByteArray &bytes)
{
    // The cut comes before the conversion, so a peer's megabyte of junk yields at most 256 bytes
    // of error text; a UTF-8 character split by the cut shows as a replacement character.
    return QString::fromUtf8(bytes.left(256));
}

Error introductionError(const QString &description)
{
    return CWRError(CWRErrorIntroduction, description);
}

Error messageError(const QString &description)
{
    return CWRError(CWRErrorMessage, description);
}

/// Gives the memory of big messages back to the system, once for a burst of them: the allocator
/// keeps freed megabytes for the process otherwise.
void trimMemoryAway()
{
    static std::atomic<bool> scheduled{false};
    // The exchange lets one caller through; others that find the flag already set leave the work
    // to the queued trim.
    if (scheduled.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        // Cleared before the memory is returned, not after: a message finished while the trim runs
        // can then schedule another, where a late reset would lose its request.
        scheduled = false;
        FNReturnFreeMemoryToSystem();
    });
}

/// A version number: decimal digits only, 1 to 2,147,483,646.
std::optional<qint64> versionNumber(const QByteArray &text)
{
    // The highest version has ten digits, so longer text is refused unread and the conversion
    // below cannot overflow. Leading zeros count towards the ten.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    // toLongLong would also take a sign or surrounding spaces; this loop refuses "+5" and " 5".
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    const qint64 value = text.toLongLong();
    if (value < 1 || value > CWRConnectionDelegate::kMaximumVersion)
        return std::nullopt;
    return value;
}

} // namespace

Error CWRError(qint64 code, const QString &description)
{
    return Error(CWRConnectionDelegateErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

// A delivery still queued from parseAway holds a raw `this` beside a weak pointer to this flag,
// and looks at the flag before it touches any member.
CWRConnectionDelegate::~CWRConnectionDelegate()
{
    *m_alive = false;
}

void CWRConnectionDelegate::readyToSendCWRMessages()
{
}

void CWRConnectionDelegate::didReceiveCWRMessage(const QVariantMap &)
{
}

bool CWRConnectionDelegate::isClosing() const
{
    // A missing connection counts as closing, so callers need no null check of their own. The
    // comparison relies on the later stream states having higher values than
    // HWStreamStatusClosing.
    return !connection() || connection()->readStreamStatus() >= HWStreamStatusClosing;
}

void CWRConnectionDelegate::connectionWriteStreamEventOpenCompleted(KS_HWConnection *connection)
{
    HWConnectionDelegate::connectionWriteStreamEventOpenCompleted(connection);
    // Both lines in one write, without waiting for the peer.
    sendData(CWRProtocolLine + QByteArrayLiteral("majorversion=1,minorversion=") + QByteArray::number(localMinorVersion()) + '\n');
    // The peer's two lines may have been read before this side could write. parseIntroduction then
    // held the acknowledgement back, and it goes out here, after this side's own introduction.
    m_writeStatus = CWRWriteStatusIntroductionSent;
    if (m_readStatus == CWRReadStatusExpectingAcknowledgement)
        sendAcknowledgement();
}

void CWRConnectionDelegate::sendAcknowledgement()
{
    m_writeStatus = CWRWriteStatusAcknowledgementSent;
    sendData(SVDodovevazuHandshakeAcknowledgement);
}

void CWRConnectionDelegate::startMessaging()
{
    // Set before the callback, so a subclass can send from inside readyToSendCWRMessages;
    // sendCWRMessage would answer error 1 otherwise.
    m_isInMessagingMode = true;
    readyToSendCWRMessages();
}

void CWRConnectionDelegate::connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                                       qint64 length)
{
    // Closing, or a subclass reacting to a message, may drop the last other reference to the
    // connection; this one keeps it alive until the method returns.
    const std::shared_ptr<KS_HWConnection> keep = connection->shared_from_this();
    m_data.append(bytes, qsizetype(length));
    m_mostHeld = std::max(m_mostHeld, m_data.capacity());
    // Bytes are only collected while a worker has a body: parsing them now could deliver a later
    // message before the earlier one. The delivery calls parseBuffered for them. The limit is
    // 10,000,008 bytes, room for two of the largest bodies and one preface.
    if (m_isParsingAway) {
        if (m_data.size() > kMaximumBufferedWhileParsing) {
            m_data.clear();
            closeConnectionWithError(messageError(QStringLiteral("Too much data while a message is read")));
        }
        return;
    }
    parseBuffered();
}

void CWRConnectionDelegate::parseBuffered()
{
    // No complete line or frame is shorter than three bytes, "OK\n" being the shortest accepted
    // line.
    if (m_data.size() < 3)
        return;
    // A turn takes one line or one frame and looks at the mode afresh, so frames that arrive in
    // the same read as the peer's "OK\n" are already parsed as messages.
    for (;;) {
        bool progressed = false;
        const ErrorOr error = m_isInMessagingMode ? parseMessage(&progressed) : parseIntroduction(&progressed);
        if (error) {
            // What is still buffered is not read.
            m_data.clear();
            closeConnectionWithError(error);
            return;
        }
        // The subclass may have closed the connection while handling the message, so that is asked
        // again after each step.
        if (!progressed || m_isParsingAway || isClosing() || m_data.size() < 3)
            break;
    }
    releaseSlack();
}

void CWRConnectionDelegate::releaseSlack()
{
    // Reading a frame leaves the buffer as large as the frame was: a peer that sent one large
    // request would otherwise keep that much for as long as it stays.
    constexpr qsizetype kKeptRoom = 64 * 1024;
    if (m_data.isEmpty()) {
        if (m_data.capacity() > kKeptRoom)
            m_data.clear();
    } else if (m_data.capacity() > 2 * m_data.size() + kKeptRoom) {
        // Squeezing copies the bytes, hence the generous margin. With 10,000 bytes held the limit
        // is 85,536, so room for 5,000,000 is given back; with 3,000,000 held the limit is
        // 6,065,536 and the same room stays.
        m_data.squeeze();
    }
}

ErrorOr CWRConnectionDelegate::parseIntroduction(bool *progressed)
{
    const qsizetype end = QByteArrayView(m_data).first(std::min(m_data.size(), kIntroductionSearchLength)).indexOf('\n');
    if (end == 0)
        return introductionError(QStringLiteral("Unexpected newline in introduction"));
    // The length limit applies only while no line end is found: 1,000,000 bytes without one still
    // wait, one more is refused.
    if (end < 0) {
        if (m_data.size() <= kMaximumIntroductionLength)
            return std::nullopt;
        return introductionError(QStringLiteral("Introduction too long: %1").arg(m_data.size()));
    }
    // The line keeps its newline, so the comparisons below cover the terminator too: a protocol
    // line ending in "\r\n" is refused.
    const QByteArray line = m_data.left(end + 1);
    if (!SVDodovevazuIsASCII(line))
        return introductionError(QStringLiteral("Non-ASCII introduction: %1").arg(described(line)));

    switch (m_readStatus) {
    case CWRReadStatusExpectingProtocol:
        if (line != CWRProtocolLine)
            return introductionError(QStringLiteral("Invalid introduction: %1").arg(described(line)));
        m_readStatus = CWRReadStatusExpectingVersion;
        m_data.remove(0, line.size());
        break;
    case CWRReadStatusExpectingVersion:
        if (ErrorOr error = parseVersionLine(line))
            return error;
        m_readStatus = CWRReadStatusExpectingAcknowledgement;
        m_data.remove(0, line.size());
        // If this side has not yet sent its introduction, connectionWriteStreamEventOpenCompleted
        // sends the acknowledgement later.
        if (m_writeStatus == CWRWriteStatusIntroductionSent)
            sendAcknowledgement();
        break;
    case CWRReadStatusExpectingAcknowledgement:
        // A peer cannot have checked lines that were never sent to it.
        if (m_writeStatus == CWRWriteStatusNothingSent)
            return introductionError(QStringLiteral("Received premature acknowledgement: %1").arg(described(line)));
        if (line == SVDodovevazuHandshakeAcknowledgement) {
            m_readStatus = CWRReadStatusAcknowledged;
            m_data.remove(0, line.size());
            if (m_writeStatus == CWRWriteStatusAcknowledgementSent)
                startMessaging();
            break;
        }
        // The line stops at the first newline, so the whole buffer is quoted to include whatever
        // explanation has arrived after it.
        if (line.startsWith(SVDodovevazuHandshakeRefusal))
            return introductionError(QStringLiteral("Error from peer: %1").arg(described(m_data)));
        return introductionError(QStringLiteral("Received invalid acknowledgement: %1").arg(described(line)));
    default:
        // Acknowledged without messaging: nothing here reads more until messaging starts.
        return std::nullopt;
    }
    *progressed = true;
    return std::nullopt;
}

// Takes "majorversion=1,minorversion=5\n" apart at commas, then at equals signs. Order does not
// matter, other keys in key=value form are ignored, and a repeated key's last value counts. The
// major version is stored but not compared with this side's.
ErrorOr CWRConnectionDelegate::parseVersionLine(const QByteArray &line)
{
    QByteArray trimmed = line;
    while (!trimmed.isEmpty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
        trimmed.chop(1);
    const QString text = QString::fromLatin1(trimmed);
    const QList<QByteArray> parts = trimmed.split(',');
    if (parts.size() < 2)
        return introductionError(QStringLiteral("Missing components: %1").arg(text));
    // Zero can mark a missing version because versionNumber refuses 0.
    qint64 major = 0;
    qint64 minor = 0;
    for (const QByteArray &part : parts) {
        const QList<QByteArray> pair = part.split('=');
        if (pair.size() != 2)
            return introductionError(QStringLiteral("Invalid components: %1").arg(text));
        if (pair[0] == "majorversion" || pair[0] == "minorversion") {
            const std::optional<qint64> value = versionNumber(pair[1]);
            if (!value)
                return introductionError(QStringLiteral("Invalid version: %1").arg(text));
            (pair[0] == "majorversion" ? major : minor) = *value;
        }
    }
    if (major == 0)
        return introductionError(QStringLiteral("Missing major version: %1").arg(text));
    if (minor == 0)
        return introductionError(QStringLiteral("Missing minor version: %1").arg(text));
    // Stored only once both are known, so a refused line leaves the remote versions as they were.
    m_remoteMajorVersion = major;
    m_remoteMinorVersion = minor;
    return std::nullopt;
}

ErrorOr CWRConnectionDelegate::parseMessage(bool *progressed)
{
    // With `7;{"a":1}` buffered, the semicolon is at index 1 and 9 - 1 - 1 = 7 bytes follow it, so
    // the frame is complete. A wrong character is refused at once, without waiting for the full
    // preface.
    const qsizetype examined = std::min(m_data.size(), kMaximumPrefaceLength);
    qsizetype semicolon = -1;
    for (qsizetype i = 0; i < examined; ++i) {
        const char c = m_data.at(i);
        if (c == ';') {
            if (i == 0)
                return messageError(QStringLiteral("Empty message preface: %1").arg(described(m_data.left(examined))));
            semicolon = i;
            break;
        }
        if (c < '0' || c > '9')
            return messageError(QStringLiteral("Unexpected characters in message preface: %1").arg(described(m_data.left(examined))));
    }
    // Fewer than eight bytes, all digits, may still gain their semicolon; eight digits cannot be a
    // valid preface.
    if (semicolon < 0) {
        if (m_data.size() < kMaximumPrefaceLength)
            return std::nullopt;
        return messageError(QStringLiteral("Invalid message preface: %1").arg(described(m_data.left(examined))));
    }
    const QByteArray preface = m_data.left(semicolon);
    if (!SVDodovevazuIsASCII(preface))
        return messageError(QStringLiteral("Non-ASCII message introduction: %1").arg(described(preface)));
    // At most seven digits get here, so the value cannot exceed 9,999,999 and the conversion
    // cannot overflow.
    const qint64 length = preface.toLongLong();
    if (length < 1)
        return messageError(QStringLiteral("Invalid message data length: %1").arg(described(preface)));
    // Refused on the preface alone, before the body is waited for.
    if (length > kMaximumMessageLength)
        return messageError(QStringLiteral("Message too long: %1").arg(length));
    // The preface stays in the buffer and is read again when more bytes come.
    if (m_data.size() - semicolon - 1 < length)
        return std::nullopt;

    // The frame is copied out and removed before delivery, so the buffer already starts at the
    // next frame when the subclass runs.
    QByteArray body = m_data.mid(semicolon + 1, qsizetype(length));
    m_data.remove(0, semicolon + 1 + qsizetype(length));
    // Without an event loop there is no thread to come back to: parsed here then.
    if (length >= kBackgroundParseLength && QCoreApplication::instance()) {
        parseAway(std::move(body));
        *progressed = true;
        return std::nullopt;
    }
    Error parseError;
    // A null is JSON like any other value: it reaches the subclass, for which it matches no type.
    const QVariant object =
        JSONSerialization::JSONObjectWithData(body, &parseError, JSONSerialization::ReadingOption::KeepNull);
    if (ErrorOr error = deliverParsed(object, parseError, body.left(512)))
        return error;
    *progressed = true;
    return std::nullopt;
}

ErrorOr CWRConnectionDelegate::deliverParsed(const QVariant &object, const Error &parseError, const QByteArray &excerpt)
{
    if (!object.isValid())
        return parseError;
    // Valid JSON with an array, string or number at the top level ends here, and the caller closes
    // the connection.
    if (object.metaType() != QMetaType::fromType<QVariantMap>())
        return messageError(QStringLiteral("Non-dictionary CWR message: %1").arg(described(excerpt)));
    CWR_DEBUG("CWR<-: %s", excerpt.constData());
    didReceiveCWRMessage(object.toMap());
    return std::nullopt;
}

void CWRConnectionDelegate::parseAway(QByteArray body)
{
    m_isParsingAway = true;
    // Through Qt's queues both ways, the hand-overs announced to the thread checker (handOff).
    QThreadPool::globalInstance()->start(foundation::handOff([body = std::move(body), alive = std::weak_ptr<bool>(m_alive), this]() mutable {
        // The worker uses its captures alone and leaves the delegate's members untouched; `this`
        // is merely passed on to the delivery.
        Error parseError;
        QVariant object = JSONSerialization::JSONObjectWithData(body, &parseError, JSONSerialization::ReadingOption::KeepNull);
        const QByteArray excerpt = body.left(512);
        // Frees the text before the result is queued, so it does not occupy memory next to the
        // parsed object.
        body = QByteArray();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            foundation::handOff([object = std::move(object), parseError, excerpt, alive, this] {
                // The lock fails once the delegate is gone; `this` must not be used before this
                // check.
                if (const auto strong = alive.lock(); !strong || !*strong)
                    return;
                // Cleared before anything else, since parseBuffered would stop after one step if
                // it were still set.
                m_isParsingAway = false;
                if (isClosing())
                    return;
                const std::shared_ptr<KS_HWConnection> keep = connection();
                if (ErrorOr error = deliverParsed(object, parseError, excerpt)) {
                    m_data.clear();
                    closeConnectionWithError(error);
                    return;
                }
                trimMemoryAway();
                if (!isClosing())
                    parseBuffered();
            }),
            Qt::QueuedConnection);
    }));
}

// The prefix counts the encoded bytes, not characters: a seven-byte body goes out behind "7;".
ErrorOr CWRConnectionDelegate::sendCWRMessage(const QVariantMap &dictionary)
{
    if (!m_isInMessagingMode)
        return CWRError(CWRErrorNotInMessagingMode, QStringLiteral("Not yet in CWR messaging mode."));
    if (dictionary.isEmpty())
        return CWRError(CWRErrorEmptyMessage, QStringLiteral("Trying to send empty CWR message."));
    Error writeError;
    const QByteArray body = JSONSerialization::dataWithJSONObject(dictionary, JSONSerialization::WritingOption::Compact, &writeError);
    // An empty result with an error domain is the writer's own failure and is passed on; without
    // one it is reported as an empty message.
    if (body.isEmpty()) {
        if (!writeError.domain().isEmpty())
            return writeError;
        return CWRError(CWRErrorEmptyMessage, QStringLiteral("Empty JSON from dictionary: %1").arg(QVariant(dictionary).toString()));
    }
    // Outgoing size is the caller's matter: the peer has limits of its own.
    sendData(QByteArray::number(body.size()) + ';' + body);
    CWR_DEBUG("CWR->: %s", body.left(512).constData());
    return std::nullopt;
}
