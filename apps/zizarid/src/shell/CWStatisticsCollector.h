#pragma once
/// The transmission statistics of one speaker: one storage per statistics key.

#include "shell/CWStatisticsStorage.h"

#include <QMap>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

/// RTSP requests and their replies (round trips).
inline const QString kCWStatisticsRTSPKey = QStringLiteral("RTSP");
/// Timing requests answered (round trips between requests).
inline const QString kCWStatisticsTimingKey = QStringLiteral("Timing");
/// Audio packets sent and recoveries requested.
inline const QString kCWStatisticsAudioKey = QStringLiteral("Audio");
/// Time between recovery requests (round trips).
inline const QString kCWStatisticsAudioRecoveryTimingKey = QStringLiteral("Audio recovery timing");

class CWStatisticsCollector
{
public:
    /// A collector with fresh storages for the four keys.
    static std::shared_ptr<CWStatisticsCollector> collector();
    CWStatisticsCollector();

    /// Starts all four storages afresh. The storages stay the same objects, so an event being
    /// posted on another thread at this moment never lands in a storage that is being freed.
    void reset();

    /// Passes the event to the storage of the key; a key without a storage is ignored.
    /// Allocates nothing.
    void postEvent(std::uint32_t event, const QString &key);

    /// The key -> storage map.
    QMap<QString, std::shared_ptr<CWStatisticsStorage>> statisticsDictionary() const;
    std::shared_ptr<CWStatisticsStorage> storageForKey(const QString &key) const;

private:
    struct Entry
    {
        const QString *key;
        std::shared_ptr<CWStatisticsStorage> storage;
    };
    const Entry *find(const QString &key) const;

    std::array<Entry, 4> mStorageMap;
};
