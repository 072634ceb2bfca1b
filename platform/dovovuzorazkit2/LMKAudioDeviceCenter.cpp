/*
 * Keeps the table of devices in step with what the backend reports. The snapshot answered when a
 * backend starts and the later ones it sends both go through `apply`, which updates the table
 * under m_mutex, then lets go of it to post notifications and call observers. Lookups read the
 * table under the same mutex. Where a device's mutex is needed as well, the centre's is taken
 * first; keep that order, or two threads can deadlock.
 */
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"

#include "foundation/NotificationCenter.h"

#include <QVariantMap>

#include <set>

std::shared_ptr<LMKAudioBackend> LMKMakeDefaultAudioBackend();

namespace {
// Guards only g_pendingBackend, which carries a backend from `setBackend` into the creation of the
// centre.
std::mutex g_centerMutex;
std::shared_ptr<LMKAudioBackend> g_pendingBackend;
} // namespace

LMKAudioDeviceCenter &LMKAudioDeviceCenter::sharedCenter()
{
    // Made once and never destroyed: device nodes and listeners may outlive static destruction.
    static LMKAudioDeviceCenter *center = [] {
        auto *c = new LMKAudioDeviceCenter;
        std::shared_ptr<LMKAudioBackend> backend;
        {
            std::lock_guard lock(g_centerMutex);
            backend = std::move(g_pendingBackend);
        }
        // Runs after g_centerMutex is released, so starting a backend never holds up that lock.
        c->installBackend(backend ? backend : LMKMakeDefaultAudioBackend());
        return c;
    }();
    return *center;
}

void LMKAudioDeviceCenter::setBackend(std::shared_ptr<LMKAudioBackend> backend)
{
    {
        std::lock_guard lock(g_centerMutex);
        g_pendingBackend = backend;
    }
    // Creating the centre takes the pending backend; an existing centre switches now.
    LMKAudioDeviceCenter &center = sharedCenter();
    // When the call above has just created the centre, it already runs this backend; the
    // comparison avoids stopping and starting it again.
    if (center.backend() != backend)
        center.installBackend(std::move(backend));
}

LMKAudioDeviceCenter::LMKAudioDeviceCenter() = default;

LMKAudioDeviceCenter::~LMKAudioDeviceCenter() = default;

// Only the swap of the pointer happens under the lock. `stop` and `start` run outside it, the old
// backend first, so that its reports end before the new one's begin. A null backend leaves an
// empty snapshot, which disconnects every known device.
void LMKAudioDeviceCenter::installBackend(std::shared_ptr<LMKAudioBackend> backend)
{
    std::shared_ptr<LMKAudioBackend> old;
    {
        std::lock_guard lock(m_mutex);
        old = m_backend;
        m_backend = backend;
    }
    if (old)
        old->stop();
    LMKAudioDeviceSnapshot snapshot;
    if (backend)
        snapshot = backend->start(this);
    // The first install stays silent: it runs inside the static initialisation in `sharedCenter`,
    // and an observer calling `sharedCenter` from there would re-enter that initialisation, which
    // C++ leaves undefined.
    apply(snapshot, old != nullptr);
}

std::shared_ptr<LMKAudioBackend> LMKAudioDeviceCenter::backend() const
{
    std::lock_guard lock(m_mutex);
    return m_backend;
}

void LMKAudioDeviceCenter::backendDidChange(const LMKAudioDeviceSnapshot &snapshot)
{
    apply(snapshot, true);
}

// Compares the snapshot with the table, collecting what changed under the lock and announcing it
// afterwards. If outputs A and B were connected and the snapshot lists B and C, A is marked
// disconnected, C gets a new object, m_order becomes B, C, and the devices notification is posted
// once. Only A posts a connected change, since a new object starts out connected.
void LMKAudioDeviceCenter::apply(const LMKAudioDeviceSnapshot &snapshot, bool notify)
{
    std::vector<std::shared_ptr<LMKAudioDevice>> renamed, connectedChanged, sourceChanged;
    bool membershipChanged = false;
    bool defaultOutputChanged = false;
    std::vector<uint64_t> observers;
    {
        std::lock_guard lock(m_mutex);
        // Direction is part of the key, so an input and an output with the same uid are two
        // devices.
        std::set<std::pair<QString, bool>> present;
        std::vector<std::shared_ptr<LMKAudioDevice>> order;
        for (const LMKAudioDeviceInfo &info : snapshot.devices) {
            const auto key = std::make_pair(info.uid, info.isInput);
            // When a snapshot repeats a device, its first entry counts and later ones are skipped.
            if (!present.insert(key).second)
                continue;
            // Indexing inserts an empty pointer for an unknown key, which the next test turns into
            // a new device.
            auto &device = m_devices[key];
            if (!device) {
                device = std::make_shared<LMKAudioDevice>(info, true);
                membershipChanged = true;
            } else {
                std::lock_guard deviceLock(device->m_mutex);
                if (!device->m_connected) {
                    device->m_connected = true;
                    connectedChanged.push_back(device);
                    membershipChanged = true;
                }
                // These comparisons need the old values, so they must come before m_info is
                // overwritten.
                if (device->m_info.name != info.name || device->m_info.shortName != info.shortName)
                    renamed.push_back(device);
                if (device->m_info.dataSource != info.dataSource)
                    sourceChanged.push_back(device);
                device->m_info = info;
            }
            order.push_back(device);
        }
        // Devices missing from the snapshot stay in the table with their last known info, so the
        // same object is there when they return.
        for (auto &[key, device] : m_devices) {
            if (present.count(key))
                continue;
            std::lock_guard deviceLock(device->m_mutex);
            if (device->m_connected) {
                device->m_connected = false;
                connectedChanged.push_back(device);
                membershipChanged = true;
            }
        }
        m_order = std::move(order);
        defaultOutputChanged = m_defaultOutputUID != snapshot.defaultOutputUID;
        m_defaultOutputUID = snapshot.defaultOutputUID;
        m_defaultInputUID = snapshot.defaultInputUID;
        // Copies tokens rather than functions, so that an observer removed during the calls below
        // is not called.
        for (auto &entry : m_observers)
            observers.push_back(entry.first);
    }
    if (!notify)
        return;
    // m_mutex is free from here on, so code that runs in response may call the centre's lookups,
    // which lock it.
    NotificationCenter &nc = NotificationCenter::defaultCenter();
    for (auto &device : renamed)
        nc.postNotification(LMKAudioDeviceNameDidChangeNotification, device.get());
    for (auto &device : sourceChanged)
        nc.postNotification(LMKAudioDeviceDataSourceDidChangeNotification, device.get());
    for (auto &device : connectedChanged)
        nc.postNotification(LMKAudioDeviceConnectedDidChangeNotification, device.get());
    if (membershipChanged)
        nc.postNotification(LMKAudioDeviceCenterDevicesDidChangeNotification, this);
    if (defaultOutputChanged)
        nc.postNotification(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, this);
    // An observer may remove others while it runs: look each one up again.
    for (uint64_t token : observers) {
        std::function<void()> observer;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_observers.find(token);
            if (it == m_observers.end())
                continue;
            // The copy keeps the function alive even if the observer removes itself while running.
            observer = it->second;
        }
        observer();
    }
}

std::vector<std::shared_ptr<LMKAudioDevice>> LMKAudioDeviceCenter::connectedOutputDevices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<LMKAudioDevice>> devices;
    for (const auto &device : m_order)
        if (!device->isInput())
            devices.push_back(device);
    return devices;
}

std::vector<std::shared_ptr<LMKAudioDevice>> LMKAudioDeviceCenter::connectedInputDevices() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<LMKAudioDevice>> devices;
    for (const auto &device : m_order)
        if (device->isInput())
            devices.push_back(device);
    return devices;
}

// The caller must hold m_mutex. A default uid asked for in the wrong direction, such as
// "@DEFAULT_SINK@" with isInput set, resolves to an empty string and so to nullptr.
std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::lookupLocked(const QString &uid, bool isInput) const
{
    QString resolved = uid;
    if (uid == LMKAudioDeviceDefaultOutputDeviceUID)
        resolved = isInput ? QString() : m_defaultOutputUID;
    else if (uid == LMKAudioDeviceDefaultInputDeviceUID)
        resolved = isInput ? m_defaultInputUID : QString();
    if (resolved.isEmpty())
        return nullptr;
    auto it = m_devices.find({resolved, isInput});
    // The table also keeps disconnected devices, hence the second test.
    if (it == m_devices.end() || !it->second->isConnected())
        return nullptr;
    return it->second;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::deviceWithUID(const QString &uid, bool isInput) const
{
    std::lock_guard lock(m_mutex);
    return lookupLocked(uid, isInput);
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::deviceWithArchive(const QVariant &archive) const
{
    if (archive.typeId() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap map = archive.toMap();
    const QString uid = map.value(QStringLiteral("uid")).toString();
    if (uid.isEmpty())
        return nullptr;
    // An archive without "isInput" is taken as an output, because an absent value converts to
    // false.
    return deviceWithUID(uid, map.value(QStringLiteral("isInput")).toBool());
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::deviceWithLegacyLMKit1PlistRepresentation(const QVariant &plist,
                                                                                                bool isInput) const
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return nullptr;
    const QVariantMap map = plist.toMap();
    // The first key with a non-empty uid decides; if that device is not connected, the other keys
    // are not tried.
    for (const char *key : {"deviceUID", "uid", "UID"}) {
        const QString uid = map.value(QLatin1String(key)).toString();
        if (!uid.isEmpty())
            return deviceWithUID(uid, isInput);
    }
    return nullptr;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::deviceWithID(uint32_t deviceID, bool isInput) const
{
    // Must stay ahead of the lock: both calls lock m_mutex themselves, and it is not recursive.
    // Despite the constant's name, the id yields the default input when isInput is set.
    if (deviceID == LMKAudioDeviceDefaultOutputDeviceID)
        return isInput ? defaultInputDevice() : defaultOutputDevice();
    std::lock_guard lock(m_mutex);
    for (const auto &device : m_order)
        if (device->isInput() == isInput && device->deviceID() == deviceID)
            return device;
    return nullptr;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::defaultOutputDevice() const
{
    std::lock_guard lock(m_mutex);
    return lookupLocked(m_defaultOutputUID, false);
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceCenter::defaultInputDevice() const
{
    std::lock_guard lock(m_mutex);
    return lookupLocked(m_defaultInputUID, true);
}

// Tokens count up from 1, and the map is ordered by token, so observers run in the order they were
// added. One added while `apply` is calling observers waits for the next change.
uint64_t LMKAudioDeviceCenter::addChangeObserver(std::function<void()> observer)
{
    std::lock_guard lock(m_mutex);
    const uint64_t token = m_nextToken++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

// An unknown token is ignored. `apply` calls a copy outside the lock, so when this is called from
// another thread the observer may still be running after it returns.
void LMKAudioDeviceCenter::removeChangeObserver(uint64_t token)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(token);
}
