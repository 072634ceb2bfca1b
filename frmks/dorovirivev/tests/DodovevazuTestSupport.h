#pragma once
// What the Dodovevazu tests share: an endpoint of each implementation that records what it hears
// and answers requests (an "echo" request gets its data back; anything else is refused).

#include "dorovirivev/CWRConnectionDelegate.h"
#include "dorovirivev/SVDodovevazuRemoteConnection.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

namespace dodovevazu_test {

inline const QString kEchoRequest = QStringLiteral("echo");

/// The endpoint over a Vadedeza connection, answering "echo" requests.
class CWREndpoint : public CWRConnectionDelegate
{
public:
    CWREndpoint();
    ~CWREndpoint() override;

    void readyToSendCWRMessages() override;
    void didReceiveCWRMessage(const QVariantMap &message) override;

    /// "ready", then "message" per received dictionary, in order.
    QStringList events;
    QList<QVariantMap> messages;
    std::optional<Error> error;
    bool closed = false;
    bool answersRequests = true;

private:
    quint64 m_observation = 0;
    quint64 m_closeObservation = 0;
};

/// A delegate of the raw connection that records its calls and answers "echo" requests.
class SVRecorder : public SVDodovevazuRemoteConnectionDelegate
{
public:
    qint32 dodovevazuRemoteConnectionMinorVersion(SVDodovevazuRemoteConnection *) override { return minorVersion; }
    void dodovevazuRemoteConnectionDidConnect(SVDodovevazuRemoteConnection *) override { events << "connected"; }
    void dodovevazuRemoteConnectionDidFailConnectionWithError(SVDodovevazuRemoteConnection *, const Error &e) override;
    void dodovevazuRemoteConnectionDidDisconnectWithError(SVDodovevazuRemoteConnection *, const Error &e) override;
    bool dodovevazuRemoteConnectionShouldSendRequest(SVDodovevazuRemoteConnection *, const QString &request,
                                                     const QVariant &) override;
    bool dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *, const QString &request) override;
    void dodovevazuRemoteConnectionDidReceiveRequest(SVDodovevazuRemoteConnection *connection, const QString &request,
                                                     const QVariant &data, const std::optional<QString> &replyID) override;

    qint32 minorVersion = 2;
    QStringList held; ///< requests not to send
    QStringList events;
    std::vector<Error> failures;
    std::vector<Error> disconnects;
    QList<QVariant> requestData;
};

/// Writes everything to a non-blocking socket while the event loop turns (the other end is served
/// on this thread); false when the peer went away first.
bool sendWhileServing(int fd, const QByteArray &bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20));
/// Reads what arrives until `done` holds for it, or the end of stream, or the time is up.
QByteArray receiveWhileServing(int fd, const std::function<bool(const QByteArray &)> &done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10), bool *ended = nullptr);
/// One frame as it goes on the wire.
QByteArray frame(const QByteArray &body);
QByteArray frame(const QVariantMap &message);
/// The two introduction lines of a side with the given versions.
QByteArray introduction(qint64 major, qint64 minor);

} // namespace dodovevazu_test
