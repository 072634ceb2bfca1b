#pragma once
/// The Dodovevazu wire format spoken directly on a connected socket watched by the event loop,
/// with its own requests and replies: numbered requests with a time-out each, replies and
/// refusals, and incoming requests handed to a delegate. The handshake is that of
/// `CWRConnectionDelegate`; this side announces minor version 2 unless its delegate says
/// otherwise, and reads frames of 1 to 8 digits and at most 10,485,760 bytes.
///
/// Event-loop confined: the socket's events, delimited reads and timers run on the loop of the
/// thread that made the connection.

#include "dorovirivev/DodovevazuVocabulary.h" // SVDodovevazuRemoteConnectionErrorDomain
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class SVDodovevazuRemoteConnection;
class Timer;

enum SVDodovevazuRemoteConnectionErrorCode : qint64 {
    SVDodovevazuRemoteErrorRefused = 404,
    SVDodovevazuRemoteErrorIntroduction = 10000,
    SVDodovevazuRemoteErrorMajorVersion = 10001,
    SVDodovevazuRemoteErrorFrameLength = 10002,
    SVDodovevazuRemoteErrorMalformedMessage = 10005,
    SVDodovevazuRemoteErrorUnknownReply = 10006,
    SVDodovevazuRemoteErrorPeerClosed = 10007,
    SVDodovevazuRemoteErrorTimedOut = 10008,
};

class SVDodovevazuRemoteConnectionDelegate
{
public:
    virtual ~SVDodovevazuRemoteConnectionDelegate() = default;
    /// The minor version to announce.
    virtual qint32 dodovevazuRemoteConnectionMinorVersion(SVDodovevazuRemoteConnection *) { return 2; }
    /// The handshake is complete.
    virtual void dodovevazuRemoteConnectionDidConnect(SVDodovevazuRemoteConnection *connection) = 0;
    /// The handshake failed, or a request timed out.
    virtual void dodovevazuRemoteConnectionDidFailConnectionWithError(SVDodovevazuRemoteConnection *connection,
                                                                      const Error &error) = 0;
    /// The socket failed or closed, or a frame was bad.
    virtual void dodovevazuRemoteConnectionDidDisconnectWithError(SVDodovevazuRemoteConnection *connection,
                                                                   const Error &error) = 0;
    virtual bool dodovevazuRemoteConnectionShouldSendRequest(SVDodovevazuRemoteConnection *connection,
                                                             const QString &request, const QVariant &data) = 0;
    virtual bool dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *connection,
                                                             const QString &request) = 0;
    /// `replyID` is none for a notification.
    virtual void dodovevazuRemoteConnectionDidReceiveRequest(SVDodovevazuRemoteConnection *connection,
                                                             const QString &request, const QVariant &data,
                                                             const std::optional<QString> &replyID) = 0;
};

class SVDodovevazuRemoteConnection
{
public:
    enum State : qint32 {
        kStateWaitingForIntroduction = 0,
        kStateReadingError = 1,
        kStateConnected = 2,
        kStateClosed = 3,
    };

    /// Called once per request: with the reply's data, or with the error that ended it (a refusal,
    /// a time-out, or the connection closing first).
    using ReplyHandler = std::function<void(SVDodovevazuRemoteConnection &connection, const QString &request,
                                            const QVariant &data, const std::optional<Error> &error,
                                            const QVariant &userInfo)>;
    /// Makes the one-shot timer of a request (seconds, what to do when it fires). The event loop's
    /// timer unless a test gives its own clock.
    using TimerMaker = std::function<std::shared_ptr<Timer>(double seconds, std::function<void()> fire)>;

    static constexpr qsizetype kReadSize = 4096;
    static constexpr qint64 kMaximumFrameLength = 10'485'760;
    static constexpr qsizetype kMaximumPrefaceDigits = 8;
    static constexpr double kDefaultTimeout = 300.0;
    /// The longest version or acknowledgement line, and the longest error text a refusing peer may
    /// send: more without a line end (or a close) fails the handshake.
    static constexpr qsizetype kMaximumLineLength = 1024;
    static constexpr qsizetype kMaximumErrorTextLength = 65536;

    /// Takes the connected socket over (closes it at the end) and starts the handshake.
    SVDodovevazuRemoteConnection(SVDodovevazuRemoteConnectionDelegate *delegate, int socket, TimerMaker timerMaker = {});
    ~SVDodovevazuRemoteConnection();
    SVDodovevazuRemoteConnection(const SVDodovevazuRemoteConnection &) = delete;
    SVDodovevazuRemoteConnection &operator=(const SVDodovevazuRemoteConnection &) = delete;

    /// Sends a request; with a handler it carries a request id and waits for the reply at most
    /// `timeout` seconds (300 when 0). A request the delegate holds back is refused at once (404).
    void sendRequest(const QString &request, const QVariant &data, ReplyHandler handler, const QVariant &userInfo,
                     double timeout);
    /// A notification: no id, no reply.
    void sendRequest(const QString &request, const QVariant &data);
    void sendReplyForID(const std::optional<QString> &replyID, const QVariant &data);
    void sendReplyForID(const std::optional<QString> &replyID, qint32 errorCode);

    /// Closes the socket; every request still waiting gets its handler called with an error.
    void close();

    qint32 state() const { return _state; }
    qint32 remoteMajorVersion() const { return _remoteMajorVersion; }
    qint32 remoteMinorVersion() const { return _remoteMinorVersion; }
    size_t outstandingRequestCount() const { return _outstandingRequests.size(); }

private:
    struct RequestRecord
    {
        QString request;
        ReplyHandler handler;
        QVariant userInfo;
        std::shared_ptr<Timer> timer;
    };
    using Step = std::function<void()>;
    using DelimitedStep = std::function<void(qsizetype index)>;

    void readStep();
    void writeStep();
    void appendToWriteBuffer(const QByteArray &bytes);
    void closeWithResult(qint64 result, int error);
    void closeWithError(const Error &reason, bool handshake);
    /// Ends the socket and completes what waits with `reason`.
    void closeAndComplete(const Error &reason);

    void readBytes(qsizetype count, Step step);
    void readUntil(char delimiter, qsizetype limit, DelimitedStep step, std::function<void()> tooLong);
    void searchDelimiter();
    void checkPendingRead();

    void sendIntroduction();
    void readIntroduction();
    void readVersionLine(qsizetype index);
    void refuseIntroduction(qint64 code);
    void readAcknowledgement(qsizetype index);
    void finishReadingError();
    void readFrame();
    void readFramePreface(qsizetype index);
    void readFrameBody();
    std::optional<Error> handleMessage(const QByteArray &body);

    void sendDictionary(const QVariantMap &dictionary);
    void requestTimedOut(const QString &requestID);

    SVDodovevazuRemoteConnectionDelegate *_delegate;
    int _socket = -1;
    QSocketNotifier *_readSource = nullptr;
    QSocketNotifier *_writeSource = nullptr;
    qint32 _state = kStateWaitingForIntroduction;
    quint64 _requestIDCounter = 0;
    QByteArray _readBuffer;
    qsizetype _bytesToRead = 0;
    Step _readCall;
    char _readCharacter = 0;
    qsizetype _readCharacterLimit = 0;
    DelimitedStep _readCharacterCall;
    std::function<void()> _readCharacterTooLong;
    quint32 _currentFrameSize = 0;
    QByteArray _writeBuffer;
    std::map<QString, RequestRecord> _outstandingRequests;
    qint32 _remoteMajorVersion = 0;
    qint32 _remoteMinorVersion = 0;
    TimerMaker m_timerMaker;
    // Blocks scheduled on the loop find this false once the connection has gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
