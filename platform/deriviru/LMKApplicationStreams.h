#pragma once
/// Which application a stream of the sound server comes from: by what the stream says of itself
/// (the desktop-entry id its client or the desktop portal gives, or the application's name), or,
/// for a stream that gives no id, by the program of its process or of a process that started it.
/// Capture and the source menu judge streams by these same rules, so that an application the menu
/// lists as playing is the one captured when chosen.

#include <QString>
#include <QStringList>

class FNApplicationReference;
namespace lmkpulse {
struct SinkInputInfo;
}

namespace lmkstream {

/// The desktop-entry ids the stream gives (its application.id, the portal's app id), without
/// ".desktop".
QStringList applicationIDs(const lmkpulse::SinkInputInfo &stream);
/// The programs (canonical paths) of the stream's process and of the processes that started it,
/// nearest first; none for a stream that gives an application id: it has said which it is.
QStringList programs(const lmkpulse::SinkInputInfo &stream);
/// Desktop-entry ids and names are compared without regard to case; empty never matches.
bool sameName(const QString &a, const QString &b);

} // namespace lmkstream

/// Whether the stream belongs to the application: it gives the application's id or name, or,
/// giving no id, comes from the application's program.
bool LMKApplicationMatchesStream(const FNApplicationReference &application, const lmkpulse::SinkInputInfo &stream);
