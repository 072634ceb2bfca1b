#pragma once
/// The now-playing text file other applications write: one "key: value" entry per line, and the
/// track length as a time string (also in the djay and MegaSeg notifications).

#include "vudoruza/TMTrackInformation.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

/// What `TMTrackLengthFromTimeString` answers for a string that is no time.
inline constexpr uint64_t TMTrackLengthInvalid = ~uint64_t(0);

/// Seconds from "s", "m:s" or "h:m:s" (seconds and minutes 0 to 59, hours 0 to 10000, every part
/// digits only); TMTrackLengthInvalid for anything else.
uint64_t TMTrackLengthFromTimeString(const QString &timeString);

/// What a now-playing file says.
struct TMNowPlayingFileContents
{
    TMTrackInformation info; ///< with the artwork when "artworkdata" held an image
    /// The "artwork" address when "artworkdata" gave no image; empty otherwise.
    QString artworkURL;
    /// How many entries of the known keys were read (a file with none says nothing).
    int entries = 0;
};

/// Reads a now-playing file's bytes: the text's encoding found from its byte-order mark, else
/// UTF-8 when it is valid UTF-8, else Latin-1; lines split at any newline character; an entry
/// is the text before the first colon (its key, compared in lower case) and after it (its value),
/// both trimmed; empty values and "n/a" are skipped. An invalid time is logged and leaves the
/// length unset, as does a time of 0.
TMNowPlayingFileContents TMParseNowPlayingFile(const QByteArray &bytes);
