/*
 * Keeps a table of the MPRIS players on the bus and the track each one reports, and holds the
 * helpers that read metadata, artwork and match rules. start() subscribes to the bus signals and
 * lists the names; addPlayer then asks for owner, desktop entry and metadata, and the replies fill
 * in the table through playerOwnedBy and setTrack. Later signals add, drop or update entries the
 * same way. Replies arrive after the calls that asked for them, so each is checked against
 * m_generation, and property replies also against the owner they were asked for.
 */
#include "scripting/MPRISPlayers.h"

#include "scripting/MPRISNames.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

const QString MPRISPlayers::busNamePrefix = QStringLiteral("org.mpris.MediaPlayer2.");

namespace {

using namespace mpris;

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
// A player that does not answer within this is taken as having nothing to say.
constexpr int kListReplyTimeoutMs = 5000;

// Anything that is not an a{sv} map becomes an empty map, so callers see bad input as metadata
// without entries, not as an error.
QVariantMap mapFrom(const QVariant &value)
{
    const QVariant v = unwrapped(value);
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        // Any program on the bus can send any map: reading one of another signature as a{sv}
        // would take its values apart as variants they are not.
        const QDBusArgument argument = v.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::MapType && argument.currentSignature() == QLatin1String("a{sv}"))
            return qdbus_cast<QVariantMap>(argument);
        return {};
    }
    return v.metaType() == QMetaType::fromType<QVariantMap>() ? v.toMap() : QVariantMap();
}

// Accepts real strings only: a number such as 5 gives an empty string, not "5".
QString stringFrom(const QVariant &value)
{
    const QVariant v = unwrapped(value);
    return v.metaType() == QMetaType::fromType<QString>() ? v.toString() : QString();
}

// Takes a list that is already converted, a single string, or an "as" array still packed in a
// QDBusArgument; all else gives an empty list.
QStringList stringsFrom(const QVariant &value)
{
    const QVariant v = unwrapped(value);
    if (v.metaType() == QMetaType::fromType<QStringList>())
        return v.toStringList();
    if (v.metaType() == QMetaType::fromType<QString>()) // players that send one artist as a string
        return {v.toString()};
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument argument = v.value<QDBusArgument>();
        if (argument.currentType() == QDBusArgument::ArrayType && argument.currentSignature() == QLatin1String("as"))
            return qdbus_cast<QStringList>(argument);
    }
    return {};
}

/// The player's own part of its bus name: "vlc" for "org.mpris.MediaPlayer2.vlc.instance42".
QString playerStem(const QString &busName)
{
    // The prefix is cut off by length, so the name must already start with it. What follows is
    // kept up to the first ".instance": "org.mpris.MediaPlayer2.foo.bar" gives "foo.bar".
    QString stem = busName.mid(MPRISPlayers::busNamePrefix.size());
    const qsizetype instance = stem.indexOf(QLatin1String(".instance"));
    if (instance >= 0)
        stem.truncate(instance);
    return stem;
}

} // namespace

std::optional<MPRISTrack> MPRISTrackFromMetadata(const QVariantMap &metadata)
{
    MPRISTrack track;
    track.title = stringFrom(metadata.value(QStringLiteral("xesam:title")));
    track.artist = stringsFrom(metadata.value(QStringLiteral("xesam:artist"))).join(QStringLiteral(", "));
    track.album = stringFrom(metadata.value(QStringLiteral("xesam:album")));
    track.artURL = stringFrom(metadata.value(QStringLiteral("mpris:artUrl")));
    bool ok = false;
    // A missing or non-numeric length leaves ok false, and a negative one is refused below; either
    // way the track's length is 0, which stands for unknown.
    const qint64 length = unwrapped(metadata.value(QStringLiteral("mpris:length"))).toLongLong(&ok);
    track.lengthMicroseconds = ok && length > 0 ? length : 0;
    // A length or artwork address alone does not make a track.
    if (track.title.isEmpty() && track.artist.isEmpty() && track.album.isEmpty())
        return std::nullopt;
    return track;
}

std::optional<MPRISTrack> MPRISTrackFromMetadataValue(const QVariant &value)
{
    return MPRISTrackFromMetadata(mapFrom(value));
}

QVariantMap MPRISMetadataMapFromValue(const QVariant &value)
{
    return mapFrom(value);
}

QString MPRISStringFromValue(const QVariant &value)
{
    return stringFrom(value);
}

MPRISMetadataChange MPRISMetadataChangeFromSignal(const QDBusMessage &message)
{
    // Anything but the interface's own form is not read at all.
    if (message.signature() != QLatin1String("sa{sv}as"))
        return {};
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3 || stringFrom(arguments.at(0)) != kPlayerInterface)
        return {};
    const QVariantMap changed = mapFrom(arguments.at(1));
    // A new value wins over an invalidation in the same signal, because it saves asking the player
    // again.
    if (changed.contains(QStringLiteral("Metadata")))
        return {MPRISMetadataChange::Kind::Changed, MPRISTrackFromMetadataValue(changed.value(QStringLiteral("Metadata")))};
    if (stringsFrom(arguments.at(2)).contains(QStringLiteral("Metadata")))
        return {MPRISMetadataChange::Kind::Invalidated, std::nullopt};
    return {};
}

MPRISPlayers::MPRISPlayers(QDBusConnection connection, QObject *parent) : QObject(parent), m_connection(std::move(connection))
{
}

MPRISPlayers::~MPRISPlayers()
{
    // Goes through stop() so that the bus subscriptions are removed along with the table.
    stop();
}

void MPRISPlayers::start()
{
    // Without a connection this returns with m_started still false, so a later start() can try
    // again.
    if (m_started || !m_connection.isConnected())
        return;
    m_started = true;
    // Bumped by both start() and stop(): a first run is 1, stopping makes 2 and the next run is 3,
    // so a late reply to run 1 no longer compares equal and is dropped.
    ++m_generation;
    m_connection.connect(kBusService, kBusPath, kBusService, QStringLiteral("NameOwnerChanged"), this,
                         SLOT(nameOwnerChanged(QString, QString, QString)));
    m_connection.connect(QString(), kObjectPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                         SLOT(propertiesChanged(QDBusMessage)));

    // The names are listed only after the signals are connected; the other way round, a player
    // appearing between the two steps would be missed.
    const quint64 generation = m_generation;
    QDBusMessage list = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("ListNames"));
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(list, kListReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        QDBusPendingReply<QStringList> reply = *call;
        if (generation != m_generation || reply.isError())
            return;
        for (const QString &name : reply.value()) {
            // A player may already have been added by nameOwnerChanged while the list was under
            // way; adding it again would replace its known owner and track with blanks.
            if (name.startsWith(busNamePrefix) && !m_players.count(name)) {
                // The owner is learnt from the first reply; until then the name stands for itself.
                addPlayer(name, name);
            }
        }
    });
}

void MPRISPlayers::stop()
{
    if (!m_started)
        return;
    m_started = false;
    ++m_generation;
    m_connection.disconnect(kBusService, kBusPath, kBusService, QStringLiteral("NameOwnerChanged"), this,
                            SLOT(nameOwnerChanged(QString, QString, QString)));
    m_connection.disconnect(QString(), kObjectPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                            SLOT(propertiesChanged(QDBusMessage)));
    // The table is emptied without playersDidChange, so a caller of stop() must not wait for that
    // signal.
    m_players.clear();
}

void MPRISPlayers::refresh()
{
    // The replies come later through the event loop, so the table does not change during this
    // loop. When stopped, the table is empty and nothing is asked.
    for (const auto &[busName, player] : m_players)
        readTrack(busName, player.owner);
}

bool MPRISPlayerMatch::matches(const QString &busName, const QString &desktopEntry) const
{
    // An empty desktop entry matches nothing, even if the list held an empty string. With busNames
    // "vlc", the name "org.mpris.MediaPlayer2.VLC.instance42" is reduced to "VLC" and matches
    // whatever its desktop entry.
    return (!desktopEntry.isEmpty() && desktopEntries.contains(desktopEntry, Qt::CaseInsensitive))
        || busNames.contains(playerStem(busName), Qt::CaseInsensitive);
}

QByteArray MPRISLocalArtwork(const QString &artURL, qsizetype maxBytes)
{
    const QUrl url(artURL);
    // Only local files: a player's remote artwork would have us fetch whatever address it names.
    // A regular file only: opening a pipe the player names would wait for its writer.
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile())
        return {};
    QFile file(url.toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One byte past the limit tells a file that fits from one that does not.
    const QByteArray artwork = file.read(maxBytes + 1);
    // With maxBytes 10 at most 11 bytes are read: 10 come back whole, while 11 mean the file is
    // too large and give an empty array rather than a truncated image.
    return artwork.size() > maxBytes || artwork.isEmpty() ? QByteArray() : artwork;
}

std::optional<MPRISPlayerMatch> MPRISPlayerMatchFromJSON(const QByteArray &json, QString *error)
{
    // Writes the reason if the caller wants one and returns nullopt, so each check below can end
    // in a single return; on success `error` is left as it was.
    const auto fail = [error](const QString &reason) -> std::optional<MPRISPlayerMatch> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(parseError.errorString());
    if (!document.isObject())
        return fail(QStringLiteral("not a JSON object"));
    MPRISPlayerMatch match;
    // Both keys go through the same checks, each paired with a pointer to the list it fills. Other
    // keys in the object are ignored.
    for (const auto &[key, list] : {std::pair{QStringLiteral("desktopEntries"), &match.desktopEntries},
                                    std::pair{QStringLiteral("busNames"), &match.busNames}}) {
        const QJsonValue value = document.object().value(key);
        if (value.isUndefined())
            continue;
        if (!value.isArray())
            return fail(key + QStringLiteral(" is not a list"));
        for (const QJsonValue item : value.toArray()) {
            // One bad item rejects the whole match instead of being skipped, so a mistyped entry
            // is noticed.
            if (!item.isString() || item.toString().isEmpty())
                return fail(key + QStringLiteral(" holds something else than names"));
            list->append(item.toString());
        }
    }
    // Also catches an object with neither key and one whose lists are both empty, as such a match
    // could never find a player.
    if (match.desktopEntries.isEmpty() && match.busNames.isEmpty())
        return fail(QStringLiteral("names no player"));
    return match;
}

std::optional<MPRISTrack> MPRISPlayers::trackForMatch(const MPRISPlayerMatch &match) const
{
    for (const auto &[busName, player] : m_players) {
        // A matching player without a track is passed over, so a second instance that is playing
        // can still answer. Until its desktop entry has been read, a player can match only by bus
        // name.
        if (match.matches(busName, player.desktopEntry) && player.track)
            return player.track;
    }
    return std::nullopt;
}

QStringList MPRISPlayers::playerBusNames() const
{
    QStringList names;
    for (const auto &entry : m_players)
        names.append(entry.first);
    return names;
}

void MPRISPlayers::addPlayer(const QString &busName, const QString &owner)
{
    // Replaces any entry under this name, so desktop entry and track start out blank and are
    // filled in by the replies.
    m_players[busName] = Player{owner, {}, std::nullopt};
    // An owner equal to the bus name is the placeholder for "not known yet", passed in by the
    // listing in start(); nameOwnerChanged passes the real unique name.
    if (owner == busName) {
        // Ask the bus who owns it, so that property signals (sent from the unique name) find it.
        QDBusMessage ask = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("GetNameOwner"));
        ask << busName;
        const quint64 generation = m_generation;
        auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(ask, kListReplyTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation, busName](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            QDBusPendingReply<QString> reply = *call;
            if (generation != m_generation || reply.isError())
                return;
            auto it = m_players.find(busName);
            // Fills in only the placeholder: if nameOwnerChanged has meanwhile stored an owner,
            // that one is newer and stays.
            if (it != m_players.end() && it->second.owner == busName)
                it->second.owner = reply.value();
        });
    }
    readIdentity(busName, owner);
    readTrack(busName, owner);
}

// Finds the entry a reply may write to, or nullptr when the reply is to be dropped. The pointer
// leads into m_players, so it must not be kept past a change that removes the entry.
MPRISPlayers::Player *MPRISPlayers::playerOwnedBy(const QString &busName, const QString &owner)
{
    auto it = m_players.find(busName);
    if (it == m_players.end())
        return nullptr;
    // A reply for an owner that has since given the name up belongs to nobody.
    if (it->second.owner != owner && owner != busName)
        return nullptr;
    return &it->second;
}

void MPRISPlayers::getProperty(const QString &busName, const QString &interface, const QString &property,
                               std::function<void(const QDBusPendingReply<QDBusVariant> &)> done)
{
    // `done` runs later and only if the run is still the same, so it may never be called. Errors,
    // including the 5000 ms time-out, are passed on to it, and it must check isError() before
    // using the value.
    QDBusMessage get = QDBusMessage::createMethodCall(busName, kObjectPath, kPropertiesInterface, QStringLiteral("Get"));
    get << interface << property;
    const quint64 generation = m_generation;
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(get, kListReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation, done = std::move(done)](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        if (generation == m_generation)
            done(QDBusPendingReply<QDBusVariant>(*call));
    });
}

void MPRISPlayers::readIdentity(const QString &busName, const QString &owner)
{
    getProperty(busName, kRootInterface, QStringLiteral("DesktopEntry"), [this, busName, owner](const QDBusPendingReply<QDBusVariant> &reply) {
        // A failed read leaves the desktop entry as it was; the player can then still match by bus
        // name.
        Player *player = reply.isError() ? nullptr : playerOwnedBy(busName, owner);
        if (!player)
            return;
        const QString entry = MPRISStringFromValue(reply.value().variant());
        if (entry == player->desktopEntry)
            return;
        player->desktopEntry = entry;
        // Without a track the player is skipped by trackForMatch, so a new desktop entry alone
        // cannot change what observers see.
        if (player->track)
            Q_EMIT playersDidChange();
    });
}

void MPRISPlayers::readTrack(const QString &busName, const QString &owner)
{
    getProperty(busName, kPlayerInterface, QStringLiteral("Metadata"), [this, busName, owner](const QDBusPendingReply<QDBusVariant> &reply) {
        // A player that cannot say what it plays has no track.
        setTrack(busName, owner, reply.isError() ? std::nullopt : MPRISTrackFromMetadataValue(reply.value().variant()));
    });
}

void MPRISPlayers::setTrack(const QString &busName, const QString &owner, std::optional<MPRISTrack> track)
{
    Player *player = playerOwnedBy(busName, owner);
    // The comparison covers all fields of the track, so a repeated report stays silent while a new
    // artwork address alone is announced.
    if (!player || player->track == track)
        return;
    player->track = std::move(track);
    Q_EMIT playersDidChange();
}

// An empty old owner means the name has appeared, an empty new one that it is gone, and two owners
// that it changed hands; in that last case the entry is erased and then added afresh, so the
// previous owner's track does not linger.
void MPRISPlayers::nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    if (!m_started || !name.startsWith(busNamePrefix))
        return;
    auto it = m_players.find(name);
    if (it != m_players.end() && !oldOwner.isEmpty()) {
        // Noted before erase() invalidates the iterator. A player that had no track leaves without
        // a signal, as no track answer depended on it.
        const bool hadTrack = it->second.track.has_value();
        m_players.erase(it);
        if (hadTrack)
            Q_EMIT playersDidChange();
    }
    if (!newOwner.isEmpty())
        addPlayer(name, newOwner);
}

void MPRISPlayers::propertiesChanged(const QDBusMessage &message)
{
    // Only a player's own connection speaks for it.
    if (!m_started)
        return;
    // Looked up before the message is parsed, so signals from connections that own no known player
    // cost no more than this search.
    const auto sender = std::find_if(m_players.begin(), m_players.end(),
                                     [&](const auto &entry) { return entry.second.owner == message.service(); });
    if (sender == m_players.end())
        return;
    MPRISMetadataChange change = MPRISMetadataChangeFromSignal(message);
    for (auto &[busName, player] : m_players) {
        if (player.owner != message.service())
            continue;
        // New metadata is stored directly; an invalidation makes us ask for it. A change of some
        // other property, such as the volume, does neither.
        if (change.kind == MPRISMetadataChange::Kind::Changed)
            setTrack(busName, player.owner, std::move(change.track));
        else if (change.kind == MPRISMetadataChange::Kind::Invalidated)
            readTrack(busName, player.owner);
        // Leaves the loop at once: setTrack may have emitted playersDidChange, and a slot
        // connected to it could have changed m_players under the iterator.
        return;
    }
}
