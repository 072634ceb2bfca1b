#pragma once
/// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop, else
/// ~/.config/autostart) that the desktop reads when the user's session begins, and that starts
/// the program. The entry is ours while it is there; removing it takes the program out again.

#include "foundation/Error.h"

#include <QString>

class FNLoginItem
{
public:
    /// `desktopId`: the entry's id (the application's desktop-file name without ".desktop");
    /// `name`: what the desktop's session settings show; `program`: the absolute path started.
    FNLoginItem(QString desktopId, QString name, QString program);

    /// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
    static QString autostartFolder();
    /// The entry's file.
    QString path() const;
    /// Whether the entry is there and not switched off (Hidden=true).
    bool isEnabled() const;
    /// Writes or removes the entry; an error when the file cannot be written or removed.
    ErrorOr setEnabled(bool enabled);

private:
    QString m_desktopId;
    QString m_name;
    QString m_program;
};
