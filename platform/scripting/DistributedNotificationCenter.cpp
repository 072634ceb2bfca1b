#include "scripting/DistributedNotificationCenter.h"

#include <QDBusMessage>

DistributedNotificationCenter &DistributedNotificationCenter::defaultCenter()
{
    static DistributedNotificationCenter center(QDBusConnection::sessionBus());
    return center;
}

DistributedNotificationCenter::Address DistributedNotificationCenter::addressForName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    Address address;
    address.interface = name.left(dot);
    address.member = name.mid(dot + 1);
    address.path = QLatin1Char('/') + QString(address.interface).replace(QLatin1Char('.'), QLatin1Char('/'));
    return address;
}

bool DistributedNotificationCenter::postNotification(const QString &name, const QString &object, const QVariantMap &userInfo)
{
    const Address address = addressForName(name);
    if (address.member.isEmpty() || !m_connection.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(address.path, address.interface, address.member);
    signal << object << userInfo;
    return m_connection.send(signal);
}
