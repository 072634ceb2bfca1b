// The framework's defaults suite and its read-change-write helper.

#include "UnitInfo/KSAUDefaults.h"

#include "Catalogue/KSAUDescriptor.h"
#include "Logging/KSAUDebugLogger.h"

// Reads, updates and clears dictionaries in one shared preferences suite. An update opens the
// suite, hands a copy of the stored dictionary to a callback and uses the deep comparison to skip
// the write when nothing changed. The reset removes the whole suite by name through the standard
// defaults.
std::unique_ptr<UserDefaults> audioUnitSuite()
{
    return std::make_unique<UserDefaults>(KSAUDefaultsSuiteName);
}

void KSAUDescriptor::syncDefaultsForKey(const QString &key, const std::function<void(QVariantMap &)> &block)
{
    const std::unique_ptr<UserDefaults> suite = audioUnitSuite();
    const std::optional<QVariantMap> stored = suite->dictionaryForKey(key);
    QVariantMap value = stored.value_or(QVariantMap());
    block(value);
    // A key that was absent is written even if the block leaves the dictionary empty; an existing
    // empty one left empty is not.
    if (stored && ksauIsEqual(value, *stored))
        return;
    // A failed write is only logged, so the caller does not learn of it.
    if (const ErrorOr error = suite->setObject(value, key))
        KSAUDebugLogger::sharedLogger()->logMessage(
            QStringLiteral("Could not write %1 to the audio-unit defaults: %2").arg(key, error->debugDescription()));
    suite->synchronize();
}

void KSAUDescriptor::performFactoryReset()
{
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    defaults.removePersistentDomainForName(KSAUDefaultsSuiteName);
    defaults.synchronize();
}

bool ksauIsEqual(const QVariant &a, const QVariant &b)
{
    if (a.typeId() != QMetaType::QVariantMap)
        return a == b;
    if (b.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap left = a.toMap();
    const QVariantMap right = b.toMap();
    if (left.size() != right.size())
        return false;
    // The sizes match by now, so finding each left key on the right with an equal value is enough.
    for (auto it = left.cbegin(); it != left.cend(); ++it) {
        const auto other = right.constFind(it.key());
        if (other == right.cend() || !ksauIsEqual(it.value(), *other))
            return false;
    }
    return true;
}
