#pragma once
// Independent pairing peers under node (tests/peers), each in its own process on loopback: for
// AirPlay 2 a HAP accessory server (hap-nodejs, hap_pairing_server.js), for AirPlay 1 PIN pairing
// an SRP-6a server (fast-srp-hap, srp_pin_pairing_server.js); an HTTP/1.1 or RTSP connection that
// switches to our encrypted channel, and a whole AirPlay 2 pair-setup over it.

#include "engine/CWAP2Encryption.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

inline constexpr const char *kHAPPeerPIN = "031-45-154";

/// A peer script of tests/peers under node in its own process, for as long as the object lives:
/// the JSON line it prints once listening, then one JSON line for each thing it reports.
class NodePeer
{
public:
    NodePeer(const QString &script, const QStringList &arguments);
    ~NodePeer();

    /// The next line it reports, waiting up to a minute; an empty object when none came.
    QJsonObject nextReport();

    quint16 port = 0;
    QJsonObject hello;

private:
    QProcess m_process;
};

/// The HAP server. An impostor presents in pair-setup M6 a long-term key other than the one it
/// signs with.
class HAPPeer : public NodePeer
{
public:
    explicit HAPPeer(bool impostor = false);

    QString identifier;
    QByteArray ltpk;
};

/// One HTTP/1.1 (or RTSP/1.0) connection, in clear until a channel is installed, then in its
/// frames.
class PeerConnection
{
public:
    explicit PeerConnection(quint16 port, QByteArray protocol = "HTTP/1.1");
    ~PeerConnection();
    bool connected() const { return m_connected; }

    /// Keys the channel from a pair-verify shared secret, as an AirPlay 2 connection does.
    void installChannel(const QByteArray &sharedSecret);
    /// Sends a request and returns the reply's status and body; status 0 when the exchange failed.
    std::pair<int, QByteArray> request(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                                       const QByteArray &extraHeaders = {},
                                       const QByteArray &contentType = "application/pairing+tlv8");
    CWAP2Encryption *channel() { return m_channel.get(); }

private:
    bool fill();
    std::pair<int, QByteArray> readReply();

    QByteArray m_protocol;
    int m_cseq = 0;
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_plain;
    std::unique_ptr<CWAP2Encryption> m_channel;
};

QByteArray randomSeed();

/// Runs a whole pair-setup (M1-M6) with the PIN. `shortB` (optional) tells whether the
/// receiver's B began with a zero byte.
ErrorOr pairSetup(PeerConnection &connection, const QString &pin, const QString &identifier, const QByteArray &seed,
                  QString *accessoryIdentifier = nullptr, QByteArray *accessoryLTPK = nullptr, bool *shortB = nullptr);
