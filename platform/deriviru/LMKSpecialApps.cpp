/*
 * Holds one table of special sources and answers from it by id, by name or by stream. Each lookup
 * that finds an entry builds a new reference from the entry's present id and name, which is how
 * older stored forms are brought up to date. A reference counts as special only when its path is
 * empty and its id is in the table.
 */
#include "deriviru/LMKSpecialApps.h"

#include "deriviru/LMKPulseOperations.h"

#include <QVariantMap>

namespace {

/// A special source: its present id and name, the ids and names it went by before, and how its
/// streams are known.
struct SpecialApp {
    QString id;
    // Points to one of the name constants and is not owned; olderName is null where there was no
    // earlier name.
    const QString *name;
    QStringList olderIDs;
    const QString *olderName;
    QStringList roles;          ///< media.role values of its streams
    QStringList namePrefixes;   ///< application.name prefixes of its streams
    QStringList binaryPrefixes; ///< program names of its streams
};

const std::vector<SpecialApp> &specialApps()
{
    // Built on first use and never changed, so the pointers findByID hands out stay valid while
    // the program runs. The order here is the order of the references listed.
    static const std::vector<SpecialApp> apps = {
        {QStringLiteral("com.rizudoza.special.speech"), &LMKSpecialAppAllSpeechServices, {}, nullptr,
         {QStringLiteral("a11y")}, {QStringLiteral("speech-dispatcher")}, {QStringLiteral("sd_")}},
        {QStringLiteral("com.rizudoza.special.background-sounds"), &LMKSpecialAppBackgroundSounds,
         {QStringLiteral("com.rizudoza.special.background-sound")}, &LMKSpecialAppOldBackgroundSound,
         {QStringLiteral("event")}, {}, {}},
    };
    return apps;
}

const SpecialApp *findByID(const QString &id)
{
    // "com.rizudoza.special.background-sound" finds the entry whose present id ends in
    // "background-sounds". Ids are compared whole, not by prefix.
    for (const SpecialApp &app : specialApps())
        if (app.id == id || app.olderIDs.contains(id))
            return &app;
    return nullptr;
}

std::shared_ptr<FNApplicationReference> referenceFor(const SpecialApp &app)
{
    // No file: a special source is never launched, and its name is what the user knows it by.
    return std::make_shared<FNApplicationReference>(QString(), app.id, *app.name, QString(), QString());
}

bool startsWithAny(const QString &text, const QStringList &prefixes)
{
    // Case is ignored, so "SD_dummy" matches "sd_"; an empty text or an empty prefix list matches
    // nothing.
    for (const QString &prefix : prefixes)
        if (!text.isEmpty() && text.startsWith(prefix, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace

std::vector<std::shared_ptr<FNApplicationReference>> LMKSpecialApplicationReferences()
{
    std::vector<std::shared_ptr<FNApplicationReference>> references;
    for (const SpecialApp &app : specialApps())
        references.push_back(referenceFor(app));
    return references;
}

std::shared_ptr<FNApplicationReference> LMKApplicationReferenceForSpecialApp(const QString &name)
{
    for (const SpecialApp &app : specialApps())
        if (name == *app.name || (app.olderName && name == *app.olderName))
            return referenceFor(app);
    return nullptr;
}

bool LMKIsSpecialApplicationReference(const FNApplicationReference &reference)
{
    // The path is tested first: a reference with a file is an ordinary application, whatever its
    // id.
    return reference.path().isEmpty() && findByID(reference.bundleID()) != nullptr;
}

std::shared_ptr<FNApplicationReference> LMKApplicationReferenceUpdatingSpecialSourcesAsNeeded(const QVariant &plist)
{
    if (plist.metaType() == QMetaType::fromType<QVariantMap>()) {
        const QVariantMap map = plist.toMap();
        // A map with a path, or with an id not in the table, falls through to the general reader,
        // as does a value that is not a map.
        if (map.value(QStringLiteral("path")).toString().isEmpty())
            if (const SpecialApp *app = findByID(map.value(QStringLiteral("bundleID")).toString()))
                return referenceFor(*app);
    }
    return FNApplicationReference::applicationReferenceWithPlistRepresentation(plist);
}

bool LMKSpecialAppMatchesStream(const FNApplicationReference &reference, const lmkpulse::SinkInputInfo &stream)
{
    if (!reference.path().isEmpty())
        return false;
    const SpecialApp *app = findByID(reference.bundleID());
    if (!app)
        return false;
    const QString role = stream.properties.value(QStringLiteral("media.role")).toString();
    // One sign is enough: a program named "sd_dummy" is speech even without a role. Roles must
    // match exactly, names by their start. Background sounds have no prefixes, so only the role
    // "event" marks them.
    return (!role.isEmpty() && app->roles.contains(role)) || startsWithAny(stream.applicationName, app->namePrefixes) ||
           startsWithAny(stream.binary, app->binaryPrefixes);
}
