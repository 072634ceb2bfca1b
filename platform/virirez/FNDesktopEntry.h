#pragma once
/// Applications as the desktop knows them: .desktop files under the XDG data folders. An entry's
/// id (what stands for a bundle identifier here) is its path below an "applications" folder with
/// "/" turned into "-" and without the ".desktop" suffix ("org.gnome.Music").

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

/// $XDG_DATA_HOME, else ~/.local/share.
QString FNXDGDataHome();
/// The data folders in order of precedence: the data home, then $XDG_DATA_DIRS (else
/// /usr/local/share and /usr/share).
QStringList FNXDGDataDirs();

struct FNDesktopEntry {
    QString path;        ///< the .desktop file
    QString id;          ///< the desktop-entry id, without ".desktop"
    QString name;        ///< Name, localised where the file has it for the current language
    QString exec;        ///< Exec as written (after the file format's escapes)
    QString icon;        ///< Icon
    QString type;        ///< Type ("Application", "Link", ...)
    bool hidden = false; ///< Hidden=true: the entry counts as deleted
    bool noDisplay = false; ///< NoDisplay=true: an application, but not one menus list

    /// Reads the [Desktop Entry] group of a file; none when the file is unreadable or lacks it.
    static std::optional<FNDesktopEntry> read(const QString &path);

    /// The program that Exec starts, as an absolute path found through PATH; empty when none.
    QString executablePath() const;
    /// Exec split into arguments by the format's quoting rules, field codes dropped.
    QStringList execArguments() const;
};

/// Every .desktop file of the data folders in order of precedence, the first of each id only,
/// until `visit` answers true.
void FNForEachDesktopEntryFile(const std::function<bool(const QString &path, const QString &id)> &visit);

/// The id of a .desktop file from where it lies (its file name when outside the data folders).
QString FNDesktopEntryIDForPath(const QString &path);

/// The entry with that id (".desktop" may be given or not) that wins by precedence; none when
/// there is no such entry or the winning one is hidden.
std::optional<FNDesktopEntry> FNDesktopEntryForID(const QString &id);

/// The visible entry whose Exec starts the given executable (compared by canonical path).
std::optional<FNDesktopEntry> FNDesktopEntryForExecutable(const QString &executablePath);
