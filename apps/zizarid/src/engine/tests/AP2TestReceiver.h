#pragma once
// The AirPlay 2 test receiver (tests/airplay2receiver, Python) in its own process for as long as
// the object lives: its JSON event lines as they come, commands on its standard input, and, when
// asked, its "_airplay._tcp." and "_raop._tcp." records published with avahi-publish (or, in its
// AirPlay 1 mode, the "_raop._tcp." record alone).

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <vector>

namespace dnssdtest {
class Publisher;
}

class AP2TestReceiver
{
public:
    /// The receiver's identifier and the hardware address its records name.
    static constexpr const char *kIdentifier = "7E:57:AA:02:00:01";

    explicit AP2TestReceiver(QStringList arguments);
    ~AP2TestReceiver();

    /// The first event of that name not yet taken, waiting for it up to `timeout`; an empty
    /// object when none came.
    QJsonObject waitForEvent(const char *name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The events of that name that came so far, not taken.
    QList<QJsonObject> eventsNamed(const char *name);
    /// One line on the receiver's standard input ("forget-pairings").
    void command(const QByteArray &line);

    /// Publishes the receiver as `name` with the TXT of an AirPlay 2 speaker of the status flags
    /// (in both records); false when avahi did not establish both.
    bool publish(const QString &name, unsigned statusFlags);
    /// Publishes the receiver in its AirPlay 1 mode as `name`: the "_raop._tcp." record alone,
    /// with the TXT given; false when avahi did not establish it.
    bool publishAirPlay1(const QString &name, const QStringList &txt);
    /// The name of the "_raop._tcp." record ("<address>@<name>").
    QString raopServiceName() const { return m_raopName; }

    quint16 port = 0;
    /// The receiver's long-term Ed25519 public key, in hexadecimal.
    QString publicKey;
    QString audioFile;

private:
    void collect();

    QProcess m_process;
    QList<QJsonObject> m_events;
    QString m_raopName;
    std::vector<std::unique_ptr<dnssdtest::Publisher>> m_publishers;
};
