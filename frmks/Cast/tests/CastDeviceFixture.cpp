/*
 * Runs a Node script as a child process and exchanges JSON lines with it: commands go to its
 * standard input, and reports from its standard output wait in m_reports until a take removes
 * them. A command blocks until the report that acknowledges its number arrives, while reports that
 * do not match stay queued for later calls. The remaining helpers are a service that answers late
 * from another thread and a probe that records a connection's callbacks under a mutex, so that the
 * test's thread can read them.
 */
#include "CastDeviceFixture.h"

#include "Cast/CXDispatch.h"
#include "Cast/CXSocketAddress.h"

#include "TestEnv.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <thread>

CastDevice::CastDevice()
{
    m_process.setProgram(QStringLiteral("node"));
    m_process.setArguments({testenv::sourceDir() + QStringLiteral("/tests/peers/cast_device.js"), testenv::tempDir()});
    // Standard error goes to the test's own, so its text never mixes with the JSON lines read from
    // standard output.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    // When the script exits or stays silent for 60 seconds, take returns an empty object, so port
    // becomes 0 and the check below reports it.
    const QJsonObject hello = take([](const QJsonObject &report) { return report.contains("port"); }, std::chrono::seconds(60));
    port = quint16(hello.value("port").toInt());
    EXPECT_NE(port, 0) << "the Cast fixture did not start";
}

CastDevice::~CastDevice()
{
    m_process.closeWriteChannel();
    testenv::stopProcess(m_process);
}

void CastDevice::command(const QJsonObject &command)
{
    // Waits for the fixture's acknowledgement: a request sent right after a command that sets how
    // the device answers must find it set.
    QJsonObject numbered = command;
    // The number keeps a late answer apart: if command 3 times out, its acknowledgement cannot
    // satisfy the wait of command 4.
    const int seq = ++m_commandSeq;
    numbered.insert("seq", seq);
    // Compact JSON holds no line break, so the newline marks the end of the command.
    m_process.write(QJsonDocument(numbered).toJson(QJsonDocument::Compact) + '\n');
    m_process.waitForBytesWritten(5000);
    const QJsonObject done = take([seq](const QJsonObject &report) {
        return report.value("event") == QLatin1String("done") && report.value("seq").toInt() == seq;
    }, std::chrono::milliseconds(10000));
    if (done.isEmpty())
        ADD_FAILURE() << "the Cast fixture did not acknowledge " << QJsonDocument(command).toJson().toStdString();
}

void CastDevice::readReports()
{
    // A line that has arrived in part stays in the process's buffer until its end comes.
    while (m_process.canReadLine()) {
        const QJsonObject report = QJsonDocument::fromJson(m_process.readLine()).object();
        if (report.value("event") == QLatin1String("parse-error"))
            ADD_FAILURE() << "castv2 could not parse a frame: " << report.value("error").toString().toStdString();
        m_reports.append(report);
    }
}

QJsonObject CastDevice::take(const std::function<bool(const QJsonObject &)> &matches, std::chrono::milliseconds timeout)
{
    QJsonObject found;
    testenv::waitUntil([&] {
        // Reading comes before the state check below, so the last reports of a process that has
        // just exited are still examined.
        readReports();
        for (qsizetype i = 0; i < m_reports.size(); ++i) {
            if (matches(m_reports[i])) {
                found = m_reports.takeAt(i);
                return true;
            }
        }
        // A process that has ended stops the wait at once, with found left empty.
        return m_process.state() == QProcess::NotRunning;
    }, timeout);
    return found;
}

QJsonObject CastDevice::takeEvent(const QString &event, std::chrono::milliseconds timeout)
{
    return take([&](const QJsonObject &report) { return report.value("event").toString() == event; }, timeout);
}

QJsonObject CastDevice::takeMessage(const QString &ns, std::chrono::milliseconds timeout)
{
    QJsonObject message = take([&](const QJsonObject &report) {
        return report.value("event") == QLatin1String("message") && report.value("namespace").toString() == ns;
    }, timeout);
    if (!message.isEmpty())
        message.insert("payload", QJsonDocument::fromJson(message.value("data").toString().toUtf8()).object());
    return message;
}

int CastDevice::count(const QString &event, std::chrono::milliseconds settle)
{
    // The condition is never true, so the full settle time passes before the reports are read and
    // counted.
    testenv::waitUntil([] { return false; }, settle);
    readReports();
    return int(std::count_if(m_reports.begin(), m_reports.end(),
                             [&](const QJsonObject &report) { return report.value("event").toString() == event; }));
}

QByteArray CastDevice::address() const
{
    return CXSocketAddressMakeIPv4(std::array<uint8_t, 4>{127, 0, 0, 1}, port);
}

// The requested timeout is ignored: the answer comes after m_delay, even when that is longer.
void DelayedService::resolveWithTimeout(double, ResolveCompletion completion)
{
    // The thread owns copies of what it needs, so the service may be destroyed while it sleeps.
    std::thread([addresses = m_addresses, delay = m_delay, completion = std::move(completion)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        completion(addresses);
    }).detach();
}

ConnectionProbe::ConnectionProbe()
    : queue(std::make_shared<DispatchQueue>(QStringLiteral("test.cast.connection"))),
      connection(CXDeviceConnection::init())
{
    connection->setQueue(queue);
    connection->setConnected([this] {
        std::lock_guard lock(mutex);
        ++connectedCount;
    });
    connection->setMessage([this](const std::shared_ptr<CXCastMessage> &message) {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    });
    connection->setClosed([this](const std::optional<Error> &error) {
        std::lock_guard lock(mutex);
        ++closedCount;
        closedError = error;
    });
}

ConnectionProbe::~ConnectionProbe()
{
    // The blocks hold a pointer to this probe, so they are cleared on the connection's queue, and
    // waited for, before the members go.
    onQueue([this] {
        connection->closeWithError(std::nullopt);
        connection->setConnected(nullptr);
        connection->setMessage(nullptr);
        connection->setClosed(nullptr);
    });
}

void ConnectionProbe::onQueue(const std::function<void()> &block)
{
    dispatch_sync_recursive(*queue, block);
}

bool ConnectionProbe::waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    // The condition runs without the mutex held; connected(), closed() and messageCount() take it
    // themselves.
    return testenv::waitUntil(condition, timeout);
}
