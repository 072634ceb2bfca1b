// Names of the MPRIS interfaces on the session bus, and the unwrapping of their variants, shared
// by the player list and the per-command control.
#pragma once

#include <QDBusVariant>
#include <QString>
#include <QVariant>

namespace mpris {

inline const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
inline const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
inline const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

/// The value inside any number of D-Bus variants.
inline QVariant unwrapped(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace mpris
