// The sources remote clients list and choose.
#include "remote/CWDodovevazuSourceList.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "deriviru/LMKSpecialApps.h"
#include "speakers/CWAudioTarget.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNSystem.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace {

// Builds the lists of sources a remote client is offered and turns the type and identifier it
// sends back into a target. Devices and recent applications come from callbacks of the
// environment, the rest from the system target and the special applications. Lookups of devices
// and recents build the list again instead of remembering what was sent, so an identifier resolves
// only while its source is still listed. The icon cache is the one state kept between calls.
const QChar kSeparator = QLatin1Char('$');

/// A special source as an application target, under its name and with its icon at `iconSize`.
std::shared_ptr<CWAudioTarget> specialTarget(const QString &name, const QSize &iconSize, QIcon *icon)
{
    const std::shared_ptr<FNApplicationReference> reference = LMKApplicationReferenceForSpecialApp(name);
    if (!reference)
        return nullptr;
    auto target = CWAudioTarget::applicationReferenceTarget(reference);
    target->setOverrideName(name);
    const QIcon special = LMKAudioSourceMenu::iconForSpecialApp(name, iconSize);
    target->setOverrideIcon(special);
    // A list entry gets the same icon its target carries; find passes null because it hands back
    // the target alone.
    if (icon)
        *icon = special;
    return target;
}

/// The application's icon, made once and kept while its name and, for an icon file, the file
/// stay the same: a kept icon keeps the pictures it has drawn, so that asking the encoder again
/// whether it changed does not read and decode the file anew each time the list is asked for.
QIcon applicationIcon(const CWAudioTarget &target, const FNApplicationReference &reference)
{
    static QHash<QString, QIcon> kept;
    constexpr qsizetype kLimit = 256;
    QString key = reference.iconName();
    // Without an icon name there is no key to keep the icon under, so it is made afresh.
    if (key.isEmpty())
        return target.icon();
    // Only an absolute path is looked up as a file. Its time and size join the key, so a rewritten
    // file gets a new key and thus a new icon; a plain name is the key by itself.
    if (const QFileInfo file(key); file.isAbsolute())
        key += QStringLiteral("\n%1\n%2").arg(file.lastModified().toMSecsSinceEpoch()).arg(file.size());
    if (const auto found = kept.constFind(key); found != kept.cend())
        return *found;
    // The cache is emptied as a whole once it holds 256 icons, which also drops the keys of files
    // that have since changed.
    if (kept.size() >= kLimit)
        kept.clear();
    const QIcon icon = target.icon();
    kept.insert(key, icon);
    return icon;
}

/// A recents entry as a source: a path, or a dictionary naming a special source.
std::optional<CWDodovevazuSourceEntry> recentEntry(const QVariant &entry, const QSize &specialIconSize)
{
    if (entry.typeId() == QMetaType::QString) {
        const QString path = entry.toString();
        const auto reference = FNApplicationReference::applicationReferenceWithPath(path);
        if (!reference)
            return std::nullopt;
        std::shared_ptr<CWAudioTarget> target = CWAudioTarget::applicationReferenceTarget(reference);
        if (target->humanReadableDescription().isEmpty() || target->selectableSourceID().isEmpty())
            return std::nullopt;
        // The identifier is the path as the recents hold it, not the target's source id; find
        // compares with this same text.
        return CWDodovevazuSourceEntry{path, target, applicationIcon(*target, *reference)};
    }
    if (entry.typeId() == QMetaType::QVariantMap) {
        const QVariant name = entry.toMap().value(LMKAppSelectorSpecialNameKey);
        // A dictionary without the key yields an invalid variant, which is no string either, so
        // the entry is skipped.
        if (name.typeId() != QMetaType::QString)
            return std::nullopt;
        QIcon icon;
        std::shared_ptr<CWAudioTarget> target = specialTarget(name.toString(), specialIconSize, &icon);
        // A special source has no file of its own: its identifier is its name.
        if (!target || target->humanReadableDescription().isEmpty())
            return std::nullopt;
        return CWDodovevazuSourceEntry{CWDodovevazuSourceList::specialIdentifier(name.toString()), target, icon};
    }
    return std::nullopt;
}

} // namespace

QString CWDodovevazuSourceList::specialIdentifier(const QString &name)
{
    return SVDodovevazuSourceTypeSpecialApplicationsKey + kSeparator + name;
}

QString CWDodovevazuSourceList::specialNameOfIdentifier(const QString &identifier)
{
    if (!identifier.startsWith(SVDodovevazuSourceTypeSpecialApplicationsKey))
        return {};
    // Section 0 is the prefix and section 1 the name: "specialApplications$Radio" gives "Radio".
    // With no separator there is no section 1 and the result is empty, which find takes as not
    // special.
    return identifier.section(kSeparator, 1, 1);
}

QList<CWDodovevazuSourceEntry> CWDodovevazuSourceList::audioDevices(const CWDodovevazuRemoteEnvironment &environment)
{
    QList<CWDodovevazuSourceEntry> entries;
    if (!environment.audioDeviceTargets)
        return entries;
    for (const auto &target : environment.audioDeviceTargets()) {
        // A source needs a description to be shown and an id to be chosen by; a device lacking
        // either is left out.
        if (target && !target->humanReadableDescription().isEmpty() && !target->selectableSourceID().isEmpty())
            entries << CWDodovevazuSourceEntry{target->selectableSourceID(), target, target->icon()};
    }
    return entries;
}

QList<CWDodovevazuSourceEntry> CWDodovevazuSourceList::recentApplications(const CWDodovevazuRemoteEnvironment &environment)
{
    QList<CWDodovevazuSourceEntry> entries;
    if (!environment.recentApplications)
        return entries;
    for (const QVariant &recent : environment.recentApplications()) {
        if (auto entry = recentEntry(recent, FNSmallIconSize))
            entries << *entry;
    }
    return entries;
}

QList<CWDodovevazuSourceEntry> CWDodovevazuSourceList::systemAudio()
{
    QList<CWDodovevazuSourceEntry> entries;
    const std::shared_ptr<CWAudioTarget> system = CWAudioTarget::systemAudioTarget();
    // Added before the names are gathered and sorted, so the system output stays first whatever
    // the special sources are called.
    entries << CWDodovevazuSourceEntry{system->selectableSourceID(), system, system->icon()};
    QStringList names;
    for (const auto &special : LMKSpecialApplicationReferences()) {
        const QString name = special->displayName();
        if (!name.isEmpty() && name.compare(LMKSpecialAppAllSpeechServices, Qt::CaseInsensitive) != 0)
            names << name;
    }
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString &name : names) {
        QIcon icon;
        // A name that gives no target is left out without ending the list.
        if (auto target = specialTarget(name, FNMediumIconSize, &icon))
            entries << CWDodovevazuSourceEntry{specialIdentifier(name), target, icon};
    }
    return entries;
}

std::shared_ptr<CWAudioTarget> CWDodovevazuSourceList::find(const CWDodovevazuRemoteEnvironment &environment,
                                                            const QString &type, const QString &identifier)
{
    // Worked out before the type is looked at, since both system audio and recents can hold
    // special sources.
    const QString specialName = specialNameOfIdentifier(identifier);
    if (type == SVDodovevazuSourceTypeAudioDevicesKey) {
        for (const auto &entry : audioDevices(environment))
            if (entry.identifier == identifier)
                return entry.target;
        return nullptr;
    }
    if (type == SVDodovevazuSourceTypeSystemAudioKey) {
        const std::shared_ptr<CWAudioTarget> system = CWAudioTarget::systemAudioTarget();
        if (identifier == system->selectableSourceID())
            return system;
        if (specialName.isEmpty())
            return nullptr;
        // Made straight from the name, without building the list and its icons; a name with no
        // application reference gives null.
        return specialTarget(specialName, FNMediumIconSize, nullptr);
    }
    if (type == SVDodovevazuSourceTypeRecentApplicationsKey) {
        for (const auto &entry : recentApplications(environment)) {
            if (entry.identifier == identifier) {
                // Chosen special sources carry the medium icon, as in the system-audio list.
                if (!specialName.isEmpty())
                    return specialTarget(specialName, FNMediumIconSize, nullptr);
                return entry.target;
            }
        }
    }
    // Reached for an unknown type and for a recent application that is no longer listed.
    return nullptr;
}
