#pragma once
/// An HTTP endpoint on one connection: reads the connection's bytes into complete messages, hands
/// them to `didReceiveMessage` one batch at a time, and sends messages one at a time. While a
/// batch is delivered, messages sent are queued; when the batch ends, a client's queue releases
/// one message (its next request waits for the answer to the previous one) and a server's queue
/// releases every reply, so that a client that pipelines its requests gets all its answers.

#include "vadedeza/HWConnection.h"
#include "vadedeza/HWHTTPMessage.h"

#include <QByteArray>

#include <deque>
#include <memory>

/// The body of the answer to a request whose body has no length the endpoint can read.
inline const QByteArray HWHTTPLengthRequiredBody =
    "The HTTP request had a message body but no Content-Length. The Content-Length header is required.";

class HWHTTPConnectionDelegate : public HWConnectionDelegate
{
public:
    /// Fills "Host" when absent (the connection's remote host, with ":port" when known),
    /// serialises the message and sends it, or queues it while answers are awaited.
    ErrorOr sendHTTPMessage(const std::shared_ptr<HWHTTPMessage> &message);
    /// Called for each received message in order; false stops the delivery of the rest of the
    /// batch (and sends nothing). The base answers true.
    virtual bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message);

    /// The parser of the message being received, made on demand.
    HWHTTPParser &parser();
    void destroyParser() { m_parser.reset(); }
    bool isWaiting() const { return m_isWaiting; }

    ErrorOr openConnection(std::shared_ptr<KS_HWConnection> connection) override;
    void connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                    qint64 length) override;
    void connectionReadStreamEventEndEncountered(KS_HWConnection *connection) override;

private:
    /// Delivers a batch; false when a subclass stopped it.
    bool deliver(const QList<std::shared_ptr<HWHTTPMessage>> &messages);
    void answerParserError(const Error &error, bool inRequest);
    void sendErrorResponse(const QByteArray &body, qint64 statusCode);

    std::deque<QByteArray> m_dataQueue;
    std::unique_ptr<HWHTTPParser> m_parser;
    bool m_isWaiting = false;
};
