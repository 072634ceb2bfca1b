#pragma once
/// Notifications between the programs of one desktop session: a name and a user-info map, carried
/// by one D-Bus signal on the session bus whatever the name is (names such as
/// "com.rizudoza.vudoruza.<identifier>" or "VLCPlayerStateDidChange" are no valid D-Bus member
/// names, so the name travels as the signal's first argument). Anyone on the bus can send one:
/// an observer that must trust what it receives checks the sender's unique bus name.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusMessage;

class DistributedNotificationCenter
{
public:
    /// Where every notification's signal comes from: object path, interface and member.
    static const QString objectPath;
    static const QString interfaceName;
    static const QString signalName;

    /// Sends `name` with `userInfo` (empty: none) to every observer of the session. Answers
    /// whether the bus took the signal.
    static bool postNotification(const QString &name, const QVariantMap &userInfo = {},
                                 QDBusConnection connection = QDBusConnection::sessionBus());
};

/// One observation of one notification name, for as long as it lives. The block gets the
/// sender's unique bus name and the user info (empty when the notification carries none); a
/// signal of another form than the center's is dropped unread.
class DistributedNotificationObserver : public QObject
{
    Q_OBJECT
public:
    using Block = std::function<void(const QString &sender, const QVariantMap &userInfo)>;

    DistributedNotificationObserver(QString name, Block block, QDBusConnection connection = QDBusConnection::sessionBus());
    ~DistributedNotificationObserver() override;
    /// Whether the bus took the match rule.
    bool isObserving() const { return m_observing; }
    const QString &name() const { return m_name; }

private Q_SLOTS:
    void signalReceived(const QDBusMessage &message);

private:
    const QString m_name;
    Block m_block;
    QDBusConnection m_connection;
    bool m_observing = false;
};

/// The user info of a received notification signal: the map of an "sa{sv}" signal whose first
/// argument is `name`, nested maps included; none for any other signal.
std::optional<QVariantMap> DistributedNotificationUserInfo(const QDBusMessage &message, const QString &name);
