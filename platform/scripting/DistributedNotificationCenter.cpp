/*
 * Carries named notifications between programs as one fixed D-Bus signal whose two arguments are
 * the name and a user-info map. Posting builds and sends that signal; an observer subscribes on
 * construction with its name as the argument to match, and each delivery passes through
 * DistributedNotificationUserInfo, which checks the form and turns the map into plain Qt values
 * before the block runs. Object path, interface and member must be the same constants for sending,
 * connecting and disconnecting, or signals and observers do not meet.
 */
#include "scripting/DistributedNotificationCenter.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>

const QString DistributedNotificationCenter::objectPath = QStringLiteral("/com/rizudoza/DistributedNotification");
const QString DistributedNotificationCenter::interfaceName = QStringLiteral("com.rizudoza.DistributedNotification");
const QString DistributedNotificationCenter::signalName = QStringLiteral("Notification");

namespace {

const QString kSignature = QStringLiteral("sa{sv}");

// Declared ahead because plainMap and plainValue call each other, going one level deeper into
// nested maps each round.
QVariant plainValue(const QVariant &value);

/// An a{sv} argument as a map whose values are plain Qt values (nested maps as maps).
QVariantMap plainMap(const QDBusArgument &argument)
{
    QVariantMap map;
    // Any other signature, a{ss} for instance, gives an empty map, because the cast below reads
    // the values as variants.
    if (argument.currentType() != QDBusArgument::MapType || argument.currentSignature() != QLatin1String("a{sv}"))
        return map;
    const QVariantMap raw = qdbus_cast<QVariantMap>(argument);
    for (auto it = raw.begin(); it != raw.end(); ++it)
        map.insert(it.key(), plainValue(it.value()));
    return map;
}

QVariant plainValue(const QVariant &value)
{
    QVariant v = value;
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    if (v.metaType() != QMetaType::fromType<QDBusArgument>())
        return v;
    const QDBusArgument argument = v.value<QDBusArgument>();
    if (argument.currentType() == QDBusArgument::MapType)
        return plainMap(argument);
    // Of the arrays still packed in a QDBusArgument only a string list is converted; for another
    // one the key stays in the map with an invalid QVariant.
    if (argument.currentType() == QDBusArgument::ArrayType && argument.currentSignature() == QLatin1String("as"))
        return qdbus_cast<QStringList>(argument);
    // Other forms carry nothing a notification of ours sends.
    return {};
}

} // namespace

bool DistributedNotificationCenter::postNotification(const QString &name, const QVariantMap &userInfo, QDBusConnection connection)
{
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, interfaceName, signalName);
    // An empty map is appended too, since the receiving side insists on both arguments.
    signal << name << userInfo;
    return connection.send(signal);
}

std::optional<QVariantMap> DistributedNotificationUserInfo(const QDBusMessage &message, const QString &name)
{
    if (message.type() != QDBusMessage::SignalMessage || message.signature() != kSignature)
        return std::nullopt;
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 2 || arguments.at(0).toString() != name)
        return std::nullopt;
    // From here on the signal is for this name, so an empty map is a valid result and differs from
    // nullopt, which means no match.
    const QVariant info = arguments.at(1);
    if (info.metaType() == QMetaType::fromType<QDBusArgument>())
        return plainMap(info.value<QDBusArgument>());
    if (info.metaType() == QMetaType::fromType<QVariantMap>())
        return info.toMap();
    return std::nullopt;
}

DistributedNotificationObserver::DistributedNotificationObserver(QString name, Block block, QDBusConnection connection)
    : m_name(std::move(name)), m_block(std::move(block)), m_connection(std::move(connection))
{
    // The bus filters on the name already; the slot checks it again (and the form) all the same.
    m_observing = m_connection.connect(QString(), DistributedNotificationCenter::objectPath, DistributedNotificationCenter::interfaceName,
                                       DistributedNotificationCenter::signalName, {m_name}, QString(), this,
                                       SLOT(signalReceived(QDBusMessage)));
}

DistributedNotificationObserver::~DistributedNotificationObserver()
{
    // Undoes the constructor's connect with the same arguments; there is nothing to undo when the
    // bus refused it.
    if (m_observing)
        m_connection.disconnect(QString(), DistributedNotificationCenter::objectPath, DistributedNotificationCenter::interfaceName,
                                DistributedNotificationCenter::signalName, {m_name}, QString(), this,
                                SLOT(signalReceived(QDBusMessage)));
}

void DistributedNotificationObserver::signalReceived(const QDBusMessage &message)
{
    if (const std::optional<QVariantMap> userInfo = DistributedNotificationUserInfo(message, m_name))
        m_block(message.service(), *userInfo);
}
