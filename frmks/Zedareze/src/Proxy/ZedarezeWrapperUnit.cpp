// The proxy component, its instances' registration with the host and their processor connection.

#include "Proxy/ZedarezeWrapperUnit.h"

#include "Catalogue/KSAUCatalogue.h"
#include "Client/KSAUConnectionThread.h"
#include "Client/ZedarezeClient.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Proxy/KSAUFourCharCode.h"
#include "Proxy/KSAUModuleLog.h"
#include "Shared/KSAURenderLog.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUScratchBuffer.h"
#include "Shared/KSAUValueCoding.h"
#include "Shared/KSAUWeakProxy.h"
#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"
#include "xpc/XPCConnection.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <unistd.h>
#include <utility>

namespace {

/// Serialises the opening of proxies: the platform makes the unit inside the open call, and the
/// unit takes its descriptor from here and leaves itself here for the caller.
struct Creation
{
    // Recursive because the constructor takes it again on the thread where `instantiate()` already
    // holds it around the open call.
    std::recursive_mutex mutex;
    KSAUDescriptorPtr pendingDescriptor;
    ZedarezeWrapperUnit *lastCreated = nullptr; // only valid while the mutex is held
};

Creation &creation()
{
    // Allocated and never freed, so the mutex still exists while other statics are destroyed at
    // exit.
    static Creation *shared = new Creation;
    return *shared;
}

struct DescriptorSlot
{
    std::mutex mutex;
    // Tells "not looked up yet" from "looked up and not found", so a failed search is not
    // repeated.
    bool made = false;
    KSAUDescriptorPtr descriptor;
};

DescriptorSlot &descriptorSlot()
{
    static DescriptorSlot *slot = new DescriptorSlot;
    return *slot;
}

AudioComponentDescription proxyComponentDescription()
{
    AudioComponentDescription description;
    // Each code is its four bytes read as a big-endian number: "aufx" is 61 75 66 78 in hex, so
    // 0x61756678. Plain ASCII letters have the same bytes in Mac OS Roman.
    description.componentType = KSAUOSTypeFromFourCharString(QStringLiteral("aufx"));
    description.componentSubType = KSAUOSTypeFromFourCharString(QStringLiteral("KScU"));
    description.componentManufacturer = KSAUOSTypeFromFourCharString(QStringLiteral("ksCU"));
    description.componentFlags = 0;
    description.componentFlagsMask = 0;
    return description;
}

QString descriptionOf(const KSAUDescriptorPtr &descriptor)
{
    return descriptor ? descriptor->description() : QStringLiteral("(null)");
}

double monotonicSeconds()
{
    // A steady clock, so that changing the system time cannot move entries into or out of the
    // crash and hang windows.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// ---- The class ----

KSAUDescriptorPtr ZedarezeWrapperUnit::audioUnitDescriptor()
{
    DescriptorSlot &slot = descriptorSlot();
    std::lock_guard guard(slot.mutex);
    // The first caller registers the class and then searches for it, in that order because the
    // search can only find a registered component. Other callers wait on the mutex and get the
    // finished result, which stays null if nothing was found.
    if (!slot.made) {
        slot.made = true;
        const AudioComponentDescription description = proxyComponentDescription();
        AUAudioUnit::registerSubclass(
            [](const AudioComponentDescription &opened) { return std::make_unique<ZedarezeWrapperUnit>(opened); },
            description, QStringLiteral("Rizudoza: ZedarezeHostProxy"), 1);
        if (AudioComponent component = AudioComponentFindNext(nullptr, &description))
            slot.descriptor = KSAUDescriptor::initWithComponent(component);
    }
    return slot.descriptor;
}

void ZedarezeWrapperUnit::setAudioUnitDescriptor(KSAUDescriptorPtr descriptor)
{
    DescriptorSlot &slot = descriptorSlot();
    std::lock_guard guard(slot.mutex);
    // Counts as the lookup: set before the first use, it keeps `audioUnitDescriptor()` from
    // registering the proxy class at all. A null descriptor makes `instantiate()` end with
    // `KSAUErrorNotFound`.
    slot.made = true;
    slot.descriptor = std::move(descriptor);
}

std::shared_ptr<ZedarezeWrapperUnit> ZedarezeWrapperUnit::instantiateWithConfig(const KSAUInstanceConfigPtr &config, double rate,
                                                                                std::uint32_t channels,
                                                                                const std::optional<QVariantMap> &settings,
                                                                                bool wait, Completion completion)
{
    const QString label = config ? config->hostServiceLabel() : QString();
    // An empty label becomes no label, so that `endHost()` looks for the host by descriptor
    // instead of by an empty name.
    return instantiate(config, label.isEmpty() ? std::nullopt : std::optional<QString>(label), rate, channels, settings, wait,
                       std::move(completion));
}

std::shared_ptr<ZedarezeWrapperUnit> ZedarezeWrapperUnit::instantiateWithDescriptor(
    const KSAUDescriptorPtr &descriptor, const QString &hostServiceLabel, const QString &uid, double rate,
    std::uint32_t channels, const std::optional<QVariantMap> &settings, bool wait, bool liveParameters, Completion completion)
{
    const KSAUInstanceConfigPtr config = KSAUInstanceConfig::initWithDescriptor(descriptor, uid, false, liveParameters);
    // Stored in the config because `instantiateWithConfig()` reads the label back from there.
    config->setHostServiceLabel(hostServiceLabel);
    return instantiateWithConfig(config, rate, channels, settings, wait, std::move(completion));
}

std::shared_ptr<ZedarezeWrapperUnit> ZedarezeWrapperUnit::instantiate(const KSAUInstanceConfigPtr &config,
                                                                      const std::optional<QString> &hostServiceLabel,
                                                                      double rate, std::uint32_t channels,
                                                                      const std::optional<QVariantMap> &settings, bool wait,
                                                                      Completion completion)
{
    FN_PARAMETER_ASSERT(config != nullptr);
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    const KSAUDescriptorPtr proxyDescriptor = audioUnitDescriptor();
    AudioComponent component = proxyDescriptor ? proxyDescriptor->component() : nullptr;

    Creation &made = creation();
    // Held from before the open until the handle is stored, so that two threads opening proxies
    // cannot pick up each other's descriptor or unit.
    std::unique_lock creating(made.mutex);
    made.pendingDescriptor = config->descriptor();
    AudioUnit handle = nullptr;
    const OSStatus status = component ? AudioComponentInstanceNew(component, &handle) : OSStatus(KSAUErrorNotFound);
    ZedarezeWrapperUnit *unit = made.lastCreated;
    made.lastCreated = nullptr;
    made.pendingDescriptor.reset();
    // The shared hold is taken while the mutex still protects `lastCreated`; after the unlock the
    // raw pointer must not be used.
    std::shared_ptr<ZedarezeWrapperUnit> proxy = status == noErr && unit ? unit->self() : nullptr;
    if (!proxy) {
        // Released first, so other threads can open proxies while the handle is disposed and the
        // completion runs.
        creating.unlock();
        if (handle)
            AudioComponentInstanceDispose(handle);
        if (completion)
            completion(nullptr, status != noErr ? status : OSStatus(KSAUErrorCouldNotOpen));
        return nullptr;
    }
    {
        std::lock_guard guard(proxy->lock);
        // The handle is kept twice: `invalidate()` clears `_audioUnit` to say that nobody wants
        // the unit any more, while `m_ownedHandle` stays until `disposeHandle()` takes it or
        // `registered()` passes it to the caller.
        proxy->_audioUnit = handle;
        proxy->m_ownedHandle = handle;
    }
    creating.unlock();

    {
        std::lock_guard guard(proxy->lock);
        proxy->m_registration = std::make_shared<KSAURegistration>(*config);
        proxy->manager = ZedarezeClient::shared();
        proxy->hostServiceLabel = hostServiceLabel;
    }
    const KSAUDescriptorPtr &descriptor = proxy->m_descriptor;
    // A unit that is on disk and has a recorded load error is not tried again: the completion gets
    // that error, and the returned proxy has already lost its handle.
    if (descriptor && descriptor->validOnDisk() && descriptor->lastLoadError() != 0) {
        const qint32 error = descriptor->lastLoadError();
        proxy->invalidate();
        proxy->disposeHandle();
        if (completion)
            completion(nullptr, error);
        return proxy;
    }
    // The stored values are the ones `applyInitialState()` and `reconnect()` send later; a rate or
    // channel count of 0 is stored as 44100 or 2.
    proxy->rate.store(rate > 0 ? rate : 44100);
    proxy->channels.store(channels > 0 ? channels : 2);
    // Normally true only when the descriptor has an error but is not valid on disk, since the
    // check above has already ended the other case.
    const bool validate = descriptor && descriptor->lastLoadError() != 0;
    // Held weakly, so a pending registration does not keep a released proxy alive. The completion
    // is still called then, with a null handle and an error status.
    std::weak_ptr<ZedarezeWrapperUnit> weak = proxy;
    proxy->manager->registerWithRegistration(
        proxy->m_registration, hostServiceLabel, rate, channels, settings.value_or(QVariantMap()), wait, validate, false,
        [weak, completion](std::shared_ptr<const KSAUInitialState> state, qint32 code) {
            if (const auto self = weak.lock())
                self->registered(std::move(state), code, completion);
            else if (completion)
                completion(nullptr, code != 0 ? code : OSStatus(KSAUErrorCouldNotOpen));
        });
    return proxy;
}

void ZedarezeWrapperUnit::registered(std::shared_ptr<const KSAUInitialState> state, qint32 status, const Completion &completion)
{
    const auto keep = self(); // disposing the handle may drop the last other hold
    // A missing state is a failure even with status 0; the completion then gets
    // `KSAUErrorCouldNotOpen`.
    if (!state || status != 0) {
        if (m_descriptor)
            m_descriptor->setLastLoadError(status);
        invalidate();
        disposeHandle();
        if (completion)
            completion(nullptr, status != 0 ? status : OSStatus(KSAUErrorCouldNotOpen));
        return;
    }
    AudioUnit handle = nullptr;
    {
        std::lock_guard guard(lock);
        _lastSettings = state->settings();
        handle = _audioUnit;
    }
    if (!handle) {
        // Invalidated while the host was asked: nobody will take the handle any more.
        disposeHandle();
        if (completion)
            completion(nullptr, KSAUErrorCouldNotOpen);
        return;
    }
    // Connects before the handle is handed over, so a loaded handler that is already set runs
    // ahead of the completion.
    applyInitialState(state);
    {
        // The handle now belongs to the caller, who disposes it.
        std::lock_guard guard(lock);
        m_ownedHandle = nullptr;
    }
    if (completion)
        completion(handle, noErr);
    // Cleared only after the completion has returned, so code called from the completion still
    // finds the flag as it was.
    m_isInitializing.store(false);
}

void ZedarezeWrapperUnit::disposeHandle()
{
    // Swapping under the lock lets one caller take the handle; a second call finds null and does
    // nothing. The dispose call runs after the lock is released, because it may destroy this
    // object together with its mutex.
    AudioUnit handle = nullptr;
    {
        std::lock_guard guard(lock);
        std::swap(handle, m_ownedHandle);
    }
    if (handle)
        AudioComponentInstanceDispose(handle);
}

ZedarezeWrapperUnit::ZedarezeWrapperUnit(const AudioComponentDescription &description)
    : AUAudioUnit(description)
{
    setMaximumChannels(16);
    const AudioStreamBasicDescription standard = floatNonInterleavedFormat(44100, 2);
    if (setFormat(kAudioUnitScope_Input, standard) != noErr || setFormat(kAudioUnitScope_Output, standard) != noErr)
        foundation::detail::assertionFailed("KSAudioUnitLib/ZedarezeWrapperUnit", __LINE__, __func__,
                                            "the proxy's buses could not be made");
    setMaximumFramesToRender(4096);
    Creation &made = creation();
    std::lock_guard creating(made.mutex);
    // Null when the unit was opened by some way other than `instantiate()`, which is why the
    // methods below check the descriptor before using it.
    m_descriptor = made.pendingDescriptor;
    made.lastCreated = this;
    // Added last: the logging thread may call the drain as soon as it is registered, so the
    // members set above must be ready.
    m_renderLogToken = KSAURenderLog::shared().addSource([this] { drainRenderLog(); });
}

ZedarezeWrapperUnit::~ZedarezeWrapperUnit()
{
    // The drain captured a bare `this`, so it is removed before anything else is taken down; once
    // this returns the logging thread can no longer enter the object.
    KSAURenderLog::shared().removeSource(m_renderLogToken);
    invalidate();
}

// ---- The processor connection ----

void ZedarezeWrapperUnit::applyInitialState(const std::shared_ptr<const KSAUInitialState> &state)
{
    if (!state)
        return;
    std::shared_ptr<XPCConnection> made;
    std::shared_ptr<KSAUMessagePortSend> port;
    bool announceTree = false;
    QList<std::pair<quint32, float>> carried;
    {
        std::lock_guard guard(lock);
        // One connection at a time: a state that arrives while one is up is dropped.
        // `tearDownConnection()` clears both members, which is what lets a reconnect get past this
        // check.
        if (connection || remotePort)
            return;
        // A host that runs the unit again (after a crash, a reload) starts from the last state it
        // announced; values set here since then would be lost unless they are set again.
        const QMap<quint32, float> before = initialState ? setValues : QMap<quint32, float>();
        initialState = state;
        isResetting = false;
        // The table is rebuilt from what the new host reports, so an address it does not report is
        // forgotten, even if it had been set here.
        setValues.clear();
        for (auto it = state->initialParameterValues().cbegin(); it != state->initialParameterValues().cend(); ++it)
            setValues.insert(it.key(), it.value());
        // Example: 0.8 was set here and the new host reports 0.5 for the same address. If they
        // differ by more than `kSameValue`, 0.8 goes back into the table and into `carried`, to be
        // sent once the connection is resumed. On the first connection `before` is empty and
        // nothing is carried.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const auto now = setValues.find(it.key());
            if (now != setValues.end() && std::fabs(now.value() - it.value()) > kSameValue) {
                now.value() = it.value();
                carried.append({it.key(), it.value()});
            }
        }

        // Interfaces, exported object and handlers are all set before the connection is resumed,
        // so a message from the host cannot meet a half-prepared connection.
        made = XPCConnection::connectionWithListenerEndpoint(state->endpoint());
        made->setExportedInterface(ZedarezeWrapperUnitXPCInterface());
        made->setExportedObject(KSAUWeakProxy::proxyWithTarget(self(), true));
        made->setRemoteObjectInterface(ZedarezeHostProcessorXPCInterface());
        // The unit owns the connection, so handlers holding the unit strongly would form a cycle
        // and neither would be freed.
        const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
        made->setInterruptionHandler([weak] {
            if (const auto self = weak.lock())
                self->connectionInterrupted();
        });
        made->setInvalidationHandler([weak] {
            if (const auto self = weak.lock())
                self->connectionInvalidated();
        });
        // The values just taken from the new host, with those set here carried over, stay known:
        // forgotten, they would reach this host but not the one after it.
        announceTree = installParameterTree(state->parameterTree(), false);
        connection = made;
        remotePort = KSAUMessagePortSend::initWithPortName(state->remotePortName());
        port = remotePort;
    }
    // Resumed on the connections' thread without waiting for it: that thread may itself be
    // waiting for the main thread, which may be the caller.
    KSAUConnectionThread::shared().performAsync([made] { made->resume(); });
    // Announced after the lock is released, so that listeners do not run under it.
    if (announceTree)
        announce(kAudioUnitProperty_ParameterList);
    // Rate and channels go first, then the carried values, all before the unit is marked valid and
    // before the render gets its port.
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(true)) {
        processor->invoke(QStringLiteral("setRateWithRate:channels:completion:"), {rate.load(), qint64(channels.load())},
                          [](const QVariantList &) {});
        for (const auto &[address, value] : carried)
            processor->invoke(QStringLiteral("setValueWithValue:for:"), {double(value), qint64(address)});
    }

    std::function<void()> loaded;
    {
        std::lock_guard guard(lock);
        // The lock was free during the calls to the host, so `invalidate()` may have run. Then
        // nothing is marked valid, the render gets no port and the loaded handler is not called.
        if (connection != made)
            return; // torn down meanwhile
        valid = true;
        // A successful connection wipes the error an earlier attempt left, which would otherwise
        // stop the next `reconnect()`.
        if (m_descriptor)
            m_descriptor->setLastLoadError(0);
        loaded = _loadedHandler;
        // The render lock is taken inside the unit's lock, as in `tearDownConnection()`; taking
        // them in the opposite order anywhere could deadlock.
        std::lock_guard render(m_renderLock);
        m_renderPort = port;
        m_renderConnected = port != nullptr;
        resetRenderWatchLocked();
    }
    if (loaded)
        loaded();
}

void ZedarezeWrapperUnit::tearDownConnection()
{
    // `invalidate()`, `reconnect()` and `hostDied()` already hold this lock when they call here,
    // so it has to stay recursive.
    std::lock_guard guard(lock);
    // A connection still being set up is torn down as well: it would otherwise come alive after.
    if (!valid && !connection && !remotePort)
        return;
    KSAUModuleLog(description() + QStringLiteral(" invalidating"));
    valid = false;
    isResetting = true;
    std::shared_ptr<KSAUMessagePortSend> port;
    {
        // Waits at most for one block's bounded send.
        std::lock_guard render(m_renderLock);
        // The render is cut off first, before the port is invalidated further down.
        m_renderConnected = false;
        m_renderPort.reset();
    }
    if (connection) {
        // Handlers go before `invalidate()`, so closing the connection on purpose is not reported
        // as a lost host and starts no reconnect.
        connection->setInvalidationHandler(nullptr);
        connection->setInterruptionHandler(nullptr);
        connection->setExportedObject(nullptr);
        connection->invalidate();
        connection.reset();
    }
    // `setValues` and `initialState` are left as they are: `applyInitialState()` needs them to
    // carry values over to the next host.
    std::swap(port, remotePort);
    if (port)
        port->invalidate();
}

void ZedarezeWrapperUnit::connectionInterrupted()
{
    KSAUModuleLog(description() + QLatin1Char(' ') + registrationDescription() + QStringLiteral(" interruptionHandler called"));
    const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
    // The short wait lets a render that is still waiting for a block notice the loss, which
    // `hostDied()` relies on when it decides whether this unit is to blame.
    DispatchQueue::main().after(KSAUWrapperReconnectDelay, [weak] {
        if (const auto self = weak.lock())
            self->hostDied();
    });
}

void ZedarezeWrapperUnit::hostDied()
{
    double delay = 0;
    bool disable = false;
    {
        std::lock_guard guard(lock);
        // By now a render that had a block out has met the broken connection. A host that died
        // idle (ended from outside, or by another unit) says nothing against this one; one ended
        // because this unit hung in it does.
        const bool endedForHang = std::exchange(m_endedForHang, false);
        // The lost blocks have to be read here, before a teardown drops the port that counts them.
        if (((remotePort && remotePort->blocksLost() > 0) || endedForHang) && !m_failed.load()) {
            const double now = monotonicSeconds();
            // Crashes older than the window no longer count, so occasional ones spread over a long
            // session never add up to the limit.
            m_crashes.removeIf([now](double at) { return now - at > KSAUWrapperCrashWindow; });
            m_crashes.append(now);
            // The delay below leaves out the one `KSAUWrapperReconnectDelay` already spent in
            // `connectionInterrupted()`: the first crash adds 0 delays, the second 3 and the third
            // 15, which makes 1, 4 and 16 in total.
            disable = m_crashes.size() >= KSAUWrapperCrashLimit;
            // 0.3 s after the first crash, 1.2 s after the second, ...
            delay = KSAUWrapperReconnectDelay * (std::pow(4.0, double(m_crashes.size() - 1)) - 1);
        }
    }
    if (disable)
        fail(QStringLiteral("crashed its host %1 times within %2 s").arg(KSAUWrapperCrashLimit).arg(KSAUWrapperCrashWindow),
             KSAUErrorDisabled);
    // A disabled unit goes through `reconnect()` too: that tears the connection down and calls the
    // interruption handler, then stops because `m_failed` is set.
    if (disable || delay <= 0) {
        reconnect(true);
        return;
    }
    KSAUModuleLog(description() + QStringLiteral(" crashed its host: restarting in %1 s").arg(delay + KSAUWrapperReconnectDelay));
    // The render passes blocks through meanwhile, as after any death of the host.
    {
        std::lock_guard guard(lock);
        tearDownConnection();
    }
    const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
    DispatchQueue::main().after(delay, [weak] {
        if (const auto self = weak.lock())
            self->reconnect(true);
    });
}

void ZedarezeWrapperUnit::hung()
{
    if (m_failed.load())
        return;
    bool giveUp = false;
    {
        std::lock_guard guard(lock);
        const double now = monotonicSeconds();
        m_hangs.removeIf([now](double at) { return now - at > KSAUWrapperCrashWindow; });
        m_hangs.append(now);
        giveUp = m_hangs.size() >= KSAUWrapperHangLimit;
        // Lets `hostDied()` count the coming death as this unit's crash even if no block was lost.
        // A hang that leads to a restart is thus counted in both `m_hangs` and `m_crashes`.
        m_endedForHang = !giveUp;
    }
    if (giveUp)
        fail(QStringLiteral("stopped answering its blocks for %1 s, %2 times within %3 s")
                 .arg(KSAUWrapperHangSeconds)
                 .arg(KSAUWrapperHangLimit)
                 .arg(KSAUWrapperCrashWindow),
             KSAUErrorDisabled);
    else
        KSAUModuleLog(description() + QStringLiteral(" stopped answering its blocks for %1 s: restarting its host")
                                          .arg(KSAUWrapperHangSeconds));
    // Needed in both cases: a restart must get rid of the stuck process, and a disabled unit would
    // otherwise leave it hanging.
    endHost();
}

void ZedarezeWrapperUnit::tooSlow(const QString &why)
{
    // Disabled before the host is ended, so that when the interruption arrives `reconnect()` finds
    // `m_failed` set and starts no new host.
    fail(why, KSAUErrorTooSlow);
    // Its host would go on working off the blocks it is behind on.
    endHost();
}

void ZedarezeWrapperUnit::fail(const QString &why, qint32 code)
{
    // The exchange lets only the first caller through, so the failure is logged and posted once.
    // The flag stays set until a `reload()` finds the descriptor's error cleared.
    if (m_failed.exchange(true))
        return;
    KSAUModuleLog(description() + QLatin1Char(' ') + descriptionOf(m_descriptor) + QLatin1Char(' ') + why
                  + QStringLiteral(": disabled"));
    const KSAUDescriptorPtr descriptor = m_descriptor;
    if (!descriptor)
        return;
    // The descriptor is captured by itself, not through the unit, so the notification can still be
    // posted after the unit is gone.
    descriptor->setLastLoadError(code);
    // What the slot's views show: the descriptor's error, which they read when told of it.
    KSAUCatalogue::onMainThread([descriptor] {
        NotificationCenter::defaultCenter().postNotification(KSAUDescriptorLastLoadErrorDidChangeNotification,
                                                             descriptor.get(), {});
    });
}

void ZedarezeWrapperUnit::endHost()
{
    std::shared_ptr<XPCConnection> current;
    std::shared_ptr<ZedarezeClient> client;
    std::optional<QString> hostServiceLabel;
    {
        std::lock_guard guard(lock);
        // Copied under the lock, so the client is asked and the process ended without holding it.
        current = connection;
        client = manager;
        hostServiceLabel = this->hostServiceLabel;
    }
    // The host the client started for this unit; the unit's own connection names its peer only
    // when the host made it.
    std::optional<HostServiceKey> key;
    if (client && hostServiceLabel)
        key = ZedarezeClient::hostServiceKey(*hostServiceLabel);
    // Used when there is no label or the label gives no key.
    if (client && !key && m_descriptor)
        key = client->hostServiceKey(m_descriptor);
    pid_t host = key ? client->hostProcessIdentifier(client->hostConnection(*key)) : 0;
    // Falls back to the connection's peer when the client knows no process for the key.
    if (host <= 0 && current)
        host = current->processIdentifier();
    // These checks must stay ahead of `kill()`: 0 would signal this process's whole group, -1
    // every process it may signal, and its own id would end the program itself.
    if (host <= 0 || host == ::getpid()) {
        KSAUModuleLog(description() + QStringLiteral(" found no host to end"));
        return;
    }
    KSAUModuleLog(description() + QStringLiteral(" ending its host %1").arg(host));
    // The thread stuck in the unit cannot be got back: only the process's end frees the host.
    // Its death then reaches this proxy and every other unit it served as an interruption.
    ::kill(host, SIGKILL);
}

void ZedarezeWrapperUnit::connectionInvalidated()
{
    // Only logged, because reconnecting starts from `connectionInterrupted()`.
    KSAUModuleLog(description() + QLatin1Char(' ') + registrationDescription() + QStringLiteral(" invalidationHandler called"));
}

QString ZedarezeWrapperUnit::registrationDescription() const
{
    std::lock_guard guard(lock);
    return m_registration ? m_registration->description() : QStringLiteral("(null)");
}

std::optional<XPCRemoteObjectProxy> ZedarezeWrapperUnit::processorProxy(bool synchronous) const
{
    std::shared_ptr<XPCConnection> current;
    {
        std::lock_guard guard(lock);
        // The copy keeps the connection object alive for the caller even if a teardown drops the
        // member right after, and the call to the host is made without the lock.
        current = connection;
    }
    if (!current)
        return std::nullopt;
    if (!synchronous)
        return current->remoteObjectProxy();
    // Made ahead as text, so the error handler needs no hold on the unit and can run after it is
    // gone.
    const QString who = description() + QLatin1Char(' ') + descriptionOf(m_descriptor);
    return current->synchronousRemoteObjectProxyWithErrorHandler([who](const Error &error) {
        KSAUModuleLog(who + QStringLiteral(" synchronousRemoteObjectProxyWithErrorHandler: ") + error.debugDescription());
    });
}

void ZedarezeWrapperUnit::invalidate()
{
    // Held across all the steps, so `registered()` sees either a live unit or a null `_audioUnit`,
    // never a state in between. `m_ownedHandle` is left for `disposeHandle()`.
    std::lock_guard guard(lock);
    tearDownConnection();
    _interruptionHandler = nullptr;
    _audioUnit = nullptr;
}

void ZedarezeWrapperUnit::reload()
{
    KSAUModuleLog(registrationDescription() + QStringLiteral(" reloading"));
    // With false the owner is asking: the interruption handler is not called, and a disabled unit
    // may be revived.
    reconnect(false);
}

void ZedarezeWrapperUnit::reconnect(bool interrupted)
{
    std::function<void()> interruption;
    KSAURegistrationPtr registration;
    std::optional<QString> label;
    std::shared_ptr<ZedarezeClient> client;
    {
        std::lock_guard guard(lock);
        // A request made while a reconnect is under way is dropped. Each early return below has to
        // clear the flag again, or the unit could never reconnect.
        if (isReloading_)
            return;
        isReloading_ = true;
        tearDownConnection();
        if (interrupted)
            interruption = _interruptionHandler;
        registration = m_registration;
        label = hostServiceLabel;
        client = manager;
    }
    // Called without the lock and before the new registration starts, so the owner hears of the
    // loss before the loaded handler reports the new connection.
    if (interruption)
        interruption();
    // Only a reload can revive a disabled unit; a reconnect after a host's death never does. The
    // crash and hang lists are emptied too, so old entries do not count against the new attempt.
    if (!interrupted && m_failed.load() && m_descriptor && m_descriptor->lastLoadError() == 0) {
        // Asked for again once the unit's error was cleared: it gets a new chance.
        std::lock_guard guard(lock);
        m_hung.store(false);
        m_hangHandled.store(false);
        m_failed.store(false);
        m_crashes.clear();
        m_hangs.clear();
    }
    // The teardown has already been done, so a disabled unit is left without a connection.
    if (m_failed.load()) {
        std::lock_guard guard(lock);
        isReloading_ = false;
        return;
    }
    if (m_descriptor && m_descriptor->validOnDisk() && m_descriptor->lastLoadError() != 0) {
        // Said again, so that whoever watches the unit hears of it.
        m_descriptor->setLastLoadError(m_descriptor->lastLoadError());
        std::lock_guard guard(lock);
        isReloading_ = false;
        return;
    }
    if (!client || !registration) {
        std::lock_guard guard(lock);
        isReloading_ = false;
        return;
    }
    const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
    // Unlike the first registration this one never waits and always asks for validation. The
    // current rate, channels and `fullState()` go along, so the new host can take up the present
    // settings.
    client->registerWithRegistration(
        registration, label, rate.load(), channels.load(), fullState(), false, true, interrupted,
        [weak](std::shared_ptr<const KSAUInitialState> state, qint32 status) {
            const auto self = weak.lock();
            if (!self)
                return;
            if (!state || status != 0) {
                // The unit stays disconnected after a failure; with the error recorded, a later
                // reload also stops early while the unit is valid on disk.
                if (self->m_descriptor)
                    self->m_descriptor->setLastLoadError(status);
            } else {
                // Only the connection and port are replaced: the caller goes on using the same
                // audio unit handle.
                self->applyInitialState(state);
            }
            // Cleared last, so a `reload()` made from the loaded handler, which runs inside
            // `applyInitialState()`, is ignored.
            std::lock_guard guard(self->lock);
            self->isReloading_ = false;
        });
}

// ---- Inspection ----

KSAURegistrationPtr ZedarezeWrapperUnit::registration() const
{
    std::lock_guard guard(lock);
    return m_registration;
}

bool ZedarezeWrapperUnit::isValid() const
{
    std::lock_guard guard(lock);
    // Set at the end of `applyInitialState()` and cleared by `tearDownConnection()`, so it is
    // false while a reconnect is waiting for its host.
    return valid;
}

bool ZedarezeWrapperUnit::isReloading() const
{
    std::lock_guard guard(lock);
    return isReloading_;
}

std::function<void()> ZedarezeWrapperUnit::loadedHandler() const
{
    std::lock_guard guard(lock);
    return _loadedHandler;
}

void ZedarezeWrapperUnit::setLoadedHandler(std::function<void()> handler)
{
    std::lock_guard guard(lock);
    // Called after each successful connection, reconnects included. One set after a connection is
    // up is first called at the next.
    _loadedHandler = std::move(handler);
}

std::function<void()> ZedarezeWrapperUnit::interruptionHandler() const
{
    std::lock_guard guard(lock);
    return _interruptionHandler;
}

void ZedarezeWrapperUnit::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard guard(lock);
    // `invalidate()` drops this handler, and `reconnect()` calls a copy, so it may be replaced
    // while it runs.
    _interruptionHandler = std::move(handler);
}

KSAUProxyTargetClass ZedarezeWrapperUnit::proxyTargetClass() const
{
    KSAUProxyTargetClass targetClass;
    targetClass.name = QStringLiteral("ZedarezeWrapperUnit");
    targetClass.superclasses = {QStringLiteral("AUAudioUnit"), QStringLiteral("NSObject")};
    // The same interface that `applyInitialState()` exports on the connection; the two have to
    // agree.
    targetClass.protocols = {ZedarezeWrapperUnitXPCInterface()};
    return targetClass;
}

QString ZedarezeWrapperUnit::description() const
{
    // The base is named because a plain `description()` would call this method again without end.
    return KSAUProxyTarget::description();
}
