// Special sources: their references, older stored forms brought up to date, and which streams
// belong to them.

#include "deriviru/LMKPulseOperations.h"
#include "deriviru/LMKSpecialApps.h"

#include <gtest/gtest.h>

namespace {

// Builds a reference in its stored form. The "path" key is left out when no path is given, so such
// an entry has no path instead of an empty one.
QVariant stored(const QString &bundleID, const QString &name, const QString &path = {})
{
    QVariantMap map{{"bundleID", bundleID}, {"displayName", name}};
    if (!path.isEmpty())
        map.insert("path", path);
    return map;
}

TEST(LMKSpecialApps, StoredReferencesAreBroughtUpToDate)
{
    // Each row pairs a stored form with the reference expected from it. The id decides, not the
    // stored name: "whatever it was called" becomes LMKSpecialAppAllSpeechServices. The older
    // singular id "background-sound" comes back as the plural one with the current name. With a
    // path, the file wins over both stored values: "/usr/bin/true" gives "true" as id and name,
    // and "Speaker" is dropped.
    const struct {
        const char *name;
        QVariant plist;
        QString bundleID, displayName; // empty bundle id: not a special source
        bool special;
    } cases[] = {
        {"speech", stored("com.rizudoza.special.speech", "whatever it was called"), "com.rizudoza.special.speech",
         LMKSpecialAppAllSpeechServices, true},
        {"background sounds", stored("com.rizudoza.special.background-sounds", LMKSpecialAppBackgroundSounds),
         "com.rizudoza.special.background-sounds", LMKSpecialAppBackgroundSounds, true},
        {"the older background sound", stored("com.rizudoza.special.background-sound", LMKSpecialAppOldBackgroundSound),
         "com.rizudoza.special.background-sounds", LMKSpecialAppBackgroundSounds, true},
        // A file with a special id is an application like any other.
        {"an application file", stored("com.rizudoza.special.speech", "Speaker", "/usr/bin/true"), "true", "true", false},
        {"an ordinary reference", stored("org.example.Gone", "Gone"), "org.example.Gone", "Gone", false},
    };
    for (const auto &c : cases) {
        // Adds the row's name to a failure message, as the checks are the same lines for every
        // row.
        SCOPED_TRACE(c.name);
        auto reference = LMKApplicationReferenceUpdatingSpecialSourcesAsNeeded(c.plist);
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->bundleID(), c.bundleID);
        EXPECT_EQ(reference->displayName(), c.displayName);
        EXPECT_EQ(LMKIsSpecialApplicationReference(*reference), c.special);
    }
    // An invalid variant and an unknown name both give a null reference, while the older
    // background sound name is still accepted and leads to the current one.
    EXPECT_FALSE(LMKApplicationReferenceUpdatingSpecialSourcesAsNeeded(QVariant()));
    EXPECT_FALSE(LMKApplicationReferenceForSpecialApp(QStringLiteral("Music")));
    EXPECT_EQ(LMKApplicationReferenceForSpecialApp(LMKSpecialAppOldBackgroundSound)->displayName(),
              LMKSpecialAppBackgroundSounds);
}

TEST(LMKSpecialApps, StreamsBelongToTheirSpecialSource)
{
    // Fills in only the fields the rows vary. An empty role leaves "media.role" out of the
    // properties altogether.
    const auto stream = [](const QString &name, const QString &binary, const QString &role) {
        lmkpulse::SinkInputInfo info;
        info.applicationName = name;
        info.binary = binary;
        if (!role.isEmpty())
            info.properties.insert(QStringLiteral("media.role"), role);
        return info;
    };
    const auto speech = LMKApplicationReferenceForSpecialApp(LMKSpecialAppAllSpeechServices);
    const auto sounds = LMKApplicationReferenceForSpecialApp(LMKSpecialAppBackgroundSounds);
    // The speech module has no role, so its name or binary has to identify it. The screen reader
    // carries the "a11y" role and the settings sound the "event" role. Music belongs to neither
    // source, and a stream with nothing filled in must not match by accident.
    const struct {
        const char *name;
        lmkpulse::SinkInputInfo info;
        bool speech, sounds;
    } cases[] = {
        {"speech server module", stream("speech-dispatcher-espeak-ng", "sd_espeak-ng", ""), true, false},
        {"accessibility stream", stream("Screen Reader", "orca", "a11y"), true, false},
        {"event sound", stream("GNOME Settings", "gsd-media-keys", "event"), false, true},
        {"music", stream("Rhythmbox", "rhythmbox", "music"), false, false},
        {"unnamed", stream("", "", ""), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both sources are asked about every stream, so one that is claimed by the wrong source
        // fails too.
        EXPECT_EQ(LMKSpecialAppMatchesStream(*speech, c.info), c.speech);
        EXPECT_EQ(LMKSpecialAppMatchesStream(*sounds, c.info), c.sounds);
    }
}

} // namespace
