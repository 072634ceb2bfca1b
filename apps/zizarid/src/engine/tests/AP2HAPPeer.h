#pragma once
// An independent pairing peer for the AirPlay 2 pairing tests: a HAP accessory server
// (hap-nodejs, tests/peers/hap_pairing_server.js) in its own process on loopback, an HTTP/1.1
// or RTSP connection that switches to our encrypted channel, and a whole pair-setup over it.

#include "engine/CWAP2Encryption.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <memory>
#include <utility>

inline constexpr const char *kHAPPeerPIN = "031-45-154";

/// The HAP server in its own process, for as long as the object lives. An impostor presents in
/// pair-setup M6 a long-term key other than the one it signs with.
class HAPPeer
{
public:
    explicit HAPPeer(bool impostor = false);
    ~HAPPeer();

    quint16 port = 0;
    QString identifier;
    QByteArray ltpk;

private:
    QProcess m_process;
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
