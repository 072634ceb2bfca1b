// A scripted sender of the remote-control protocol, and a clock for the client's time-outs.
#include "FakeDodovevazuSender.h"

#include "TestEnv.h"

#include "dnssd/NetService.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "vadedeza/HWConnection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace remote_test {

void FakeSender::didReceiveCWRMessage(const QVariantMap &message)
{
    // Recorded before the callback runs, so a test's onMessage can already find this message
    // through lastRequest() or requestsNamed().
    received.append(message);
    if (onMessage)
        onMessage(message);
}

QList<QVariantMap> FakeSender::requestsNamed(const QString &name) const
{
    QList<QVariantMap> requests;
    for (const QVariantMap &message : received) {
        // A message without a name key yields an empty string here, so it stays in `received` but
        // matches no real request name.
        if (message.value(SVDodovevazuRequestName).toString() == name)
            requests.append(message);
    }
    return requests;
}

QVariantMap FakeSender::lastRequest(const QString &name) const
{
    const QList<QVariantMap> requests = requestsNamed(name);
    return requests.isEmpty() ? QVariantMap() : requests.last();
}

bool FakeSender::waitForRequests(const QString &name, int count)
{
    // Counts everything since construction, not since this call: with one such request already
    // recorded, waiting for the next one takes a count of 2.
    return testenv::waitUntil([&] { return requestsNamed(name).size() >= count; });
}

void FakeSender::reply(const QVariantMap &request, const QVariantMap &data)
{
    reply(request.value(SVDodovevazuRequestID).toString(), data);
}

void FakeSender::reply(const QString &requestID, const QVariantMap &data)
{
    // A reply carries the ID of the request it answers and no name; notify() sends a name and no
    // ID.
    send({{SVDodovevazuReplyID, requestID}, {SVDodovevazuData, data}});
}

void FakeSender::notify(const QString &name, const QVariantMap &data)
{
    send({{SVDodovevazuRequestName, name}, {SVDodovevazuData, data}});
}

void FakeSender::send(const QVariantMap &message)
{
    const ErrorOr error = sendCWRMessage(message);
    // A failed send marks the test as failed but does not stop it.
    EXPECT_FALSE(error) << (error ? error->debugDescription().toStdString() : std::string());
}

CWRClient::TimerScheduler ManualClock::scheduler()
{
    // The returned function keeps a pointer to this clock, so the clock must outlive any client
    // that schedules through it.
    return [this](double seconds, std::function<void()> fire) {
        // Far enough off that the loop never fires it; the test's clock does.
        auto timer = Timer::scheduledTimer(1e6, false, [fire = std::move(fire)](Timer &) { fire(); });
        // The deadline is absolute on this clock: 5 seconds asked for at time 10 falls due at 15.
        m_entries.push_back({m_now + seconds, seconds, timer});
        return timer;
    };
}

void ManualClock::advance(double seconds)
{
    m_now += seconds;
    // Due entries are copied out first because a firing timer may schedule another, which would
    // grow m_entries during the loop. Such a new timer counts from the advanced time and waits for
    // a later advance().
    std::vector<Entry> due;
    for (const Entry &entry : m_entries) {
        // Entries are never removed, so the validity check is what leaves out timers that were
        // invalidated earlier.
        if (entry.deadline <= m_now && entry.timer->isValid())
            due.push_back(entry);
    }
    // Stable, so timers with equal deadlines fire in the order they were scheduled.
    std::stable_sort(due.begin(), due.end(), [](const Entry &a, const Entry &b) { return a.deadline < b.deadline; });
    for (const Entry &entry : due)
        entry.timer->fire();
}

std::vector<double> ManualClock::intervals() const
{
    std::vector<double> intervals;
    for (const Entry &entry : m_entries)
        intervals.push_back(entry.interval);
    return intervals;
}

ClientAndSender::ClientAndSender(qint64 senderMinorVersion) : sender(senderMinorVersion)
{
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0);
    client = std::make_unique<CWRClient>(
        std::make_shared<NetService>(QStringLiteral("local."), QStringLiteral("_dodovevazurem._tcp."), QStringLiteral("Fake Sender")),
        clock.scheduler());
}

ClientAndSender::~ClientAndSender()
{
    // The client goes first, while the sender and the clock its timers came from still exist.
    client.reset();
}

bool ClientAndSender::connect()
{
    // A returned error converts to true, so a failure at either end gives up before the wait.
    if (sender.openConnection(HWServerConnection::create(m_fds[0])))
        return false;
    if (client->openConnection(HWServerConnection::create(m_fds[1])))
        return false;
    return testenv::waitUntil([&] { return sender.ready && client->isCWRReady() && !sender.received.isEmpty(); });
}

bool ClientAndSender::connectClientOnly()
{
    // The other descriptor stays open, so the client meets silence and not a closed connection.
    return !client->openConnection(HWServerConnection::create(m_fds[1]));
}

NotificationRecorder::NotificationRecorder(const void *object)
{
    m_token = NotificationCenter::defaultCenter().addObserver(QString(), object,
                                                              [this](const Notification &n) { all.append(n); });
}

NotificationRecorder::~NotificationRecorder()
{
    // The observer captures `this`, so it must be gone before the recorder is.
    NotificationCenter::defaultCenter().removeObserver(m_token);
}

QList<Notification> NotificationRecorder::named(const QString &name) const
{
    QList<Notification> matching;
    for (const Notification &n : all) {
        if (n.name == name)
            matching.append(n);
    }
    return matching;
}

} // namespace remote_test
