/*
 * Publishes speakers and audio sources as a tree of D-Bus objects that scripts can read and
 * control. snapshot() describes the present state as paths, interfaces and properties; refresh()
 * compares it with the last published one and sends signals for the differences. An incoming call
 * goes through handleMessage(), which refreshes, finds the object, lets call() do the work and
 * refreshes again. Connecting a speaker can take longer: its caller may be answered later, when a
 * state change or an error reaches speakerChanged(). Notifications are queued to the model's own
 * thread before they touch its state.
 */
#include "app/CWScriptingModel.h"

#include "app/CWAudioBoardInterface.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "engine/CWRTSPError.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/CWSpeakerCabinetInterface.h"
#include "virirez/FNApplicationReference.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>
#include <QSet>

namespace {

constexpr int kLongestString = 4096;
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kObjectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
const QString kPropertyReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");

// Counts up for the life of the process and is not stored, so a source's number, and the path made
// from it, hold for this run only.
qint64 g_nextUniqueID = 0;

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

// This text and the ones below are pasted into the introspection reply as they stand. They must
// agree with the properties that snapshot() fills in and the signatures that call() checks, so
// change them together.
const char kApplicationXml[] = R"(  <interface name="com.rizudoza.Zizarid.Application">
    <property name="AllSpeakers" type="ao" access="read"/>
    <property name="ApplicationSources" type="ao" access="read"/>
    <property name="DeviceSources" type="ao" access="read"/>
    <property name="SystemAudioSources" type="ao" access="read"/>
    <property name="CurrentSource" type="o" access="readwrite"/>
    <property name="VolumeLinked" type="b" access="readwrite"/>
    <property name="LocalMonitored" type="b" access="read"/>
    <method name="MakeSource">
      <arg name="kind" type="s" direction="in"/>
      <arg name="applicationFile" type="s" direction="in"/>
      <arg name="index" type="i" direction="in"/>
      <arg name="source" type="o" direction="out"/>
    </method>
    <method name="RemoveApplicationSource">
      <arg name="source" type="o" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects">
      <arg name="objects" type="a{oa{sa{sv}}}" direction="out"/>
    </method>
    <signal name="InterfacesAdded">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="a{sa{sv}}"/>
    </signal>
    <signal name="InterfacesRemoved">
      <arg name="object" type="o"/>
      <arg name="interfaces" type="as"/>
    </signal>
  </interface>
)";

const char kSpeakerXml[] = R"(  <interface name="com.rizudoza.Zizarid.Speaker">
    <property name="UniqueID" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Connected" type="b" access="read"/>
    <method name="Connect">
      <arg name="password" type="s" direction="in"/>
    </method>
    <method name="Disconnect"/>
  </interface>
)";

const char kSourceXml[] = R"(  <interface name="com.rizudoza.Zizarid.Source">
    <property name="UniqueID" type="x" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Kind" type="s" access="read"/>
  </interface>
)";

const char kApplicationSourceXml[] = R"(  <interface name="com.rizudoza.Zizarid.ApplicationSource">
    <property name="ApplicationFile" type="s" access="readwrite"/>
  </interface>
)";

const char kPropertiesXml[] = R"(  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface" type="s"/>
      <arg name="changed" type="a{sv}"/>
      <arg name="invalidated" type="as"/>
    </signal>
  </interface>
)";

QString kindName(CWScriptAudioSource::Kind kind)
{
    switch (kind) {
    case CWScriptAudioSource::Kind::Application: return QStringLiteral("application");
    case CWScriptAudioSource::Kind::Device: return QStringLiteral("device");
    case CWScriptAudioSource::Kind::System: return QStringLiteral("system");
    }
    // Reached only by a value outside the enumeration, since the switch names each kind.
    return {};
}

bool sameTargets(const std::shared_ptr<CWAudioTarget> &a, const std::shared_ptr<CWAudioTarget> &b)
{
    // Two missing targets count as equal, a missing and a present one do not. Past this test both
    // pointers can be dereferenced.
    if (!a || !b)
        return !a && !b;
    return a->isEqual(*b);
}

/// None when `path` is not an application (a desktop entry or a program).
std::shared_ptr<CWAudioTarget> applicationTarget(const QString &path)
{
    auto reference = FNApplicationReference::applicationReferenceWithPath(path);
    if (!reference)
        return nullptr;
    return CWAudioTarget::applicationReferenceTarget(std::move(reference));
}

QList<QDBusObjectPath> pathList(const QStringList &paths)
{
    QList<QDBusObjectPath> list;
    for (const QString &path : paths)
        list << QDBusObjectPath(path);
    return list;
}

} // namespace

bool CWScriptAudioSource::isEqual(const CWScriptAudioSource &other) const
{
    // The number plays no part, so a freshly made source can be compared with the listed ones.
    return m_kind == other.m_kind && sameTargets(m_target, other.m_target);
}

QString CWScriptAudioSource::name() const
{
    return m_target ? m_target->humanReadableDescription() : QString();
}

qint64 CWScriptAudioSource::uniqueID() const
{
    // The number is given out at the first question, not when the source is made, so a source made
    // for a comparison and thrown away uses none up. Zero is a real number here: the first source
    // asked gets 0, and the test is whether a value is there at all.
    if (!m_uniqueID)
        m_uniqueID = g_nextUniqueID++;
    return *m_uniqueID;
}

QString CWScriptAudioSource::applicationFile() const
{
    const auto reference = m_target ? m_target->applicationReference() : nullptr;
    return reference ? reference->path() : QString();
}

void CWScriptAudioSource::setApplicationFile(const QString &path)
{
    // The number stays, so the object keeps its path while it turns to another application. A path
    // that is no application leaves the source without a target, which is why setProperty() tries
    // the path first.
    m_target = applicationTarget(path);
}

CWScriptingEnvironment CWScriptingModel::applicationEnvironment(std::function<std::shared_ptr<CWAudioBoardInterface>()> board)
{
    CWScriptingEnvironment environment;
    // The model calls these functions when it needs the answer, so a board made later or
    // preferences changed since are seen; only the system target is asked for just once, by the
    // constructor. An environment may leave functions unset: the model tests each before calling
    // it.
    environment.board = std::move(board);
    environment.rememberedApplications = [] { return CWPreferences::sharedPrefs().autosaveApplications(); };
    environment.defaultApplicationPaths = [] { return CWAudioSource::defaultApplicationPaths(); };
    environment.inputDevices = [] { return LMKAudioDeviceCenter::sharedCenter().connectedInputDevices(); };
    environment.systemAudioTarget = [] { return std::shared_ptr<CWAudioTarget>(CWAudioTarget::systemAudioTarget()); };
    return environment;
}

CWScriptingModel::CWScriptingModel(CWScriptingEnvironment environment, QObject *parent)
    : QDBusVirtualObject(parent), m_environment(std::move(environment))
{
    // Qt must know how to write these nested maps before they can go into a message;
    // InterfacesAdded and the reply to GetManagedObjects carry them.
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjects>();
    // The system source is made once and kept, so its number and path stay the same. Without a
    // target there is no system source at all.
    if (m_environment.systemAudioTarget)
        if (auto target = m_environment.systemAudioTarget())
            m_systemSource = std::make_shared<CWScriptAudioSource>(CWScriptAudioSource::Kind::System, target);

    // Speakers change state on the main thread or elsewhere; the model answers on its own thread.
    auto &center = NotificationCenter::defaultCenter();
    center.addObserver(this, CWSpeakerDidChangeStateNotification, nullptr, [this](const Notification &n) {
        // What is needed is copied out here, since the queued call runs later. Of the speaker only
        // the address travels: speakerChanged() compares it and does not read through it, as the
        // speaker may be gone by then.
        const void *object = n.object;
        const std::uint32_t state = n.userInfo.value(CWSpeakerNewStateKey).toUInt();
        QMetaObject::invokeMethod(this, [this, object, state] { speakerChanged(object, state, std::nullopt); }, Qt::QueuedConnection);
    });
    center.addObserver(this, CWSpeakerDidReceiveErrorNotification, nullptr, [this](const Notification &n) {
        const void *object = n.object;
        const QVariant error = n.userInfo.value(CWSpeakerErrorKey);
        QMetaObject::invokeMethod(this, [this, object, error] { speakerChanged(object, std::nullopt, error); }, Qt::QueuedConnection);
    });
    // Speakers found, lost or renamed, the source chosen, volume linking, devices plugged in and
    // the remembered applications are listed anew as soon as whoever changed them says so.
    for (const QString &name : {CWSpeakerCabinetDidAddSpeakerNotification, CWSpeakerCabinetDidRemoveSpeakerNotification,
                                CWSpeakerDidChangeNameNotification, SVDeviceSpeakerDidChangeNotification,
                                CWSpeakerCabinetDidChangeLinksVolumeNotification, CWAudioSourceChangedTargetNotification,
                                LMKAudioDeviceCenterDevicesDidChangeNotification, LMKAudioDeviceNameDidChangeNotification,
                                NSUserDefaultsDidChangeNotification})
        center.addObserver(this, name, nullptr, [this](const Notification &) { queueRefresh(); });
}

CWScriptingModel::~CWScriptingModel()
{
    // The callbacks capture this object, so they go first. Calls already queued to it are dropped
    // by Qt when the QObject is destroyed.
    NotificationCenter::defaultCenter().removeObserver(this);
    unregister();
}

bool CWScriptingModel::registerOn(QDBusConnection connection)
{
    // SubPath brings calls for the paths below the root to handleMessage() too, so speakers and
    // sources need no registration of their own as they come and go.
    if (!connection.registerVirtualObject(kRootPath, this, QDBusConnection::SubPath))
        return false;
    m_connection = connection;
    // Comes after m_connection is set, as refresh() sends its signals only with a connection.
    refresh();
    return true;
}

void CWScriptingModel::unregister()
{
    if (m_connection)
        m_connection->unregisterObject(kRootPath);
    // From here on send() drops its messages and refresh() updates the published state without
    // sending signals.
    m_connection.reset();
}

QString CWScriptingModel::escapePathElement(const QString &text)
{
    // Letters and digits stay; each other byte of the UTF-8 form becomes an underscore and two hex
    // digits, so "a-b" gives a_2db and an underscore gives _5f. Because the underscore itself is
    // escaped, different byte sequences cannot end as the same element. The lone underscore stands
    // for the empty text and cannot arise in another way.
    if (text.isEmpty())
        return QStringLiteral("_");
    QString escaped;
    for (const char byte : text.toUtf8()) {
        // Through unsigned char the bytes above 127 stay positive and print as two digits: é
        // becomes _c3_a9.
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            escaped += QChar(c);
        else
            escaped += QStringLiteral("_%1").arg(c, 2, 16, QChar('0'));
    }
    return escaped;
}

std::shared_ptr<CWSpeakerCabinetInterface> CWScriptingModel::cabinet() const
{
    // No board function, no board or a board without a cabinet all end as null; the speaker list
    // is then empty and VolumeLinked reads false.
    const auto board = m_environment.board ? m_environment.board() : nullptr;
    return board ? board->speakerCabinet() : nullptr;
}

QList<std::shared_ptr<CWSpeaker>> CWScriptingModel::speakers() const
{
    QList<std::shared_ptr<CWSpeaker>> list;
    QSet<QString> seen;
    if (const auto c = cabinet())
        for (const auto &speaker : c->allSpeakers())
            // Two speakers under one identifier would share a path: the first keeps it.
            if (speaker && !seen.contains(speaker->scriptingIdentifier())) {
                seen.insert(speaker->scriptingIdentifier());
                list << speaker;
            }
    return list;
}

void CWScriptingModel::updateApplicationSources()
{
    // A remembered list counts even when it is empty; the default applications are used only when
    // there is no list at all.
    std::optional<QVariantList> remembered = m_environment.rememberedApplications ? m_environment.rememberedApplications()
                                                                                  : std::nullopt;
    QVariantList entries;
    if (remembered) {
        entries = *remembered;
    } else if (m_environment.defaultApplicationPaths) {
        for (const QString &path : m_environment.defaultApplicationPaths())
            entries << path;
    }
    for (const QVariant &entry : entries) {
        const QString path = CWPreferences::applicationPathOfAutosaveEntry(entry);
        // An entry whose file no longer exists is passed over, not reported.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        auto target = applicationTarget(path);
        if (!target)
            continue;
        auto source = std::make_shared<CWScriptAudioSource>(CWScriptAudioSource::Kind::Application, target);
        // Added only when no listed source has the same target, so repeated refreshes do not pile
        // up copies. Nothing is taken out here: a source that a script made, or one no longer
        // remembered, stays listed.
        bool present = false;
        for (const auto &existing : m_applicationSources)
            present = present || existing->isEqual(*source);
        if (!present)
            m_applicationSources << source;
    }
}

void CWScriptingModel::updateDeviceSources()
{
    QList<std::shared_ptr<CWAudioTarget>> targets;
    if (m_environment.inputDevices)
        for (const auto &device : m_environment.inputDevices())
            if (device)
                targets << std::shared_ptr<CWAudioTarget>(CWAudioTarget::audioDeviceTarget(device));
    QList<std::shared_ptr<CWScriptAudioSource>> merged;
    // Sources of devices still connected are kept as the same objects, so their numbers and paths
    // last. With sources for A and B, and B and C connected, A goes, B keeps its number and C is
    // appended with a new one.
    for (const auto &source : m_deviceSources) {
        bool present = false;
        for (const auto &target : targets)
            present = present || sameTargets(source->target(), target);
        if (present)
            merged << source;
    }
    // Looked up in the merged list, not the old one, so a device reported twice still gets one
    // source.
    for (const auto &target : targets) {
        bool present = false;
        for (const auto &source : merged)
            present = present || sameTargets(source->target(), target);
        if (!present)
            merged << std::make_shared<CWScriptAudioSource>(CWScriptAudioSource::Kind::Device, target);
    }
    m_deviceSources = merged;
}

QList<std::shared_ptr<CWScriptAudioSource>> CWScriptingModel::allSources() const
{
    // This order decides which source currentSource() finds when two share a target: applications
    // in list order, then devices, then the system.
    QList<std::shared_ptr<CWScriptAudioSource>> all = m_applicationSources + m_deviceSources;
    if (m_systemSource)
        all << m_systemSource;
    return all;
}

std::shared_ptr<CWScriptAudioSource> CWScriptingModel::currentSource() const
{
    // The board knows a target, not a source, so the source is found by comparing targets. A
    // target that matches no listed source gives null, and snapshot() then reports no current
    // source.
    const auto board = m_environment.board ? m_environment.board() : nullptr;
    const auto current = board ? board->sourceTarget() : nullptr;
    if (!current)
        return nullptr;
    for (const auto &source : allSources())
        if (source->target() && source->target()->isEqual(*current))
            return source;
    return nullptr;
}

QString CWScriptingModel::pathOf(const CWSpeaker &speaker) const
{
    return kRootPath + QStringLiteral("/speakers/") + escapePathElement(speaker.scriptingIdentifier());
}

QString CWScriptingModel::pathOf(const CWScriptAudioSource &source) const
{
    // The source numbered 3 is at kRootPath followed by /sources/3. Asking for the path gives the
    // source its number if it has none yet.
    return kRootPath + QStringLiteral("/sources/") + QString::number(source.uniqueID());
}

std::shared_ptr<CWSpeaker> CWScriptingModel::speakerAt(const QString &path) const
{
    // Compares paths made anew from each speaker instead of undoing the escaping, so it goes by
    // the same rule and the same list as snapshot().
    for (const auto &speaker : speakers())
        if (pathOf(*speaker) == path)
            return speaker;
    return nullptr;
}

std::shared_ptr<CWScriptAudioSource> CWScriptingModel::sourceAt(const QString &path) const
{
    for (const auto &source : allSources())
        if (pathOf(*source) == path)
            return source;
    return nullptr;
}

QMap<QString, CWScriptingModel::Properties> CWScriptingModel::snapshot() const
{
    QMap<QString, Properties> objects;
    QStringList speakerPaths, applicationPaths, devicePaths, systemPaths;
    for (const auto &speaker : speakers()) {
        const QString path = pathOf(*speaker);
        speakerPaths << path;
        objects[path][kSpeakerInterface] = {{QStringLiteral("UniqueID"), speaker->scriptingIdentifier()},
                                            {QStringLiteral("Name"), speaker->displayName()},
                                            {QStringLiteral("Connected"), speaker->state() == CWSpeakerStateConnected}};
    }
    // Files the path in the list it is given, so each kind ends up in its own property of the
    // root. Application sources get a second interface, whose file is empty while they have no
    // target.
    const auto describe = [&](const std::shared_ptr<CWScriptAudioSource> &source, QStringList &paths) {
        const QString path = pathOf(*source);
        paths << path;
        objects[path][kSourceInterface] = {{QStringLiteral("UniqueID"), source->uniqueID()},
                                           {QStringLiteral("Name"), source->name()},
                                           {QStringLiteral("Kind"), kindName(source->kind())}};
        if (source->kind() == CWScriptAudioSource::Kind::Application)
            objects[path][kApplicationSourceInterface] = {{QStringLiteral("ApplicationFile"), source->applicationFile()}};
    };
    for (const auto &source : m_applicationSources)
        describe(source, applicationPaths);
    for (const auto &source : m_deviceSources)
        describe(source, devicePaths);
    if (m_systemSource)
        describe(m_systemSource, systemPaths);
    const auto current = currentSource();
    const auto c = cabinet();
    // A D-Bus object path cannot be empty, so the path / stands for no current source.
    objects[kRootPath][kApplicationInterface] = {
        {QStringLiteral("AllSpeakers"), QVariant::fromValue(pathList(speakerPaths))},
        {QStringLiteral("ApplicationSources"), QVariant::fromValue(pathList(applicationPaths))},
        {QStringLiteral("DeviceSources"), QVariant::fromValue(pathList(devicePaths))},
        {QStringLiteral("SystemAudioSources"), QVariant::fromValue(pathList(systemPaths))},
        {QStringLiteral("CurrentSource"), QVariant::fromValue(QDBusObjectPath(current ? pathOf(*current) : QStringLiteral("/")))},
        {QStringLiteral("VolumeLinked"), c && c->linksVolumeToSystem()},
        // The application monitors nothing locally while it sends.
        {QStringLiteral("LocalMonitored"), false}};
    return objects;
}

void CWScriptingModel::queueRefresh()
{
    // Several notifications in a row lead to one refresh: the first sets the flag and queues it,
    // those that follow find the flag set and leave. The exchange tests and sets in one step,
    // because notifications can come from different threads.
    if (m_refreshQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the work, so a change that arrives during refresh() queues another one
        // and is not lost.
        m_refreshQueued = false;
        // Before it is on the bus there is nobody to tell; registering lists everything.
        if (m_connection)
            refresh();
    }, Qt::QueuedConnection);
}

void CWScriptingModel::refresh()
{
    // The source lists are brought up to date first, because snapshot() only reads them.
    updateApplicationSources();
    updateDeviceSources();
    const QMap<QString, Properties> now = snapshot();
    if (m_connection) {
        // Objects that have gone are announced with the names of the interfaces they last had. The
        // root is passed over here and among the new objects below, since these signals are sent
        // from it.
        for (auto it = m_published.cbegin(); it != m_published.cend(); ++it) {
            if (now.contains(it.key()) || it.key() == kRootPath)
                continue;
            QDBusMessage removed = QDBusMessage::createSignal(kRootPath, kObjectManagerInterface, QStringLiteral("InterfacesRemoved"));
            removed << QVariant::fromValue(QDBusObjectPath(it.key())) << QStringList(it.value().keys());
            m_connection->send(removed);
        }
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            // A path not published before is announced whole; a known one has its properties
            // compared, and sends nothing when they are the same.
            const auto old = m_published.constFind(it.key());
            if (old == m_published.cend()) {
                if (it.key() == kRootPath)
                    continue;
                QDBusMessage added = QDBusMessage::createSignal(kRootPath, kObjectManagerInterface, QStringLiteral("InterfacesAdded"));
                added << QVariant::fromValue(QDBusObjectPath(it.key())) << QVariant::fromValue(InterfaceMap(it.value()));
                m_connection->send(added);
                continue;
            }
            for (auto iface = it.value().cbegin(); iface != it.value().cend(); ++iface) {
                QVariantMap changed;
                const QVariantMap before = old.value().value(iface.key());
                // Only the properties that differ go into the signal, with their new values. A
                // speaker that connects sends Connected alone, without its Name; a speaker that
                // appears also changes AllSpeakers on the root.
                for (auto property = iface.value().cbegin(); property != iface.value().cend(); ++property)
                    if (before.value(property.key()) != property.value())
                        changed.insert(property.key(), property.value());
                if (changed.isEmpty())
                    continue;
                QDBusMessage signal = QDBusMessage::createSignal(it.key(), kPropertiesInterface, QStringLiteral("PropertiesChanged"));
                // The empty list is the signal's third argument, the properties named without a
                // value; here each change carries its value.
                signal << iface.key() << changed << QStringList();
                m_connection->send(signal);
            }
        }
    }
    // Replaced even without a connection, because the object lookup in handleMessage() and the
    // reply to GetManagedObjects read from it.
    m_published = now;
}

QString CWScriptingModel::introspect(const QString &path) const
{
    // Qt asks for the root and for paths below it; nodes list what is beneath.
    const QMap<QString, Properties> objects = snapshot();
    QString xml;
    // A path in between, such as kRootPath followed by /speakers, is no object itself: it gets no
    // interfaces, only its child nodes.
    if (objects.contains(path)) {
        const Properties &interfaces = objects[path];
        if (path == kRootPath)
            xml += QLatin1String(kApplicationXml);
        if (interfaces.contains(kSpeakerInterface))
            xml += QLatin1String(kSpeakerXml);
        if (interfaces.contains(kSourceInterface))
            xml += QLatin1String(kSourceXml);
        if (interfaces.contains(kApplicationSourceInterface))
            xml += QLatin1String(kApplicationSourceXml);
        xml += QLatin1String(kPropertiesXml);
    }
    QSet<QString> children;
    // The closing slash keeps a sibling whose name merely starts the same from counting as a
    // child. For a speaker x, the root gives the child speakers and the speakers node gives x; the
    // set reduces many speakers to that one child of the root.
    const QString prefix = path.endsWith('/') ? path : path + '/';
    for (auto it = objects.cbegin(); it != objects.cend(); ++it)
        if (it.key().startsWith(prefix))
            children.insert(it.key().mid(prefix.size()).section('/', 0, 0));
    QStringList sorted(children.cbegin(), children.cend());
    sorted.sort();
    for (const QString &child : sorted)
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
    return xml;
}

void CWScriptingModel::send(const QDBusMessage &message)
{
    if (m_connection)
        m_connection->send(message);
}

bool CWScriptingModel::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // Answering false leaves these two to Qt, which calls introspect() to build its introspection
    // reply.
    if (message.interface() == QStringLiteral("org.freedesktop.DBus.Introspectable")
        || message.interface() == QStringLiteral("org.freedesktop.DBus.Peer"))
        return false;
    // Replies go out through m_connection, so when there is none the connection that brought the
    // call is taken.
    if (!m_connection)
        m_connection = connection;
    // Comes before the lookup, so the object found and the property values read match the speakers
    // and sources that call() is about to work on.
    refresh();
    const auto object = m_published.constFind(message.path());
    if (object == m_published.cend()) {
        send(message.createErrorReply(kUnknownObject, QStringLiteral("No object at %1").arg(message.path())));
        return true;
    }
    // call() clears this when the answer is sent elsewhere. Otherwise the reply goes out first,
    // and the refresh after it announces what the call changed.
    bool handled = true;
    const QDBusMessage reply = call(message, object.value(), &handled);
    if (handled)
        send(reply);
    refresh();
    return true;
}

QDBusMessage CWScriptingModel::call(const QDBusMessage &message, const Properties &properties, bool *handled)
{
    const QString interface = message.interface();
    const QString member = message.member();
    const QString signature = message.signature();
    const QVariantList args = message.arguments();
    const auto bad = [&](const QString &text) { return message.createErrorReply(kInvalidArgs, text); };
    // Runs before any branch reads the arguments. A string argument of 4096 characters passes, one
    // of 4097 is refused.
    for (const QVariant &arg : args)
        if (arg.typeId() == QMetaType::QString && arg.toString().size() > kLongestString)
            return bad(QStringLiteral("An argument is longer than %1 characters").arg(kLongestString));

    // D-Bus lets a caller leave the interface out; the member name then decides. The branches
    // below allow for the same.
    if (interface == kPropertiesInterface || (interface.isEmpty() && (member == "Get" || member == "GetAll" || member == "Set"))) {
        // The signature is checked before args is indexed: ss guarantees the two strings read
        // here. The other branches that read args rely on the same kind of check, so keep
        // signature and indexes together.
        if (member == QStringLiteral("Get") && signature == QStringLiteral("ss")) {
            // An unknown interface gives an empty map and so ends as an unknown property. GetAll
            // has to test for it by name, because an empty map would look like a proper answer
            // there.
            const QVariantMap values = properties.value(args[0].toString());
            if (!values.contains(args[1].toString()))
                return message.createErrorReply(kUnknownProperty, QStringLiteral("No property %1.%2").arg(args[0].toString(), args[1].toString()));
            return message.createReply(QVariant::fromValue(QDBusVariant(values.value(args[1].toString()))));
        }
        if (member == QStringLiteral("GetAll") && signature == QStringLiteral("s")) {
            if (!properties.contains(args[0].toString()))
                return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                                QStringLiteral("No interface %1 here").arg(args[0].toString()));
            return message.createReply(properties.value(args[0].toString()));
        }
        if (member == QStringLiteral("Set") && signature == QStringLiteral("ssv")) {
            // Only properties this object has get through, so setProperty() can treat what it does
            // not handle as read-only rather than unknown.
            if (!properties.value(args[0].toString()).contains(args[1].toString()))
                return message.createErrorReply(kUnknownProperty, QStringLiteral("No property %1.%2").arg(args[0].toString(), args[1].toString()));
            return setProperty(message, args[0].toString(), args[1].toString(), args[2].value<QDBusVariant>().variant());
        }
        return bad(QStringLiteral("%1 does not take (%2)").arg(member, signature));
    }
    if (interface == kObjectManagerInterface || (interface.isEmpty() && member == "GetManagedObjects")) {
        // The object manager answers on the root alone, and leaves the root out of its list, just
        // as the added and removed signals do.
        if (message.path() != kRootPath || member != QStringLiteral("GetManagedObjects"))
            return message.createErrorReply(kUnknownMethod, QStringLiteral("No method %1.%2 here").arg(interface, member));
        if (!signature.isEmpty())
            return bad(QStringLiteral("GetManagedObjects takes no arguments"));
        ManagedObjects objects;
        for (auto it = m_published.cbegin(); it != m_published.cend(); ++it)
            if (it.key() != kRootPath)
                objects.insert(QDBusObjectPath(it.key()), it.value());
        return message.createReply(QVariant::fromValue(objects));
    }
    // The object's own interfaces decide which methods it has, so MakeSource called on a speaker's
    // path falls through to the unknown method error at the end.
    if (properties.contains(kApplicationInterface) && (interface == kApplicationInterface || interface.isEmpty())) {
        if (member == QStringLiteral("MakeSource"))
            return signature == QStringLiteral("ssi") ? makeSource(message) : bad(QStringLiteral("MakeSource takes (ssi)"));
        if (member == QStringLiteral("RemoveApplicationSource"))
            return signature == QStringLiteral("o") ? removeApplicationSource(message)
                                                    : bad(QStringLiteral("RemoveApplicationSource takes (o)"));
    }
    if (properties.contains(kSpeakerInterface) && (interface == kSpeakerInterface || interface.isEmpty())) {
        const auto speaker = speakerAt(message.path());
        if (member == QStringLiteral("Connect")) {
            if (signature != QStringLiteral("s"))
                return bad(QStringLiteral("Connect takes (s): a password, or an empty string"));
            *handled = false;
            // connectSpeaker() sends the answer itself, now or later. With handled cleared, the
            // empty message returned below is not sent.
            connectSpeaker(message, speaker, args[0].toString());
            return {};
        }
        if (member == QStringLiteral("Disconnect")) {
            if (!signature.isEmpty())
                return bad(QStringLiteral("Disconnect takes no arguments"));
            // Answered without waiting for the speaker to become idle; the later change of
            // Connected reaches scripts as a property signal.
            speaker->disconnect();
            return message.createReply();
        }
    }
    return message.createErrorReply(kUnknownMethod, QStringLiteral("No method %1.%2 at %3").arg(interface, member, message.path()));
}

QDBusMessage CWScriptingModel::setProperty(const QDBusMessage &message, const QString &interface, const QString &name,
                                           const QVariant &value)
{
    const auto bad = [&](const QString &text) { return message.createErrorReply(kInvalidArgs, text); };
    if (interface == kApplicationInterface && name == QStringLiteral("VolumeLinked")) {
        // The type must match exactly: the number 1 or the text "true" is refused rather than
        // converted.
        if (value.typeId() != QMetaType::Bool)
            return bad(QStringLiteral("VolumeLinked is a boolean"));
        if (const auto c = cabinet())
            c->setLinksVolumeToSystem(value.toBool());
        return message.createReply();
    }
    if (interface == kApplicationInterface && name == QStringLiteral("CurrentSource")) {
        // A string that holds the path is refused as well; the value has to be sent as type o.
        if (value.userType() != qMetaTypeId<QDBusObjectPath>())
            return bad(QStringLiteral("CurrentSource is an object path"));
        const auto source = sourceAt(value.value<QDBusObjectPath>().path());
        if (!source)
            return bad(QStringLiteral("%1 is not a source").arg(value.value<QDBusObjectPath>().path()));
        // A source made with an empty file has no target until one is set, so there would be
        // nothing to hand to the board.
        if (!source->target())
            return bad(QStringLiteral("The source captures nothing yet: set its ApplicationFile first"));
        const auto board = m_environment.board ? m_environment.board() : nullptr;
        if (!board)
            return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("The audio side is not running"));
        // The choice is not stored in the model. The board gets the target, and currentSource()
        // finds the source again from it, so a choice made in the application and one made by a
        // script are reported the same way.
        board->setSourceTarget(source->target());
        return message.createReply();
    }
    if (interface == kApplicationSourceInterface && name == QStringLiteral("ApplicationFile")) {
        if (value.typeId() != QMetaType::QString)
            return bad(QStringLiteral("ApplicationFile is a string"));
        // Tried before the change, so a wrong path leaves the source's present application in
        // place. The reply repeats at most 200 characters of it.
        if (!applicationTarget(value.toString()))
            return bad(QStringLiteral("No application at %1").arg(value.toString().left(200)));
        // call() has checked that this object carries the property, and only application sources
        // do, so the path leads to one of them.
        sourceAt(message.path())->setApplicationFile(value.toString());
        return message.createReply();
    }
    // Reached by a property that exists but has no branch above, such as a speaker's Name.
    return message.createErrorReply(kPropertyReadOnly, QStringLiteral("%1.%2 is read-only").arg(interface, name));
}

QDBusMessage CWScriptingModel::makeSource(const QDBusMessage &message)
{
    // call() has checked the signature ssi, so all three arguments are there with these types.
    const QString kind = message.arguments()[0].toString();
    const QString file = message.arguments()[1].toString();
    const int index = message.arguments()[2].toInt();
    // These kinds exist, but their sources come from the connected devices and the system, so they
    // get an error different from that of an unknown kind.
    if (kind == QStringLiteral("device") || kind == QStringLiteral("system"))
        return message.createErrorReply(kReceiversCantHandleCommandError,
                                        QStringLiteral("Scripts cannot make %1 sources (error 4, NSReceiversCantHandleCommandScriptError)").arg(kind));
    if (kind != QStringLiteral("application"))
        return message.createErrorReply(kInvalidArgs, QStringLiteral("No kind of source \"%1\": application is the one a script makes").arg(kind.left(200)));
    // With three sources listed, 0 to 3 are valid positions and -1 appends, the same as 3; -2 and
    // 4 are refused.
    if (index < -1 || index > m_applicationSources.size())
        return message.createErrorReply(kInvalidArgs, QStringLiteral("Index %1 is outside 0…%2 (or -1 to append)").arg(index).arg(m_applicationSources.size()));
    // An empty file is allowed: the source is then made without a target and can be chosen only
    // after its ApplicationFile is set.
    if (!file.isEmpty() && !applicationTarget(file))
        return message.createErrorReply(kInvalidArgs, QStringLiteral("No application at %1").arg(file));
    auto source = std::make_shared<CWScriptAudioSource>(CWScriptAudioSource::Kind::Application,
                                                        file.isEmpty() ? nullptr : applicationTarget(file));
    m_applicationSources.insert(index < 0 ? m_applicationSources.size() : index, source);
    // The new source gets its number here, through pathOf(). The caller has this path before the
    // refresh in handleMessage() announces the object.
    return message.createReply(QVariant::fromValue(QDBusObjectPath(pathOf(*source))));
}

QDBusMessage CWScriptingModel::removeApplicationSource(const QDBusMessage &message)
{
    const QString path = message.arguments()[0].value<QDBusObjectPath>().path();
    qsizetype index = -1;
    for (qsizetype i = 0; i < m_applicationSources.size(); ++i)
        if (pathOf(*m_applicationSources[i]) == path)
            index = i;
    if (index < 0)
        return message.createErrorReply(kInvalidArgs, QStringLiteral("%1 is not an application source").arg(path));
    // The last application source stays.
    if (m_applicationSources.size() < 2)
        return message.createReply();
    // Asked before the removal, since currentSource() searches the list and could not find the
    // source afterwards.
    const bool wasCurrent = currentSource() == m_applicationSources[index];
    m_applicationSources.removeAt(index);
    const auto board = m_environment.board ? m_environment.board() : nullptr;
    // With A current and B next in the list, removing A makes the board turn to B. When the first
    // remaining source has no target, the board keeps the one it has.
    if (wasCurrent && board && m_applicationSources.first()->target())
        board->setSourceTarget(m_applicationSources.first()->target());
    return message.createReply();
}

void CWScriptingModel::connectSpeaker(const QDBusMessage &message, const std::shared_ptr<CWSpeaker> &speaker, const QString &password)
{
    // Tells Qt that the answer is sent by hand, perhaps long after this call has returned;
    // m_pending keeps the message for that.
    message.setDelayedReply(true);
    // A connected speaker is answered at once: a waiting entry would depend on a state change that
    // may not come.
    if (speaker->state() == CWSpeakerStateConnected) {
        send(message.createReply());
        return;
    }
    QVariantMap arguments;
    // An empty password is left out altogether, so the speaker can tell none given from one that
    // was.
    if (!password.isEmpty())
        arguments.insert(QStringLiteral("password"), password);
    // A speaker still switching off takes no connect: the script's connect waits until it is
    // idle and is made then, instead of being dropped and answered with the old session's end.
    if (speaker->state() == CWSpeakerStateDisconnecting) {
        // The stored arguments mark the entry as not begun; speakerChanged() takes them out when
        // the speaker is idle and starts the connect then.
        m_pending.push_back({speaker, message, arguments});
        return;
    }
    // Without stored arguments the entry waits for an outcome. It is listed before the connect
    // starts, so the state changes that follow find it.
    m_pending.push_back({speaker, message, std::nullopt});
    speaker->handleScriptConnectToSpeakers(arguments);
}

void CWScriptingModel::speakerChanged(const void *object, std::optional<std::uint32_t> state, std::optional<QVariant> error)
{
    // Holds the speakers by shared pointer, so they last until their connect is made below.
    std::vector<std::pair<std::shared_ptr<CWSpeaker>, QVariantMap>> connectNow;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Entries hold their speaker weakly. One whose speaker has gone is not skipped but
        // answered with a failure at the next change, whichever speaker that change concerns.
        const auto speaker = it->speaker.lock();
        if (speaker && static_cast<const void *>(speaker.get()) != object) {
            ++it;
            continue;
        }
        // The state is read from the speaker itself, because the queued notification may be older.
        // Taking the arguments out turns the entry into an ordinary one, which later changes
        // answer.
        if (speaker && it->connectWhenIdle) {
            // What ends is the session before the one asked for: its end and its errors are not
            // this connect's answer.
            if (speaker->state() == CWSpeakerStateIdle)
                connectNow.emplace_back(speaker, *std::exchange(it->connectWhenIdle, std::nullopt));
            ++it;
            continue;
        }
        QDBusMessage reply;
        if (!speaker) {
            reply = it->message.createErrorReply(kConnectFailedError, QStringLiteral("The speaker went away"));
        } else if (error) {
            // These two codes get an error name of their own, so a script can tell a refused
            // password from other failures.
            const Error e = error->value<Error>();
            if (e.code() == CWRTSPAuthorizationErrorCode || e.code() == CWRTSPIncorrectPasscodeErrorCode)
                reply = it->message.createErrorReply(
                    kWrongPasswordError, QStringLiteral("Wrong password for speaker \"%1\": %2").arg(speaker->displayName(), e.localizedDescription()));
            else
                reply = it->message.createErrorReply(
                    kConnectFailedError, QStringLiteral("Could not connect to speaker \"%1\": %2").arg(speaker->displayName(), e.localizedDescription()));
        } else if (state == CWSpeakerStateConnected) {
            reply = it->message.createReply();
        } else if (state == CWSpeakerStateIdle) {
            // A speaker that falls idle while an entry waits has ended the attempt without a
            // connection, so the caller gets a failure instead of waiting on.
            reply = it->message.createErrorReply(kConnectFailedError,
                                                 QStringLiteral("Speaker \"%1\" stopped connecting").arg(speaker->displayName()));
        } else {
            // Any other state is no outcome yet, and the entry stays for the next change.
            ++it;
            continue;
        }
        send(reply);
        // erase() returns the entry after the removed one, so this path has no ++it. Removing the
        // entry also makes sure its message is answered once.
        it = m_pending.erase(it);
    }
    // Made after the look above: a connect can change the speaker's state, and come back here, at once.
    for (const auto &[speaker, arguments] : connectNow)
        speaker->handleScriptConnectToSpeakers(arguments);
    // Comes last, so a waiting script has its reply before the change of Connected is announced.
    // It runs even when no entry was waiting, which is how ordinary state changes reach the bus.
    refresh();
}

