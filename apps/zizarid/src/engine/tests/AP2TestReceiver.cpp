/*
 * Runs the Python receiver as a child process and turns the JSON lines it prints into a queue of
 * events for the tests. Construction blocks until the receiver has reported its port and public
 * key, which publishing relies on. Both ways of reading events first move the complete lines into
 * the queue; waiting for an event takes it out, listing events leaves them in. Commands travel the
 * other way, over standard input.
 */
#include "AP2TestReceiver.h"

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include <QJsonDocument>
#include <QUuid>

AP2TestReceiver::AP2TestReceiver(QStringList arguments)
{
    // Every receiver of a run writes its own file: tests may keep several at once.
    audioFile = testenv::tempDir() + QStringLiteral("/received-%1.raw").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    arguments << QStringLiteral("--audio-out") << audioFile;
    // Standard error goes to the test's own output, which leaves standard output to the event
    // lines that collect() parses.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    QStringList{testenv::sourceDir() + QStringLiteral("/tests/airplay2receiver/receiver.py")} + arguments);
    // When the process does not start or ends early, the object is empty, port becomes 0 and
    // publicKey stays empty.
    const QJsonObject hello = waitForEvent("listening");
    port = quint16(hello.value("port").toInt());
    publicKey = hello.value("ltpk").toString();
}

AP2TestReceiver::~AP2TestReceiver()
{
    // The publishers go before the process is stopped, so that a record does not outlive the port
    // it names.
    m_publishers.clear();
    m_process.closeWriteChannel();
    testenv::stopProcess(m_process);
}

void AP2TestReceiver::collect()
{
    // An unfinished line stays in the process buffer until its newline arrives. A line that is not
    // a JSON object is queued as an empty one, which carries no event name.
    while (m_process.canReadLine())
        m_events.append(QJsonDocument::fromJson(m_process.readLine()).object());
}

QJsonObject AP2TestReceiver::waitForEvent(const char *name, std::chrono::milliseconds timeout)
{
    QJsonObject found;
    testenv::waitUntil(
        [&] {
            collect();
            for (qsizetype i = 0; i < m_events.size(); ++i)
                if (m_events[i].value("event").toString() == QLatin1String(name)) {
                    // Taking the event out lets a second wait for the same name find the next one;
                    // events of other names keep their place.
                    found = m_events.takeAt(i);
                    return true;
                }
            // A receiver that has exited ends the wait early. The queue is searched first, so its
            // last events are still found.
            return m_process.state() == QProcess::NotRunning;
        },
        timeout);
    return found;
}

QList<QJsonObject> AP2TestReceiver::eventsNamed(const char *name)
{
    // Lets the process buffer take in output that has already arrived, without waiting for more.
    m_process.waitForReadyRead(0);
    collect();
    QList<QJsonObject> named;
    for (const QJsonObject &event : m_events)
        if (event.value("event").toString() == QLatin1String(name))
            named.append(event);
    return named;
}

void AP2TestReceiver::command(const QByteArray &line)
{
    m_process.write(line + '\n');
    m_process.waitForBytesWritten(5000);
}

bool AP2TestReceiver::publishAirPlay1(const QString &name, const QStringList &txt)
{
    // For a speaker called Kitchen this gives "7E57AA020001@Kitchen".
    m_raopName = QStringLiteral("%1@%2").arg(QString::fromLatin1(kIdentifier).remove(u':'), name);
    m_publishers.push_back(std::make_unique<dnssdtest::Publisher>(m_raopName, QStringLiteral("_raop._tcp"), port, txt));
    return m_publishers.back()->waitUntilEstablished();
}

bool AP2TestReceiver::publish(const QString &name, unsigned statusFlags)
{
    const QString flags = QStringLiteral("0x%1").arg(statusFlags, 0, 16);
    const QString model = QStringLiteral("AudioAccessory5,1");
    // Features with metadata, artwork and progress (bits 17, 15, 16) and AirPlay 2 audio.
    const QString features = QStringLiteral("0x4A7FCA00,0xBC354BD0");
    m_raopName = QStringLiteral("%1@%2").arg(QString::fromLatin1(kIdentifier).remove(u':'), name);
    m_publishers.push_back(std::make_unique<dnssdtest::Publisher>(
        name, QStringLiteral("_airplay._tcp"), port,
        QStringList{QStringLiteral("deviceid=%1").arg(QLatin1String(kIdentifier)), QStringLiteral("features=") + features,
                    QStringLiteral("flags=") + flags, QStringLiteral("model=") + model, QStringLiteral("srcvers=366.0"),
                    QStringLiteral("osvers=27.1"), QStringLiteral("pi=%1").arg(QLatin1String(kIdentifier))}));
    m_publishers.push_back(std::make_unique<dnssdtest::Publisher>(
        m_raopName, QStringLiteral("_raop._tcp"), port,
        QStringList{QStringLiteral("am=") + model, QStringLiteral("ov=27.1"), QStringLiteral("tp=UDP"),
                    QStringLiteral("et=0,4"), QStringLiteral("cn=0,1"), QStringLiteral("md=0,1,2"),
                    QStringLiteral("sf=") + flags, QStringLiteral("ft=") + features, QStringLiteral("vs=366.0"),
                    QStringLiteral("vv=2"), QStringLiteral("ch=2"), QStringLiteral("sr=44100"), QStringLiteral("ss=16")}));
    // Both publishers exist before either is waited for. The loop also covers those left from
    // earlier calls.
    for (const auto &publisher : m_publishers)
        if (!publisher->waitUntilEstablished())
            return false;
    return true;
}
