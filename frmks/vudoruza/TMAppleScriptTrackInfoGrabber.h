#pragma once
/// Script grabbers: an application read by a script that the helper program runs. For now only
/// the class-wide setting exists, the folders where users' own scripts are looked for; the
/// factory makes no script grabber yet.

#include <QStringList>

class TMAppleScriptTrackInfoGrabber
{
public:
    /// The folders of users' own scripts, set once by the application.
    static void setExternalScriptsFolders(const QStringList &folders);
    static QStringList externalScriptsFolders();
};
