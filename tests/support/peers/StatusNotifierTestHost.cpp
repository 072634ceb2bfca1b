/*
 * Plays the desktop's side of the status notifier protocol on the session bus, so that a test can
 * see an application's tray icon and work its menu. start exports a Watcher that lives on its own
 * thread and takes the watcher's bus name; items that register land in a list under a mutex. In
 * the other direction, itemProperty and the menu methods call the item through Private::call,
 * which lets the main thread go on while it waits. Menu replies become trees of MenuRow, which the
 * functions at the end search and flatten.
 */
#include "peers/StatusNotifierTestHost.h"

#include "TestEnv.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QtEndian>

#include <mutex>

namespace sni {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
// Items are looked up at this fixed path: when one registers with a path, only its bus name is
// kept.
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// Set by a successful start and cleared by that host's destructor. No lock guards it, so hosts
// belong on one thread.
StatusNotifierTestHost *gRunning = nullptr;

// The watcher's object. Qt's tray reads its properties through an interface it builds from the
// introspection, so the properties are declared there.
class Watcher : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override
    {
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
            "<signal name=\"StatusNotifierHostRegistered\"/>"
            "</interface>");
    }

    // Gets all calls to the watcher's path, those to the standard properties interface included.
    // True tells Qt that the call was answered here; false leaves the answer to Qt.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        const QString member = message.member();
        if (message.interface() == kWatcherService && member == QLatin1String("RegisterStatusNotifierItem")) {
            QString service = message.arguments().value(0).toString();
            // An item may give its object path alone: its bus name is then the caller's.
            if (service.startsWith(QLatin1Char('/')))
                service = message.service();
            {
                std::lock_guard lock(m_mutex);
                // Entries are only added: an item that registers twice is listed twice, and one
                // that leaves the bus stays listed.
                m_items << service;
            }
            connection.send(message.createReply());
            connection.send(QDBusMessage::createSignal(kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierItemRegistered"))
                            << service);
            return true;
        }
        // Only acknowledged, with nothing to store: the property that tells whether a host is
        // there is always true.
        if (message.interface() == kWatcherService && member == QLatin1String("RegisterStatusNotifierHost")) {
            connection.send(message.createReply());
            return true;
        }
        // The arguments are the interface and the property's name; only the name is looked at. Get
        // returns a variant, hence the QDBusVariant around the value: without it the bool would go
        // out as a bare bool, with the wrong signature.
        if (message.interface() == kPropertiesInterface && member == QLatin1String("Get")) {
            const QVariantMap all = properties();
            const QString name = message.arguments().value(1).toString();
            if (!all.contains(name))
                connection.send(message.createErrorReply(QDBusError::UnknownProperty, name));
            else
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
            return true;
        }
        // A QVariantMap already travels as a map from strings to variants, so nothing needs
        // wrapping here.
        if (message.interface() == kPropertiesInterface && member == QLatin1String("GetAll")) {
            connection.send(message.createReply(properties()));
            return true;
        }
        return false;
    }

    QStringList items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    // items() takes the mutex, which is not recursive, so this must not be called with the lock
    // held.
    QVariantMap properties() const
    {
        return {{QStringLiteral("RegisteredStatusNotifierItems"), items()},
                {QStringLiteral("IsStatusNotifierHostRegistered"), true},
                {QStringLiteral("ProtocolVersion"), 0}};
    }

    mutable std::mutex m_mutex;
    QStringList m_items;
};

// Reads one node: its id, its properties and an array of children, each a variant around a node of
// the same shape, hence the recursion. Reading moves the argument on, so the steps must keep this
// order and each begin needs its end.
MenuRow readRow(const QDBusArgument &argument)
{
    MenuRow row;
    argument.beginStructure();
    argument >> row.id >> row.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        row.children << readRow(child.variant().value<QDBusArgument>());
    }
    argument.endArray();
    argument.endStructure();
    return row;
}

} // namespace

QString MenuRow::label() const
{
    const QString raw = properties.value(QStringLiteral("label")).toString();
    QString shown;
    // A single underscore marks the access key and is not shown; a double one stands for a real
    // underscore. "_Save__as" gives "Save_as": the first is dropped, and at the pair the index
    // steps onto the second, which is kept.
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != QLatin1Char('_'))
            shown += raw[i];
        else if (i + 1 < raw.size() && raw[i + 1] == QLatin1Char('_'))
            shown += raw[++i];
    }
    return shown;
}

QImage MenuRow::icon() const
{
    // A row without icon data gives a null image.
    return QImage::fromData(properties.value(QStringLiteral("icon-data")).toByteArray(), "PNG");
}

struct StatusNotifierTestHost::Private
{
    QThread thread;
    Watcher *watcher = nullptr; // lives on `thread`
    QDBusConnection connection{QString()};
    // Qt hands out the same connection again for the same name, so two hosts alive at once would
    // share it, and the first to go would disconnect the other.
    QString connectionName = QStringLiteral("zz-status-notifier-host");
    bool registered = false;

    QDBusMessage call(const QDBusMessage &message)
    {
        // The application answers on the main thread: it must go on running meanwhile.
        const QDBusPendingCall pending = connection.asyncCall(message, 10000);
        // Waits longer than the call's own 10 s time-out, so that normally the call has finished
        // by then, if only with an error. Callers tell a failure by the reply's type.
        testenv::waitUntil([&] { return pending.isFinished(); }, std::chrono::seconds(15));
        return pending.reply();
    }
};

StatusNotifierTestHost::StatusNotifierTestHost() : d(std::make_unique<Private>()) {}

StatusNotifierTestHost::~StatusNotifierTestHost()
{
    if (gRunning == this)
        gRunning = nullptr;
    // Taken down from the outside in: name and object leave the bus, the connection closes, the
    // thread ends. Only then may the watcher be deleted from here, as an object must not be
    // deleted while its own thread may be using it.
    if (d->registered) {
        d->connection.unregisterService(kWatcherService);
        d->connection.unregisterObject(kWatcherPath);
    }
    QDBusConnection::disconnectFromBus(d->connectionName);
    d->thread.quit();
    d->thread.wait();
    delete d->watcher;
}

bool StatusNotifierTestHost::start(QString *error)
{
    // `error` must point to a string: the failure paths write to it without a check.
    d->connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, d->connectionName);
    if (!d->connection.isConnected()) {
        *error = QStringLiteral("no session bus: %1").arg(d->connection.lastError().message());
        return false;
    }
    d->watcher = new Watcher;
    // On a thread of its own the watcher can answer while the main thread is blocked, for example
    // in a registration call by an application in this same process.
    d->watcher->moveToThread(&d->thread);
    d->thread.start();
    // The object is exported before the name is taken, so whoever sees the name appear finds the
    // watcher behind it.
    if (!d->connection.registerVirtualObject(kWatcherPath, d->watcher)) {
        *error = QStringLiteral("could not export the watcher");
        return false;
    }
    if (!d->connection.registerService(kWatcherService)) {
        *error = QStringLiteral("%1 is taken: %2").arg(kWatcherService, d->connection.lastError().message());
        // `registered` is still false here, so the destructor would not take the object off the
        // bus.
        d->connection.unregisterObject(kWatcherPath);
        return false;
    }
    d->registered = true;
    gRunning = this;
    return true;
}

StatusNotifierTestHost *StatusNotifierTestHost::running()
{
    return gRunning;
}

QStringList StatusNotifierTestHost::registeredItems() const
{
    return d->watcher ? d->watcher->items() : QStringList();
}

QVariant StatusNotifierTestHost::itemProperty(const QString &item, const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(item, kItemPath, kPropertiesInterface, QStringLiteral("Get"));
    get << kItemInterface << name;
    const QDBusMessage reply = d->call(get);
    // An error, a time-out or an empty reply gives an invalid QVariant, which the menu methods see
    // as an empty path.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

std::optional<MenuRow> StatusNotifierTestHost::menuLayout(const QString &item)
{
    const QString menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return std::nullopt;
    QDBusMessage getLayout = QDBusMessage::createMethodCall(item, menu, kMenuInterface, QStringLiteral("GetLayout"));
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list for all
    // properties.
    getLayout << 0 << -1 << QStringList();
    const QDBusMessage reply = d->call(getLayout);
    // A good reply holds two values, the layout's revision and its root node; only the node is
    // used.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return std::nullopt;
    return readRow(reply.arguments().at(1).value<QDBusArgument>());
}

bool StatusNotifierTestHost::menuAboutToShow(const QString &item)
{
    const QString menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return false;
    QDBusMessage aboutToShow = QDBusMessage::createMethodCall(item, menu, kMenuInterface, QStringLiteral("AboutToShow"));
    // Row 0 is the root, so this announces the menu as a whole and lets the application bring it
    // up to date first.
    aboutToShow << 0;
    // True means that the application answered; the answer itself is not looked at.
    return d->call(aboutToShow).type() == QDBusMessage::ReplyMessage;
}

bool StatusNotifierTestHost::clickMenuRow(const QString &item, int id)
{
    const QString menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return false;
    QDBusMessage event = QDBusMessage::createMethodCall(item, menu, kMenuInterface, QStringLiteral("Event"));
    // The types must match the method's signature: a row id, the event's name, a variant with data
    // and an unsigned time stamp. That is why the first 0 is wrapped and the second is a uint.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
    return d->call(event).type() == QDBusMessage::ReplyMessage;
}

QList<QImage> iconPixmaps(const QVariant &property)
{
    QList<QImage> images;
    if (!property.canConvert<QDBusArgument>())
        return images;
    const QDBusArgument argument = property.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray pixels;
        argument.beginStructure();
        argument >> width >> height >> pixels;
        argument.endStructure();
        // Comes after endStructure, so a skipped entry leaves the argument at the start of the
        // next one. A 22 by 22 image needs 22 * 22 * 4 = 1936 bytes; multiplying as qsizetype
        // keeps large sizes from overflowing an int.
        if (width <= 0 || height <= 0 || pixels.size() != qsizetype(width) * height * 4)
            continue;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y) {
            // The pixels come as ARGB in network byte order, while Format_ARGB32 holds them as
            // numbers in the machine's order: bytes FF 10 20 30 become 0xFF102030. At width 22,
            // the pixel x = 2, y = 1 starts at byte (22 + 2) * 4 = 96.
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] = qFromBigEndian<quint32>(pixels.constData() + (qsizetype(y) * width + x) * 4);
        }
        images << image;
    }
    argument.endArray();
    return images;
}

QStringList shownRows(const MenuRow &menu)
{
    QStringList rows;
    // Direct children only, in menu order: a submenu shows up as its own row, without its
    // contents.
    for (const MenuRow &row : menu.children)
        if (row.isVisible())
            rows << (row.isSeparator() ? QStringLiteral("---") : row.label());
    return rows;
}

// Returns the first match among the direct children, or null. The pointer leads into `menu`, which
// must outlive it, so do not pass a temporary.
const MenuRow *rowLabelled(const MenuRow &menu, const QString &label)
{
    for (const MenuRow &row : menu.children)
        if (row.isVisible() && !row.isSeparator() && row.label() == label)
            return &row;
    return nullptr;
}

} // namespace sni
