#pragma once
/// What the script grabbers and their helper program (apps/helpers/vudoruza-helper) agree on: the
/// program's name and place beside the framework, its exit statuses, and the keys of the result
/// notification it posts after each run of its script. Header only: the helper includes it
/// without linking the framework.

#include <QString>

namespace VudoruzaHelper {

/// The program, in the framework's resource folder "vudoruza" beside the framework's library.
inline const QString programName = QStringLiteral("vudoruza-helper");

/// The helper's error domain; its error code is its exit status.
inline const QString errorDomain = QStringLiteral("VudoruzaHelperErrorDomain");

/// Exit statuses, one per failed check of the command line (1 is never produced).
enum ExitStatus : int {
    ExitInvalidArgumentCount = 0, ///< fewer than six arguments; also the normal end once the host is gone
    ExitNoBundleID = 1,
    ExitNoScriptPath = 2,
    ExitNoNotificationName = 3,
    ExitNoHostPid = 4,
    ExitInvalidHostPid = 5,
    ExitInvalidScriptURL = 6,
    ExitScriptInitializationFailed = 7,
};

/// User-info keys of the result notification. Without user info: the application is not running.
inline const QString errorDictionaryKey = QStringLiteral("errorDictionary"); ///< map: the run failed
inline const QString grabUIDKey = QStringLiteral("grabUID"); ///< string: this run, always there
inline const QString descriptorDataKey = QStringLiteral("descriptorData"); ///< bytes: the script's JSON result

/// A script named by this extension is a query of the MPRIS players on the session bus (a JSON
/// object: "desktopEntries" and "busNames", lists of strings); any other script is a program
/// whose standard output is the result.
inline const QString playerQueryExtension = QStringLiteral("mpris");

/// The most of a script's output that is read: artwork of the framework's largest size as Base64,
/// with room for the text.
inline constexpr qsizetype maxResultBytes = 8 * 1024 * 1024;

} // namespace VudoruzaHelper
