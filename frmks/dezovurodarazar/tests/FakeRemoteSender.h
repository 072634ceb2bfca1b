#pragma once
// A sender's remote-control service as the direct client family meets it, written byte by byte
// on plain sockets: listeners on loopback addresses of the test's choice, the handshake at a
// chosen protocol version, and a frame for each reply the test scripts (data, an error code, or
// no answer at all). It also makes addresses that refuse connections and addresses whose
// listener never takes one.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace remotetest {

/// A socket address ("127.0.0.2", "::1") with a port.
QByteArray socketAddress(const QString &ip, quint16 port);

class FakeRemoteSender
{
public:
    struct Request
    {
        QString name;
        QVariant data;
        std::optional<QString> id;
    };

    FakeRemoteSender();
    ~FakeRemoteSender();
    FakeRemoteSender(const FakeRemoteSender &) = delete;
    FakeRemoteSender &operator=(const FakeRemoteSender &) = delete;

    /// Listens on `ip` (on `port`, or any free one for 0); answers the socket address.
    QByteArray listen(const QString &ip, quint16 port = 0);
    /// An address on `ip` where nothing listens (connections are refused).
    static QByteArray refusingAddress(const QString &ip);
    /// An address on `ip` whose listener's queue is full: a connection attempt gets no answer.
    QByteArray hangingAddress(const QString &ip);

    /// The version announced to clients: 1.`minor`.
    int minorVersion = 3;
    /// The version clients must announce: 1.`minor` (the direct clients' 1.2 unless told).
    int clientMinorVersion = 2;
    /// Replies by request name: the data of the reply...
    QMap<QString, QVariant> replies;
    /// ... or an error code instead ...
    QMap<QString, qint64> errorCodes;
    /// ... or nothing (the request waits) for these.
    QStringList held;

    /// The addresses (as given to `listen`) that accepted a connection, in order.
    QStringList acceptedOn;
    std::vector<Request> requests;
    QStringList requestNames() const;
    /// Clients whose handshake is done and that are still there.
    int connectedClients() const;

    /// A request from the sender to every client (a notification without an id).
    void notifyAll(const QString &request, const QVariant &data);
    /// Answers a held request now.
    void reply(const Request &request, const QVariant &data);
    /// Ends every client connection.
    void closeClients();

private:
    struct Client;
    struct Listener;
    void accept(Listener &listener);
    void read(Client &client);
    void handle(Client &client, const QByteArray &body);
    void send(Client &client, const QVariantMap &message);

    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<int> m_fillers;
};

} // namespace remotetest
