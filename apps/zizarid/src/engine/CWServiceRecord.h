#pragma once
/// One resolved DNS-SD service record as a speaker keeps it: name, type, socket addresses and the
/// decoded TXT dictionary. Made by whoever resolves the service.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>

inline const QString CWRAOPServiceType = QStringLiteral("_raop._tcp.");
inline const QString CWAirPlayServiceType = QStringLiteral("_airplay._tcp.");
inline const QString CWZizaridSpeakerServiceType = QStringLiteral("_zizaridspeaker._tcp.");

struct CWServiceRecord
{
    QString name;
    QString type;
    QString domain = QStringLiteral("local.");
    /// Each a raw `sockaddr_in` or `sockaddr_in6`.
    QList<QByteArray> addresses;
    /// TXT key to value bytes; a key given without "=" has a null value.
    QMap<QString, QByteArray> txtRecord;
};

using CWServiceRecordRef = std::shared_ptr<const CWServiceRecord>;
