#pragma once
/// The sources a remote client can list and choose: the source menu's audio input devices, its
/// recent applications, and the whole system output with the special sources. Each is listed
/// under an identifier that the client gives back to choose it: a device's unique id, an
/// application's path, the system output's source id, or "specialApplications$<name>" for a
/// special source. Main thread.

#include "remote/CWDodovevazuRemoteEnvironment.h"

#include <QIcon>
#include <QList>
#include <QString>

#include <memory>

class CWAudioTarget;

struct CWDodovevazuSourceEntry
{
    QString identifier;
    std::shared_ptr<CWAudioTarget> target;
    /// The picture to send; null when the source has none.
    QIcon icon;
};

namespace CWDodovevazuSourceList {

/// "specialApplications$<name>".
QString specialIdentifier(const QString &name);
/// The name in a special identifier; empty for any other identifier.
QString specialNameOfIdentifier(const QString &identifier);

QList<CWDodovevazuSourceEntry> audioDevices(const CWDodovevazuRemoteEnvironment &environment);
QList<CWDodovevazuSourceEntry> recentApplications(const CWDodovevazuRemoteEnvironment &environment);
/// The system output, then every special source but the speech services, by name.
QList<CWDodovevazuSourceEntry> systemAudio();

/// The source of that type ("audioDevices", "systemAudio", "recentApplications") and identifier;
/// null when there is none.
std::shared_ptr<CWAudioTarget> find(const CWDodovevazuRemoteEnvironment &environment, const QString &type,
                                    const QString &identifier);

} // namespace CWDodovevazuSourceList
