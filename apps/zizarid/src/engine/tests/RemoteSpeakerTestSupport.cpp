/*
 * Builds the fixtures a speaker test starts from and records what comes out of it. Updates go out
 * through the default notification center, and a recorder's observers turn what a speaker posts
 * into plain lists and counters. A service record is either assembled in memory or resolved over
 * DNS-SD with a bounded wait. The signal and image helpers are free functions that keep no state
 * between calls.
 */
#include "RemoteSpeakerTestSupport.h"

#include "EngineTestSupport.h"
#include "TestEnv.h"
#include "dnssd/NetService.h"
#include "engine/CWNetServiceRecord.h"
#include "speakers/CWSpeaker.h"

#include <QBuffer>
#include <QColorSpace>
#include <QPainter>
#include <QtEndian>

#include <cmath>

namespace enginetest {

void TestMetadataProvider::post()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerMetadataProviderDidUpdateNotification,
                                                         notificationObject());
}

SpeakerRecorder::SpeakerRecorder(const CWSpeaker *speaker)
{
    // The speaker's address is the object of all four observers. Their callbacks capture this, so
    // the recorder has to stay where it was built while m_observer is registered.
    const void *object = speaker;
    m_observer.observe(CWSpeakerDidChangeStateNotification, object, [this](const Notification &notification) {
        transitions.append({notification.userInfo.value(CWSpeakerOldStateKey).toUInt(),
                            notification.userInfo.value(CWSpeakerNewStateKey).toUInt()});
    });
    m_observer.observe(CWSpeakerDidReceiveErrorNotification, object, [this](const Notification &notification) {
        errors.append(notification.userInfo.value(CWSpeakerErrorKey).value<Error>());
    });
    m_observer.observe(CWSpeakerDidDesertNotification, object, [this](const Notification &) { ++desertions; });
    m_observer.observe(CWSpeakerDidChangeVolumeNotification, object, [this](const Notification &) { ++volumeChanges; });
}

CWServiceRecordRef raopRecord(const QString &name, const QList<QByteArray> &addresses,
                              const QMap<QString, QByteArray> &txt)
{
    auto record = std::make_shared<CWServiceRecord>();
    record->name = name;
    record->type = CWRAOPServiceType;
    record->addresses = addresses;
    record->txtRecord = {{"txtvers", "1"}, {"ch", "2"}, {"cn", "0,1"}, {"et", "0,1"}, {"md", "0,1,2"},
                         {"pw", "false"}, {"sr", "44100"}, {"ss", "16"}, {"tp", "UDP"}, {"vn", "3"},
                         {"vs", "105.1"}, {"am", "ShairportSync"}, {"sf", "0x4"}, {"da", "true"}};
    // The defaults go in first so that the caller's entries win. {"pw", "true"} replaces "false",
    // a null QByteArray drops the key, and an empty but non-null value stays as an empty entry.
    for (auto it = txt.cbegin(); it != txt.cend(); ++it) {
        if (it.value().isNull())
            record->txtRecord.remove(it.key());
        else
            record->txtRecord.insert(it.key(), it.value());
    }
    return record;
}

namespace {

class ResolveDelegate final : public NetServiceDelegate
{
public:
    bool resolved = false;
    bool failed = false;
    void netServiceDidResolveAddress(NetService *service) override
    {
        // Addresses without TXT data do not count as resolved, so the wait goes on until a
        // callback finds both.
        resolved = !service->addresses().isEmpty() && !service->TXTRecordData().isEmpty();
    }
    void netServiceDidNotResolve(NetService *, const Error &) override { failed = true; }
};

} // namespace

CWServiceRecordRef resolveRecord(const QString &name, const QString &type, std::chrono::milliseconds timeout)
{
    NetService service(QStringLiteral("local."), type, name);
    ResolveDelegate delegate;
    service.setDelegate(&delegate);
    // The service takes seconds, so the default of 10000 ms becomes 10.0. The same timeout also
    // bounds the wait below.
    service.resolveWithTimeout(double(timeout.count()) / 1000.0);
    testenv::waitUntil([&] { return delegate.resolved || delegate.failed; }, timeout);
    service.stop();
    // The delegate is declared after the service and so is destroyed first. Clearing the pointer
    // keeps the service from holding a dead one.
    service.setDelegate(nullptr);
    if (!delegate.resolved)
        return nullptr;
    return CWServiceRecordFromNetService(service);
}

CWRTSPConnection::Timeouts shortReplyTimeouts(double reply)
{
    CWRTSPConnection::Timeouts timeouts;
    timeouts.reply = reply;
    timeouts.replyTotal = 2 * reply;
    return timeouts;
}

QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

std::vector<int16_t> testSignal(size_t frames)
{
    const std::vector<float> music = musicLikeSignal(frames, 7);
    std::vector<int16_t> signal(music.size());
    // The clamp keeps the product within int16_t: -1.0 becomes -32767 and 0.99 becomes 32439.
    for (size_t i = 0; i < music.size(); ++i)
        signal[i] = int16_t(std::lround(std::clamp(music[i], -1.0f, 0.99f) * 32767.0f));
    // A loud first frame, so that the start cannot hide in a receiver's dither.
    signal[0] = 12000;
    // Both channels of frame 0 are overwritten, so the caller must ask for at least one frame.
    signal[1] = -12000;
    return signal;
}

QImage imageWithProfile(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(200, 40, 40));
    painter.fillRect(QRect(width / 4, height / 4, width / 2, height / 2), QColor(20, 40, 220));
    painter.end();
    // Setting the colour space only tags the image, and the painted pixel values stay as they are.
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    return image;
}

QList<QByteArray> pngChunkTypes(const QByteArray &png)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!png.startsWith(signature))
        return {};
    QList<QByteArray> types;
    qsizetype at = 8;
    // Twelve bytes are the smallest chunk: length, type and CRC, four each, with no data.
    while (at + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        types.append(png.mid(at + 4, 4));
        // The length counts the data alone. An IHDR at 8 with 13 data bytes puts the next chunk at
        // 8 + 12 + 13 = 33.
        at += 12 + qsizetype(length);
    }
    return types;
}

} // namespace enginetest
