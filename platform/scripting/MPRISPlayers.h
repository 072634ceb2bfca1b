#pragma once
/// The media players on the session bus that publish what they play through MPRIS: the list of
/// players, the desktop entry each names, and its current track, kept up to date from the bus's
/// own signals (players coming and going, their property changes). Everything is asked
/// asynchronously, so a player that hangs never holds up the thread this lives on.

#include <QDBusConnection>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

class QDBusMessage;
class QDBusPendingCallWatcher;

/// The track a player reports, as it reports it (nothing is bounded or checked here).
struct MPRISTrack
{
    QString title;
    QString artist; ///< the artists joined by ", "
    QString album;
    qint64 lengthMicroseconds = 0;
    QString artURL; ///< "mpris:artUrl" as given
    bool operator==(const MPRISTrack &) const = default;
};

/// Which players stand for one application: those whose desktop entry is one of `desktopEntries`
/// (compared ignoring case), or whose bus name, after the MPRIS prefix and without an
/// ".instance…" suffix, is one of `busNames`.
struct MPRISPlayerMatch
{
    QStringList desktopEntries;
    QStringList busNames;
    /// Whether the player under `busName` that names `desktopEntry` (may be empty) is one of them.
    bool matches(const QString &busName, const QString &desktopEntry) const;
};

/// The bytes of a player's artwork when "mpris:artUrl" names a local regular file of 1 to
/// `maxBytes` bytes; empty otherwise (a remote address is never fetched, a larger file never read).
QByteArray MPRISLocalArtwork(const QString &artURL, qsizetype maxBytes);

/// A match written as JSON: an object whose "desktopEntries" and "busNames" are lists of strings
/// (either may be missing, not both empty). None, with the reason in `error`, for anything else.
std::optional<MPRISPlayerMatch> MPRISPlayerMatchFromJSON(const QByteArray &json, QString *error = nullptr);

class MPRISPlayers : public QObject
{
    Q_OBJECT
public:
    /// The well-known-name prefix every MPRIS player owns a name under.
    static const QString busNamePrefix;

    explicit MPRISPlayers(QDBusConnection connection = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~MPRISPlayers() override;

    /// Starts following the bus (the players present are read at once, asynchronously).
    void start();
    void stop();
    bool isStarted() const { return m_started; }
    /// Reads every known player's track again (for players that change without saying so).
    void refresh();

    /// The track of the first matching player (by bus name) that has one; none without.
    std::optional<MPRISTrack> trackForMatch(const MPRISPlayerMatch &match) const;
    /// The bus names of the players known now.
    QStringList playerBusNames() const;

Q_SIGNALS:
    /// A player came or went, or a player's track changed.
    void playersDidChange();

private Q_SLOTS:
    void nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void propertiesChanged(const QDBusMessage &message);

private:
    struct Player
    {
        QString owner; ///< the unique connection name that owns the bus name
        QString desktopEntry;
        std::optional<MPRISTrack> track;
    };

    void addPlayer(const QString &busName, const QString &owner);
    void getProperty(const QString &busName, const QString &interface, const QString &property,
                     std::function<void(const QDBusPendingReply<QDBusVariant> &)> done);
    void readIdentity(const QString &busName, const QString &owner);
    void readTrack(const QString &busName, const QString &owner);
    void setTrack(const QString &busName, const QString &owner, std::optional<MPRISTrack> track);
    Player *playerOwnedBy(const QString &busName, const QString &owner);

    QDBusConnection m_connection;
    bool m_started = false;
    quint64 m_generation = 0; // replies to a run that has been stopped are ignored
    std::map<QString, Player> m_players; // by bus name, so the first match is stable
};

/// Reads an MPRIS metadata map (the "Metadata" property) into a track; none when it holds no
/// title, artist or album.
std::optional<MPRISTrack> MPRISTrackFromMetadata(const QVariantMap &metadata);
/// A "Metadata" value as a player gives it (a variant around an a{sv} map) into a track; none for
/// a value of any other form.
std::optional<MPRISTrack> MPRISTrackFromMetadataValue(const QVariant &value);
/// A "Metadata" value as a player gives it (a variant around an a{sv} map) as a map; empty for a
/// value of any other form.
QVariantMap MPRISMetadataMapFromValue(const QVariant &value);
/// A string value as a player gives it (also inside a variant); empty for any other form.
QString MPRISStringFromValue(const QVariant &value);

/// What a player's PropertiesChanged signal says of its track.
struct MPRISMetadataChange
{
    enum class Kind
    {
        None, ///< nothing: another interface, another form than sa{sv}as, or no word of the track
        Changed, ///< the track is `track` (none when the new metadata holds none)
        Invalidated, ///< the track changed without saying to what: read it again
    };
    Kind kind = Kind::None;
    std::optional<MPRISTrack> track;
};
MPRISMetadataChange MPRISMetadataChangeFromSignal(const QDBusMessage &message);
