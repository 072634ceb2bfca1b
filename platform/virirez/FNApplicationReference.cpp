/*
 * Builds application references from paths or from their stored form, and turns them back into
 * that form. A path is resolved through its desktop entry where one exists. Restoring tries the
 * stored path first, then the stored id, and last keeps the stored values without a program to
 * start.
 */
#include "virirez/FNApplicationReference.h"

#include "virirez/FNDesktopEntry.h"
#include "virirez/FNSystem.h"

#include <QFileInfo>
#include <QHash>
#include <QUrl>
#include <QVariantMap>

namespace {

const QString kPathKey = QStringLiteral("path");
const QString kBundleIDKey = QStringLiteral("bundleID");
const QString kDisplayNameKey = QStringLiteral("displayName");

} // namespace

FNApplicationReference::FNApplicationReference(QString path, QString bundleID, QString displayName,
                                               QString executablePath, QString iconName)
    : m_path(std::move(path)), m_bundleID(std::move(bundleID)), m_displayName(std::move(displayName)),
      m_executablePath(std::move(executablePath)), m_iconName(std::move(iconName))
{
}

std::shared_ptr<FNApplicationReference> FNApplicationReference::applicationReferenceWithPath(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    const QFileInfo info(path);
    if (!info.isFile())
        return nullptr;
    const QString absolute = info.absoluteFilePath();
    if (absolute.endsWith(QLatin1String(".desktop"))) {
        const std::optional<FNDesktopEntry> entry = FNDesktopEntry::read(absolute);
        if (!entry || entry->type != QLatin1String("Application"))
            return nullptr;
        const QString name = entry->name.isEmpty() ? entry->id : entry->name;
        return std::make_shared<FNApplicationReference>(absolute, entry->id, name, entry->executablePath(),
                                                        entry->icon);
    }
    // From here on the file is not a .desktop file, so it must be a program that can be run.
    if (!info.isExecutable())
        return nullptr;
    // The entry lends its id, name and icon only; the path and the program stay the executable
    // itself, whatever the entry would start.
    if (const std::optional<FNDesktopEntry> entry = FNDesktopEntryForExecutable(absolute)) {
        const QString name = entry->name.isEmpty() ? entry->id : entry->name;
        return std::make_shared<FNApplicationReference>(absolute, entry->id, name, absolute, entry->icon);
    }
    return std::make_shared<FNApplicationReference>(absolute, info.fileName(), info.fileName(), absolute,
                                                    QString());
}

std::shared_ptr<FNApplicationReference>
FNApplicationReference::applicationReferenceWithPlistRepresentation(const QVariant &plist)
{
    // The type must match exactly; a value that could merely be converted to a map is refused.
    if (plist.metaType() != QMetaType::fromType<QVariantMap>())
        return nullptr;
    const QVariantMap map = plist.toMap();
    const QString path = map.value(kPathKey).toString();
    const QString bundleID = map.value(kBundleIDKey).toString();
    // Either key is enough to go on; with neither there is nothing to find or to name.
    if (path.isEmpty() && bundleID.isEmpty())
        return nullptr;
    // An empty path gives null here, so a value with only an id falls through to the search by id.
    if (auto reference = applicationReferenceWithPath(path))
        return reference;
    // Moved or reinstalled elsewhere: the entry with the same id stands for it.
    if (!bundleID.isEmpty()) {
        const QUrl found = FNURLForApplicationOnBootVolume(bundleID);
        if (auto reference = applicationReferenceWithPath(found.toLocalFile()))
            return reference;
    }
    // Without a stored name, a path of "/opt/tools/player" gives "player", and an id alone stands
    // as the name.
    QString name = map.value(kDisplayNameKey).toString();
    if (name.isEmpty())
        name = path.isEmpty() ? bundleID : QFileInfo(path).fileName();
    // The empty executable path marks the application as missing. Path and id are kept, so
    // plistRepresentation writes them out again and a later restore can still find the
    // application.
    return std::make_shared<FNApplicationReference>(path, bundleID, name, QString(), QString());
}

QVariant FNApplicationReference::plistRepresentation() const
{
    QVariantMap map;
    if (!m_path.isEmpty())
        map.insert(kPathKey, m_path);
    if (!m_bundleID.isEmpty())
        map.insert(kBundleIDKey, m_bundleID);
    if (!m_displayName.isEmpty())
        map.insert(kDisplayNameKey, m_displayName);
    return map;
}

std::shared_ptr<FNFileRef> FNApplicationReference::fileRef() const
{
    return FNFileRef::refWithPath(m_path);
}

size_t qHash(const FNApplicationReference &reference, size_t seed)
{
    // Hashes the same two fields that operator== compares, so equal references hash alike even
    // when their names or icons differ.
    return qHashMulti(seed, reference.path(), reference.bundleID());
}
