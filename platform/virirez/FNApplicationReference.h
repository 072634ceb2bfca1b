#pragma once
/// A reference to an application: a .desktop file, or an executable (which takes the id and name
/// of the desktop entry that starts it, when there is one). References are stored in preferences
/// through their property-list form and survive the application going missing: a stored
/// reference whose file is gone is found again by its id, else kept as it was (so the user can be
/// told which application could not be found).

#include "virirez/FNFileRef.h"

#include <QString>
#include <QVariant>

#include <memory>

class FNApplicationReference
{
public:
    /// A reference to the application at the path (a .desktop file of type Application, or an
    /// executable file); null when there is none there.
    static std::shared_ptr<FNApplicationReference> applicationReferenceWithPath(const QString &path);
    /// The reference back from `plistRepresentation`; null when the value is not one.
    static std::shared_ptr<FNApplicationReference> applicationReferenceWithPlistRepresentation(const QVariant &plist);

    /// {"path", "bundleID", "displayName"}: keys with no value are left out.
    QVariant plistRepresentation() const;

    /// The .desktop file or the executable.
    const QString &path() const { return m_path; }
    /// The desktop-entry id ("org.gnome.Music"); for an executable with no entry, its file name.
    const QString &bundleID() const { return m_bundleID; }
    /// The entry's (localised) Name; else the file name.
    const QString &displayName() const { return m_displayName; }
    /// The program it starts; empty when the application is missing.
    const QString &executablePath() const { return m_executablePath; }
    /// The entry's Icon (a theme name or a path); empty when none.
    const QString &iconName() const { return m_iconName; }
    /// A reference to `path`; null when the file is gone.
    std::shared_ptr<FNFileRef> fileRef() const;

    bool operator==(const FNApplicationReference &other) const
    {
        return m_path == other.m_path && m_bundleID == other.m_bundleID;
    }

    FNApplicationReference(QString path, QString bundleID, QString displayName, QString executablePath,
                           QString iconName);

private:
    QString m_path;
    QString m_bundleID;
    QString m_displayName;
    QString m_executablePath;
    QString m_iconName;
};

size_t qHash(const FNApplicationReference &reference, size_t seed = 0);
