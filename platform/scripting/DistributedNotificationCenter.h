#pragma once
/// Notifications between programs of the same session: a notification named "a.b.c.name" is the
/// session bus signal `name` of interface "a.b.c" (its full name is the notification's name); a
/// name without a dot is a signal of DistributedNotificationCenter::defaultInterface. Its user
/// info is the signal's one argument, a string-keyed map (a{sv}); a signal without arguments has
/// none. Any program may send one: observers take what arrives as untrusted input.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QDBusMessage;

class DistributedNotificationCenter
{
public:
    /// The interface of notifications whose names have no dot.
    static const QString defaultInterface;
    /// Arguments of a notification received: its user info, none when it carried none (or one
    /// that is not a string-keyed map).
    using Block = std::function<void(const std::optional<QVariantMap> &userInfo)>;

    /// The signal's interface and member for a notification name; both empty when the name cannot
    /// be a signal's.
    static std::pair<QString, QString> signalForName(const QString &name);

    /// An observation of `name`, delivered on the calling thread's event loop while the returned
    /// object lives; none when the name cannot be a signal's or the bus refuses.
    static std::unique_ptr<QObject> addObserver(const QString &name, Block block,
                                                QDBusConnection connection = QDBusConnection::sessionBus());

    /// Sends the notification (with its user info when given); answers whether it went out.
    static bool postNotification(const QString &name, const std::optional<QVariantMap> &userInfo = std::nullopt,
                                 QDBusConnection connection = QDBusConnection::sessionBus());
};
