// A speaker row over a remote speaker playing to shairport-sync: the row's slider sets the
// receiver's volume, and a volume set on the receiver's side (its remote control asking our DACP
// endpoint) moves the slider without anything going back to the receiver; a receiver killed while
// it plays is told as a lost connection.

#include "RemoteSpeakerFixture.h"
#include "TestEnv.h"

#include "dizevozov/SVImageButton.h"
#include "app/speakerwindow/SVSpeakerViewController.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "virirez/FNErrorWindow.h"
#include "dizevozov/SVHorizontalSlider.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QKeyEvent>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {

constexpr auto kDACPIdentifier = "5A1B2C3D4E5F6071";

/// What the cabinet would answer the speaker: the identifier under which our DACP endpoint is found.
class DACPDelegate : public CWRemoteSpeakerRTSPDelegate
{
public:
    QString speakerRequestsDACPIdentifier(CWRemoteSpeaker &) override { return QString::fromLatin1(kDACPIdentifier); }
    QString speakerRequestsInstanceIdentifier(CWRemoteSpeaker &) override { return m_instance; }
    int32_t speakerDodovevazuRemotePortNumber(CWRemoteSpeaker &) override { return 0; }

private:
    QString m_instance = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
};

/// The sending application's DACP endpoint, as far as a receiver's volume goes: published as
/// "iTunes_Ctrl_<identifier>" and handing "dmcp.device-volume" to the speaker whose
/// Active-Remote the request carries. Every other request is answered with no content.
class DACPVolumeEndpoint
{
public:
    explicit DACPVolumeEndpoint(std::shared_ptr<CWRemoteSpeaker> speaker) : m_speaker(std::move(speaker))
    {
        // The receiver asks the address the session came from: either loopback, on one port.
        EXPECT_TRUE(m_servers[0].listen(QHostAddress::LocalHostIPv6));
        EXPECT_TRUE(m_servers[1].listen(QHostAddress::LocalHost, m_servers[0].serverPort()));
        for (QTcpServer &server : m_servers) {
            QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
                while (QTcpSocket *socket = server.nextPendingConnection()) {
                    socket->setParent(&server);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
                }
            });
        }
        m_publisher.start(QStringLiteral("avahi-publish"),
                          {QStringLiteral("-s"), QStringLiteral("iTunes_Ctrl_") + QLatin1String(kDACPIdentifier),
                           QStringLiteral("_dacp._tcp"), QString::number(m_servers[0].serverPort())});
        EXPECT_TRUE(m_publisher.waitForStarted());
    }
    ~DACPVolumeEndpoint() { testenv::stopProcess(m_publisher); }

    QStringList requests;

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        int end;
        while ((end = buffer.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            buffer.remove(0, end + 4);
            const QByteArray target = lines.value(0).split(' ').value(1);
            QByteArray activeRemote;
            for (const QByteArray &line : lines)
                if (line.toLower().startsWith("active-remote:"))
                    activeRemote = line.mid(14).trimmed();
            requests << QString::fromLatin1(target);
            const QUrl url(QString::fromLatin1(target));
            const QString volume = QUrlQuery(url).queryItemValue(QStringLiteral("dmcp.device-volume"));
            if (url.path() == QLatin1String("/ctrl-int/1/setproperty") && !volume.isEmpty()
                && QString::fromLatin1(activeRemote) == m_speaker->activeRemoteID())
                m_speaker->setDMCPDeviceVolume(volume);
            socket->write("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        }
    }

    std::shared_ptr<CWRemoteSpeaker> m_speaker;
    QTcpServer m_servers[2];
    QProcess m_publisher;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

/// What the receiver's log says of its remote control, for a failure's message.
QString dacpLinesOf(const peers::ShairportReceiver &receiver)
{
    QStringList lines;
    for (const QByteArray &line : receiver.log().split('\n'))
        if (line.contains("dacp"))
            lines << QString::fromUtf8(line.trimmed());
    return lines.join(QLatin1Char('\n'));
}

/// shairport-sync under a name and on ports of the test's own.
peers::ShairportOptions receiverOptions(const QString &name, int port, int udpPortBase)
{
    peers::ShairportOptions options;
    options.name = name;
    options.port = port;
    options.udpPortBase = udpPortBase;
    return options;
}

class SpeakerRowPeerTest : public RemoteSpeakerFixture
{
protected:
    SpeakerRowPeerTest() : RemoteSpeakerFixture(1.0, 60.0) {}

    /// Starts the receiver and the feeder; the speaker for the receiver, kept by the fixture
    /// (none, with the test failed, when either does not start or the receiver is not found).
    std::shared_ptr<CWRemoteSpeaker> startPlayingTo(peers::ShairportReceiver &receiver,
                                                    CWRemoteSpeakerRTSPDelegate *delegate = nullptr)
    {
        QString error;
        EXPECT_TRUE(receiver.start(&error)) << error.toStdString();
        startFeeder();
        const CWServiceRecordRef record = resolveRecord(receiver.serviceName(), QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(record);
        if (!receiver.isRunning() || !feeder || !record)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, delegate);
        speakers.append(speaker);
        return speaker;
    }
};

} // namespace

TEST_F(SpeakerRowPeerTest, TheSliderSetsTheReceiversVolumeAndTheReceiversVolumeMovesTheSlider)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Row Receiver"), 7810, 7910));
    DACPDelegate delegate;
    auto speaker = startPlayingTo(receiver, &delegate);
    ASSERT_TRUE(speaker);
    speaker->setVolume(0.75f);
    SVSpeakerViewController row(speaker);
    DACPVolumeEndpoint endpoint(speaker);

    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    EXPECT_TRUE(row.transmitButton()->isEnabled());

    // The user moves the knob down four steps: 0.75 becomes 0.55, which the receiver hears as
    // (0.55 - 1) x 30 = -13.5 dB.
    for (int i = 0; i < 4; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
        QCoreApplication::sendEvent(row.volumeSlider(), &press);
    }
    EXPECT_FLOAT_EQ(speaker->volume(), 0.55f);
    ASSERT_TRUE(testenv::waitUntil([&] { return receiver.volumes().contains(-13.5); }, 10s))
        << "volumes the receiver heard: " << QVariant::fromValue(receiver.volumes()).toString().toStdString();

    // The receiver's own remote control sets -21 dB: it asks the sender's DACP endpoint, which
    // gives the speaker 0.3; the knob follows.
    const uint32_t localChanges = speaker->volumeSequenceNumber();
    // The receiver finds the endpoint through DNS-SD a moment after the session starts, and
    // drops a command it cannot send yet: asked again until the endpoint hears it.
    const auto volumeRequested = [&] {
        return std::any_of(endpoint.requests.begin(), endpoint.requests.end(),
                           [](const QString &r) { return r.contains(QLatin1String("dmcp.device-volume")); });
    };
    for (int attempt = 0; attempt < 15 && !volumeRequested(); ++attempt) {
        const auto sent = testenv::run(QStringLiteral("dbus-send"),
                                       {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                        QStringLiteral("--dest=org.gnome.ShairportSync"), QStringLiteral("/org/gnome/ShairportSync"),
                                        QStringLiteral("org.gnome.ShairportSync.RemoteControl.SetAirplayVolume"),
                                        QStringLiteral("double:-21")});
        ASSERT_EQ(sent.exitCode, 0) << sent.err.toStdString();
        testenv::waitUntil(volumeRequested, 1s);
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return std::abs(row.volumeSlider()->floatValue() - 0.3f) < 1e-4f; }, 15s))
        << "DACP requests: " << endpoint.requests.join(", ").toStdString() << "\n" << dacpLinesOf(receiver).toStdString();
    EXPECT_NEAR(speaker->volume(), 0.3f, 1e-4f);
    EXPECT_EQ(speaker->volumeSequenceNumber(), localChanges + 1) << "one change, the receiver's; none from the row";

    // The speaker confirms the receiver's volume once; the row sends nothing after it.
    ASSERT_TRUE(testenv::waitUntil([&] { return receiver.volumes().contains(-21.0); }, 10s));
    const qsizetype heard = receiver.volumes().size();
    testenv::waitUntil([&] { return receiver.volumes().size() > heard; }, 2s);
    EXPECT_EQ(receiver.volumes().size(), heard) << "nothing echoed back to the receiver";
    EXPECT_EQ(receiver.volumes().last(), -21.0);
}

TEST_F(SpeakerRowPeerTest, AReceiverKilledWhilePlayingIsToldAsALostConnection)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Row Vanishing"), 7830, 7930));
    auto speaker = startPlayingTo(receiver);
    ASSERT_TRUE(speaker);
    SVSpeakerViewController row(speaker);
    auto alerts = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(alerts);

    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return !receiver.audio().isEmpty(); }, 10s));

    // Gone while it plays: its audio port refuses what follows, and the session's next request
    // (the poll, asked for now rather than in ten seconds) finds its connection closed.
    receiver.kill();
    speaker->pollRTSP();
    ASSERT_TRUE(waitForState(*speaker, kIdle, 20s));
    const auto shown = alerts->presentations();
    ASSERT_FALSE(shown.empty()) << "the user is told why the speaker went off";
    const QString name = speaker->displayName();
    for (const FNErrorPresentation &alert : shown) {
        EXPECT_EQ(alert.messageText.toStdString(), "Remote Speaker Connection Lost");
        EXPECT_EQ(alert.informativeText.toStdString(),
                  QStringLiteral("Zizarid lost its connection to \"%1\". Please check the remote speaker and try again.").arg(name).toStdString());
        EXPECT_TRUE(alert.recoveryOptions.isEmpty()) << "only OK, no page to learn more";
        EXPECT_TRUE(alert.showsDetails) << "what broke is in the details";
    }
    for (const FNErrorPresentation &alert : shown)
        FNErrorWindow::dismiss(alert.identifier, 0, false);
    FNErrorWindow::setPresenter(nullptr);
}
