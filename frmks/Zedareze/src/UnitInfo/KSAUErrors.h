#pragma once
/// Titles and messages of a unit's load errors (domain "KSAudioUnitErrorDomain").

#include <QByteArray>
#include <QString>

/// The title of a load error; empty for 0.
QString KSAUErrorTitle(qint32 code);
/// The message of a load error about the unit named `unitName`; empty for 0.
QString KSAUErrorMessage(qint32 code, const QString &unitName);

/// The operating system as the messages name it: PRETTY_NAME of /etc/os-release, else NAME and
/// VERSION_ID, else "0.0.0".
QString KSAUOperatingSystemVersionText();
/// The same from the text of an os-release file.
QString KSAUOperatingSystemVersionFromOSRelease(const QByteArray &osRelease);
