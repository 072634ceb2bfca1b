// The HTTP endpoint: received bytes into messages, messages out one at a time.
#include "vadedeza/HWHTTPConnectionDelegate.h"

#include "foundation/Assert.h"
#include "virirez/FNLogError.h"

// Turns received bytes, however the reads split them, into whole HTTP messages and paces what goes
// out. Each read goes through the current parser, complete messages are gathered into a batch, and
// deliver hands the batch to didReceiveMessage before it releases queued output. m_isWaiting
// couples the two directions: while it is set, sendHTTPMessage appends to m_dataQueue, and deliver
// is what takes items off again. A parser failure in a read is handled after the batch, by an
// error response, a close, or both.
HWHTTPParser &HWHTTPConnectionDelegate::parser()
{
    if (!m_parser)
        m_parser = std::make_unique<HWHTTPParser>();
    return *m_parser;
}

bool HWHTTPConnectionDelegate::didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &)
{
    return true;
}

ErrorOr HWHTTPConnectionDelegate::openConnection(std::shared_ptr<KS_HWConnection> connection)
{
    // A half-received message of the previous connection must not become the start of the new
    // connection's first message.
    destroyParser();
    return HWConnectionDelegate::openConnection(std::move(connection));
}

ErrorOr HWHTTPConnectionDelegate::sendHTTPMessage(const std::shared_ptr<HWHTTPMessage> &message)
{
    FN_PARAMETER_ASSERT(message);
    // A message that already names a host keeps it. Otherwise host printer with port 8080 gives
    // printer:8080, and port 0, meaning unknown, gives the name alone.
    if (!message->host()) {
        QString host;
        if (connection() && !connection()->remoteHostName().isEmpty()) {
            host = connection()->remoteHostName();
            if (connection()->remotePort() != 0)
                host = QStringLiteral("%1:%2").arg(host).arg(connection()->remotePort());
        }
        message->setHost(host);
    }
    const QByteArray bytes = message->serializedMessage();
    // The return comes before m_isWaiting is touched, so a message that cannot be serialised
    // neither joins the queue nor holds up later ones.
    if (bytes.isEmpty())
        return HWError(HWErrorCannotSerializeMessage,
                       QStringLiteral("Cannot serialize HTTP message: %1").arg(message->description()));
    if (m_isWaiting) {
        m_dataQueue.push_back(bytes);
    } else {
        // Set before sending: a second message now queues until deliver releases it.
        m_isWaiting = true;
        sendData(bytes);
    }
    return std::nullopt;
}

void HWHTTPConnectionDelegate::connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection,
                                                                          const char *bytes, qint64 length)
{
    HW_DEBUG("%s %lli", __func__, static_cast<long long>(length));
    // The endpoint's owner may let it go inside a delivery: the connection stays for the call.
    const std::shared_ptr<KS_HWConnection> keep = connection->shared_from_this();
    QList<std::shared_ptr<HWHTTPMessage>> messages;
    std::optional<Error> failure;
    bool failedInRequest = false;
    while (length > 0) {
        HWHTTPParser &current = parser();
        const HWHTTPParserStatus status = current.appendBytes(bytes, length);
        if (status == HWHTTPParserStatusComplete) {
            HW_DEBUG("Parsed Message: %s", qPrintable(current.message()->description()));
            messages.append(current.message());
            // Read before the parser is destroyed, since current refers to it. With a read of 100
            // bytes and 30 left over, the pointer moves on by 70 and the loop goes round with
            // length 30 and a new parser.
            const qint64 leftover = current.leftoverBytes();
            destroyParser();
            // The message's last bytes came in this read; the rest begins the next message.
            bytes += length - leftover;
            length = leftover;
            continue;
        }
        if (status == HWHTTPParserStatusFailed) {
            // Both facts are copied out first, because destroyParser ends the object that current
            // refers to.
            failure = current.parserError();
            failedInRequest = current.isRequest();
            HW_DEBUG("Parser error: %s", qPrintable(failure->debugDescription()));
            destroyParser();
        }
        // An unfinished message leaves the loop here too; its parser stays in m_parser and takes
        // up the next read.
        break;
    }
    // Messages complete before a failure are still answered, and in order.
    if (!messages.isEmpty() && !deliver(messages))
        return;
    if (failure)
        answerParserError(*failure, failedInRequest);
}

bool HWHTTPConnectionDelegate::deliver(const QList<std::shared_ptr<HWHTTPMessage>> &messages)
{
    // Replies sent from within didReceiveMessage queue up until the whole batch is handled.
    m_isWaiting = true;
    bool served = false;
    for (const std::shared_ptr<HWHTTPMessage> &message : messages) {
        if (!didReceiveMessage(message))
            return false;
        served = served || message->isRequest();
    }
    if (!connection())
        return true;
    // Three pipelined requests leave three queued replies, and all three go. m_isWaiting is still
    // true during the loop, so a message sent meanwhile joins the end of the queue and is flushed
    // as well.
    if (served) {
        // Every request of the batch was answered in order: all the answers go now.
        while (!m_dataQueue.empty()) {
            const QByteArray next = std::move(m_dataQueue.front());
            m_dataQueue.pop_front();
            sendData(next);
        }
        m_isWaiting = false;
    } else if (!m_dataQueue.empty()) {
        // One request goes and m_isWaiting stays true, so the one behind it waits for the next
        // delivered batch.
        const QByteArray next = std::move(m_dataQueue.front());
        m_dataQueue.pop_front();
        sendData(next);
    } else {
        m_isWaiting = false;
    }
    return true;
}

void HWHTTPConnectionDelegate::answerParserError(const Error &error, bool inRequest)
{
    if (error.domain() == HWErrorDomain && inRequest) {
        switch (error.code()) {
        case HWErrorParserContentLengthRequired:
            sendErrorResponse(HWHTTPLengthRequiredBody, 411);
            return;
        case HWErrorParserTransferEncoding:
            // The body that follows has no length we can read: answer, then hear no more.
            sendErrorResponse(HWHTTPLengthRequiredBody, 411);
            // The write side stays open so that the 411 can still go out.
            connection()->performConnectionDelegateAction(HWConnectionDelegateActionCloseRead);
            return;
        case HWErrorParserHeaderTooLarge:
            sendErrorResponse({}, 431);
            connection()->performConnectionDelegateAction(HWConnectionDelegateActionCloseRead);
            return;
        case HWErrorParserBodyTooLarge:
            sendErrorResponse({}, 413);
            connection()->performConnectionDelegateAction(HWConnectionDelegateActionCloseRead);
            return;
        default:
            break;
        }
    }
    // Failures in a response, from another domain or with a code not listed above get no answer,
    // just the close.
    connection()->performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
}

void HWHTTPConnectionDelegate::sendErrorResponse(const QByteArray &body, qint64 statusCode)
{
    // An empty body is passed as none, which gives a Content-Length of 0 and no Content-Type.
    const std::shared_ptr<HWHTTPMessage> response = HWHTTPMessage::errorResponseWithUTF8Body(
        body.isEmpty() ? std::nullopt : std::optional<QByteArray>(body), statusCode);
    if (const ErrorOr error = sendHTTPMessage(response))
        FNLogError(QStringLiteral("%1 Error sending HTTP response: %2 %3")
                       .arg(QLatin1String(__func__), error->debugDescription(), response->description()));
}

void HWHTTPConnectionDelegate::connectionReadStreamEventEndEncountered(KS_HWConnection *connection)
{
    HW_DEBUG("%s", __func__);
    const std::shared_ptr<KS_HWConnection> keep = connection->shared_from_this();
    if (m_parser) {
        // The close may itself mark the end of a message, so the parser is asked before it is
        // dropped.
        const HWHTTPParserStatus status = m_parser->finishParsingWithClosedConnection();
        if (status == HWHTTPParserStatusFailed) {
            HW_DEBUG("%s Error: %s", __func__, qPrintable(m_parser->parserError()->debugDescription()));
        } else if (status == HWHTTPParserStatusComplete) {
            // A response that ran to the close is as complete as any other: its reader gets it.
            const std::shared_ptr<HWHTTPMessage> last = m_parser->message();
            HW_DEBUG("%s Last message: %s", __func__, qPrintable(last->description()));
            destroyParser();
            deliver({last});
        }
        destroyParser();
    }
    HWConnectionDelegate::connectionReadStreamEventEndEncountered(connection);
}
