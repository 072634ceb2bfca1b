#pragma once
/// One client of the DACP server: an AirPlay receiver that sends its remote buttons back as plain
/// HTTP GET requests on a kept-open connection. Each request with an "Active-Remote" header is
/// answered 204 and, when its path is a "/ctrl-int/" command, announced by notification; anything
/// else ends the connection without an answer. A connection that says nothing for a minute is
/// closed.

#include "vadedeza/HWHTTPConnectionDelegate.h"

#include <QString>
#include <QVariantMap>

#include <memory>

class Timer;

/// Posted by a connection (object the connection) and again by its server (object the server).
inline const QString CWDACPDidReceiveControlRequestNotification = QStringLiteral("CWDACPDidReceiveControlRequestNotification");
/// User-info keys of that notification: the Active-Remote header, the command (the path's last
/// component) and the URL's query (absent without one).
inline const QString CWDACPActiveRemoteIDKey = QStringLiteral("CWDACPActiveRemoteIDKey");
inline const QString CWDACPControlRequestKey = QStringLiteral("CWDACPControlRequestKey");
inline const QString CWDACPControlRequestValueKey = QStringLiteral("CWDACPControlRequestValueKey");

/// What one request asks of the server.
struct CWDACPControlRequest
{
    enum Disposition {
        Refuse, ///< not a GET, or no "Active-Remote": closed without an answer
        Answer, ///< answered, nothing posted (no command in the path)
        Post, ///< answered and posted with `userInfo`
    };
    Disposition disposition = Refuse;
    QVariantMap userInfo;
};

class CWDACPConnection : public HWHTTPConnectionDelegate, public std::enable_shared_from_this<CWDACPConnection>
{
public:
    /// Seconds a connection may stay silent before it is closed.
    static constexpr double kIdleTimeout = 60.0;

    explicit CWDACPConnection(double idleTimeout = kIdleTimeout);
    ~CWDACPConnection() override;

    /// Reads one message as the server treats it; no side effects.
    static CWDACPControlRequest controlRequestFromMessage(const HWHTTPMessage &message);
    /// The last component of a URL path, as a path's last component is commonly read: trailing
    /// slashes do not count, "/" stays "/", and an empty path has none.
    static QString lastPathComponent(const QString &path);

    /// Answers or refuses one request; false after closing the connection.
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override;
    /// False when the request has no "Active-Remote" header; otherwise posts the command when the
    /// path holds one, and answers true.
    bool parseRequestForRemoteID(const HWHTTPMessage &message);
    /// The answer to every accepted request: 204 with the headers receivers expect.
    void respondToClient();

    ErrorOr openConnection(std::shared_ptr<KS_HWConnection> connection) override;
    void connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                    qint64 length) override;

private:
    void restartIdleTimer();
    void stopIdleTimer();

    double m_idleTimeout;
    std::shared_ptr<Timer> m_idleTimer;
};
