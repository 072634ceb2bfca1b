#pragma once
/// Special sources: audio that no one application plays, offered for capture as if it were an
/// application. Speech is whatever the speech services say (the speech server's output modules
/// and streams of the accessibility role); background sounds are the desktop's event sounds.
/// A special source is an application reference without a file, known by its id; its name is
/// what the source menu shows. Names and ids of older versions are brought up to date on reading.

#include "virirez/FNApplicationReference.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

namespace lmkpulse {
struct SinkInputInfo;
}

/// The names the special sources go by.
inline const QString LMKSpecialAppAllSpeechServices = QStringLiteral("All Speech Services");
inline const QString LMKSpecialAppBackgroundSounds = QStringLiteral("Background Sounds");
/// The name background sounds went by before.
inline const QString LMKSpecialAppOldBackgroundSound = QStringLiteral("Background Sound");

/// The special sources there are, in the order menus list them.
std::vector<std::shared_ptr<FNApplicationReference>> LMKSpecialApplicationReferences();
/// The reference to the special source of that name (present or older); null for any other name.
std::shared_ptr<FNApplicationReference> LMKApplicationReferenceForSpecialApp(const QString &name);
/// Whether the reference is one to a special source.
bool LMKIsSpecialApplicationReference(const FNApplicationReference &reference);
/// The reference back from its stored form, a special source's brought up to its present id and
/// name; null when the value is not a reference.
std::shared_ptr<FNApplicationReference> LMKApplicationReferenceUpdatingSpecialSourcesAsNeeded(const QVariant &plist);
/// Whether a stream belongs to the special source.
bool LMKSpecialAppMatchesStream(const FNApplicationReference &reference, const lmkpulse::SinkInputInfo &stream);
