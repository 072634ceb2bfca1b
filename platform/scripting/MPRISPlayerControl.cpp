// One blocking MPRIS call per command, for the thread that runs remote-control commands.
#include "scripting/MPRISPlayerControl.h"

#include "scripting/MPRISNames.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace {

using namespace mpris;

// A player that hangs must not hold the commands behind it for long.
constexpr int kCommandReplyTimeoutMs = 3000;

// The codes are those listed at MPRISPlayerControlErrorDomain; the description travels under the
// localized-description key.
Error controlError(qint64 code, const QString &description)
{
    return Error(MPRISPlayerControlErrorDomain, code, {{NSLocalizedDescriptionKey, description}});
}

} // namespace

MPRISPlayerControl::MPRISPlayerControl(MPRISPlayerMatch match, QDBusConnection connection)
    : m_match(std::move(match)), m_connection(std::move(connection))
{
}

// Asks the candidates one after another and stops at the first match, so waits add up: two hanging
// players sorted ahead of the right one can cost 2 x 3000 ms before it is found.
QString MPRISPlayerControl::findPlayer(Error *error) const
{
    QDBusConnectionInterface *bus = m_connection.interface();
    if (!bus) {
        if (error)
            *error = controlError(1, QStringLiteral("There is no session bus."));
        return {};
    }
    // A failed listing yields an empty list and so ends in the "no media player" error below.
    QStringList names = bus->registeredServiceNames().value();
    names.sort();
    for (const QString &name : names) {
        if (!name.startsWith(MPRISPlayers::busNamePrefix))
            continue;
        QDBusMessage ask = QDBusMessage::createMethodCall(name, kObjectPath, kPropertiesInterface, QStringLiteral("Get"));
        ask << kRootInterface << QStringLiteral("DesktopEntry");
        const QDBusMessage answer = m_connection.call(ask, QDBus::Block, kCommandReplyTimeoutMs);
        QString desktopEntry;
        // A player that gives no usable answer keeps an empty desktop entry and can still match by
        // its bus name.
        if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
            desktopEntry = MPRISStringFromValue(answer.arguments().constFirst());
        if (m_match.matches(name, desktopEntry))
            return name;
    }
    if (error)
        *error = controlError(1, QStringLiteral("No media player of this application is on the session bus."));
    return {};
}

ErrorOr MPRISPlayerControl::withPlayer(QString *busName) const
{
    // Both ways findPlayer can come back empty fill in the error, so an empty name always has a
    // reason to return with it.
    Error error;
    *busName = findPlayer(&error);
    if (busName->isEmpty())
        return error;
    return std::nullopt;
}

namespace {

ErrorOr answerError(const QDBusMessage &answer)
{
    // A call that times out also comes back as an error message, so it is reported as code 2 with
    // the D-Bus error's name and text.
    if (answer.type() == QDBusMessage::ErrorMessage)
        return controlError(2, QStringLiteral("%1: %2").arg(answer.errorName(), answer.errorMessage()));
    return std::nullopt;
}

} // namespace

ErrorOr MPRISPlayerControl::callPlayerMethod(const QString &method) const
{
    QString player;
    // The player is looked up afresh for each command; no bus name is kept that could go stale
    // when a player quits or restarts.
    if (ErrorOr error = withPlayer(&player))
        return error;
    const QDBusMessage call = QDBusMessage::createMethodCall(player, kObjectPath, kPlayerInterface, method);
    return answerError(m_connection.call(call, QDBus::Block, kCommandReplyTimeoutMs));
}

ErrorOr MPRISPlayerControl::seek(qint64 microseconds) const
{
    QString player;
    if (ErrorOr error = withPlayer(&player))
        return error;
    QDBusMessage call = QDBusMessage::createMethodCall(player, kObjectPath, kPlayerInterface, QStringLiteral("Seek"));
    // The offset must go out as a 64-bit integer, which is what Seek takes; fromValue on a qint64
    // keeps that type.
    call << QVariant::fromValue(microseconds);
    return answerError(m_connection.call(call, QDBus::Block, kCommandReplyTimeoutMs));
}

ErrorOr MPRISPlayerControl::getPlayerProperty(const QString &busName, const QString &property, QVariant *value) const
{
    QDBusMessage ask = QDBusMessage::createMethodCall(busName, kObjectPath, kPropertiesInterface, QStringLiteral("Get"));
    ask << kPlayerInterface << property;
    const QDBusMessage answer = m_connection.call(ask, QDBus::Block, kCommandReplyTimeoutMs);
    if (ErrorOr error = answerError(answer))
        return error;
    // On every error path *value is left untouched, so callers may read it only after a nullopt
    // result.
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return controlError(3, QStringLiteral("The player did not answer its property %1.").arg(property));
    *value = unwrapped(answer.arguments().constFirst());
    return std::nullopt;
}

ErrorOr MPRISPlayerControl::restartTrack() const
{
    QString player;
    if (ErrorOr error = withPlayer(&player))
        return error;
    QVariant metadata;
    if (ErrorOr error = getPlayerProperty(player, QStringLiteral("Metadata"), &metadata))
        return error;
    const QVariantMap map = MPRISMetadataMapFromValue(metadata);
    // The track id is accepted as an object path or as a plain string, but is sent back as an
    // object path below, the type SetPosition requires.
    const QVariant trackID = unwrapped(map.value(QStringLiteral("mpris:trackid")));
    QString path;
    if (trackID.metaType() == QMetaType::fromType<QDBusObjectPath>())
        path = trackID.value<QDBusObjectPath>().path();
    else if (trackID.metaType() == QMetaType::fromType<QString>())
        path = trackID.toString();
    // Reached with an empty path when the metadata has no track id or one of another type; without
    // an id SetPosition cannot be called.
    if (path.isEmpty())
        return controlError(3, QStringLiteral("The player names no current track."));
    QDBusMessage call = QDBusMessage::createMethodCall(player, kObjectPath, kPlayerInterface, QStringLiteral("SetPosition"));
    // The zero is spelled as qint64 because a plain int would be marshalled as a 32-bit argument
    // and change the call's signature.
    call << QVariant::fromValue(QDBusObjectPath(path)) << QVariant::fromValue(qint64(0));
    return answerError(m_connection.call(call, QDBus::Block, kCommandReplyTimeoutMs));
}

ErrorOr MPRISPlayerControl::toggleShuffle() const
{
    QString player;
    if (ErrorOr error = withPlayer(&player))
        return error;
    QVariant shuffle;
    if (ErrorOr error = getPlayerProperty(player, QStringLiteral("Shuffle"), &shuffle))
        return error;
    // Checked strictly rather than converted: toBool() on a value of another type would invent a
    // state to invert.
    if (shuffle.metaType() != QMetaType::fromType<bool>())
        return controlError(3, QStringLiteral("The player has no shuffle setting."));
    QDBusMessage set = QDBusMessage::createMethodCall(player, kObjectPath, kPropertiesInterface, QStringLiteral("Set"));
    // Set takes its value as a variant, hence the QDBusVariant around the bool; a setting just
    // read as true is written as false. Reading and writing are two separate calls.
    set << kPlayerInterface << QStringLiteral("Shuffle") << QVariant::fromValue(QDBusVariant(!shuffle.toBool()));
    return answerError(m_connection.call(set, QDBus::Block, kCommandReplyTimeoutMs));
}
