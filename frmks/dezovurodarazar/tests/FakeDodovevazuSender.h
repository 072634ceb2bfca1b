#pragma once
// A sender's side of the remote-control protocol that the test scripts: it announces the protocol
// version it is told, records every message the client sends and answers only as the test says;
// and a clock for the client's request time-outs that moves only when the test moves it.

#include "dezovurodarazar/remote/CWRClient.h"
#include "dorovirivev/CWRConnectionDelegate.h"
#include "foundation/Timer.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace remote_test {

class FakeSender : public CWRConnectionDelegate
{
public:
    explicit FakeSender(qint64 minorVersion = 5) : m_minorVersion(minorVersion) {}
    qint64 localMinorVersion() const override { return m_minorVersion; }
    void readyToSendCWRMessages() override { ready = true; }
    void didReceiveCWRMessage(const QVariantMap &message) override;

    /// The requests received with that name, in order.
    QList<QVariantMap> requestsNamed(const QString &name) const;
    /// The last request of that name (empty when none came).
    QVariantMap lastRequest(const QString &name) const;
    /// Waits until `count` requests of that name have come.
    bool waitForRequests(const QString &name, int count = 1);

    void reply(const QVariantMap &request, const QVariantMap &data);
    void reply(const QString &requestID, const QVariantMap &data);
    void notify(const QString &name, const QVariantMap &data);
    void send(const QVariantMap &message);

    bool ready = false;
    QList<QVariantMap> received;
    /// Called for each message after it is recorded.
    std::function<void(const QVariantMap &)> onMessage;

private:
    qint64 m_minorVersion;
};

/// Request time-outs on the test's clock: a timer fires once the clock passes its deadline.
class ManualClock
{
public:
    CWRClient::TimerScheduler scheduler();
    /// Moves the clock on and fires what came due, in deadline order.
    void advance(double seconds);
    double now() const { return m_now; }
    /// The intervals timers were scheduled with.
    std::vector<double> intervals() const;

private:
    struct Entry {
        double deadline;
        double interval;
        std::shared_ptr<Timer> timer;
    };
    double m_now = 0;
    std::vector<Entry> m_entries;
};

/// A client and a scripted sender joined by a socket pair, both on this thread's loop.
class ClientAndSender
{
public:
    explicit ClientAndSender(qint64 senderMinorVersion = 5);
    ~ClientAndSender();
    /// Opens both ends and waits until the client has sent its first requests.
    bool connect();
    /// Opens the client's end alone: a sender that never says a word.
    bool connectClientOnly();

    ManualClock clock;
    FakeSender sender;
    std::unique_ptr<CWRClient> client;

private:
    int m_fds[2] = {-1, -1};
};

/// The notifications a client posted, by name, while the recorder lived.
class NotificationRecorder
{
public:
    explicit NotificationRecorder(const void *object);
    ~NotificationRecorder();
    QList<Notification> named(const QString &name) const;
    QList<Notification> all;

private:
    quint64 m_token = 0;
};

} // namespace remote_test
