// A unit instance served by a host service.

#include "HostService/ZedarezeHostUnit.h"

#include "HostService/ZedarezeHostArguments.h"
#include "HostService/ZedarezeHostView.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Instance/KSAUMainQueue.h"
#include "Shared/KSAUParameterCoding.h"

namespace {

using namespace ZedarezeHostArguments;

// The single-shot timer restarts with each change from the view, so the announcement goes out once
// 100 ms pass without another. Changes at 0, 40 and 80 ms give one announcement at about 180 ms; a
// drag that never pauses that long holds it back until it does.
constexpr int kSettingsCoalesceMilliseconds = 100;

void unitLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeHostUnit>(function, [message] { return message; });
}

} // namespace

// The answer can come before this returns, as it does when the component is missing, so the
// returned unit may be loading, loaded or already ended. The caller has to hold on to it: the
// pending completion does not, and a unit dropped meanwhile is answered with
// KSAUErrorCouldNotOpen.
std::shared_ptr<ZedarezeHostUnit> ZedarezeHostUnit::load(std::shared_ptr<const KSAURegistration> registration,
                                                         double rate, std::uint32_t channels,
                                                         const QVariantMap &settings, Loaded loaded)
{
    // The private constructor rules out make_shared. The unit must be owned by a shared_ptr from
    // the start, because finishLoad and shouldAcceptNewConnection take weak and shared pointers to
    // it.
    std::shared_ptr<ZedarezeHostUnit> unit(new ZedarezeHostUnit(std::move(registration)));
    const KSAUDescriptorPtr descriptor = unit->m_registration->descriptor();
    if (!descriptor || !descriptor->component()) {
        unitLog(QStringLiteral("load"), QStringLiteral("No unit %1 here").arg(descriptor ? descriptor->uid() : QString()));
        // Ended before the answer goes out, so a callback that looks at the unit already finds it
        // invalidated. The failure paths in finishLoad keep the same order.
        unit->invalidate();
        loaded(nullptr, KSAUErrorNotFound);
        return unit;
    }
    // The unit runs here, in this process: the host is where the client's proxy sends it.
    const KSAUInstanceConfigPtr config = KSAUInstanceConfig::initWithDescriptor(
        descriptor, unit->m_registration->uuid(), true, unit->m_registration->liveParameters());
    unit->m_instance = KSAUInstance::initWithConfig(config);
    // Weak, so that a load still under way does not keep alive a unit its owner has let go.
    std::weak_ptr<ZedarezeHostUnit> weak = unit;
    // The completion can come at once or later, from wherever the unit opens: the answer goes
    // out once, from the main thread.
    auto once = std::make_shared<Loaded>(std::move(loaded));
    // Failure can be reported by the completion, by the returned status, or by both. Both paths
    // share the one holder, and whichever empties it first gives the answer.
    const OSStatus status = unit->m_instance->instantiateAudioUnitWithSettings(
        settings, rate, channels, false, [weak, once](AudioUnit, OSStatus result) {
            KSAUAsyncOnMainQueue([weak, once, result] {
                const auto self = weak.lock();
                // Empty when the returned status was already answered below, before this queued
                // block had its turn.
                if (!*once)
                    return;
                // The holder is emptied before the callback runs, so nothing the callback sets off
                // can lead to a second answer.
                Loaded answer = std::exchange(*once, nullptr);
                if (self)
                    self->finishLoad(result, std::move(answer));
                else
                    answer(nullptr, KSAUErrorCouldNotOpen);
            });
        });
    // An error returned at once is answered here without waiting for a completion. A success
    // status answers nothing: the completion does that.
    if (status != noErr && *once) {
        Loaded answer = std::exchange(*once, nullptr);
        unit->finishLoad(status, std::move(answer));
    }
    return unit;
}

ZedarezeHostUnit::ZedarezeHostUnit(std::shared_ptr<const KSAURegistration> registration)
    : m_registration(std::move(registration))
{
    m_abandonTimer.setSingleShot(true);
    m_abandonTimer.setInterval(kAbandonGraceMilliseconds);
    // The handlers capture a bare `this`: the timers and connections are members, so they do not
    // outlive the unit.
    QObject::connect(&m_abandonTimer, &QTimer::timeout, [this] {
        // The unit does not end itself here. It only tells its owner, and only if there is still
        // no connection when the time is up.
        if (m_connections.isEmpty() && m_abandoned)
            m_abandoned();
    });
    // Runs as connections end, but the grace time starts only when the last is gone. The
    // invalidated check keeps the teardown's own closing of connections from starting the timer
    // again on an ended unit.
    m_connections.setEndedHandler([this] {
        if (m_connections.isEmpty() && !m_invalidated)
            m_abandonTimer.start();
    });
    m_settingsTimer.setSingleShot(true);
    m_settingsTimer.setInterval(kSettingsCoalesceMilliseconds);
    QObject::connect(&m_settingsTimer, &QTimer::timeout, [this] { announceSettings(); });
}

ZedarezeHostUnit::~ZedarezeHostUnit()
{
    invalidate();
}

void ZedarezeHostUnit::finishLoad(OSStatus status, Loaded loaded)
{
    // The unit may have been ended while the completion waited in the main queue. Its instance is
    // already torn down then, so even a successful status is answered as a failure.
    if (m_invalidated) {
        loaded(nullptr, KSAUErrorCouldNotOpen);
        return;
    }
    if (status != noErr) {
        unitLog(QStringLiteral("finishLoad"), QStringLiteral("%1 did not load: %2").arg(m_registration->description()).arg(status));
        invalidate();
        loaded(nullptr, status);
        return;
    }
    // Opened under the name that initialState later hands to the client, and before the unit
    // counts as loaded, so no client is given the name of a port that failed to open.
    if (!m_instance->enableAudioProcessingReceivePortWithName(m_registration->remotePortName())) {
        unitLog(QStringLiteral("finishLoad"),
                QStringLiteral("%1 cannot open its sample port").arg(m_registration->description()));
        invalidate();
        loaded(nullptr, KSAUErrorCouldNotOpen);
        return;
    }
    m_listener = XPCListener::anonymousListener();
    // The delegate is set before the listener resumes, so that no connection arrives with nobody
    // to accept it. invalidate takes it away again.
    m_listener->setDelegate(this);
    m_listener->resume();
    // The unit owns the instance and the instance holds the observer: a strong capture would close
    // a cycle and neither would be freed.
    std::weak_ptr<ZedarezeHostUnit> weak = weak_from_this();
    m_parameterListObservation = m_instance->addParameterListChangeObserver([weak](const Notification &) {
        if (const auto self = weak.lock())
            self->announceParameterTree();
    });
    m_instance->setParameterListChangeObservationsActive(true);
    // Must come before the initialState call below, which gives null until this is set. It stays
    // true after invalidate, so code that needs a live unit checks both flags.
    m_loaded = true;
    // A unit nobody connects to is not kept for ever.
    m_abandonTimer.start();
    loaded(initialState(), noErr);
}

// Fills the tree and both maps in one pass; neither pointer may be null. A parameter with id 7,
// default 0.5 and current value 0.8 becomes a node with identifier "7" and address 7, with 0.5 and
// 0.8 stored under key 7.
std::shared_ptr<AUParameterTree> ZedarezeHostUnit::parameterTree(KSAUParameterValueMap *defaults,
                                                                 KSAUParameterValueMap *values)
{
    QList<AUParameterNodePtr> parameters;
    m_instance->forEachParameter([&](AudioUnit, AudioUnitParameterID id, const AudioUnitParameterInfo &info) {
        AUParameterDescription description;
        description.identifier = QString::number(id);
        description.name = info.name;
        description.address = id;
        description.minValue = info.minValue;
        description.maxValue = info.maxValue;
        description.unit = std::uint32_t(info.unit);
        description.unitName = info.unitName;
        description.flags = info.flags;
        // Read once, so the tree's node and the values map cannot disagree.
        const float value = m_instance->valueForParameter(id);
        parameters.append(std::make_shared<AUParameter>(description, value));
        defaults->insert(id, info.defaultValue);
        values->insert(id, value);
    });
    return AUParameterTree::createTreeWithChildren(parameters);
}

std::shared_ptr<KSAUInitialState> ZedarezeHostUnit::initialState()
{
    if (!m_loaded || m_invalidated)
        return nullptr;
    KSAUParameterValueMap defaults, values;
    std::shared_ptr<AUParameterTree> tree = parameterTree(&defaults, &values);
    return std::make_shared<KSAUInitialState>(m_listener->endpoint(), m_instance->processingLatency(), std::move(tree),
                                              m_registration->remotePortName(), defaults, values,
                                              m_instance->audioUnitSettings(), m_instance->factoryPresets());
}

void ZedarezeHostUnit::setView(std::shared_ptr<ZedarezeHostView> view)
{
    // Swapped before the old view closes, so anything that asks for the view meanwhile gets the
    // new one. Setting the same view again closes nothing; setting null closes the current one.
    std::shared_ptr<ZedarezeHostView> old = std::exchange(m_view, std::move(view));
    if (old && old != m_view)
        old->close();
}

void ZedarezeHostUnit::invalidate()
{
    if (m_invalidated)
        return;
    // Set before anything is taken down: calls that come back in during the teardown see an ended
    // unit and return.
    m_invalidated = true;
    m_abandonTimer.stop();
    m_settingsTimer.stop();
    // The interface closes while the effect it controls is still loaded.
    setView(nullptr);
    // Null when the unit ended before finishLoad got as far as making it.
    if (m_listener) {
        m_listener->setDelegate(nullptr);
        m_listener->invalidate();
    }
    m_connections.invalidateAll();
    if (m_instance) {
        if (m_parameterListObservation)
            m_instance->removeParameterListChangeObserver(m_parameterListObservation);
        // The port first: no block reaches a unit that is going away.
        m_instance->disableAudioProcessingReceivePort();
        m_instance->destroyAudioUnit();
    }
}

bool ZedarezeHostUnit::shouldAcceptNewConnection(XPCListener &, std::shared_ptr<XPCConnection> connection)
{
    if (m_invalidated)
        return false;
    // The client's connection arrived within the grace time, so the unit stays. The timer starts
    // again when the last connection ends.
    m_abandonTimer.stop();
    m_connections.accept(connection, ZedarezeHostProcessorXPCInterface(), shared_from_this(),
                         ZedarezeWrapperUnitXPCInterface());
    return true;
}

void ZedarezeHostUnit::forEachProxy(const std::function<void(const XPCRemoteObjectProxy &)> &call)
{
    // Copied into the error handler, which then needs nothing of the unit if it runs later.
    const QString description = m_registration->description();
    m_connections.forEachProxy(call, [description](const Error &error) {
        unitLog(QStringLiteral("forEachProxy"),
                QStringLiteral("%1 could not tell its proxy: %2").arg(description, error.localizedDescription()));
    });
}

void ZedarezeHostUnit::announceSettings()
{
    if (m_invalidated)
        return;
    // Read when the timer fires, not when the parameter changed, so the proxies get the state
    // after the last change of a burst.
    const QVariantMap settings = m_instance->audioUnitSettings();
    forEachProxy([&](const XPCRemoteObjectProxy &proxy) {
        proxy.invoke(QStringLiteral("settingsDidChangeWithPlist:"), {settings});
    });
}

void ZedarezeHostUnit::announceParameterTree()
{
    if (m_invalidated)
        return;
    // Only the tree is sent; the maps are here because parameterTree fills them.
    KSAUParameterValueMap defaults, values;
    const QVariant tree = XPCObjectValue(std::make_shared<KSAUParameterTreeValue>(parameterTree(&defaults, &values)));
    forEachProxy([&](const XPCRemoteObjectProxy &proxy) {
        proxy.invoke(QStringLiteral("parameterTreeUpdatedWithTree:"), {tree});
    });
}

void ZedarezeHostUnit::parameterChangedByView(AudioUnitParameterID parameter, float value)
{
    if (m_invalidated)
        return;
    // The effect gets each value at once; only the announcement waits.
    m_instance->setValue(value, parameter);
    // A dragged knob sends many values: the proxies hear of the state once it settles a little.
    m_settingsTimer.start();
}

void ZedarezeHostUnit::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    const QString function = QStringLiteral("invoke");
    if (m_invalidated || !m_loaded) {
        // A call that raced the unit's end: answered with the protocol's empty values.
        if (reply)
            reply(selector == QLatin1String("getValueForParameterWithParam:completion:") ? QVariantList{0.0}
                  : selector == QLatin1String("setPresetWithPreset:settings:") || selector == QLatin1String("getPresetWithPreset:")
                      ? QVariantList{QVariant()}
                      : QVariantList{});
        return;
    }
    // Here and below, a missing argument reads as an invalid QVariant and is treated like one of
    // the wrong type. Settings from the client do not start the settings timer, unlike changes
    // made in the view.
    if (selector == QLatin1String("setSettingsWithSettings:")) {
        if (const std::optional<QVariantMap> settings = dictionary(arguments.value(0)))
            m_instance->setAudioUnitSettings(*settings);
        else
            unitLog(function, QStringLiteral("settings that are not a dictionary were ignored"));
    } else if (selector == QLatin1String("setPresetWithPreset:settings:")) {
        const auto preset = XPCObjectCast<KSAUPresetValue>(arguments.value(0));
        if (preset)
            m_instance->selectPreset(preset->preset());
        // The settings are read after the preset is selected, so the client gets the state the
        // preset produced. An argument that is not a preset selects nothing and is answered with a
        // null value.
        reply({preset ? QVariant(m_instance->audioUnitSettings()) : QVariant()});
    } else if (selector == QLatin1String("getPresetWithPreset:")) {
        const std::optional<AUAudioUnitPreset> preset = m_instance->selectedPreset();
        reply({preset ? XPCObjectValue(std::make_shared<KSAUPresetValue>(*preset)) : QVariant()});
    } else if (selector == QLatin1String("setRateWithRate:channels:completion:")) {
        const std::optional<double> newRate = rate(arguments.value(0));
        const std::optional<std::uint32_t> newChannels = channels(arguments.value(1));
        // Both must be valid: a good rate with a bad channel count changes neither. The reply goes
        // out either way.
        if (newRate && newChannels)
            m_instance->setRateIfNecessary(*newRate, *newChannels);
        else
            unitLog(function, QStringLiteral("a rate or channel count out of range was ignored"));
        reply({});
    } else if (selector == QLatin1String("resetWithCompletion:")) {
        m_instance->reset();
        reply({});
    } else if (selector == QLatin1String("setValueWithValue:for:")) {
        const std::optional<double> value = number(arguments.value(0));
        const std::optional<std::uint32_t> address = uint32(arguments.value(1));
        if (value && address)
            m_instance->setValue(float(*value), *address);
        else
            unitLog(function, QStringLiteral("a parameter value or address out of range was ignored"));
    } else if (selector == QLatin1String("getValueForParameterWithParam:completion:")) {
        const std::optional<std::uint32_t> address = uint32(arguments.value(0));
        // An address out of range answers 0.0, which the caller cannot tell from a parameter that
        // stands at zero.
        reply({address ? double(m_instance->valueForParameter(*address)) : 0.0});
    } else if (selector == QLatin1String("activate")) {
        // The client brought the unit forward: so does its view, when one is shown.
        if (m_view)
            m_view->activate();
    } else if (reply) {
        // Not reached: the interface lets no other selector through. Still answered, so that no
        // caller ever waits for nothing.
        reply({});
    }
}
