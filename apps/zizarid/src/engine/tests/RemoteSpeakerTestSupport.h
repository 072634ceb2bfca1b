#pragma once
/// Helpers of the remote speaker's tests: a metadata provider with settable answers, a recorder
/// of what a speaker posts, service records, a test signal and PNG inspection.

#include "engine/CWRTSPConnection.h"
#include "engine/CWServiceRecord.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <chrono>
#include <cstdint>
#include <vector>

class CWSpeaker;

namespace enginetest {

inline constexpr uint32_t kIdle = 0xDEAD;
inline constexpr uint32_t kConnecting = 0xFACE;
inline constexpr uint32_t kConnected = 0xCAFE;
inline constexpr uint32_t kDisconnecting = 0xBEEF;
using Transitions = QList<QPair<uint32_t, uint32_t>>;
/// Connect and disconnect, each state once.
inline const Transitions kConnectThenDisconnect = {
    {kIdle, kConnecting}, {kConnecting, kConnected}, {kConnected, kDisconnecting}, {kDisconnecting, kIdle}};
/// A connect that failed on the way.
inline const Transitions kFailedConnect = {{kIdle, kConnecting}, {kConnecting, kDisconnecting}, {kDisconnecting, kIdle}};

class TestMetadataProvider final : public CWSpeakerMetadataProvider
{
public:
    QString title, artist, album;
    QByteArray albumArt;
    QImage screenImage;

    /// Posts the update notification.
    void post();

    QImage speakerMetadataImage() override { return screenImage; }
    QString speakerMetadataSourceBundleID() const override { return QStringLiteral("org.example.player"); }
    QString speakerMetadataSourceSelectableID() const override { return {}; }
    QString speakerMetadataSourceSelectableType() const override { return {}; }
    QIcon speakerMetadataSourceIcon() const override { return {}; }
    QString speakerMetadataSourceName() const override { return QStringLiteral("Player"); }
    bool speakerMetadataCanProvideTrackMetadata() const override { return true; }
    QString speakerMetadataTitle() const override { return title; }
    QString speakerMetadataArtist() const override { return artist; }
    QString speakerMetadataAlbum() const override { return album; }
    QByteArray speakerMetadataAlbumArt() const override { return albumArt; }
    QString speakerMetadataMachineName() const override { return QStringLiteral("Test Machine"); }
    QString speakerMetadataMachineModel() const override { return QStringLiteral("Linux"); }
    QString legacySpeakerMetadataTitle() const override { return QStringLiteral("Player"); }
    QString legacySpeakerMetadataArtist() const override { return QStringLiteral("Via Zizarid on Test Machine"); }
    QString legacySpeakerMetadataAlbum() const override { return QString(QLatin1String("")); }
};

/// Everything a speaker posts while the recorder lives.
class SpeakerRecorder
{
public:
    explicit SpeakerRecorder(const CWSpeaker *speaker);
    QList<QPair<uint32_t, uint32_t>> transitions;
    QList<Error> errors;
    int desertions = 0;
    int volumeChanges = 0;

private:
    NotificationObserver m_observer;
};

/// An "_raop._tcp." record named "<mac>@<name>" with the TXT shairport-sync advertises and the
/// addresses given; `txt` entries replace or add to the defaults (a null value removes one).
CWServiceRecordRef raopRecord(const QString &name, const QList<QByteArray> &addresses,
                              const QMap<QString, QByteArray> &txt = {});

/// Resolves a DNS-SD service through platform/dnssd (spinning the event loop) into a record; none
/// when it does not resolve in time.
CWServiceRecordRef resolveRecord(const QString &name, const QString &type,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// The session's time-outs with the reply waits cut to `reply` seconds, short enough for a test to
/// wait them out.
CWRTSPConnection::Timeouts shortReplyTimeouts(double reply);
/// Seconds on the clock, for the figures a test prints.
inline double secondsSince(const QElapsedTimer &clock)
{
    return double(clock.elapsed()) / 1000.0;
}

/// Interleaved stereo 16-bit samples that sound like music, without a silent frame at the start.
std::vector<int16_t> testSignal(size_t frames);

/// The image as PNG bytes (artwork as a metadata provider hands it over).
QByteArray pngOf(const QImage &image);
/// An image that carries a colour profile, to show that artwork goes out without one.
QImage imageWithProfile(int width, int height);
/// The chunk types of a PNG, in order; empty when the bytes are no PNG.
QList<QByteArray> pngChunkTypes(const QByteArray &png);

} // namespace enginetest
