#pragma once
/// Private to the catalogue: the state of the class side of KSAUDescriptor, one set per process.

#include "Catalogue/KSAUDescriptor.h"

#include <QHash>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class DispatchQueue;
class KSAUFolderWatcher;

struct KSAUCatalogue
{
    using Clock = std::chrono::steady_clock;

    static KSAUCatalogue &shared();

    /// The class lock: every field below but the atomics.
    std::recursive_mutex lock;
    std::optional<KSAUDescriptorList> cachedAvailableUnits;
    std::optional<QHash<QString, KSAUDescriptorPtr>> cachedAvailableUnitsMap;
    /// Every descriptor ever made, by uid; never pruned.
    QHash<QString, KSAUDescriptorPtr> descriptorMap;
    std::optional<QList<KSAUMonitorToken>> monitorBlocks;
    QList<OSType> monitoredTypes;
    bool folderWatchingStarted = false;
    bool scanInProgress = false;
    std::optional<Clock::time_point> lastFolderScan;
    /// Scans are numbered as they start; a result is cached only when it is newer than the cache.
    quint64 nextScanNumber = 1;
    quint64 cachedScanNumber = 0;
    QString scannerPath;
    double scannerTimeout = 120.0;
    bool enableVersion3Support = true;
    bool enableZedarezeHosting = false;
    double instantiationTimeout = 80.0;
    std::atomic<bool> pluginLoadingEnabled{true};
    /// Set once the application object goes: scans in flight stop, and none start.
    std::atomic<bool> shuttingDown{false};
    KSAUDescriptor::FactoryPresetLoader factoryPresetLoader;

    /// Background scans, one at a time, on a queue made on first use; false once shutting down.
    bool queueScan(std::function<void()> block);
    static void stopScanning();
    DispatchQueue *scanQueue = nullptr;
    KSAUFolderWatcher *watcher = nullptr;

    static const QList<OSType> &defaultTypes();

    /// A field read or written under the class lock.
    template<typename T>
    T get(T KSAUCatalogue::*field)
    {
        std::lock_guard guard(lock);
        return this->*field;
    }
    template<typename T>
    void set(T KSAUCatalogue::*field, T value)
    {
        std::lock_guard guard(lock);
        this->*field = std::move(value);
    }

    QList<OSType> scanTypes() const;
    quint64 takeScanNumber();
    /// Sorts and caches the list unless a later scan's list is cached already; answers whether it
    /// was cached.
    bool setCachedAvailableUnits(const KSAUDescriptorList &units, quint64 scanNumber);
    void invalidateAvailableUnitCaches();
    void notifyAvailableUnitsChanged();
    void startAvailableUnitsScanIfNeeded();
    void startFolderWatchingWithPaths(const QStringList &paths);
    void componentFolderListChanged(bool deferred);
    void scanComponents(quint64 scanNumber);
    std::optional<QVariantList> scanComponentInfo(bool killRegistrar);
    KSAUDescriptorList makeUnitsList(const QList<OSType> &types, const QVariantList &scanned);
    /// Every descriptor of the map; with the lock held.
    QList<KSAUDescriptorPtr> catalogueDescriptors() const;
    static KSAUDescriptorList filterUnits(const KSAUDescriptorList &units, const QList<OSType> &types);

    /// Runs the block on the main thread: at once when already there, else queued.
    static void onMainThread(std::function<void()> block);
};
