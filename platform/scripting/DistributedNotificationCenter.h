#pragma once
/// Notifications between processes: a notification "a.b.c.name" goes out as the session-bus
/// signal `name` of the interface "a.b.c" on the object path "/a/b/c", with two arguments: the
/// notification's object (a string) and its user info (a{sv}). Anyone on the session bus may
/// listen (`dbus-monitor "type='signal',interface='a.b.c'"`); a sender without a bus posts nothing.

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

class DistributedNotificationCenter
{
public:
    /// Over the session bus.
    static DistributedNotificationCenter &defaultCenter();
    explicit DistributedNotificationCenter(const QDBusConnection &connection) : m_connection(connection) {}

    /// Answers whether the signal went out (a name without a dot, or no bus: it did not).
    bool postNotification(const QString &name, const QString &object, const QVariantMap &userInfo = {});

    /// The interface, member and path a notification name is sent as; empty for a name without a
    /// dot.
    struct Address
    {
        QString path, interface, member;
    };
    static Address addressForName(const QString &name);

private:
    QDBusConnection m_connection;
};
