#pragma once
// What the Dodovevazu tests share: an endpoint of each implementation that records what it hears
// and answers requests (an "echo" request gets its data back; anything else is refused).

#include "dorovirivev/CWRConnectionDelegate.h"
#include "dorovirivev/SVDodovevazuRemoteConnection.h"
#include "foundation/Timer.h"

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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

/// A fake clock for request time-outs: timers that fire only when the test says so.
struct FakeClock
{
    SVDodovevazuRemoteConnection::TimerMaker maker()
    {
        return [this](double seconds, std::function<void()> fire) {
            intervals.push_back(seconds);
            auto timer = Timer::scheduledTimer(1e9, false, [fire = std::move(fire)](Timer &) { fire(); });
            timers.push_back(timer);
            return timer;
        };
    }
    /// Fires every timer of `seconds` or less that is still valid.
    void advance(double seconds)
    {
        for (size_t i = 0; i < timers.size(); ++i) {
            if (intervals[i] <= seconds && timers[i]->isValid())
                timers[i]->fire();
        }
    }
    std::vector<double> intervals;
    std::vector<std::shared_ptr<Timer>> timers;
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
