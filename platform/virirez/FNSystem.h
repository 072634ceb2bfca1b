#pragma once
/// Where things are on this system, and a few fixed values the interface uses.

#include <QSize>
#include <QString>
#include <QUrl>

/// Desktop-entry ids of the music players that stand in for the system's music applications: the
/// older one ("iTunes") is Rhythmbox, the newer one ("Music") GNOME Music. A player's MPRIS
/// "DesktopEntry" property carries the same id.
QString FNBundleIDForiTunes();
QString FNBundleIDForMusic();

/// The .desktop file of the application with that desktop-entry id, from the XDG data folders in
/// their order of precedence; an empty URL when none.
QUrl FNURLForApplicationOnBootVolume(const QString &bundleID);

/// The folder installed with the product for data it ships (scripts and the like): the first of
/// $XDG_DATA_DIRS/<application> that exists, else where the first would be. Not created.
QString FNAbsolutePathOfProductApplicationSupportFolder();
/// The user's own data folder of this application, $XDG_DATA_HOME/<application>, made (mode
/// 0700) when missing.
QString FNAbsolutePathOfUserApplicationSupportFolder();

/// Whether a folder is at the path (following links).
bool FNDirectoryExistsAtPath(const QString &path);
/// Whether something other than a folder is at the path (following links).
bool FNNonDirectoryExistsAtPath(const QString &path);

/// Every interface feature these applications ask for by system version is available: true.
bool FNOperatingSystemSupports1016();
/// The name of the settings window as menus and messages call it.
QString FNPreferencesOrSettingsName();

inline constexpr QSize FNMediumIconSize{32, 32};
inline constexpr QSize FNSmallIconSize{16, 16};

/// The scripting interface's "missing value" (four-character code 'msng').
inline constexpr quint32 FNAE_cMissingValue = 0x6D736E67u;
