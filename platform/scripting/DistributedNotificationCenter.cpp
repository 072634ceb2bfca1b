#include "scripting/DistributedNotificationCenter.h"

#include "scripting/MPRISPlayers.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QRegularExpression>

const QString DistributedNotificationCenter::defaultInterface = QStringLiteral("com.rizudoza.DistributedNotification");

namespace {

const QString kSenderPath = QStringLiteral("/");

bool isMemberName(const QString &text)
{
    static const QRegularExpression member(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,254}$"));
    return member.match(text).hasMatch();
}

bool isInterfaceName(const QString &text)
{
    static const QRegularExpression interface(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$"));
    return text.size() <= 255 && interface.match(text).hasMatch();
}

/// Receives the signal and hands its user info on.
class Observation : public QObject
{
    Q_OBJECT
public:
    Observation(QDBusConnection connection, QString interface, QString member, DistributedNotificationCenter::Block block)
        : m_connection(std::move(connection)), m_interface(std::move(interface)), m_member(std::move(member)), m_block(std::move(block))
    {
    }
    ~Observation() override
    {
        if (m_connected)
            m_connection.disconnect(QString(), QString(), m_interface, m_member, this, SLOT(received(QDBusMessage)));
    }
    bool connect()
    {
        // No sender and no path: the notification is the same whoever sends it from wherever.
        m_connected = m_connection.connect(QString(), QString(), m_interface, m_member, this, SLOT(received(QDBusMessage)));
        return m_connected;
    }

public Q_SLOTS:
    void received(const QDBusMessage &message)
    {
        const QList<QVariant> arguments = message.arguments();
        std::optional<QVariantMap> userInfo;
        if (!arguments.isEmpty() && message.signature() == QLatin1String("a{sv}"))
            userInfo = MPRISMetadataMapFromValue(arguments.first());
        if (m_block)
            m_block(userInfo);
    }

private:
    QDBusConnection m_connection;
    const QString m_interface;
    const QString m_member;
    DistributedNotificationCenter::Block m_block;
    bool m_connected = false;
};

} // namespace

std::pair<QString, QString> DistributedNotificationCenter::signalForName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString interface = dot < 0 ? defaultInterface : name.left(dot);
    const QString member = name.mid(dot + 1);
    if (!isInterfaceName(interface) || !isMemberName(member))
        return {};
    return {interface, member};
}

std::unique_ptr<QObject> DistributedNotificationCenter::addObserver(const QString &name, Block block, QDBusConnection connection)
{
    const auto [interface, member] = signalForName(name);
    if (interface.isEmpty() || !connection.isConnected())
        return nullptr;
    auto observation = std::make_unique<Observation>(connection, interface, member, std::move(block));
    if (!observation->connect())
        return nullptr;
    return observation;
}

bool DistributedNotificationCenter::postNotification(const QString &name, const std::optional<QVariantMap> &userInfo, QDBusConnection connection)
{
    const auto [interface, member] = signalForName(name);
    if (interface.isEmpty())
        return false;
    QDBusMessage message = QDBusMessage::createSignal(kSenderPath, interface, member);
    if (userInfo)
        message << *userInfo;
    return connection.send(message);
}

#include "DistributedNotificationCenter.moc"
