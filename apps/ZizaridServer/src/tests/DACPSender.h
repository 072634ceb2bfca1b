#pragma once
// The two sides of an AirPlay sender for the receiving application's DACP tests: a session on
// the controller's server over loopback that names the sender's DACP-ID and Active-Remote, and the
// sending application's remote-control unit whose DACP server the receiver is to find.

#include "SessionTestSupport.h"
#include "TestEnv.h"

#include "foundation/NotificationCenter.h"
#include "remote/CWDACPServer.h"
#include "remote/CWRemoteControlUnit.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include <unistd.h>

/// An AirPlay sender on loopback that names its DACP-ID and Active-Remote: ANNOUNCE and SETUP
/// make its session ready.
class DACPSender
{
public:
    DACPSender(int port, const QString &dacpID, const QString &activeRemote) : m_fd(receivertest::connectToPort(port))
    {
        const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nm=audio 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
        m_ready = request("ANNOUNCE", "DACP-ID: " + dacpID.toLatin1() + "\r\nActive-Remote: " + activeRemote.toLatin1()
                                          + "\r\nContent-Type: application/sdp\r\nContent-Length: "
                                          + QByteArray::number(sdp.size()) + "\r\n",
                          sdp)
                      .startsWith("RTSP/1.0 200")
                  && request("SETUP", "Transport: RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002\r\n")
                         .startsWith("RTSP/1.0 200");
    }
    ~DACPSender() { ::close(m_fd); }
    bool announced() const { return m_ready; }

private:
    QByteArray request(const QByteArray &method, const QByteArray &headers, const QByteArray &body = {})
    {
        return receivertest::exchange(m_fd, method + " rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + QByteArray::number(++m_cseq)
                                                + "\r\n" + headers + "\r\n" + body);
    }
    int m_fd;
    int m_cseq = 0;
    bool m_ready = false;
};

/// The sending application's remote-control unit with its DACP server published under a DACP-ID;
/// the commands it takes with one Active-Remote are collected in `arrived`.
class SendersDACPServer
{
public:
    SendersDACPServer(const QString &dacpID, const QString &activeRemote)
    {
        CWRemoteControlUnit::Environment environment;
        environment.dacpIdentifier = [dacpID] { return dacpID; };
        environment.speakerWithActiveRemoteID = [](const QString &) { return nullptr; };
        environment.sourceApplicationID = [] { return QString(); };
        m_unit = std::make_unique<CWRemoteControlUnit>(std::move(environment));
        m_unit->setPlistRepresentation(QVariantMap{{"enabled", true}});
        m_running = testenv::waitUntil([&] { return m_unit->DACPPort() != 0; }, std::chrono::seconds(10));
        if (!m_running)
            return;
        m_requests = NotificationCenter::defaultCenter().addObserver(
            CWDACPDidReceiveControlRequestNotification, m_unit->DACPServer().get(), [this, activeRemote](const Notification &n) {
                if (n.userInfo.value(CWDACPActiveRemoteIDKey).toString() == activeRemote)
                    arrived << n.userInfo.value(CWDACPControlRequestKey).toString();
            });
    }
    ~SendersDACPServer()
    {
        if (m_requests)
            NotificationCenter::defaultCenter().removeObserver(m_requests);
    }
    bool isRunning() const { return m_running; }
    /// Switching the unit off takes its DACP service off the network.
    void setEnabled(bool enabled) { m_unit->setEnabled(enabled); }

    QStringList arrived;

private:
    std::unique_ptr<CWRemoteControlUnit> m_unit;
    NotificationCenter::Token m_requests = 0;
    bool m_running = false;
};
