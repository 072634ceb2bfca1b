// The catalogue of installed audio units: scans, the sorted cache, monitors and folder watching.

#include "Catalogue/KSAUCatalogue.h"

#include "Catalogue/KSAUFolderWatcher.h"
#include "Catalogue/KSAUScannerReader.h"
#include "Logging/KSAUDebugLogger.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <dlfcn.h>

namespace {

/// A folder-triggered scan within this many seconds of the last one waits for a deferred check.
constexpr double kFolderScanInterval = 5.0;

/// The folder of this library: its resources sit beside it.
QString frameworkFolder()
{
    // dladdr looks up which loaded binary holds this very function, which gives the library's path
    // wherever it was installed. The application's folder stands in when the lookup fails.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&frameworkFolder), &info) == 0 || !info.dli_fname)
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

/// Text folded for a search as people expect it: case and accents do not count.
QString searchFolded(const QString &text)
{
    // Decomposition splits an accented letter into its base and a combining mark, and the loop
    // drops the mark: "Café" becomes "Cafe" and, case folded, "cafe".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing)
            out.append(c);
    return out.toCaseFolded();
}

} // namespace

KSAUCatalogue &KSAUCatalogue::shared()
{
    // Made once and never destroyed: scans and the watcher may still run while the process ends.
    static KSAUCatalogue *const catalogue = new KSAUCatalogue;
    return *catalogue;
}

// Makes the queue on first use and returns false once shutdown has begun. The flag is tested under
// the same lock that stopScanning holds to set it and take the queue, so no block can reach a
// queue that is being deleted. Callers may already hold the lock, which therefore has to be
// recursive.
bool KSAUCatalogue::queueScan(std::function<void()> block)
{
    std::lock_guard guard(lock);
    if (shuttingDown.load())
        return false;
    if (!scanQueue) {
        scanQueue = new DispatchQueue(QStringLiteral("com.rizudoza.zedareze.scan"));
        // Registered together with the queue, so this happens once: after stopScanning has taken
        // the queue, shuttingDown prevents a second one.
        qAddPostRoutine(stopScanning);
    }
    scanQueue->async(std::move(block));
    return true;
}

void KSAUCatalogue::stopScanning()
{
    // Scans must be over before the process tears down what they use: the scanner in flight is
    // stopped and the queue drained while the application object goes.
    KSAUCatalogue &catalogue = shared();
    DispatchQueue *ending = nullptr;
    {
        std::lock_guard guard(catalogue.lock);
        // From here queueScan refuses work, so a folder change seen during shutdown cannot create
        // a new queue.
        catalogue.shuttingDown.store(true);
        std::swap(ending, catalogue.scanQueue);
    }
    // Deleted after the lock is released, because scan blocks still running on the queue take that
    // lock and would otherwise never finish.
    delete ending;
}

const QList<OSType> &KSAUCatalogue::defaultTypes()
{
    static const QList<OSType> types{kAudioUnitType_Effect, kAudioUnitType_MusicEffect, kAudioUnitType_Generator,
                                     kAudioUnitType_MusicDevice};
    return types;
}

// Runs the block before returning when called on the application's thread; otherwise, or when
// there is no application object, it is posted to the main queue and runs later.
void KSAUCatalogue::onMainThread(std::function<void()> block)
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        block();
    else
        DispatchQueue::main().async(std::move(block));
}

// The types a monitor asked for, or the defaults. It does not lock, so the caller must hold the
// lock while it reads monitoredTypes.
QList<OSType> KSAUCatalogue::scanTypes() const
{
    return monitoredTypes.isEmpty() ? defaultTypes() : monitoredTypes;
}

// Numbers rise in the order scans are started, which is how setCachedAvailableUnits tells an old
// result from a new one.
quint64 KSAUCatalogue::takeScanNumber()
{
    std::lock_guard guard(lock);
    return nextScanNumber++;
}

// Sorts by vendor, then by name, ignoring case, and stores the result unless a scan with the same
// or a higher number was stored already. The return value tells the caller whether its units
// became the cache, and so whether there is a change to announce.
bool KSAUCatalogue::setCachedAvailableUnits(const KSAUDescriptorList &units, quint64 scanNumber)
{
    KSAUDescriptorList sorted = units;
    // Names are read once each: the comparison runs many times per descriptor.
    QHash<const KSAUDescriptor *, std::pair<QString, QString>> names;
    for (const KSAUDescriptorPtr &d : sorted)
        names.insert(d.get(), {d->vendor(), d->name()});
    // Every descriptor was put in names above, so these lookups insert nothing and the references
    // stay valid. Units equal in both vendor and name keep the order in which they were scanned.
    std::stable_sort(sorted.begin(), sorted.end(), [&names](const KSAUDescriptorPtr &a, const KSAUDescriptorPtr &b) {
        const auto &[vendorA, nameA] = names[a.get()];
        const auto &[vendorB, nameB] = names[b.get()];
        if (const int byVendor = vendorA.compare(vendorB, Qt::CaseInsensitive))
            return byVendor < 0;
        return nameA.compare(nameB, Qt::CaseInsensitive) < 0;
    });
    std::lock_guard guard(lock);
    // Scans can finish out of order: if scan 4 is stored first, scan 3 arrives with 3 <= 4 and is
    // dropped.
    if (scanNumber <= cachedScanNumber) {
        KSAUDebugLog(QStringLiteral("Dropping the result of scan %1: scan %2 is newer").arg(scanNumber).arg(cachedScanNumber));
        return false;
    }
    cachedScanNumber = scanNumber;
    cachedAvailableUnits = sorted;
    // The map by uid is built from the list, so it must go whenever the list is replaced;
    // availableUnitsMapUID builds it again on demand.
    cachedAvailableUnitsMap.reset();
    return true;
}

// Forgets the list and its map but keeps cachedScanNumber, so a scan older than the last stored
// one still cannot fill the cache. The shared descriptors in descriptorMap stay too.
void KSAUCatalogue::invalidateAvailableUnitCaches()
{
    std::lock_guard guard(lock);
    cachedAvailableUnits.reset();
    cachedAvailableUnitsMap.reset();
}

// Copies the units and the monitor blocks under the lock and calls them after it is released, so
// the blocks do not run with the catalogue locked. A monitor removed after the copy was made can
// still be called once more. An invalidated cache is announced as an empty list.
void KSAUCatalogue::notifyAvailableUnitsChanged()
{
    KSAUDescriptorList units;
    QList<KSAUMonitorToken> blocks;
    {
        std::lock_guard guard(lock);
        units = cachedAvailableUnits.value_or(KSAUDescriptorList());
        blocks = monitorBlocks.value_or(QList<KSAUMonitorToken>());
    }
    onMainThread([units, blocks] {
        for (const KSAUMonitorToken &block : blocks)
            (*block)(units);
        NotificationCenter::defaultCenter().postNotification(KSAUValidDescriptorsDidChangeNotification,
                                                             KSAUDescriptor::classObject(),
                                                             {{KSAUAvailableUnitsKey, QVariant::fromValue(units)}});
    });
}

std::optional<QVariantList> KSAUCatalogue::scanComponentInfo(bool killRegistrar)
{
    // Path and timeout are read anew here, so a change to either applies from the next scan. The
    // shuttingDown flag goes along so that a scan in flight can be ended early.
    std::optional<QVariantList> info = KSAUScannerReader::scanComponentInfo(
        KSAUDescriptor::scannerPath(), KSAUDescriptor::scannerTimeout(), killRegistrar, shuttingDown);
    // The scanner saw the folders afresh; so must this process's own registry, or units that came
    // since it was read could not be found here.
    if (info && killRegistrar)
        AudioComponentRegistryReload();
    return info;
}

// Turns scanned entries into descriptors, keeping one shared object per uid: a known descriptor is
// updated in place, so those who hold it see the new data, and a new one is added to
// descriptorMap. Entries without a usable uid, repeated ones and those of other types are skipped;
// an empty type list accepts every type.
KSAUDescriptorList KSAUCatalogue::makeUnitsList(const QList<OSType> &types, const QVariantList &scanned)
{
    KSAUDescriptorList units;
    QSet<QString> taken;
    const bool v3Support = KSAUDescriptor::enableVersion3Support();
    for (const QVariant &entry : scanned) {
        const QVariantMap info = entry.toMap();
        const std::optional<QString> uid = KSAUNonEmptyString(info.value(QStringLiteral("uid")));
        AudioComponentDescription parsed;
        if (!uid || taken.contains(*uid) || !KSAUComponentDescriptionFromUID(*uid, &parsed))
            continue;
        if (!types.isEmpty() && !types.contains(parsed.componentType))
            continue;
        QElapsedTimer timer;
        timer.start();
        KSAUDescriptorPtr descriptor;
        {
            // The lock covers just the map access, not the update or creation of a descriptor,
            // which can be slow enough to earn the warning below.
            std::lock_guard guard(lock);
            descriptor = descriptorMap.value(*uid);
        }
        if (descriptor)
            descriptor->_updateWithScannedComponentInfo(info);
        else
            descriptor = KSAUDescriptor::initWithScannedComponentInfo(info);
        if (!descriptor)
            continue;
        {
            std::lock_guard guard(lock);
            descriptorMap.insert(*uid, descriptor);
        }
        // Marked after the descriptor exists, so when creation fails a later entry with the same
        // uid still gets its chance.
        taken.insert(*uid);
        // elapsed() counts milliseconds and the message prints seconds: 1500 ms passes the limit
        // of 1000 and is shown as 1.500000.
        if (timer.elapsed() > 1000)
            KSAUDebugLog(QString::asprintf("WARNING: %s scan complete but took a long time - elapsed time %0.6f",
                                  qPrintable(descriptor->description()), double(timer.nsecsElapsed()) / 1e9));
        // A version 3 unit that is not supported is left out of the list but stays in
        // descriptorMap, where a lookup by uid still finds it.
        if (!(descriptor->isV3() && !v3Support))
            units.append(descriptor);
    }
    return units;
}

// An empty type list means no filter, not an empty result. The order of the units is kept.
KSAUDescriptorList KSAUCatalogue::filterUnits(const KSAUDescriptorList &units, const QList<OSType> &types)
{
    if (types.isEmpty())
        return units;
    const QSet<OSType> allowed(types.begin(), types.end());
    KSAUDescriptorList out;
    for (const KSAUDescriptorPtr &d : units)
        if (allowed.contains(d->desc().componentType))
            out.append(d);
    return out;
}

// Queues a first scan unless there is a cache or a scan is under way. scanInProgress is set before
// the block is queued, so a second caller cannot start another.
void KSAUCatalogue::startAvailableUnitsScanIfNeeded()
{
    std::lock_guard guard(lock);
    if (cachedAvailableUnits || scanInProgress)
        return;
    scanInProgress = true;
    const quint64 number = nextScanNumber++;
    queueScan([this, number] {
        // The block may have waited in the queue until shutdown began, so the flag is looked at
        // again before the scanner is started.
        if (shuttingDown.load())
            return;
        const std::optional<QVariantList> info = scanComponentInfo(false);
        QList<OSType> types;
        {
            std::lock_guard guard(lock);
            // Types are read when the scan has finished, so a monitor that named its types in the
            // meantime is taken into account.
            types = scanTypes();
        }
        // A scan that failed counts as one that found nothing: an empty list is cached and
        // announced.
        const KSAUDescriptorList units = makeUnitsList(types, info.value_or(QVariantList()));
        {
            std::lock_guard guard(lock);
            scanInProgress = false;
        }
        if (setCachedAvailableUnits(units, number))
            notifyAvailableUnitsChanged();
    });
}

// Called with the lock held by monitorAvailableAudioUnits, so what waitUntilWatching waits for
// must not need that lock on another thread.
void KSAUCatalogue::startFolderWatchingWithPaths(const QStringList &paths)
{
    watcher = new KSAUFolderWatcher(paths, [] { KSAUDescriptor::folderMonitorCallback(); });
    watcher->waitUntilWatching();
    // The watcher's thread must end before the application object goes: Qt refuses to tear down
    // a thread that still runs its loop.
    qAddPostRoutine([] {
        KSAUCatalogue &catalogue = KSAUCatalogue::shared();
        KSAUFolderWatcher *ending = nullptr;
        {
            std::lock_guard guard(catalogue.lock);
            // The pointer is taken under the lock but deleted outside it, since the watcher's
            // thread may be waiting for the lock in componentFolderListChanged and has to get
            // through before it can end.
            std::swap(ending, catalogue.watcher);
        }
        delete ending;
    });
}

// Starts a scan at once when the last folder scan began at least kFolderScanInterval ago, else
// puts it off. With a scan at 10 s, a change at 12 s is 2 s after it and schedules a check for 17
// s, which finds 7 s gone by and scans. A change at 13 s schedules its own check for 18 s, which
// finds the scan of 17 s and stops there.
void KSAUCatalogue::componentFolderListChanged(bool deferred)
{
    std::lock_guard guard(lock);
    const Clock::time_point now = Clock::now();
    if (lastFolderScan && std::chrono::duration<double>(now - *lastFolderScan).count() < kFolderScanInterval) {
        // Changes come in bursts (a bundle copied file by file): one look once the burst is
        // over, on the run loop of the thread that saw the change, which is the watcher's own.
        if (!deferred)
            RunLoop::current().performAfterDelay(kFolderScanInterval,
                                                 [] { KSAUCatalogue::shared().componentFolderListChanged(true); });
        // A deferred check that comes too early is not scheduled again: the more recent scan began
        // after the change that check was made for.
        return;
    }
    // The interval runs from the moment a scan is queued, not from its end.
    lastFolderScan = now;
    const quint64 number = nextScanNumber++;
    queueScan([this, number] {
        if (!shuttingDown.load())
            scanComponents(number);
    });
}

// Full scan after a folder change: replaces the cache, marks which known descriptors are still on
// disk, then tells the monitors.
void KSAUCatalogue::scanComponents(quint64 scanNumber)
{
    KSAUDebugLog(QStringLiteral("Scanning components"));
    const std::optional<QVariantList> info = scanComponentInfo(true);
    // Unlike a first scan, a failed one changes nothing here; taking it as empty would mark every
    // known unit as gone from disk.
    if (!info)
        return;
    QList<OSType> types;
    {
        std::lock_guard guard(lock);
        types = scanTypes();
    }
    const KSAUDescriptorList units = makeUnitsList(types, *info);
    // A newer scan has been stored, so this older view must not change the validity marks either.
    if (!setCachedAvailableUnits(units, scanNumber))
        return;
    // Collected from the raw scan and not from units, which lacks filtered types and unsupported
    // version 3 units; those are on disk all the same.
    QSet<QString> scannedUIDs;
    for (const QVariant &entry : *info)
        if (const std::optional<QString> uid = KSAUNonEmptyString(entry.toMap().value(QStringLiteral("uid"))))
            scannedUIDs.insert(*uid);
    QList<KSAUDescriptorPtr> everyDescriptor;
    {
        std::lock_guard guard(lock);
        everyDescriptor = catalogueDescriptors();
    }
    // Works on a copy, so the descriptors are changed without the lock held.
    for (const KSAUDescriptorPtr &descriptor : everyDescriptor)
        descriptor->setIsValidOnDisk(scannedUIDs.contains(descriptor->uid()));
    notifyAvailableUnitsChanged();
}

// Does not lock; the caller must hold the lock, as scanComponents does.
QList<KSAUDescriptorPtr> KSAUCatalogue::catalogueDescriptors() const
{
    return descriptorMap.values();
}

// ---- The class side of KSAUDescriptor ----

KSAUMonitorToken KSAUDescriptor::monitorAvailableAudioUnits()
{
    return monitorAvailableAudioUnits({}, nullptr);
}

KSAUMonitorToken KSAUDescriptor::monitorAvailableAudioUnits(KSAUMonitorBlock block)
{
    return monitorAvailableAudioUnits({}, std::move(block));
}

// Registers the block and makes sure that watching and a first scan are started. Without a block
// the token is null, yet both still start. The returned token is what
// stopMonitoringAvailableAudioUnits needs to remove the block.
KSAUMonitorToken KSAUDescriptor::monitorAvailableAudioUnits(const QList<OSType> &types, KSAUMonitorBlock block)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    KSAUMonitorToken token = block ? std::make_shared<const KSAUMonitorBlock>(std::move(block)) : nullptr;
    std::optional<KSAUDescriptorList> cached;
    {
        std::lock_guard guard(catalogue.lock);
        if (!catalogue.monitorBlocks)
            catalogue.monitorBlocks.emplace();
        if (token)
            catalogue.monitorBlocks->append(token);
        // The first non-empty type list sets what is scanned for; lists given by later monitors do
        // not change it.
        if (!types.isEmpty() && catalogue.monitoredTypes.isEmpty())
            catalogue.monitoredTypes = types;
        if (!catalogue.folderWatchingStarted) {
            catalogue.folderWatchingStarted = true;
            // Watching begins before the first scan is queued, so a change made during that scan
            // is noticed as well.
            catalogue.startFolderWatchingWithPaths(AudioComponentPluginFolders());
        }
        if (catalogue.cachedAvailableUnits)
            cached = catalogue.cachedAvailableUnits;
        else
            catalogue.startAvailableUnitsScanIfNeeded();
    }
    // With a cache there may be no scan to wait for, so the block is given the present units. It
    // is posted and not called here, which keeps it outside the lock.
    if (token && cached)
        DispatchQueue::main().async([token, units = *cached] { (*token)(units); });
    return token;
}

// Tokens are compared by pointer, so the very token that was returned is needed; a null or unknown
// one removes nothing.
void KSAUDescriptor::stopMonitoringAvailableAudioUnits(const KSAUMonitorToken &token)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard guard(catalogue.lock);
    if (catalogue.monitorBlocks)
        catalogue.monitorBlocks->removeOne(token);
}

KSAUDescriptorList KSAUDescriptor::availableUnits()
{
    return availableUnits({});
}

// Answers from the cache, or scans on the calling thread and blocks until that is done. When
// watching has started or another scan is running and nothing is cached yet, it returns an empty
// list instead of waiting, so empty does not prove that no units are installed.
KSAUDescriptorList KSAUDescriptor::availableUnits(const QList<OSType> &types)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    QList<OSType> scanTypes;
    quint64 number = 0;
    {
        std::lock_guard guard(catalogue.lock);
        if (catalogue.cachedAvailableUnits)
            return KSAUCatalogue::filterUnits(*catalogue.cachedAvailableUnits, types);
        if (catalogue.folderWatchingStarted || catalogue.scanInProgress)
            return {};
        // Set before the lock is released, so other callers do not start a scan of their own while
        // this one runs unlocked.
        catalogue.scanInProgress = true;
        if (!types.isEmpty() && catalogue.monitoredTypes.isEmpty())
            catalogue.monitoredTypes = types;
        scanTypes = !types.isEmpty() ? types : catalogue.scanTypes();
        number = catalogue.nextScanNumber++;
    }
    const std::optional<QVariantList> info = catalogue.scanComponentInfo(false);
    catalogue.setCachedAvailableUnits(catalogue.makeUnitsList(scanTypes, info.value_or(QVariantList())), number);
    std::lock_guard guard(catalogue.lock);
    catalogue.scanInProgress = false;
    // Read back from the cache because a newer scan may have been stored meanwhile, in which case
    // this call's own result was dropped.
    return KSAUCatalogue::filterUnits(catalogue.cachedAvailableUnits.value_or(KSAUDescriptorList()), types);
}

KSAUDescriptorList KSAUDescriptor::availableUnitsSorted()
{
    return availableUnits();
}

QHash<QString, KSAUDescriptorPtr> KSAUDescriptor::availableUnitsMapUID()
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    {
        std::lock_guard guard(catalogue.lock);
        if (catalogue.cachedAvailableUnitsMap)
            return *catalogue.cachedAvailableUnitsMap;
    }
    // Called for its effect on the cache; it may scan, so the lock is not held across it. The
    // cache can still be missing afterwards if another scan is under way, and then the map is
    // empty.
    availableUnits();
    std::lock_guard guard(catalogue.lock);
    if (!catalogue.cachedAvailableUnits)
        return {};
    // Checked again, since another thread may have built the map while the lock was free.
    if (!catalogue.cachedAvailableUnitsMap) {
        QHash<QString, KSAUDescriptorPtr> map;
        for (const KSAUDescriptorPtr &d : *catalogue.cachedAvailableUnits)
            map.insert(d->uid(), d);
        catalogue.cachedAvailableUnitsMap = map;
    }
    return *catalogue.cachedAvailableUnitsMap;
}

// The name must match exactly, case included. When several vendors use the same name, the first in
// the sorted list wins.
KSAUDescriptorPtr KSAUDescriptor::unitWithName(const QString &name)
{
    for (const KSAUDescriptorPtr &d : availableUnits())
        if (d->name() == name)
            return d;
    return nullptr;
}

namespace {

/// The shared descriptor of a uid, else the last scan's (running one first when `scan` and none
/// was made), else one made from the uid.
KSAUDescriptorPtr lookUpUnit(const QString &uid, bool scan)
{
    if (uid.isEmpty())
        return nullptr;
    {
        KSAUCatalogue &catalogue = KSAUCatalogue::shared();
        std::lock_guard guard(catalogue.lock);
        if (const KSAUDescriptorPtr shared = catalogue.descriptorMap.value(uid))
            return shared;
        // Without `scan` the map is used if it happens to exist, but neither built nor waited for.
        if (!scan && catalogue.cachedAvailableUnitsMap)
            if (const KSAUDescriptorPtr available = catalogue.cachedAvailableUnitsMap->value(uid))
                return available;
    }
    // Outside the lock, because this can run the scanner.
    if (scan)
        if (const KSAUDescriptorPtr available = KSAUDescriptor::availableUnitsMapUID().value(uid))
            return available;
    // A uid that cannot be parsed gives null; one that parses gets a descriptor even if no scan
    // has seen the unit. That descriptor is not added to descriptorMap here.
    if (!KSAUComponentDescriptionFromUID(uid, nullptr))
        return nullptr;
    return KSAUDescriptor::initWithUid(uid);
}

} // namespace

// May block for a whole scan when nothing is cached; knownUnitWithUid never starts one.
KSAUDescriptorPtr KSAUDescriptor::unitWithUid(const QString &uid)
{
    return lookUpUnit(uid, true);
}

KSAUDescriptorPtr KSAUDescriptor::knownUnitWithUid(const QString &uid)
{
    return lookUpUnit(uid, false);
}

KSAUDescriptorList KSAUDescriptor::descriptorsMatchingSearchString(const QString &text)
{
    // Every string contains the empty one, so without this check an empty search would return all
    // units.
    if (text.isEmpty())
        return {};
    // The search text and the names are folded the same way, so "cafe" finds "Café" and the other
    // way round.
    const QString wanted = searchFolded(text);
    KSAUDescriptorList out;
    for (const KSAUDescriptorPtr &d : availableUnits())
        if (searchFolded(d->name()).contains(wanted) || searchFolded(d->vendor()).contains(wanted))
            out.append(d);
    return out;
}

QString KSAUDescriptor::scannerPath()
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard guard(catalogue.lock);
    // A null path selects the scanner beside this library; any other value is used as it stands.
    return catalogue.scannerPath.isNull() ? frameworkFolder() + QStringLiteral("/Zedareze/ZedarezeScanner")
                                          : catalogue.scannerPath;
}

void KSAUDescriptor::setScannerPath(const QString &path)
{
    KSAUCatalogue::shared().set(&KSAUCatalogue::scannerPath, path);
}

double KSAUDescriptor::scannerTimeout()
{
    return KSAUCatalogue::shared().get(&KSAUCatalogue::scannerTimeout);
}

void KSAUDescriptor::setScannerTimeout(double seconds)
{
    KSAUCatalogue::shared().set(&KSAUCatalogue::scannerTimeout, seconds);
}

// Passes false because this is a fresh change: if it falls within the interval it may schedule a
// deferred check, which a deferred call may not.
void KSAUDescriptor::folderMonitorCallback()
{
    KSAUCatalogue::shared().componentFolderListChanged(false);
}
