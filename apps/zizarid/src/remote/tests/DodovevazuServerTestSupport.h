#pragma once
// A small world for the Dodovevazu server: speakers that connect and disconnect over a few
// milliseconds (or fail), a cabinet that tells of added and removed speakers, and now-playing
// data of the test's.

#include "remote/CWDodovevazuRemoteEnvironment.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

namespace dodovevazu_server_test {

/// A socket address of an IPv4 or IPv6 text address.
QByteArray socketAddress(const QString &text);

class TestSpeaker : public CWSpeaker
{
public:
    TestSpeaker(QString name, QString longIdentifier, unsigned type, QString mac = {}, QList<QByteArray> addresses = {});
    QString name() const override { return m_name; }
    QString longIdentifier() const override { return m_longIdentifier; }
    unsigned speakerType() const override { return m_type; }
    QString macAddress() const override { return m_mac; }
    QList<QByteArray> netServiceAddresses() const override { return m_addresses; }
    int authorizationType() const override { return m_authorization; }
    /// Connecting passes through 0xFACE, disconnecting through 0xBEEF, each for a few
    /// milliseconds on the loop; a failing speaker reports an error instead.
    void connect() override;
    void disconnect() override;
    void setDodovevazuRemoteAuthToken(const QString &token) override { authTokens << token; }
    void rename(const QString &name);

    QString m_name;
    QString m_longIdentifier;
    unsigned m_type;
    QString m_mac;
    QList<QByteArray> m_addresses;
    int m_authorization = 0;
    bool fails = false;
    /// Connecting ends back at idle, with no error (as when switched off meanwhile).
    bool fallsBack = false;
    /// Transitions stay until the test completes them (state changes by hand).
    bool manual = false;
    QStringList authTokens;
};

class TestCabinet : public CWSpeakerCabinetInterface
{
public:
    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const override { return speakers; }
    bool linksVolumeToSystem() const override { return links; }
    void setLinksVolumeToSystem(bool value) override { links = value; }
    void add(const std::shared_ptr<CWSpeaker> &speaker);
    void remove(const std::shared_ptr<CWSpeaker> &speaker);
    const void *notificationObject() const { return this; }

    QList<std::shared_ptr<CWSpeaker>> speakers;
    bool links = true;
};

class TestMetadata : public CWSpeakerMetadataProvider
{
public:
    QImage speakerMetadataImage() override { return {}; }
    QString speakerMetadataSourceBundleID() const override { return bundleID; }
    QString speakerMetadataSourceSelectableID() const override { return QString(); }
    QString speakerMetadataSourceSelectableType() const override { return QString(); }
    QIcon speakerMetadataSourceIcon() const override { return icon; }
    QString speakerMetadataSourceName() const override { return sourceName; }
    bool speakerMetadataCanProvideTrackMetadata() const override { return true; }
    QString speakerMetadataTitle() const override { return title; }
    QString speakerMetadataArtist() const override { return artist; }
    QString speakerMetadataAlbum() const override { return album; }
    QByteArray speakerMetadataAlbumArt() const override { return albumArt; }
    QString speakerMetadataMachineName() const override { return QStringLiteral("Test Machine"); }
    QString speakerMetadataMachineModel() const override { return QStringLiteral("TestModel1,1"); }
    QString legacySpeakerMetadataTitle() const override { return title; }
    QString legacySpeakerMetadataArtist() const override { return artist; }
    QString legacySpeakerMetadataAlbum() const override { return album; }
    /// Posts the provider's update notification.
    void changed();

    QString title = QStringLiteral("Song A");
    QString artist = QStringLiteral("Artist A");
    QString album = QStringLiteral("Album A");
    QString bundleID = QStringLiteral("io.mpv.Mpv");
    QString sourceName = QStringLiteral("mpv");
    QByteArray albumArt;
    QIcon icon;
};

/// A PNG of that size, filled with one colour.
QByteArray pngOfSize(int width, int height);

/// The fixture's speakers, cabinet, now-playing data and the environment over them.
struct World
{
    World();
    /// Back to the first state: speakers, names, volumes, states.
    void reset();
    std::shared_ptr<TestSpeaker> speaker(const QString &longIdentifier) const;

    TestCabinet cabinet;
    TestMetadata metadata;
    QList<std::shared_ptr<CWAudioTarget>> selected;
    CWDodovevazuRemoteEnvironment environment;
};

/// Runs a Python client of peers/ with these arguments; each line of its output that begins with
/// `cuePrefix` is answered on its input with what `answer` makes of the rest of the line. Answers
/// the client's output (standard error after it); a client that fails (exit status, a "FAIL"
/// line) or does not finish within `timeoutSeconds` fails the test.
QString runPeerScript(const QString &script, const QStringList &arguments, const QString &cuePrefix,
                      const std::function<QString(const QString &)> &answer, int timeoutSeconds);

/// Runs the protocol's client (peers/dodovevazu_remote_client.py) with these arguments, doing
/// what it asks of the fixture ("CTL <words>") with `control`, whose answer is empty when done and
/// otherwise says why not. Answers the client's output; a client that fails, stops early or does
/// not finish within `timeoutSeconds` fails the test.
QString runRemoteClient(const QStringList &arguments, const std::function<QString(const QStringList &)> &control,
                        int timeoutSeconds = 180);

/// A client of the test's own on a raw loopback socket: the handshake, then frames, read while the
/// test's loop (and so the server) runs.
class FrameClient
{
public:
    explicit FrameClient(quint16 port, int major = 1, int minor = 4);
    ~FrameClient();
    FrameClient(const FrameClient &) = delete;
    FrameClient &operator=(const FrameClient &) = delete;

    bool isReady() const { return m_ready; }
    /// Sends these messages as frames in one write.
    void send(const QList<QVariantMap> &messages);
    /// The next frame's message; empty when none came in time or the connection ended.
    QVariantMap next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// The reply to `requestID`, keeping what came before it in `before`.
    QVariantMap replyTo(const QString &requestID, QList<QVariantMap> *before = nullptr);
    void close();

private:
    bool fill(std::chrono::milliseconds timeout);
    QByteArray line();

    int m_fd = -1;
    bool m_ready = false;
    QByteArray m_buffer;
};

inline const QString kDACPIdentifier = QStringLiteral("0123456789ABCDEF");

} // namespace dodovevazu_server_test
