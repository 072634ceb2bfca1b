// An effect slot: loading its sub-units, settings, parameters, presets, observers and views.

#include "Instance/KSAUInstance.h"

#include "Instance/KSAUInstanceAudio.h"
#include "Instance/KSAUMainQueue.h"
#include "Instance/KSAUMainThreadWaker.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUMessagePortRecieve.h"
#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "scripting/DistributedNotificationCenter.h"

#include <algorithm>

// Runs one effect slot: opens as many copies of an audio unit as the channel count needs, passes
// settings from the first to the rest, and tells observers about changes. Loading goes from
// instantiateAudioUnitWithSettings through _createRequiredInstances to a report from each
// sub-unit, which counts a token down until the completion is called. The sub-unit list changes
// under m_unitsLock and is published as a separate snapshot for audio threads. Instances must come
// from the init functions, because _setUp takes weak references and these need an existing
// shared_ptr.
std::shared_ptr<KSAUInstance> KSAUInstance::initWithConfig(const KSAUInstanceConfigPtr &config)
{
    std::shared_ptr<KSAUInstance> instance(new KSAUInstance(config));
    instance->_setUp();
    return instance;
}

std::shared_ptr<KSAUInstance> KSAUInstance::initWithDescriptor(const KSAUDescriptorPtr &descriptor)
{
    return initWithConfig(KSAUInstanceConfig::initWithDescriptor(descriptor));
}

std::shared_ptr<KSAUInstance> KSAUInstance::initWithDescriptor(const KSAUDescriptorPtr &descriptor, const QString &uid,
                                                               bool inProcess)
{
    return initWithConfig(KSAUInstanceConfig::initWithDescriptor(descriptor, uid, inProcess));
}

KSAUInstance::KSAUInstance(const KSAUInstanceConfigPtr &config)
    : m_config(config)
    , m_gate(std::make_shared<ReceiveGate>())
{
    // The gate is a shared object of its own, so code that holds it can outlive the instance. The
    // raw pointer inside is valid only under the gate's lock and until the destructor clears it.
    m_gate->instance = this;
}

void KSAUInstance::_setUp()
{
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    m_waker = std::make_unique<KSAUMainThreadWaker>([weak] {
        if (const auto self = weak.lock())
            self->_applyRequestedFormat();
    });
    if (m_config)
        setDescriptor(m_config->descriptor());
}

// Cuts the ways into the instance first, then takes down the sub-units, the ports and the waker.
// Weak references no longer lock at this point, so queued blocks do nothing; the gate's raw
// pointer has no such guard and is cleared by hand.
KSAUInstance::~KSAUInstance()
{
    // Dropped without a call: a load still pending when the slot is freed reports nothing.
    m_completion = nullptr;
    m_observations.removeAll();
    if (m_invalidationObservation)
        NotificationCenter::defaultCenter().removeObserver(m_invalidationObservation);
    {
        // A block arriving from now on finds no instance; one being processed is waited for.
        std::lock_guard gate(m_gate->lock);
        m_gate->instance = nullptr;
    }
    destroyAudioUnit();
    std::shared_ptr<KSAUMessagePortRecieve> processing, tap;
    {
        // The ports are moved out under the lock and invalidated after its release, so the lock is
        // not held while they shut down.
        std::lock_guard lock(m_audioPortLock);
        processing = std::move(m_audioProcessingReceivePort);
        tap = std::move(m_visualizerTapReceivePort);
    }
    if (processing)
        processing->invalidate();
    if (tap)
        tap->invalidate();
    m_waker.reset();
    // The observation belongs to the main thread's event loop.
    if (m_visualizerObservation && !KSAUIsMainThread())
        m_visualizerObservation.release()->deleteLater();
}

// ---- Identity and mode ----

KSAUDescriptorPtr KSAUInstance::descriptor() const
{
    std::lock_guard lock(m_unitsLock);
    return m_descriptor;
}

// Swaps the descriptor and moves the validity observation over to the new one; a null descriptor
// leaves the slot observing none. Sub-units already opened from the old descriptor are not touched
// here.
void KSAUInstance::setDescriptor(const KSAUDescriptorPtr &descriptor)
{
    {
        std::lock_guard lock(m_unitsLock);
        if (m_descriptor)
            m_observations.removeAll();
        m_descriptor = descriptor;
    }
    if (!descriptor)
        return;
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    m_observations.observe(KSAUDescriptorDidChangeValidityOnDiskNotification, descriptor.get(), [weak](const Notification &) {
        if (const auto self = weak.lock())
            self->_descriptorValidityDidChanged();
    });
}

QString KSAUInstance::uid() const
{
    return m_config ? m_config->uid() : QString();
}

QString KSAUInstance::hostServiceLabel() const
{
    return m_config ? m_config->hostServiceLabel() : QString();
}

void KSAUInstance::setHostServiceLabel(const QString &label)
{
    if (m_config)
        m_config->setHostServiceLabel(label);
}

// Without a configuration the slot counts as in-process, which makes isWrapped false as well.
bool KSAUInstance::inProcess() const
{
    return m_config ? m_config->inProcess() : true;
}

bool KSAUInstance::liveParameters() const
{
    return m_config ? m_config->liveParameters() : false;
}

// Where KSAUIsRemoteHost holds, a slot is not wrapped whatever its configuration says. Elsewhere
// wrapped is simply the opposite of in-process.
bool KSAUInstance::isWrapped() const
{
    return KSAUIsRemoteHost() ? false : !inProcess();
}

bool KSAUInstance::isV3audioUnit() const
{
    const KSAUDescriptorPtr descriptor = this->descriptor();
    return descriptor && descriptor->isV3();
}

// ---- Channel counts ----

void KSAUInstance::_updateChannelCounts()
{
    // m_channels must already hold the new count. The total, input and output counts are separate
    // atomics, so the load takes the gate's lock around storing the total and calling this; a
    // holder of that lock sees all three agree.
    const std::uint32_t channels = m_channels.load();
    FN_ASSERT(channels > 0, "_channels > 0");
    FN_ASSERT(KSAUInstanceConfig::channelCountIsValid(channels), "_channels > 0 && (_channels == 1 || _channels % 2 == 0)");
    std::uint32_t inputs = 0, outputs = 0;
    KSAUInstanceConfig::_updateChannelCounts(descriptor(), channels, isWrapped(), &inputs, &outputs);
    m_inputChannels.store(std::int32_t(inputs));
    m_outputChannels.store(std::int32_t(outputs));
}

// Without a descriptor a unit is taken to handle at most two channels each way.
std::uint32_t KSAUInstance::_calculateRequiredInstances() const
{
    const KSAUDescriptorPtr descriptor = this->descriptor();
    const std::uint32_t maxInputs = descriptor ? descriptor->maxInputChannels() : 2;
    const std::uint32_t maxOutputs = descriptor ? descriptor->maxOutputChannels() : 2;
    return KSAUInstanceConfig::_calculateRequiredInstances(m_channels.load(), isWrapped(), maxInputs, maxOutputs);
}

// ---- Loading ----

OSStatus KSAUInstance::instantiateAudioUnitWithSettings(const QVariantMap &settings, double rate)
{
    return instantiateAudioUnitWithSettings(settings, rate, m_channels.load(), true, nullptr);
}

// Replaces whatever is loaded with a fresh set of sub-units. Rate, channel count, settings and
// completion are all stored before the creation pass, which reads them or may report back before
// it returns. The returned status covers what was known when the pass ended; the completion
// carries the outcome of the load.
OSStatus KSAUInstance::instantiateAudioUnitWithSettings(const QVariantMap &settings, double rate, std::uint32_t channels,
                                                        bool wait, Completion completion)
{
    const KSAUDescriptorPtr descriptor = this->descriptor();
    // Only an in-process slot is refused for a missing or invalid descriptor. The refusal reaches
    // the caller twice, through the completion and as the return value.
    if (inProcess() && (!descriptor || !descriptor->validOnDisk())) {
        if (completion)
            completion(nullptr, KSAUErrorNotValidated);
        return KSAUErrorNotValidated;
    }
    {
        std::lock_guard processing(m_gate->lock);
        m_channels.store(channels);
        _updateChannelCounts();
    }
    const std::uint32_t count = _calculateRequiredInstances();

    // Registered at the first load and kept through later ones. _invalidated resets the token,
    // after which the next load registers again. No sender is given, so the handler hears of other
    // slots' units too and has to filter them.
    if (!m_invalidationObservation) {
        std::weak_ptr<KSAUInstance> weak = weak_from_this();
        m_invalidationObservation = NotificationCenter::defaultCenter().addObserver(
            kAudioComponentInstanceInvalidationNotification, nullptr, [weak](const Notification &notification) {
                if (const auto self = weak.lock())
                    self->_instanceInvalidatedNotification(notification);
            });
    }
    // Must be cleared before a sub-unit can report, because _finishAudioUnitInit treats a result
    // that arrives while the flag is set as a failed load.
    m_destroyed.store(false);
    // The creation pass only adds what is missing up to the count, so the list is emptied to have
    // every unit opened anew.
    setUnits({});
    {
        std::lock_guard lock(m_settingsMutex);
        m_loadSettings = settings;
    }
    m_completion = std::move(completion);
    {
        std::lock_guard processing(m_gate->lock);
        m_rate.store(rate);
    }
    // Received blocks and the tap take their buffers from the main thread, made for this shape.
    _rebuildTap();
    _makeScratch(std::int32_t(channels), kMinimumScratchFrames, rate);
    return _createRequiredInstances(count, settings, wait, true);
}

// Appends sub-units one at a time until the list holds `count`, and stops at the first error. The
// channels are split evenly: 6 channels over 3 units give each unit 2.
OSStatus KSAUInstance::_createRequiredInstances(std::uint32_t count, const QVariantMap &settings, bool wait,
                                                bool notifyOnComplete)
{
    std::shared_ptr<KSAUInstanceInitToken> token;
    if (notifyOnComplete) {
        // Counts the reports still owed and also identifies the pass. A report whose token is no
        // longer m_loadToken belongs to an abandoned load, and _finishAudioUnitInit drops it.
        token = std::make_shared<KSAUInstanceInitToken>(std::int32_t(count));
        std::lock_guard lock(m_unitsLock);
        m_loadToken = token;
    }
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    const bool wrapped = isWrapped();
    const std::uint32_t perUnit = count > 0 ? m_channels.load() / count : 0;
    OSStatus status = noErr;
    for (;;) {
        std::shared_ptr<KSAUSubUnit> subUnit;
        {
            std::lock_guard lock(m_unitsLock);
            // Read again in each round, since the lock is released while a sub-unit initialises
            // and the list may change meanwhile.
            if (m_units.size() >= count)
                break;
            subUnit = KSAUSubUnit::initWithConfig(m_config, wrapped);
            // Only the first sub-unit gets the handler, so an interruption that hits all of them
            // is posted once for the slot.
            if (m_units.empty()) {
                subUnit->setInterruptionHandler([weak] {
                    KSAUAsyncOnMainQueue([weak] {
                        if (const auto self = weak.lock())
                            self->_post(KSAUInstanceDidChangeTypeInvalidated);
                    });
                });
            }
            m_units.push_back(subUnit);
        }
        _publishUnits();
        std::weak_ptr<KSAUSubUnit> weakSubUnit = subUnit;
        status = subUnit->initializeWithRate(
            m_rate.load(), perUnit, settings, wait, [weak, weakSubUnit, token, notifyOnComplete](AudioUnit unit, OSStatus error) {
                const auto self = weak.lock();
                if (!self)
                    return;
                const auto sub = weakSubUnit.lock();
                // A unit that opened but could not be set up for this slot renders nothing: the
                // load failed, however far it got.
                if (unit && error == noErr && (!sub || !sub->initialized()))
                    error = KSAUErrorCouldNotOpen;
                if (notifyOnComplete)
                    self->_finishAudioUnitInit(error == noErr ? unit : nullptr, error, token);
                if (sub)
                    self->m_unitAcceptsInput.store(sub->acceptsInput());
            });
        if (status != noErr)
            break;
        // A sub-unit that reported a failure at once ended the pass.
        if (token) {
            std::lock_guard lock(m_unitsLock);
            // A changed token alone does not mean failure, because the last successful report
            // resets it too. The stored error code tells the two cases apart.
            if (m_loadToken != token && m_errorCode.load() != noErr) {
                status = m_errorCode.load();
                break;
            }
        }
    }
    {
        std::lock_guard lock(m_unitsLock);
        if (m_units.size() > count)
            m_units.resize(count);
    }
    _publishUnits();
    _updateObservers();
    return status;
}

// Takes one report from a sub-unit. With three units the token goes from 3 to 0, and only the
// report that reaches 0 without an error posts the loaded change. An error clears the token at
// once, so the reports after it are ignored. _audioUnitInitialized is called outside the lock
// because it takes that lock itself.
void KSAUInstance::_finishAudioUnitInit(AudioUnit unit, OSStatus error, const std::shared_ptr<KSAUInstanceInitToken> &token)
{
    bool loaded = false;
    {
        std::lock_guard lock(m_unitsLock);
        if (!token || m_loadToken != token || token->remainingInit <= 0)
            return;
        --token->remainingInit;
        if (error == noErr && !m_destroyed.load()) {
            if (token->remainingInit == 0) {
                m_loadToken.reset();
                loaded = true;
            }
        } else {
            m_loadToken.reset();
        }
    }
    if (error != noErr)
        _audioUnitInitialized(nullptr, error);
    else if (m_destroyed.load())
        _audioUnitInitialized(nullptr, noErr);
    else
        _audioUnitInitialized(unit, noErr);
    if (loaded) {
        std::weak_ptr<KSAUInstance> weak = weak_from_this();
        KSAUAsyncOnMainQueue([weak] {
            if (const auto self = weak.lock())
                self->_post(KSAUInstanceDidChangeTypeLoaded);
        });
    }
}

void KSAUInstance::_audioUnitInitialized(AudioUnit unit, OSStatus code)
{
    // A destroyed slot arrives here as a null unit with noErr. Turning that into an error means
    // the completion is not told of success without a unit.
    if (!unit && code == noErr)
        code = KSAUErrorCouldNotOpen;
    m_errorCode.store(code);
    Completion completion;
    AudioUnit reported = nullptr;
    {
        // Called once: after a failure, or when no sub-unit of the pass is left to report.
        std::lock_guard lock(m_unitsLock);
        if (code == noErr && m_loadToken)
            return;
        // Taken out under the lock and called after its release, so a completion may call back
        // into the slot, for instance to start another load.
        completion = std::move(m_completion);
        // Cleared explicitly, as moving from it need not leave it empty.
        m_completion = nullptr;
        reported = code == noErr ? unit : nullptr;
    }
    if (completion)
        completion(reported, code);
}

void KSAUInstance::reload()
{
    // Units are opened on the main thread, and a reload may replace all of them.
    if (!KSAUIsMainThread()) {
        std::weak_ptr<KSAUInstance> weak = weak_from_this();
        KSAUAsyncOnMainQueue([weak] {
            if (const auto self = weak.lock())
                self->reload();
        });
        return;
    }
    bool reloaded = false;
    // Sub-units that are still valid reload in place. Only when none of them is valid does the
    // code below destroy the set and open a new one.
    for (const auto &subUnit : units()) {
        if (subUnit->valid()) {
            subUnit->reload();
            reloaded = true;
        }
    }
    if (reloaded)
        return;
    // Read before the destruction, while the sub-units can still supply their current settings.
    const QVariantMap settings = audioUnitSettings();
    destroyAudioUnit();
    // The floors give a slot without a usable earlier format something to open with: a rate of 0
    // becomes 44100 and a channel count of 0 or 1 becomes 2.
    instantiateAudioUnitWithSettings(settings, std::max(m_rate.load(), 44100.0), std::max(m_channels.load(), 2u), false, nullptr);
}

bool KSAUInstance::valid() const
{
    const auto main = mainUnit();
    return main && main->valid();
}

// Does its work once per load: the exchange turns further calls away until
// instantiateAudioUnitWithSettings clears the flag. A completion still pending is dropped without
// being called.
void KSAUInstance::destroyAudioUnit()
{
    if (m_destroyed.exchange(true))
        return;
    // What the user last set would be lost with the sub-units: a reload after this picks it up.
    audioUnitSettings();
    std::shared_ptr<KSAUMessagePortRecieve> processing, tap;
    {
        std::lock_guard lock(m_audioPortLock);
        // Copied, not moved: the processing port stays in its member, from which the destructor
        // takes it for the final invalidation. The tap's port is given up here.
        processing = m_audioProcessingReceivePort;
        tap = std::move(m_visualizerTapReceivePort);
        m_visualizerSendPortName.clear();
        m_visualizerRecievePortName.clear();
        m_hasVisualizerRecievePortName.store(false);
    }
    if (processing)
        processing->invalidateWithoutWaitingForThreadExit();
    if (tap)
        tap->invalidateWithoutWaitingForThreadExit();
    {
        std::lock_guard lock(m_audioPortLock);
        _publishTap(nullptr);
    }
    {
        std::lock_guard lock(m_unitsLock);
        m_completion = nullptr;
        // With the token gone, sub-unit reports still on their way no longer match and are
        // ignored.
        m_loadToken.reset();
    }
    setUnits({});
}

AudioUnit KSAUInstance::audioUnit() const
{
    const auto main = mainUnit();
    return main ? main->audioUnit() : nullptr;
}

// Returns a copy, so callers can loop over the sub-units and call into them without holding the
// lock. The shared pointers keep those units alive for the length of the loop.
std::vector<std::shared_ptr<KSAUSubUnit>> KSAUInstance::units() const
{
    std::lock_guard lock(m_unitsLock);
    return m_units;
}

std::shared_ptr<KSAUSubUnit> KSAUInstance::mainUnit() const
{
    std::lock_guard lock(m_unitsLock);
    return m_units.empty() ? nullptr : m_units.front();
}

// Sub-units found in both lists are kept running: replacing {A, B} with {B, C} destroys only A. An
// empty list unloads the slot.
void KSAUInstance::setUnits(std::vector<std::shared_ptr<KSAUSubUnit>> units)
{
    std::vector<std::shared_ptr<KSAUSubUnit>> leaving;
    {
        std::lock_guard lock(m_unitsLock);
        // The observer sits on the old first sub-unit, so it is detached before the list changes.
        // _updateObservers attaches a new one at the end, unless the new list is empty.
        if (m_observedMainUnit && m_mainUnitObservation) {
            m_observedMainUnit->removeObserver(m_mainUnitObservation);
            m_mainUnitObservation = 0;
            m_observedMainUnit.reset();
        }
        for (const auto &old : m_units)
            if (std::find(units.begin(), units.end(), old) == units.end())
                leaving.push_back(old);
        m_units = std::move(units);
    }
    // New reads see the new list at once; the old sub-units stop rendering here (a render under
    // way is waited for) and are freed once no audio thread is left in the old list.
    _publishUnits();
    for (const auto &subUnit : leaving)
        subUnit->destroyUnit();
    leaving.clear();
    _updateObservers();
}

// Builds a new snapshot on each call instead of altering the published one. The channels per unit
// are stored with the list so that a reader gets a matching pair, such as 2 for 4 channels over 2
// units. An empty list gives 0, which avoids a division by zero.
void KSAUInstance::_publishUnits()
{
    auto list = std::make_shared<UnitList>();
    {
        std::lock_guard lock(m_unitsLock);
        list->units = m_units;
        const std::uint32_t count = std::uint32_t(m_units.size());
        list->channelsPerUnit = count ? m_channels.load() / count : 0;
        m_liveUnits.publish(std::move(list));
    }
    _collectRetired();
}

// Frees the retired snapshots that no reader holds any more. While some are left it tries again on
// the main queue after a short delay, and m_collectScheduled keeps that to one pending retry at a
// time.
void KSAUInstance::_collectRetired()
{
    bool left = false;
    {
        std::lock_guard lock(m_unitsLock);
        left = m_liveUnits.collect();
        // The call stands to the left of the || so that it runs even when `left` is already true.
        left = m_tap.collect() || left;
        if (!left || m_collectScheduled)
            return;
        m_collectScheduled = true;
    }
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    DispatchQueue::main().after(0.005, [weak] {
        if (const auto self = weak.lock()) {
            {
                std::lock_guard lock(self->m_unitsLock);
                // Must be reset before the next collection, which would otherwise take a retry to
                // be pending and schedule none.
                self->m_collectScheduled = false;
            }
            self->_collectRetired();
        }
    });
}

// ---- Notifications and observers ----

void KSAUInstance::_post(const QString &type)
{
    // Every change is posted twice: once under the general name with the type in the user info,
    // and once under the name this table gives for the type. The parameter observers added through
    // _addObserver listen for the second, so a new type needs an entry here.
    static const QHash<QString, QString> legacy{
        {KSAUInstanceDidChangeTypeInvalidated, KSAUInstanceInvalidatedNotification},
        {KSAUInstanceDidChangeTypeLoaded, KSAUInstanceLoadedNotification},
        {KSAUInstanceDidChangeTypeParameterChanged, KSAUInstanceParameterChangedNotification},
        {KSAUInstanceDidChangeTypeParameterListChanged, KSAUInstanceParameterListChangedNotification},
    };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.postNotification(KSAUInstanceDidChangeNotification, this, {{KSAUInstanceDidChangeTypeUserInfoKey, type}});
    center.postNotification(legacy.value(type), this);
}

void KSAUInstance::_postOnMain(const QString &type)
{
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    KSAUAsyncOnMainQueue([weak, type] {
        if (const auto self = weak.lock())
            self->_post(type);
    });
}

// Attaches the slot's observer to the current first sub-unit and sets which changes that unit
// posts. With several sub-units it has to post even when no client listens, because
// _mainUnitChanged passes its settings on to the others. A single sub-unit posts only while there
// are observers and their observations are active.
void KSAUInstance::_updateObservers()
{
    std::shared_ptr<KSAUSubUnit> main;
    std::size_t count = 0;
    {
        std::lock_guard lock(m_unitsLock);
        if (m_units.empty())
            return;
        main = m_units.front();
        count = m_units.size();
        if (m_observedMainUnit && m_mainUnitObservation)
            m_observedMainUnit->removeObserver(m_mainUnitObservation);
        m_mainUnitObservation = 0;
        m_observedMainUnit.reset();
    }
    main->setPostsParameterChanges(count > 1
                                   || (m_parameterChangeObserverCount > 0 && m_parameterChangeObservationsActive));
    main->setPostsParameterListChanges(count > 1
                                       || (m_parameterListChangeObserverCount > 0 && m_parameterListChangeObservationsActive));
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    const int observation = main->addObserver([weak](const QString &key) {
        if (const auto self = weak.lock())
            self->_mainUnitChanged(key);
    });
    std::lock_guard lock(m_unitsLock);
    m_observedMainUnit = main;
    m_mainUnitObservation = observation;
}

void KSAUInstance::_mainUnitChanged(const QString &key)
{
    const std::vector<std::shared_ptr<KSAUSubUnit>> all = units();
    if (all.empty())
        return;
    if (key == QLatin1String("settings")) {
        const QVariantMap settings = all.front()->settings();
        {
            // This copy is what a later load starts from once the sub-units are gone.
            std::lock_guard lock(m_settingsMutex);
            m_loadSettings = settings;
        }
        // Starts at 1 because the first sub-unit is the source; including it would write the
        // change back to the unit that reported it.
        for (std::size_t i = 1; i < all.size(); ++i)
            all[i]->setSettings(settings);
        _post(KSAUInstanceDidChangeTypeParameterChanged);
    } else if (key == QLatin1String("processingLatency")) {
        std::weak_ptr<KSAUInstance> weak = weak_from_this();
        KSAUAsyncOnMainQueue([weak] {
            if (const auto self = weak.lock()) {
                self->_notifyKey(QStringLiteral("processingLatency"));
                self->_post(KSAUInstanceDidChangeTypeParameterChanged);
            }
        });
    } else if (key == QLatin1String("parameterTreeUpdated")) {
        _postOnMain(KSAUInstanceDidChangeTypeParameterListChanged);
    }
}

// The caller's block is not run inside the post but queued to the main queue with a copy of the
// notification. A null block adds nothing and returns 0, a token that _removeObserver ignores.
NotificationCenter::Token KSAUInstance::_addObserver(const QString &name, ObserverBlock block, std::int32_t *count)
{
    if (!block)
        return 0;
    const NotificationCenter::Token token =
        NotificationCenter::defaultCenter().addObserver(name, this, [block](const Notification &notification) {
            KSAUAsyncOnMainQueue([block, notification] { block(notification); });
        });
    ++*count;
    return token;
}

// Returns true when no observer is left, which tells the callers to switch posting off through
// _updateObservers. A token may be handed in only once, since the count drops for each non-zero
// token.
bool KSAUInstance::_removeObserver(NotificationCenter::Token token, std::int32_t *count)
{
    if (!token)
        return false;
    --*count;
    NotificationCenter::defaultCenter().removeObserver(token);
    return *count < 1;
}

NotificationCenter::Token KSAUInstance::addParameterChangeObserver(ObserverBlock block)
{
    const NotificationCenter::Token token =
        _addObserver(KSAUInstanceParameterChangedNotification, std::move(block), &m_parameterChangeObserverCount);
    if (token)
        _updateObservers();
    return token;
}

void KSAUInstance::removeParameterChangeObserver(NotificationCenter::Token token)
{
    if (_removeObserver(token, &m_parameterChangeObserverCount))
        _updateObservers();
}

NotificationCenter::Token KSAUInstance::addParameterListChangeObserver(ObserverBlock block)
{
    return _addObserver(KSAUInstanceParameterListChangedNotification, std::move(block), &m_parameterListChangeObserverCount);
}

void KSAUInstance::removeParameterListChangeObserver(NotificationCenter::Token token)
{
    if (_removeObserver(token, &m_parameterListChangeObserverCount))
        _updateObservers();
}

void KSAUInstance::setParameterChangeObservationsActive(bool active)
{
    m_parameterChangeObservationsActive = active;
    _updateObservers();
}

void KSAUInstance::setParameterListChangeObservationsActive(bool active)
{
    m_parameterListChangeObservationsActive = active;
    _updateObservers();
}

int KSAUInstance::addKeyObserver(KeyObserver observer)
{
    return m_keyObservers.add(std::move(observer));
}

void KSAUInstance::removeKeyObserver(int token)
{
    m_keyObservers.remove(token);
}

void KSAUInstance::_notifyKey(const QString &key)
{
    m_keyObservers.notify(key);
}

// ---- Validity and invalidation ----

void KSAUInstance::_descriptorValidityDidChanged()
{
    // When the component is valid again it is opened afresh: destroying first leaves no sub-unit
    // to reload in place, so reload takes its full path with the saved settings. The old errors
    // are cleared before that, so that what remains afterwards comes from the new attempt.
    const KSAUDescriptorPtr descriptor = this->descriptor();
    if (!descriptor)
        return;
    if (descriptor->validOnDisk()) {
        destroyAudioUnit();
        descriptor->setLastLoadError(0);
        m_errorCode.store(0);
        reload();
    } else {
        _invalidated();
    }
}

void KSAUInstance::_instanceInvalidatedNotification(const Notification &notification)
{
    // The handle travels in the user info as an integer, and a missing key reads as 0.
    const auto invalidated = reinterpret_cast<AudioUnit>(notification.userInfo.value(QStringLiteral("audioUnit")).value<quintptr>());
    // A null handle would otherwise match any sub-unit that has no audio unit open.
    if (!invalidated)
        return;
    bool ours = false;
    for (const auto &subUnit : units())
        ours = ours || subUnit->audioUnit() == invalidated;
    if (ours)
        _invalidated();
}

// Stops listening at once, so further invalidations are ignored until the next load. The
// destruction and the post follow together on the main queue, in that order: observers are told
// when the sub-units are already gone.
void KSAUInstance::_invalidated()
{
    if (m_invalidationObservation) {
        NotificationCenter::defaultCenter().removeObserver(m_invalidationObservation);
        m_invalidationObservation = 0;
    }
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    KSAUAsyncOnMainQueue([weak] {
        if (const auto self = weak.lock()) {
            self->destroyAudioUnit();
            self->_post(KSAUInstanceDidChangeTypeInvalidated);
        }
    });
}

// ---- Settings and parameters ----

QVariantMap KSAUInstance::audioUnitSettings()
{
    // The first sub-unit's live settings win and refresh the saved copy on the way;
    // destroyAudioUnit calls this for that effect alone. With no sub-unit, or an empty answer from
    // it, the last saved settings are returned.
    if (const auto main = mainUnit()) {
        const QVariantMap settings = main->settings();
        if (!settings.isEmpty()) {
            std::lock_guard lock(m_settingsMutex);
            m_loadSettings = settings;
            return settings;
        }
    }
    std::lock_guard lock(m_settingsMutex);
    return m_loadSettings;
}

void KSAUInstance::setAudioUnitSettings(const QVariantMap &settings)
{
    setAudioUnitSettings(settings, false, true);
}

void KSAUInstance::setAudioUnitSettings(const QVariantMap &settings, bool ignoreMainInstance)
{
    setAudioUnitSettings(settings, ignoreMainInstance, true);
}

void KSAUInstance::setAudioUnitSettings(const QVariantMap &settings, bool ignoreMainInstance, bool notify)
{
    // An empty map is ignored, so this cannot be used to clear the settings.
    if (settings.isEmpty())
        return;
    {
        std::lock_guard lock(m_settingsMutex);
        m_loadSettings = settings;
    }
    // A map holding both keys stands for a preset. It is selected on all sub-units through
    // selectPreset and not applied as settings.
    if (settings.contains(QStringLiteral("name")) && settings.contains(QStringLiteral("presetNumber"))) {
        selectPreset(AUAudioUnitPreset{settings.value(QStringLiteral("presetNumber")).toLongLong(),
                                       settings.value(QStringLiteral("name")).toString()});
        return;
    }
    const auto all = units();
    // Starting at 1 leaves the first sub-unit as it is and updates only the others.
    for (std::size_t i = ignoreMainInstance ? 1 : 0; i < all.size(); ++i)
        all[i]->setSettings(settings, notify);
}

QVariantMap KSAUInstance::parametersValues()
{
    QVariantMap values;
    const auto main = mainUnit();
    if (!main)
        return values;
    // Map keys are strings, so the ID is written as a signed decimal and setParameterValues reads
    // it back with toInt. The round trip also holds for large IDs: 4294967295 is written as "-1"
    // and cast back to 4294967295.
    for (const AudioUnitParameterID parameter : main->parameterIDs())
        values.insert(QString::asprintf("%i", int(parameter)), double(main->valueForParameter(parameter)));
    return values;
}

void KSAUInstance::setParameterValues(const QVariantMap &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        setValue(it.value().toFloat(), AudioUnitParameterID(it.key().toInt()));
}

void KSAUInstance::forEachParameter(const ParameterBlock &block)
{
    if (const auto main = mainUnit())
        main->forEachParameter(block);
}

QList<AudioUnitParameterID> KSAUInstance::parameterIDs()
{
    const auto main = mainUnit();
    return main ? main->parameterIDs() : QList<AudioUnitParameterID>();
}

// Asks only the first sub-unit, which can speak for the slot because setValue writes to all of
// them. Without a sub-unit the value is 0.
AudioUnitParameterValue KSAUInstance::valueForParameter(AudioUnitParameterID parameter)
{
    const auto main = mainUnit();
    return main ? main->valueForParameter(parameter) : 0;
}

void KSAUInstance::setValue(AudioUnitParameterValue value, AudioUnitParameterID parameter)
{
    for (const auto &subUnit : units())
        subUnit->setValue(value, parameter);
}

void KSAUInstance::forEachInstance(const std::function<void(AudioUnit)> &block)
{
    for (const auto &subUnit : units())
        block(subUnit->audioUnit());
}

// ---- Presets ----

void KSAUInstance::selectPreset(const std::optional<AUAudioUnitPreset> &preset)
{
    if (!preset)
        return;
    // All sub-units switch before the key observers are told, and these hear of it once however
    // many units there are.
    for (const auto &subUnit : units())
        subUnit->setSelectedPreset(*preset);
    _notifyKey(QStringLiteral("selectedPreset"));
}

std::optional<AUAudioUnitPreset> KSAUInstance::selectedPreset()
{
    const auto main = mainUnit();
    return main ? main->selectedPreset() : std::nullopt;
}

QList<AUAudioUnitPreset> KSAUInstance::factoryPresets()
{
    // The first answer from a sub-unit is kept and returned from then on. While there is no
    // sub-unit the empty result is not stored, so a later call can still fetch the real list.
    if (!m_factoryPresets) {
        const auto main = mainUnit();
        if (!main)
            return {};
        m_factoryPresets = main->factoryPresets();
    }
    return *m_factoryPresets;
}

double KSAUInstance::processingLatency() const
{
    const auto main = mainUnit();
    return main ? main->processingLatency() : 0.0;
}

// ---- Views ----

void KSAUInstance::getViewWithBlock(const ViewBlock &block)
{
    getViewWithBlock(block, QMargins());
}

void KSAUInstance::getViewWithBlock(const ViewBlock &block, const QMargins &insets)
{
    getViewWithBlock(block, insets, !visualizerRecievePortName().isEmpty());
}

void KSAUInstance::getViewWithBlock(const ViewBlock &block, const QMargins &insets, bool visualizer)
{
    // A call from another thread is queued with copies of its arguments and returns at once; the
    // view block then runs later, if the slot still exists.
    if (!KSAUIsMainThread()) {
        std::weak_ptr<KSAUInstance> weak = weak_from_this();
        KSAUAsyncOnMainQueue([weak, block, insets, visualizer] {
            if (const auto self = weak.lock())
                self->getViewWithBlock(block, insets, visualizer);
        });
        return;
    }
    if (const auto main = mainUnit()) {
        main->getViewWithBlock(block, insets, visualizer);
        return;
    }
    std::weak_ptr<KSAUInstance> weak = weak_from_this();
    // With nothing loaded yet, the view request starts a load and continues from its completion.
    // If that load fails, the view block is not called.
    instantiateAudioUnitWithSettings(audioUnitSettings(), std::max(m_rate.load(), 44100.0), m_channels.load(), false,
                                     [weak, block, insets, visualizer](AudioUnit unit, OSStatus status) {
                                         if (!unit || status != noErr)
                                             return;
                                         // Goes through the main queue because the completion may
                                         // run on another thread. The first sub-unit is looked up
                                         // again there, as the slot may have been freed or
                                         // unloaded in between.
                                         KSAUAsyncOnMainQueue([weak, block, insets, visualizer] {
                                             const auto self = weak.lock();
                                             if (const auto main = self ? self->mainUnit() : nullptr)
                                                 main->getViewWithBlock(block, insets, visualizer);
                                         });
                                     });
}
