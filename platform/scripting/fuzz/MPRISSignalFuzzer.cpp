// What another program on the bus can put in a PropertiesChanged signal or a property's value,
// read the way the player list reads it: the values are built from the input (strings, numbers,
// variants, maps of any key and value type, arrays, structures, nested), sent over a real D-Bus
// connection between two ends of this process, and the message as it arrives is read. Nothing
// is ever taken apart as a type it is not (Qt warns when a D-Bus value is read so, and the
// warning fails the run), only the interface's own form says anything of the track, and a track
// that is said always has something to show.
//
// Input: a byte for the number of arguments, then each argument as a tree: a byte choosing its
// type, then what that type needs (lengths and counts in a byte, strings often from a list of
// the names the interface uses).

#include "FuzzSupport.h"

#include "scripting/MPRISPlayers.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>

#include <functional>
#include <iterator>
#include <optional>
#include <vector>

namespace {

const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kSignal = QStringLiteral("PropertiesChanged");

/// The names a player's values use, so that short inputs reach the places that read them.
const char *const kWords[] = {
    "org.mpris.MediaPlayer2.Player", "Metadata", "xesam:title", "xesam:artist", "xesam:album",
    "mpris:artUrl", "mpris:length", "DesktopEntry", "PlaybackStatus", "", "file:///a.png", "mpv",
};

constexpr int kMaxDepth = 6;
constexpr int kMaxItems = 8;

class ValueBuilder
{
public:
    explicit ValueBuilder(fuzz::Input &input) : m(input) {}

    QString string()
    {
        const uint8_t choice = m.byte();
        if (choice < 0xC0)
            return QString::fromLatin1(kWords[choice % std::size(kWords)]);
        // D-Bus strings hold no NUL (libdbus would end the connection over one).
        return QString::fromUtf8(m.bytes(choice & 0x3F).replace('\0', ' '));
    }

    /// A value of a type the input chooses, as a message argument or a variant's content holds it.
    QVariant value(int depth)
    {
        const uint8_t type = m.byte();
        if (depth >= kMaxDepth)
            return string();
        switch (type % 16) {
        case 0:
        case 1:
            return string();
        case 2:
            return qint64(quint64(m.bigEndian32()) << (m.byte() % 32) | (m.flag() ? quint64(1) << 63 : 0));
        case 3:
            return int(m.bigEndian32());
        case 4:
            return double(int32_t(m.bigEndian32())) / 7.0;
        case 5:
            return m.flag();
        case 6:
            return QVariant::fromValue(QDBusVariant(value(depth + 1)));
        case 7: {
            QStringList strings;
            for (int i = m.byte() % kMaxItems; i > 0; --i)
                strings << string();
            return strings;
        }
        case 8:
            return mapOfVariants(depth);
        case 9: {
            // A map of strings: the form that once was read as a{sv}.
            QDBusArgument argument;
            argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
            for (int i = m.byte() % kMaxItems; i > 0; --i) {
                argument.beginMapEntry();
                argument << string() << string();
                argument.endMapEntry();
            }
            argument.endMap();
            return QVariant::fromValue(argument);
        }
        case 10: {
            QDBusArgument argument;
            argument.beginMap(QMetaType::fromType<int>(), QMetaType::fromType<QDBusVariant>());
            for (int i = m.byte() % kMaxItems; i > 0; --i) {
                argument.beginMapEntry();
                argument << int(m.byte()) << QDBusVariant(value(depth + 1));
                argument.endMapEntry();
            }
            argument.endMap();
            return QVariant::fromValue(argument);
        }
        case 11: {
            QDBusArgument argument;
            argument.beginArray(QMetaType::fromType<QDBusVariant>());
            for (int i = m.byte() % kMaxItems; i > 0; --i)
                argument << QDBusVariant(value(depth + 1));
            argument.endArray();
            return QVariant::fromValue(argument);
        }
        case 12: {
            QList<int> numbers;
            for (int i = m.byte() % kMaxItems; i > 0; --i)
                numbers << int(m.bigEndian16());
            return QVariant::fromValue(numbers);
        }
        case 13:
            return m.bytes(m.byte() % 32);
        case 14: {
            QDBusArgument argument;
            argument.beginStructure();
            argument << string() << QDBusVariant(value(depth + 1));
            argument.endStructure();
            return QVariant::fromValue(argument);
        }
        default:
            return m.flag() ? QVariant::fromValue(QDBusObjectPath(kPath)) : QVariant::fromValue(QDBusSignature(QStringLiteral("a{sv}")));
        }
    }

    /// a{sv}, the interface's own form of a map.
    QVariant mapOfVariants(int depth)
    {
        QDBusArgument argument;
        argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
        for (int i = m.byte() % kMaxItems; i > 0; --i) {
            argument.beginMapEntry();
            argument << string() << QDBusVariant(value(depth + 1));
            argument.endMapEntry();
        }
        argument.endMap();
        return QVariant::fromValue(argument);
    }

private:
    fuzz::Input &m;
};

/// Takes the signals that arrive at the server's end.
class Catcher : public QObject
{
    Q_OBJECT
public:
    std::optional<QDBusMessage> message;
public Q_SLOTS:
    void take(const QDBusMessage &received) { message = received; }
};

struct Peers
{
    QDBusServer server{QStringLiteral("unix:tmpdir=") + fuzz::scratchFolder()};
    std::optional<QDBusConnection> serverEnd;
    std::optional<QDBusConnection> clientEnd;
    Catcher catcher;
};

Peers *gPeers = nullptr;
bool gReading = false;
int gReadWarnings = 0;
QtMessageHandler gPreviousHandler = nullptr;

void countReadWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Qt's D-Bus reader warns (and answers nothing) where a value is read as a type it is not.
    if (gReading && text.contains(QLatin1String("QDBusArgument")))
        ++gReadWarnings;
    if (gPreviousHandler)
        gPreviousHandler(type, context, text);
}

void waitFor(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    gPeers = new Peers;
    FUZZ_CHECK(gPeers->server.isConnected());
    QObject::connect(&gPeers->server, &QDBusServer::newConnection,
                     [](const QDBusConnection &connection) { gPeers->serverEnd = connection; });
    gPeers->clientEnd = QDBusConnection::connectToPeer(gPeers->server.address(), QStringLiteral("fuzz-player"));
    waitFor([] { return gPeers->serverEnd.has_value(); });
    FUZZ_CHECK(gPeers->serverEnd && gPeers->clientEnd->isConnected());
    FUZZ_CHECK(gPeers->serverEnd->connect(QString(), kPath, kInterface, kSignal, &gPeers->catcher,
                                          SLOT(take(QDBusMessage))));
    gPreviousHandler = qInstallMessageHandler(countReadWarnings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    ValueBuilder builder(input);
    QVariantList arguments;
    for (int count = input.byte() % 5; count > 0; --count)
        arguments << builder.value(0);

    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, kSignal);
    signal.setArguments(arguments);
    gPeers->catcher.message.reset();
    if (!gPeers->clientEnd->send(signal))
        return 0; // nothing Qt can write (an empty signature inside a variant, say)
    waitFor([] { return gPeers->catcher.message.has_value(); });
    FUZZ_CHECK(gPeers->catcher.message);
    const QDBusMessage received = *gPeers->catcher.message;

    gReading = true;
    gReadWarnings = 0;
    const MPRISMetadataChange change = MPRISMetadataChangeFromSignal(received);
    // Every argument as the value of a property read with Get.
    std::vector<std::optional<MPRISTrack>> tracks;
    for (const QVariant &argument : received.arguments()) {
        tracks.push_back(MPRISTrackFromMetadataValue(argument));
        (void)MPRISStringFromValue(argument);
    }
    gReading = false;
    FUZZ_CHECK(gReadWarnings == 0);

    if (received.signature() != QLatin1String("sa{sv}as"))
        FUZZ_CHECK(change.kind == MPRISMetadataChange::Kind::None);
    if (change.kind != MPRISMetadataChange::Kind::Changed)
        FUZZ_CHECK(!change.track);
    for (const auto &track : tracks)
        if (track) {
            FUZZ_CHECK(!track->title.isEmpty() || !track->artist.isEmpty() || !track->album.isEmpty());
            FUZZ_CHECK(track->lengthMicroseconds >= 0);
        }
    if (change.track)
        FUZZ_CHECK(!change.track->title.isEmpty() || !change.track->artist.isEmpty() || !change.track->album.isEmpty());
    return 0;
}

#include "MPRISSignalFuzzer.moc"
