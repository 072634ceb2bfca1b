/*
 * Routes each event to the storage registered under its key and hands those storages out for
 * display. The table is filled in the constructor and its entries are never replaced afterwards,
 * so lookups take no lock; concurrent events rely on the storages' own thread safety.
 */
#include "shell/CWStatisticsCollector.h"

#include "shell/CWRecoveryPacketsStatisticsStorage.h"
#include "shell/CWRoundtripStatisticsStorage.h"

std::shared_ptr<CWStatisticsCollector> CWStatisticsCollector::collector()
{
    return std::make_shared<CWStatisticsCollector>();
}

// Entries keep the addresses of the key constants, not copies, so a key must be an object that
// outlives the collector.
CWStatisticsCollector::CWStatisticsCollector()
    : mStorageMap{{
          {&kCWStatisticsRTSPKey, CWRoundtripStatisticsStorage::storage()},
          {&kCWStatisticsTimingKey, CWRoundtripStatisticsStorage::storage()},
          {&kCWStatisticsAudioKey, CWRecoveryPacketsStatisticsStorage::storage()},
          {&kCWStatisticsAudioRecoveryTimingKey, CWRoundtripStatisticsStorage::storage()},
      }}
{
}

void CWStatisticsCollector::reset()
{
    for (const Entry &entry : mStorageMap)
        entry.storage->reset();
}

const CWStatisticsCollector::Entry *CWStatisticsCollector::find(const QString &key) const
{
    // Comparing the text pointers first settles the usual case without reading characters; an
    // equal key built elsewhere still matches by content.
    for (const Entry &entry : mStorageMap) {
        // Callers pass the constants themselves, so the shared text is usually the same.
        if (key.constData() == entry.key->constData() || key == *entry.key)
            return &entry;
    }
    return nullptr;
}

void CWStatisticsCollector::postEvent(std::uint32_t event, const QString &key)
{
    if (const Entry *entry = find(key))
        entry->storage->postEvent(event);
}

QMap<QString, std::shared_ptr<CWStatisticsStorage>> CWStatisticsCollector::statisticsDictionary() const
{
    // The map is new but shares the live storages, so its holder sees later events and resets, and
    // may outlive the collector.
    QMap<QString, std::shared_ptr<CWStatisticsStorage>> map;
    for (const Entry &entry : mStorageMap)
        map.insert(*entry.key, entry.storage);
    return map;
}

std::shared_ptr<CWStatisticsStorage> CWStatisticsCollector::storageForKey(const QString &key) const
{
    const Entry *entry = find(key);
    return entry ? entry->storage : nullptr;
}
