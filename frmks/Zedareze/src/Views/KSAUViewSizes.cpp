// Remembered view sizes in the user defaults.

#include "Views/KSAUViewSizes.h"

#include "foundation/PropertyListCodecs.h"
#include "foundation/UserDefaults.h"

#include <QDateTime>

#include <algorithm>
#include <mutex>
#include <optional>

namespace {
// Keeps one dictionary in the standard user defaults, mapping a key made of unit and instance to a
// small dictionary of width, height and time of storing. The public methods return early on an
// empty unit identifier, then take the process-wide lock and read the whole dictionary. The two
// that change it write it back whole, before the lock is released and only if something changed.
// Stored values are checked again on reading, so a damaged entry counts as absent.
const QString kWidth = QStringLiteral("width");
const QString kHeight = QStringLiteral("height");
const QString kUpdatedAt = QStringLiteral("updatedAt");

// Reads and writes of the dictionary in this process happen one at a time.
std::mutex &sizesLock()
{
    static std::mutex lock;
    return lock;
}

// The two-argument `arg` fills both places in one pass, so a "%2" inside the unit identifier would
// stay as it is. An empty instance shares the one "__default__" entry of its unit.
QString entryKey(const QString &descriptorUID, const QString &instanceUID)
{
    return QStringLiteral("%1|%2").arg(descriptorUID.isEmpty() ? QStringLiteral("__unknown_descriptor__") : descriptorUID,
                                       instanceUID.isEmpty() ? QStringLiteral("__default__") : instanceUID);
}

// The closing bar keeps units apart: "aufx.Ab12.z9Z9|" does not match the keys of a unit whose
// identifier merely begins with the same text.
QString unitPrefix(const QString &descriptorUID)
{
    return descriptorUID + QLatin1Char('|');
}

std::optional<double> number(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        return std::nullopt;
    }
}

/// A dictionary whose width and height both read as numbers above 0.
std::optional<QSizeF> validEntry(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap entry = value.toMap();
    const auto width = number(entry.value(kWidth)), height = number(entry.value(kHeight));
    // Written as `!(x > 0)` and not `x <= 0`, so that a NaN is refused too.
    if (!width || !height || !(*width > 0) || !(*height > 0))
        return std::nullopt;
    return QSizeF(*width, *height);
}

QVariantMap storedSizes()
{
    return UserDefaults::standardUserDefaults().dictionaryForKey(KSAUViewSizes::defaultsKey).value_or(QVariantMap());
}

void storeSizes(const QVariantMap &sizes)
{
    UserDefaults::standardUserDefaults().setObject(sizes, KSAUViewSizes::defaultsKey);
}
} // namespace

QSizeF KSAUViewSizes::lastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID)
{
    if (descriptorUID.isEmpty())
        return {};
    // Held until the method returns. The mutex is not recursive, so the public methods must not
    // call one another while they hold it.
    std::lock_guard lock(sizesLock());
    const QVariantMap sizes = storedSizes();
    if (const auto exact = validEntry(sizes.value(entryKey(descriptorUID, instanceUID))))
        return *exact;
    std::optional<QSizeF> smallest;
    for (auto it = sizes.constBegin(); it != sizes.constEnd(); ++it) {
        if (!it.key().startsWith(unitPrefix(descriptorUID)))
            continue;
        const auto size = validEntry(it.value());
        if (size && (!smallest || size->width() * size->height() < smallest->width() * smallest->height()))
            smallest = size;
    }
    return smallest.value_or(QSizeF());
}

// Looks at the exact entry only. It can answer false for a new instance while the lookup above
// still gives a size taken from another instance of the unit.
bool KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID)
{
    if (descriptorUID.isEmpty())
        return false;
    std::lock_guard lock(sizesLock());
    return validEntry(storedSizes().value(entryKey(descriptorUID, instanceUID))).has_value();
}

void KSAUViewSizes::setLastKnownViewSize(const QSizeF &size, const QString &descriptorUID, const QString &instanceUID)
{
    if (descriptorUID.isEmpty())
        return;
    // With 0.0 as the first argument `std::max` also turns a NaN side into 0, which then forgets
    // the entry.
    const QSizeF wanted(std::max(0.0, size.width()), std::max(0.0, size.height()));
    const QString key = entryKey(descriptorUID, instanceUID);
    std::lock_guard lock(sizesLock());
    QVariantMap sizes = storedSizes();
    // `QSizeF` compares approximately, so a tiny rounding difference does not cause a write. The
    // entry also keeps its old time, and with it its place in the pruning order.
    if (const auto current = validEntry(sizes.value(key)); current && *current == wanted)
        return;
    bool changed = false;
    if (wanted.width() == 0 || wanted.height() == 0) {
        changed = sizes.remove(key) > 0;
    } else {
        sizes.insert(key, QVariantMap{{kWidth, wanted.width()},
                                      {kHeight, wanted.height()},
                                      {kUpdatedAt, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 -
                                                       double(foundation::plist::referenceDateOffsetSeconds)}});
        changed = true;
        QStringList unitKeys;
        for (const QString &k : sizes.keys())
            if (k.startsWith(unitPrefix(descriptorUID)))
                unitKeys.append(k);
        // The new entry is already in the map and counts. With 16 keys the sort puts the newest
        // first and the loop removes index 15, the oldest. An entry without a numeric time counts
        // as time 0.
        if (unitKeys.size() > maximumPerUnit) {
            const auto updatedAt = [&](const QString &k) {
                return number(sizes.value(k).toMap().value(kUpdatedAt)).value_or(0.0);
            };
            std::stable_sort(unitKeys.begin(), unitKeys.end(),
                             [&](const QString &a, const QString &b) { return updatedAt(a) > updatedAt(b); });
            for (qsizetype i = maximumPerUnit; i < unitKeys.size(); ++i)
                sizes.remove(unitKeys[i]);
        }
    }
    if (changed)
        storeSizes(sizes);
}

void KSAUViewSizes::removeLastKnownViewSizesForDescriptorUID(const QString &descriptorUID)
{
    if (descriptorUID.isEmpty())
        return;
    std::lock_guard lock(sizesLock());
    QVariantMap sizes = storedSizes();
    bool changed = false;
    // `keys()` returns a list of its own, so removing from the map does not disturb the loop.
    for (const QString &key : sizes.keys())
        if (key.startsWith(unitPrefix(descriptorUID)))
            changed = sizes.remove(key) > 0 || changed;
    if (changed)
        storeSizes(sizes);
}
