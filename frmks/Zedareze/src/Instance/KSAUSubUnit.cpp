// One running copy of an audio unit: opening, set-up, rendering, settings, presets and views.

#include "Instance/KSAUSubUnit.h"

#include "Client/ZedarezeClientRemoteViewSource.h"

#include "Proxy/ZedarezeWrapperUnit.h"
#include "Shared/KSAUValueCoding.h"
#include "Views/KSAUPluginView.h"

#include "Logging/KSAUDebugLogger.h"
#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

// Opens an audio unit, either in this process or through a proxy to a host service, and drives it
// until it is destroyed. Opening ends in _finishInitWithUnit, which sets formats and callbacks,
// restores settings and attaches listeners. Audio then passes through processSamples, which lends
// the caller's buffers to renderCallback for one render. Rate and channel changes take the unit
// down and up again on the main thread. m_renderMutex guards the unit against a running render and
// is taken before m_stateMutex, while m_mutex covers settings, handlers and the proxy. When the
// unit cannot render, blocks pass through unprocessed.
constexpr std::uint32_t kMaximumFramesPerSlice = 4096;
// Stands for all parameters at once: _announceAnyParameterChange posts it when many values may
// have changed, and _updateParameterListeners subscribes to it.
constexpr AudioUnitParameterID kAnyParameter = 0xFFFFFFFF;
const QString kFilePlayerUID = QStringLiteral("augn.appl.afpl");

bool isMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void log(const QString &message)
{
    KSAUDebugLogger::sharedLogger()->logMessage(message);
}

// These codes mean that the unit lacks the property, scope or element, or does not let it be
// written. The format and layout set-up goes on without logging them or counting them as failures.
bool isSilentStatus(OSStatus status)
{
    return status == kAudioUnitErr_InvalidProperty || status == kAudioUnitErr_InvalidElement
           || status == kAudioUnitErr_InvalidScope || status == kAudioUnitErr_PropertyNotWritable;
}

/// The leading decimal number of a text, 0 when it has none.
std::uint32_t leadingNumber(const QString &text)
{
    std::uint32_t value = 0;
    for (const QChar c : text) {
        // isDigit also accepts digits of other scripts, so the range check keeps only ASCII ones
        // and the subtraction below yields 0 to 9. "12rc3" gives 12.
        if (!c.isDigit() || c.unicode() > 0x7F)
            break;
        value = value * 10 + std::uint32_t(c.unicode() - '0');
    }
    return value;
}

} // namespace

std::shared_ptr<KSAUSubUnit> KSAUSubUnit::initWithConfig(const KSAUInstanceConfigPtr &config, bool wrapped)
{
    std::shared_ptr<KSAUSubUnit> subUnit(new KSAUSubUnit(config, wrapped));
    // Settings are read once more as the application ends, and the unit closed with it.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // The connection lasts as long as this context object, so destroying the sub-unit also
        // ends its interest in the application's exit.
        subUnit->m_terminationContext = std::make_unique<QObject>();
        std::weak_ptr<KSAUSubUnit> weak = subUnit;
        QObject::connect(app, &QCoreApplication::aboutToQuit, subUnit->m_terminationContext.get(), [weak] {
            if (const auto strong = weak.lock()) {
                // Must come before destroyUnit: it refreshes the stored settings from the live
                // unit, and once the unit is gone settings() can answer only from that store.
                strong->settings();
                // A unit in a host service ends with the host, which ends with this process.
                if (!strong->proxy())
                    strong->destroyUnit();
            }
        });
    }
    return subUnit;
}

// m_reconfigureOnMain is true only for the unit whose uid is kFilePlayerUID. For that unit reset
// leaves out AudioUnitReset, and destroyUnit moves the disposal to the main thread.
KSAUSubUnit::KSAUSubUnit(const KSAUInstanceConfigPtr &config, bool wrapped)
    : m_config(config)
    , m_wrapped(wrapped)
    , m_reconfigureOnMain(config && config->descriptor() && config->descriptor()->uid() == kFilePlayerUID)
{
}

KSAUSubUnit::~KSAUSubUnit()
{
    // Weak references no longer lock at this point, so late listener callbacks do nothing. The
    // render callback holds a raw pointer to this object, so the unit has to go before the members
    // do.
    destroyUnit();
    // A QObject must not be deleted from another thread while its own may be delivering events to
    // it, so off the main thread its deletion is left to its own event loop.
    if (m_terminationContext && !isMainThread())
        m_terminationContext.release()->deleteLater();
}

AudioUnit KSAUSubUnit::audioUnit() const
{
    return m_audioUnit.load();
}

QString KSAUSubUnit::unitName() const
{
    return descriptor() ? descriptor()->name() : QString();
}

// ---- Host identifier ----

std::uint32_t KSAUSubUnit::packedHostVersion(const QString &version)
{
    // "1.2.3b4" splits into 1, 2 and "3b4". The letter b sets stage 2 and stage number 4 and is
    // cut off, leaving 3, so the result is 0x01230204. Without a letter the stage stays 3:
    // "10.4.2" gives 0x0A420300, and an empty version gives 0x00000300.
    QStringList parts = version.split(QLatin1Char('.'));
    std::uint32_t stage = 3, stageNumber = 0;
    if (!parts.isEmpty()) {
        QString &last = parts.last();
        // The position in "dab" is the stage value: d is 0, a is 1, b is 2. Only the last dotted
        // part is searched, and the letters are tried in this order, not in the order they appear
        // in the text.
        for (std::uint32_t index = 0; index < 3; ++index) {
            const QChar letter = QLatin1Char("dab"[index]);
            const qsizetype at = last.indexOf(letter);
            if (at < 0)
                continue;
            stage = index;
            stageNumber = leadingNumber(last.mid(at + 1));
            last = last.left(at);
            break;
        }
    }
    const auto number = [&](int i) { return i < parts.size() ? leadingNumber(parts[i]) : 0u; };
    // The minor and patch numbers share one byte, four bits each, so a value above 15 in either
    // loses its upper bits.
    return (number(0) << 24) | ((((number(1) << 4) | (number(2) & 0xF)) & 0xFF) << 16) | ((stage & 0xFF) << 8)
           | (stageNumber & 0xFF);
}

const AUHostVersionIdentifier &KSAUSubUnit::hostID()
{
    // Built once, on the first call, so the application's name and version must be set before the
    // first unit finishes opening; later changes are not picked up.
    static const AUHostVersionIdentifier identifier{QCoreApplication::applicationName(),
                                                    packedHostVersion(QCoreApplication::applicationVersion())};
    return identifier;
}

// ---- Loading ----

OSStatus KSAUSubUnit::initializeWithRate(double rate, std::uint32_t channels, const QVariantMap &settings, bool wait,
                                         Completion completion)
{
    // The completion carries the real outcome. The returned status reports only refusals found
    // before opening starts, so noErr means that an attempt was made, not that a unit exists.
    FN_ASSERT(completion, "completion != nil");
    // A second call on an open unit just hands it back. The rate, channels and settings passed
    // this time are ignored; setRate, setChannels and setSettings are the way to change them.
    if (AudioUnit unit = m_audioUnit.load()) {
        completion(unit, noErr);
        return noErr;
    }
    {
        // Stored before anything opens, because _finishInitWithUnit reads the settings, rate and
        // channel count from the members and not from the arguments.
        std::lock_guard lock(m_mutex);
        m_settings = settings;
    }
    {
        std::lock_guard state(m_stateMutex);
        m_channels.store(channels);
        m_rate.store(rate);
    }
    // Opening may outlast this object, so the closure holds it weakly. A unit that arrives after
    // the object has gone has no owner and is disposed of on the spot.
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    auto finish = [weak, completion](AudioUnit unit, OSStatus status) {
        const auto self = weak.lock();
        if (!unit || status != noErr || !self) {
            if (unit && !self)
                AudioComponentInstanceDispose(unit);
            // A null unit with noErr, or an owner that has gone, still has to read as a failure,
            // so noErr is replaced by KSAUErrorCouldNotOpen.
            completion(nullptr, status != noErr ? status : OSStatus(KSAUErrorCouldNotOpen));
            return;
        }
        completion(unit, self->_finishInitWithUnit(unit));
    };

    // Checked ahead of both routes, so switching plugin loading off also stops units that would
    // run in a host service.
    if (!KSAUDescriptor::pluginLoadingEnabled()) {
        completion(nullptr, KSAUErrorDisabled);
        return KSAUErrorDisabled;
    }
    // The component lookup and the enabled check further down apply only to the direct route; the
    // proxy gets the config as it is.
    if (m_wrapped && !m_config->inProcess())
        return _initializeThroughProxy(rate, channels, settings, wait, finish);
    const KSAUDescriptorPtr descriptor = this->descriptor();
    AudioComponent component = descriptor ? descriptor->component() : nullptr;
    if (!component) {
        completion(nullptr, KSAUErrorNotFound);
        return KSAUErrorNotFound;
    }
    if (!descriptor->enabled()) {
        // A unit disabled after a failed load reports that failure's own code; KSAUErrorDisabled
        // is left for the case where no load error is recorded.
        const qint32 lastError = descriptor->lastLoadError();
        const OSStatus status = lastError != 0 ? lastError : KSAUErrorDisabled;
        completion(nullptr, status);
        return status;
    }
    // Version 3 units, and units not meant for this process, take the asynchronous call, which
    // gives its answer to finish.
    const bool synchronous = m_config->inProcess() && !descriptor->isV3();
    auto open = [component, synchronous, finish] {
        if (synchronous) {
            AudioUnit unit = nullptr;
            const OSStatus status = AudioComponentInstanceNew(component, &unit);
            finish(status == noErr ? unit : nullptr, status);
        } else {
            AudioComponentInstantiate(component, kAudioComponentInstantiation_LoadOutOfProcess, finish);
        }
    };
    // Opening is done on the main thread in all three cases. Waiting covers the run of open
    // itself; for the asynchronous call that is the request, and finish may still run later.
    if (isMainThread())
        open();
    else if (wait)
        DispatchQueue::main().sync(open);
    else
        DispatchQueue::main().async(open);
    return noErr;
}

OSStatus KSAUSubUnit::_initializeThroughProxy(double rate, std::uint32_t channels, const QVariantMap &settings, bool wait,
                                              const Completion &finish)
{
    KSAUForceLinkSwiftClasses();
    // Set before the proxy is made, because the answer may arrive while instantiateWithConfig is
    // still running, and _finishInitWithUnit depends on this flag for its channel counts and its
    // proxy listener.
    m_usesProxy.store(true);
    // The host's answer may come on a connection's thread: units are set up on the main thread.
    auto onMain = [finish](AudioUnit unit, OSStatus status) {
        if (isMainThread())
            finish(unit, status);
        else
            DispatchQueue::main().async([finish, unit, status] { finish(unit, status); });
    };
    const std::shared_ptr<ZedarezeWrapperUnit> proxy =
        ZedarezeWrapperUnit::instantiateWithConfig(m_config, rate, channels, settings, wait, onMain);
    if (!proxy)
        return noErr; // the completion was told why
    const std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    proxy->setLoadedHandler([weak] {
        if (const auto self = weak.lock()) {
            std::function<void()> handler;
            {
                // The handler is copied under the lock and called outside it, so that it may call
                // back into methods that take m_mutex, such as settings() or proxy().
                std::lock_guard lock(self->m_mutex);
                handler = self->m_loadedHandler;
            }
            if (handler)
                handler();
        }
    });
    proxy->setInterruptionHandler([weak] {
        if (const auto self = weak.lock()) {
            std::function<void()> handler;
            {
                std::lock_guard lock(self->m_mutex);
                handler = self->m_interruptionHandler;
            }
            if (handler)
                handler();
        }
    });
    // The proxy becomes visible only here, possibly after finish has already run. Code reached
    // from _finishInitWithUnit should therefore test m_usesProxy and not expect proxy() to be set.
    std::lock_guard lock(m_mutex);
    m_proxy = proxy;
    return noErr;
}

std::shared_ptr<ZedarezeWrapperUnit> KSAUSubUnit::proxy() const
{
    std::lock_guard lock(m_mutex);
    return m_proxy;
}

OSStatus KSAUSubUnit::_finishInitWithUnit(AudioUnit unit)
{
    {
        // Waits for a render in progress, so the unit pointer does not change in the middle of a
        // block.
        std::lock_guard render(m_renderMutex);
        m_audioUnit.store(unit);
    }
    AUHostVersionIdentifier present;
    std::uint32_t size = sizeof present;
    // A probe for support: only kAudioUnitErr_InvalidProperty counts as not knowing the property.
    // After any other answer, errors included, the identifier is still offered, and the result of
    // setting it is ignored.
    if (AudioUnitGetProperty(unit, kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, &present, &size)
        != kAudioUnitErr_InvalidProperty) {
        const AUHostVersionIdentifier &identifier = hostID();
        AudioUnitSetProperty(unit, kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, &identifier,
                             sizeof identifier);
    }
    {
        std::lock_guard state(m_stateMutex);
        m_acceptsInput.store(false);
        m_initialized.store(0);
        // A zero rate or channel count means the caller gave none. The defaults are filled in
        // before _updateChannels and the stream formats use the values.
        if (m_rate.load() == 0)
            m_rate.store(44100.0);
        if (m_channels.load() == 0)
            m_channels.store(2);
        _updateChannels();
    }
    // A failure in here is logged at most and does not change the noErr returned below. The unit
    // then stays open but uninitialized, and processSamples leaves its blocks alone.
    _setupAudioUnit();

    QVariantMap settings;
    std::optional<AUAudioUnitPreset> preset;
    {
        std::lock_guard lock(m_mutex);
        settings = m_settings;
        preset = m_pendingPreset;
        if (settings.isEmpty())
            m_pendingPreset.reset();
    }
    // Saved settings win over a preset chosen before the unit opened. Passing false keeps the
    // restore from being announced as a parameter change.
    if (!settings.isEmpty())
        setSettings(settings, false);
    else if (preset)
        setSelectedPreset(*preset);

    if (m_usesProxy.load())
        _observeProxy(unit);
    // Attached after the restore above. Posting flags set before the unit existed take effect
    // here, since their setters could not attach anything without a unit.
    _updateParameterListeners();
    _updateParameterListListener();
    _updateProcessingLatency();
    return noErr;
}

void KSAUSubUnit::_observeProxy(AudioUnit unit)
{
    // A proxied unit is watched whether or not posting was asked for, unlike the listeners made by
    // _updateParameterListeners and _updateParameterListListener, which follow the posting flags.
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    m_proxyListener = KSAUEventListener::initWithAudioUnit(
        unit, {kAudioUnitProperty_ParameterList, kAudioUnitProperty_ClassInfo},
        [weak](KSAUEventListener *, const AudioUnitEvent &event, AudioUnitParameterValue) {
            const auto self = weak.lock();
            if (!self)
                return;
            if (event.mProperty.mPropertyID == kAudioUnitProperty_ParameterList) {
                self->m_parameterTreeUpdated = true;
                self->_notify(QStringLiteral("parameterTreeUpdated"));
            } else {
                self->_notify(QStringLiteral("settings"));
            }
        });
}

void KSAUSubUnit::_updateChannels()
{
    std::uint32_t inputs = 0, outputs = 0;
    // The counts follow m_usesProxy, not m_wrapped, so a wrapped unit that runs in this process is
    // still capped by its descriptor's maxima. With 2 channels and a maximum of 1 input and 2
    // outputs, the unit gets 1 and 2.
    KSAUInstanceConfig::_updateChannelCounts(descriptor(), m_channels.load(), m_usesProxy.load(), &inputs, &outputs);
    m_inputChannels.store(inputs);
    m_outputChannels.store(outputs);
}

void KSAUSubUnit::_setupAudioUnit()
{
    // Formats, block size and callbacks have to be in place before AudioUnitInitialize, so
    // initialize comes last. Each early return leaves the unit uninitialized. _reconfigureNow
    // repeats only the formats and the initialization and relies on the callbacks set here.
    AudioUnit unit = m_audioUnit.load();
    if (!_setAudioUnitASBD())
        return;
    const std::uint32_t maximumFrames = kMaximumFramesPerSlice;
    if (AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maximumFrames,
                             sizeof maximumFrames)
        != noErr)
        return;
    const OSType type = descriptor()->desc().componentType;
    // Instruments and generators make their own sound, and a unit without input channels has
    // nothing to pull. A proxy still gets the render callback below, even when this is false.
    const bool accepts = type != kAudioUnitType_MusicDevice && type != kAudioUnitType_Generator && m_inputChannels.load() != 0;
    m_acceptsInput.store(accepts);
    if (accepts || m_usesProxy.load()) {
        AURenderCallbackStruct callback{&KSAUSubUnit::renderCallback, this};
        if (AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback)
            != noErr)
            return;
    }
    HostCallbackInfo callbacks;
    callbacks.hostUserData = this;
    callbacks.beatAndTempoProc = &KSAUSubUnit::beatAndTempo;
    callbacks.musicalTimeLocationProc = &KSAUSubUnit::musicalTimeLocation;
    callbacks.transportStateProc = &KSAUSubUnit::transportState;
    callbacks.transportStateProc2 = &KSAUSubUnit::transportState2;
    if (AudioUnitSetProperty(unit, kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, &callbacks, sizeof callbacks)
        != noErr)
        return;
    initialize();
}

bool KSAUSubUnit::_setAudioUnitASBD()
{
    AudioUnit unit = m_audioUnit.load();
    FN_ASSERT(unit != nullptr, "_audioUnit != nil");
    const double rate = m_rate.load();
    const std::uint32_t inputs = m_inputChannels.load(), outputs = m_outputChannels.load();
    for (const AudioUnitScope scope : {kAudioUnitScope_Global, kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        // A refused sample rate is logged but does not fail the set-up; only a refused stream
        // format does that.
        const OSStatus status = AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, scope, 0, &rate, sizeof rate);
        if (status != noErr)
            log(QString::asprintf("AudioUnitSetProperty kAudioUnitProperty_SampleRate %0.6f for scope %i returned error %ld",
                                  rate, int(scope), long(status)));
    }
    // Generators have no input scope to speak of: their refusal there is one of the silent codes.
    bool formatsSet = true;
    const std::pair<AudioUnitScope, std::uint32_t> formats[] = {
        {kAudioUnitScope_Global, outputs}, {kAudioUnitScope_Input, inputs}, {kAudioUnitScope_Output, outputs}};
    // Indexed by the scope value itself, where global is 0, input is 1 and output is 2, so the
    // order must stay as it is.
    const char *scopeNames[] = {"kAudioUnitScope_Global", "kAudioUnitScope_Input", "kAudioUnitScope_Output"};
    for (const auto &[scope, channelCount] : formats) {
        const AudioStreamBasicDescription format = floatNonInterleavedFormat(rate, channelCount);
        const OSStatus status = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format);
        if (status != noErr && !isSilentStatus(status)) {
            log(QString::asprintf("AudioUnitSetProperty for AudioUnit %s  %s %s returned error %d", qPrintable(unitName()),
                                  "kAudioUnitProperty_StreamFormat", scopeNames[scope], int(status)));
            formatsSet = false;
        }
    }
    // Layouts are optional: _setChannels logs a refusal, but the result of this method does not
    // depend on it.
    _setChannels(inputs, kAudioUnitScope_Input);
    _setChannels(outputs, kAudioUnitScope_Output);
    // The generator copies are made here, off the audio thread, for the largest block.
    m_generatorCopies.assign(outputs, std::vector<float>(kMaximumFramesPerSlice, 0.0f));
    return formatsSet;
}

void KSAUSubUnit::_setChannels(std::uint32_t channels, AudioUnitScope scope)
{
    // The upper 16 bits choose the layout and the lower 16 hold the channel count, so two channels
    // give 101 * 65536 + 2 = 6619138.
    std::uint32_t tag = 0;
    switch (channels) {
    case 1: tag = (100u << 16) | 1; break;
    case 2: tag = (101u << 16) | 2; break;
    case 4: tag = (108u << 16) | 4; break;
    case 6: tag = (121u << 16) | 6; break;
    case 8: tag = (128u << 16) | 8; break;
    default: tag = channels <= 8 ? ((100u << 16) | channels) : ((147u << 16) | channels); break;
    }
    // The length depends on the channel count, so the record is built as raw bytes: the header,
    // then zeroed descriptions, at least as many as mNumberChannelDescriptions announces.
    std::vector<std::uint8_t> record(sizeof(AudioChannelLayout) + sizeof(AudioChannelDescription) * channels, 0);
    AudioChannelLayout header;
    header.mChannelLayoutTag = tag;
    header.mChannelBitmap = 0;
    header.mNumberChannelDescriptions = channels;
    std::memcpy(record.data(), &header, sizeof header);
    const OSStatus status = AudioUnitSetProperty(m_audioUnit.load(), kAudioUnitProperty_AudioChannelLayout, scope, 0,
                                                 record.data(), std::uint32_t(record.size()));
    if (status != noErr && !isSilentStatus(status)) {
        const char *word = scope == kAudioUnitScope_Input ? "input" : (scope == kAudioUnitScope_Output ? "output" : "global");
        log(QString::asprintf("AudioUnitSetProperty for AudioUnit %s  %s %s returned error %d", qPrintable(unitName()),
                              "kAudioUnitProperty_AudioChannelLayout", word, int(status)));
    }
}

void KSAUSubUnit::initialize()
{
    std::lock_guard state(m_stateMutex);
    // Calling this on an initialized unit does nothing. The flag is set only after success, so a
    // failed unit is not rendered and a later call can try again.
    if (m_initialized.load())
        return;
    AudioUnit unit = m_audioUnit.load();
    if (!unit || AudioUnitInitialize(unit) != noErr) {
        log(QString::asprintf("AudioUnitInitialize failed for AudioUnit %s", qPrintable(unitName())));
        return;
    }
    m_initialized.store(1);
}

void KSAUSubUnit::uninitialize()
{
    std::lock_guard state(m_stateMutex);
    if (!m_initialized.load())
        return;
    // Dropped before the unit is taken down, so that no new block starts on it. This does not wait
    // for a block already under way; a caller that may meet one must hold m_renderMutex, as
    // _reconfigureNow does.
    m_initialized.store(0);
    if (AudioUnit unit = m_audioUnit.load())
        AudioUnitUninitialize(unit);
}

void KSAUSubUnit::setRate(double rate)
{
    {
        std::lock_guard state(m_stateMutex);
        if (m_rate.load() == rate)
            return;
        m_rate.store(rate);
    }
    // Called with m_stateMutex released, because _reconfigureNow takes m_renderMutex first;
    // calling it with the state lock held would reverse the lock order.
    _reconfigure();
}

double KSAUSubUnit::rate() const
{
    std::lock_guard state(m_stateMutex);
    return m_rate.load();
}

void KSAUSubUnit::setChannels(std::uint32_t channels)
{
    {
        std::lock_guard state(m_stateMutex);
        if (m_channels.load() == channels)
            return;
        m_channels.store(channels);
    }
    _reconfigure();
}

std::uint32_t KSAUSubUnit::channels() const
{
    std::lock_guard state(m_stateMutex);
    return m_channels.load();
}

void KSAUSubUnit::_reconfigure()
{
    // Before the unit is initialized the new value is only stored, and _finishInitWithUnit reads
    // it once the unit has opened.
    if (!m_initialized.load())
        return;
    // Rebuilding a plugin for a new rate is no work for an audio thread: off the main thread the
    // unit stops rendering (blocks pass unchanged) until the main thread has reconfigured it.
    if (isMainThread()) {
        _reconfigureNow();
        return;
    }
    // Set before queueing, so rendering pauses from the next block on. The queued work reads the
    // rate and channels when it runs, so after several quick changes the first run already applies
    // the latest values.
    m_reconfigurePending.store(true);
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    DispatchQueue::main().async([weak] {
        if (const auto self = weak.lock())
            self->_reconfigureNow();
    });
}

void KSAUSubUnit::_reconfigureNow()
{
    {
        // Render lock first, then state lock, the same order as in destroyUnit. uninitialize and
        // initialize lock m_stateMutex again while it is held here, which requires a recursive
        // mutex.
        std::lock_guard render(m_renderMutex);
        std::lock_guard state(m_stateMutex);
        if (m_audioUnit.load() && m_initialized.load()) {
            uninitialize();
            _updateChannels();
            // If a format is refused the unit stays uninitialized, and _reconfigure then ignores
            // further changes because it finds the flag cleared.
            if (_setAudioUnitASBD())
                initialize();
        }
        m_reconfigurePending.store(false);
    }
    // Done after both locks are released, since it may notify observers, and those may call back
    // into this object.
    _updateProcessingLatency();
}

double KSAUSubUnit::processingLatency() const
{
    return m_audioUnit.load() ? m_processingLatency.load() : 0.0;
}

bool KSAUSubUnit::valid() const
{
    const KSAUDescriptorPtr descriptor = this->descriptor();
    // Through a proxy, the proxy's existence is enough, even if its unit has not arrived yet. A
    // disabled descriptor makes the sub-unit invalid although its unit is open.
    const bool present = m_wrapped && m_usesProxy.load() ? proxy() != nullptr : m_audioUnit.load() != nullptr;
    return present && descriptor && descriptor->enabled();
}

void KSAUSubUnit::reload()
{
    // Only a proxy reconnects; a unit in this process stays as it is.
    if (const std::shared_ptr<ZedarezeWrapperUnit> hosted = proxy())
        hosted->reload();
}

bool KSAUSubUnit::isRemotelyHosted() const
{
    const KSAUDescriptorPtr descriptor = this->descriptor();
    // True for version 3 units and for units this architecture cannot run, even while no proxy
    // exists; _continueViewRequest uses it to rule out a view made in this process.
    return proxy() != nullptr || (descriptor && (descriptor->isV3() || !descriptor->isSupportedOnCurrentArchitecture()));
}

// ---- Rendering ----

void KSAUSubUnit::processSamples(float *const *samples, std::uint32_t channels, std::uint32_t frames, double rate)
{
    Q_UNUSED(rate);
    // The audio thread must not wait. If a reconfiguration or destroyUnit holds the lock, the
    // block is skipped and the caller's samples stay as they were.
    std::unique_lock render(m_renderMutex, std::try_to_lock);
    if (!render.owns_lock() || m_reconfigurePending.load() || !m_initialized.load()
        || channels != m_outputChannels.load() || channels > kAudioBufferListMaxBuffers)
        return;
    AudioUnit unit = m_audioUnit.load();
    if (!unit)
        return;
    const bool proxied = m_usesProxy.load();
    const bool accepts = m_acceptsInput.load() || proxied;
    const std::uint32_t inputs = m_inputChannels.load();
    const bool generator = !accepts;
    // The copies were sized for kMaximumFramesPerSlice frames when the formats were set, and
    // nothing may be allocated here. A longer block is therefore not copied, and the generator's
    // output is not mixed with it.
    const bool copied = generator && frames <= kMaximumFramesPerSlice && m_generatorCopies.size() >= channels;
    if (copied)
        for (std::uint32_t c = 0; c < channels; ++c)
            std::memcpy(m_generatorCopies[c].data(), samples[c], frames * sizeof(float));
    // When the unit takes fewer inputs than the block has, the surplus channels are averaged into
    // the first. For a mono input, 0.8 on the left and 0.4 on the right become 0.6.
    if (inputs != 0 && inputs < channels)
        for (std::uint32_t i = inputs; i < channels; ++i)
            for (std::uint32_t f = 0; f < frames; ++f)
                samples[0][f] = samples[0][f] * 0.5f + samples[i][f] * 0.5f;

    AudioTimeStamp stamp;
    stamp.mSampleTime = m_sampleTime.load();
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    m_outputList.mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c)
        m_outputList.mBuffers[c] = AudioBuffer{1, frames * std::uint32_t(sizeof(float)), samples[c]};
    // Set for renderCallback, which the unit calls back during AudioUnitRender. The step counts
    // channels already handed out and the cursor counts frames.
    if (accepts) {
        m_renderInputChannels = inputs;
        m_renderStep = 0;
        m_renderFrames = frames;
        m_renderCursor = 0;
        m_renderChannels = channels;
        m_renderSamples = samples;
    }
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = AudioUnitRender(unit, &flags, &stamp, 0, frames, &m_outputList);
    // The caller's memory is only lent for this render.
    m_renderSamples = nullptr;
    // The clock advances even when the render fails, so beat and timeline positions keep pace with
    // the audio.
    m_sampleTime.store(stamp.mSampleTime + frames);
    // The unit could read the flag through transportState2 during the render above, so a reset is
    // reported for a single block.
    m_transportStateChanged.store(false);
    if (copied) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // A generator's sound is added to what was already in the channel. If it fails, the
            // copy is put back, since the unit may have written into the caller's buffers.
            const float *copy = m_generatorCopies[c].data();
            float *channel = samples[c];
            if (status == noErr) {
                // The unit may have rendered into memory of its own rather than the caller's.
                const float *rendered = static_cast<const float *>(m_outputList.mBuffers[c].mData);
                for (std::uint32_t f = 0; f < frames; ++f)
                    channel[f] = copy[f] + rendered[f];
            } else {
                std::memcpy(channel, copy, frames * sizeof(float));
            }
        }
    } else if (status == noErr) {
        // An effect's output replaces its input, so it is copied only when the unit pointed the
        // list at memory of its own.
        for (std::uint32_t c = 0; c < channels; ++c)
            if (m_outputList.mBuffers[c].mData != samples[c])
                std::memcpy(samples[c], m_outputList.mBuffers[c].mData, frames * sizeof(float));
    }
}

OSStatus KSAUSubUnit::renderCallback(void *refCon, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t,
                                     std::uint32_t frames, AudioBufferList *data)
{
    auto *self = static_cast<KSAUSubUnit *>(refCon);
    // The unit must ask for exactly the channel count its input format was given; any other shape
    // is refused before a buffer is touched.
    if (!data || data->mNumberBuffers != self->m_renderInputChannels)
        return 10878;
    // A pull outside a render, or one that would step past the block's channels (a unit pulling
    // twice), has nothing of the caller's to read.
    if (!self->m_renderSamples || self->m_renderStep + data->mNumberBuffers > self->m_renderChannels)
        return 10878;
    // The inner minimum keeps the unsigned subtraction from wrapping, and the next line caps the
    // copy at what is left: asked for 1024 frames of a 512-frame block, it copies 512.
    const std::uint32_t left = self->m_renderFrames - std::min(self->m_renderCursor, self->m_renderFrames);
    const std::uint32_t n = std::min(frames, left);
    for (std::uint32_t b = 0; b < data->mNumberBuffers; ++b)
        std::memcpy(data->mBuffers[b].mData, self->m_renderSamples[self->m_renderStep + b] + self->m_renderCursor,
                    n * sizeof(float));
    self->m_renderCursor += n;
    self->m_renderStep += data->mNumberBuffers;
    return noErr;
}

double KSAUSubUnit::clockRate() const
{
    const double rate = m_rate.load();
    // Never zero, because clockBeats divides by it.
    return rate > 0 ? rate : 44100.0;
}

double KSAUSubUnit::clockBeats() const
{
    // The factor 2 is the fixed tempo of 120 beats per minute in beats per second, and must match
    // what beatAndTempo reports. At 44100 Hz, sample 66150 is 1.5 seconds, or beat 3.
    return m_sampleTime.load() / clockRate() * 2.0;
}

OSStatus KSAUSubUnit::beatAndTempo(void *user, double *beat, double *tempo)
{
    auto *self = static_cast<KSAUSubUnit *>(user);
    if (beat)
        *beat = self->clockBeats();
    if (tempo)
        *tempo = 120.0;
    return noErr;
}

OSStatus KSAUSubUnit::musicalTimeLocation(void *user, std::uint32_t *deltaSampleOffsetToNextBeat, float *numerator,
                                          std::uint32_t *denominator, double *measureDownBeat)
{
    auto *self = static_cast<KSAUSubUnit *>(user);
    const double beats = self->clockBeats();
    if (numerator)
        *numerator = 4.0f;
    if (denominator)
        *denominator = 4;
    if (measureDownBeat)
        *measureDownBeat = std::floor(beats * 0.25) * 4.0;
    if (deltaSampleOffsetToNextBeat) {
        const double rate = self->m_rate.load();
        // At 44100 Hz and 120 beats per minute a beat lasts 22050 samples. From beat 5.5 the next
        // one is 11025 samples away; exactly on a beat the answer is a whole beat, not 0.
        const double samplesPerBeat = rate > 0 ? rate * 60.0 / 120.0 : 22050.0;
        *deltaSampleOffsetToNextBeat = std::uint32_t(samplesPerBeat * (std::floor(beats) + 1.0 - beats));
    }
    return noErr;
}

OSStatus KSAUSubUnit::transportState(void *user, bool *playing, bool *changed, double *sampleInTimeLine, bool *cycling,
                                     double *cycleStart, double *cycleEnd)
{
    // This form of the callback has no recording argument. Null can be passed for it because
    // transportState2 checks each pointer before writing through it.
    return transportState2(user, playing, nullptr, changed, sampleInTimeLine, cycling, cycleStart, cycleEnd);
}

OSStatus KSAUSubUnit::transportState2(void *user, bool *playing, bool *recording, bool *changed, double *sampleInTimeLine,
                                      bool *cycling, double *cycleStart, double *cycleEnd)
{
    auto *self = static_cast<KSAUSubUnit *>(user);
    // The host has no transport of its own to report: it claims to be playing, not recording and
    // not looping, with only the position and the change flag taken from live state.
    if (playing)
        *playing = true;
    if (recording)
        *recording = false;
    if (changed)
        *changed = self->m_transportStateChanged.load();
    if (sampleInTimeLine)
        *sampleInTimeLine = self->m_sampleTime.load();
    if (cycling)
        *cycling = false;
    if (cycleStart)
        *cycleStart = 0;
    if (cycleEnd)
        *cycleEnd = 0;
    return noErr;
}

void KSAUSubUnit::reset()
{
    // The clock restarts even when no unit is open or the unit itself is not reset below. The
    // change flag stays up until a block has been rendered.
    m_sampleTime.store(0);
    m_transportStateChanged.store(true);
    AudioUnit unit = m_audioUnit.load();
    if (!unit || m_reconfigureOnMain)
        return;
    AudioUnitReset(unit, kAudioUnitScope_Global, 0);
}

// ---- Settings, parameters, presets ----

QVariantMap KSAUSubUnit::settings()
{
    AudioUnit unit = m_audioUnit.load();
    // Only an initialized unit is asked. Before that, or if the read fails, the answer is the last
    // stored map, which may be the one given to setSettings or initializeWithRate.
    if (unit && m_initialized.load()) {
        QVariant value;
        std::uint32_t size = sizeof value;
        const OSStatus status = AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &value, &size);
        if (status != noErr || value.typeId() != QMetaType::QVariantMap) {
            log(QString::asprintf("AudioUnitGetProperty returned error %ld", long(status)));
        } else {
            std::lock_guard lock(m_mutex);
            m_settings = value.toMap();
        }
    }
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void KSAUSubUnit::setSettings(const QVariantMap &settings)
{
    setSettings(settings, true);
}

void KSAUSubUnit::setSettings(const QVariantMap &settings, bool notify)
{
    {
        // Stored even without a unit, so settings given while the unit is still opening are
        // applied by _finishInitWithUnit. Settings given before initializeWithRate are replaced by
        // its argument.
        std::lock_guard lock(m_mutex);
        m_settings = settings;
    }
    AudioUnit unit = m_audioUnit.load();
    // An empty map replaces the stored one but is not sent to the unit, which keeps its state.
    if (!unit || settings.isEmpty())
        return;
    const QVariant value = settings;
    const OSStatus status =
        AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &value, sizeof value);
    if (status != noErr) {
        log(QString::asprintf("AudioUnitSetProperty kAudioUnitProperty_ClassInfo %s returned error %ld",
                              qPrintable(KSAUDebugDescription(settings)), long(status)));
        return;
    }
    if (notify)
        _announceAnyParameterChange();
}

void KSAUSubUnit::_announceAnyParameterChange()
{
    // A preset or a restored state can change any number of values, so one event with
    // kAnyParameter covers them all. The listeners made by _updateParameterListeners answer it
    // with a "settings" notification.
    AUParameterSet(nullptr, AudioUnitParameter{m_audioUnit.load(), kAnyParameter, kAudioUnitScope_Global, 0}, 0);
}

QList<AudioUnitParameterID> KSAUSubUnit::parameterIDs()
{
    AudioUnit unit = m_audioUnit.load();
    std::uint32_t size = 0;
    if (!unit || AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, nullptr) != noErr)
        return {};
    // The first call gives the size in bytes and the second fills the list. The second may report
    // a smaller size, so the result is cut to that: 40 bytes of 4-byte identifiers make 10
    // entries.
    std::vector<AudioUnitParameterID> ids(size / sizeof(AudioUnitParameterID));
    if (ids.empty()
        || AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, ids.data(), &size) != noErr)
        return {};
    return QList<AudioUnitParameterID>(ids.begin(), ids.begin() + size / sizeof(AudioUnitParameterID));
}

void KSAUSubUnit::forEachParameter(const ParameterBlock &block)
{
    AudioUnit unit = m_audioUnit.load();
    for (const AudioUnitParameterID parameter : parameterIDs()) {
        AudioUnitParameterInfo info;
        std::uint32_t size = sizeof info;
        // A parameter whose description cannot be read is skipped. For a proxied unit the default
        // value comes from the proxy and replaces the one in the record.
        if (AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, parameter, &info, &size) == noErr) {
            if (const std::shared_ptr<ZedarezeWrapperUnit> hosted = proxy())
                info.defaultValue = hosted->getDefaultValueForParameter(parameter);
            block(unit, parameter, info);
        }
        // The record's names are owned strings here: nothing to release after the block.
    }
}

AudioUnitParameterValue KSAUSubUnit::valueForParameter(AudioUnitParameterID parameter)
{
    if (const std::shared_ptr<ZedarezeWrapperUnit> hosted = proxy())
        return hosted->getValueForParameter(parameter);
    // Stays 0 when there is no unit or the read fails, so a caller cannot tell that from a
    // parameter whose value is 0.
    AudioUnitParameterValue value = 0;
    if (AudioUnit unit = m_audioUnit.load())
        AudioUnitGetParameter(unit, parameter, kAudioUnitScope_Global, 0, &value);
    return value;
}

void KSAUSubUnit::setValue(AudioUnitParameterValue value, AudioUnitParameterID parameter)
{
    if (const std::shared_ptr<ZedarezeWrapperUnit> hosted = proxy()) {
        hosted->setValue(value, parameter);
        return;
    }
    AudioUnit unit = m_audioUnit.load();
    // Listeners are told only after the unit has accepted the value. A proxied unit does not get
    // this far, as the proxy has already taken the value.
    if (!unit || AudioUnitSetParameter(unit, parameter, kAudioUnitScope_Global, 0, value, 0) != noErr)
        return;
    AUParameterSet(nullptr, AudioUnitParameter{unit, parameter, kAudioUnitScope_Global, 0}, value);
}

void KSAUSubUnit::setSelectedPreset(const AUAudioUnitPreset &preset)
{
    AudioUnit unit = m_audioUnit.load();
    if (!unit) {
        // Without a unit the choice is kept, the latest one replacing any earlier one, and
        // _finishInitWithUnit applies it if there are no settings to restore.
        std::lock_guard lock(m_mutex);
        m_pendingPreset = preset;
        return;
    }
    const AUPreset value{std::int32_t(preset.number), preset.name};
    const OSStatus status =
        AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &value, sizeof value);
    if (status != noErr) {
        log(QString::asprintf("AudioUnitSetProperty kAudioUnitProperty_PresentPreset %s returned error %ld",
                              qPrintable(QStringLiteral("%1 (%2)").arg(preset.name).arg(preset.number)), long(status)));
        return;
    }
    _announceAnyParameterChange();
}

std::optional<AUAudioUnitPreset> KSAUSubUnit::selectedPreset()
{
    AudioUnit unit = m_audioUnit.load();
    AUPreset value;
    std::uint32_t size = sizeof value;
    // A preset that is still waiting for the unit to open is not reported here; the answer is then
    // empty.
    if (!unit || AudioUnitGetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &value, &size) != noErr)
        return std::nullopt;
    return AUAudioUnitPreset{value.presetNumber, value.presetName};
}

QList<AUAudioUnitPreset> KSAUSubUnit::factoryPresets()
{
    AudioUnit unit = m_audioUnit.load();
    QList<AUPreset> presets;
    std::uint32_t size = sizeof presets;
    QList<AUAudioUnitPreset> out;
    if (!unit || AudioUnitGetProperty(unit, kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global, 0, &presets, &size) != noErr)
        return out;
    for (const AUPreset &preset : presets)
        out.append(AUAudioUnitPreset{preset.presetNumber, preset.presetName});
    return out;
}

// ---- Listeners and observers ----

void KSAUSubUnit::setPostsParameterChanges(bool posts)
{
    m_postsParameterChanges = posts;
    // Both are refreshed, because the parameter list listener is dropped only when neither posting
    // flag is set.
    _updateParameterListeners();
    _updateParameterListListener();
}

void KSAUSubUnit::setPostsParameterListChanges(bool posts)
{
    m_postsParameterListChanges = posts;
    _updateParameterListListener();
}

void KSAUSubUnit::_updateParameterListeners()
{
    AudioUnit unit = m_audioUnit.load();
    // The listeners are bound to one unit and to the parameter identifiers read at this moment, so
    // they are rebuilt from scratch each time.
    m_parameterListeners.clear();
    if (!unit || !m_postsParameterChanges)
        return;
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    auto announceSettings = [weak](KSAUEventListener *, const AudioUnitEvent &, AudioUnitParameterValue) {
        if (const auto self = weak.lock())
            self->_notify(QStringLiteral("settings"));
    };
    QList<AudioUnitParameterID> parameters = parameterIDs();
    parameters.append(kAnyParameter);
    m_parameterListeners.append(KSAUEventListener::initWithAudioUnitParameters(unit, parameters, announceSettings));
    m_parameterListeners.append(KSAUEventListener::initWithAudioUnit(
        unit, {kAudioUnitProperty_ClassInfo, kAudioUnitProperty_PresentPreset}, announceSettings));
}

void KSAUSubUnit::_updateParameterListListener()
{
    AudioUnit unit = m_audioUnit.load();
    // With neither flag set the listener goes. With only m_postsParameterChanges set, none is
    // made, but one that already exists stays.
    if (!unit || (!m_postsParameterListChanges && !m_postsParameterChanges)) {
        m_parameterListListener.reset();
        return;
    }
    if (!m_postsParameterListChanges || m_parameterListListener)
        return;
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    m_parameterListListener = KSAUEventListener::initWithAudioUnit(
        unit, {kAudioUnitProperty_ParameterList}, [weak](KSAUEventListener *, const AudioUnitEvent &, AudioUnitParameterValue) {
            // Observers are told a little later from the main run loop, not from inside the unit's
            // own notification. The weak reference is checked when the delay ends, as the sub-unit
            // may be gone by then.
            RunLoop::main().performAfterDelay(0.01, [weak] {
                if (const auto self = weak.lock()) {
                    self->m_parameterTreeUpdated = true;
                    self->_notify(QStringLiteral("parameterTreeUpdated"));
                }
            });
        });
}

void KSAUSubUnit::_updateProcessingLatency()
{
    AudioUnit unit = m_audioUnit.load();
    if (!unit) {
        m_latencyListener.reset();
        return;
    }
    // If the read fails, the last known latency stays. Otherwise the exchange stores the new value
    // and compares it with the old in one step, so repeating the same latency notifies nobody.
    double latency = 0;
    std::uint32_t size = sizeof latency;
    if (AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency, &size) == noErr
        && m_processingLatency.exchange(latency) != latency)
        _notify(QStringLiteral("processingLatency"));
    // Made once per unit. The listener calls this same method again, which then finds it present
    // and only reads the value.
    if (!m_latencyListener) {
        std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
        m_latencyListener = KSAUEventListener::initWithAudioUnit(
            unit, {kAudioUnitProperty_Latency}, [weak](KSAUEventListener *, const AudioUnitEvent &, AudioUnitParameterValue) {
                if (const auto self = weak.lock())
                    self->_updateProcessingLatency();
            });
    }
}

int KSAUSubUnit::addObserver(KeyObserver observer)
{
    return m_observers.add(std::move(observer));
}

void KSAUSubUnit::removeObserver(int token)
{
    m_observers.remove(token);
}

void KSAUSubUnit::_notify(const QString &key)
{
    m_observers.notify(key);
}

void KSAUSubUnit::setLoadedHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_loadedHandler = std::move(handler);
}

void KSAUSubUnit::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_interruptionHandler = std::move(handler);
}

// ---- Views ----

void KSAUSubUnit::getViewWithBlock(const ViewBlock &block)
{
    getViewWithBlock(block, QMargins(), false);
}

void KSAUSubUnit::getViewWithBlock(const ViewBlock &block, const QMargins &insets, bool visualizer)
{
    FN_PARAMETER_ASSERT(block);
    {
        std::lock_guard guard(m_viewRequestMutex);
        // One pair of values serves the whole sub-unit and is read when the request continues, so
        // a request still waiting uses the insets and visualizer flag of the latest call.
        m_viewInsets = insets;
        m_viewVisualizer = visualizer;
    }
    const KSAUDescriptorPtr descriptor = this->descriptor();
    if (descriptor && descriptor->enabled() && valid()) {
        // Answers on the calling thread, and a view made in this process is a QWidget, so callers
        // have to be on the main thread.
        _continueViewRequest(block);
        return;
    }
    // Wait off the main thread for the unit to become usable, then answer on the main thread.
    std::weak_ptr<KSAUSubUnit> weak = weak_from_this();
    std::thread([weak, descriptor, block] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kViewWaitSeconds);
        bool ready = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // The strong reference is held through the pause below, so the last one may be
            // released on this thread and the destructor then runs here; it checks for the main
            // thread for its context object.
            const auto self = weak.lock();
            if (!self || !descriptor || !descriptor->enabled())
                break;
            if (self->valid()) {
                ready = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        DispatchQueue::main().async([weak, block, ready] {
            // Checked again, because the unit may have been destroyed or disabled between the last
            // poll and this call. The block is answered either way, with nulls on failure.
            const auto self = weak.lock();
            if (ready && self && self->valid())
                self->_continueViewRequest(block);
            else
                block(nullptr, nullptr);
        });
    }).detach();
}

void KSAUSubUnit::_continueViewRequest(const ViewBlock &block)
{
    if (const std::shared_ptr<ZedarezeWrapperUnit> wrapper = proxy()) {
        QMargins insets;
        bool visualizer = false;
        {
            std::lock_guard guard(m_viewRequestMutex);
            insets = m_viewInsets;
            visualizer = m_viewVisualizer;
        }
        // Passed on before the view is requested, so that the request is made with the insets and
        // mode already known to the proxy.
        wrapper->setViewInsets(QMarginsF(insets));
        wrapper->setVisualizer(visualizer);
        wrapper->requestViewControllerWithCompletionHandler([block](std::shared_ptr<ZedarezeClientViewController> controller) {
            ZedarezeClientRemoteViewSource::answerWithView(controller, block);
        });
        return;
    }
    AudioUnit unit = m_audioUnit.load();
    if (!unit) {
        block(nullptr, nullptr);
        return;
    }
    if (!isRemotelyHosted() && !hasV3View()) {
        UserDefaults::standardUserDefaults().setBool(true, QStringLiteral("NSOpenGLContextSuppressThreadAssertions"));
        QWidget *view = getV2CocoaAudioUnitView();
        block(view, nullptr);
        return;
    }
    std::uint32_t size = 0;
    bool writable = false;
    if (AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_RequestViewController, kAudioUnitScope_Global, 0, &size, &writable)
            != noErr
        || size == 0) {
        log(QString::asprintf("No view controller for Audio Unit: %s", qPrintable(unitName())));
        block(nullptr, nullptr);
        return;
    }
    log(QString::asprintf("Failed to get AUv3 view controller Audio Unit: %s", qPrintable(unitName())));
    block(nullptr, nullptr);
}

QWidget *KSAUSubUnit::getV2CocoaAudioUnitView()
{
    AudioUnit unit = m_audioUnit.load();
    std::uint32_t size = 0;
    bool writable = false;
    const OSStatus info =
        unit ? AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size, &writable)
             : kAudioUnitErr_InvalidProperty;
    if (info != noErr) {
        // The plugin's own X11 interface, made in this process, stands in for a view bundle.
        if (const KSAUDescriptorPtr descriptor = this->descriptor())
            if (QWidget *view = KSAUPluginView::viewForAudioUnit(descriptor->component(), unit))
                return view;
        log(QString::asprintf("No Cocoa UI found for Audio Unit: %s", qPrintable(unitName())));
        return nullptr;
    }
    if (size < 16)
        return nullptr;
    // A view record would name a bundle of view code to load: there are no such bundles here.
    log(QString::asprintf("Failed to load bundle for Cocoa UI of Audio Unit: %s", qPrintable(unitName())));
    return nullptr;
}

bool KSAUSubUnit::hasV3View()
{
    AudioUnit unit = m_audioUnit.load();
    std::uint32_t size = 0;
    bool writable = false;
    // Judged from the property's description alone, without asking for a view: it must exist, be
    // writable and have a size.
    return unit
           && AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_RequestViewController, kAudioUnitScope_Global, 0, &size, &writable)
                  == noErr
           && writable && size != 0;
}

// ---- Destroying ----

void KSAUSubUnit::destroyUnit()
{
    m_parameterListeners.clear();
    std::shared_ptr<ZedarezeWrapperUnit> hosted;
    {
        std::lock_guard lock(m_mutex);
        m_loadedHandler = nullptr;
        m_interruptionHandler = nullptr;
        // Taken out under the lock but shut down outside it, since the proxy's handlers lock
        // m_mutex themselves.
        std::swap(hosted, m_proxy);
    }
    if (hosted) {
        // Cleared before invalidate, so that a deliberate shutdown does not reach the owner as an
        // interruption.
        hosted->setLoadedHandler(nullptr);
        hosted->setInterruptionHandler(nullptr);
        hosted->invalidate();
    }
    m_parameterListListener.reset();
    m_latencyListener.reset();
    m_proxyListener.reset();
    AudioUnit unit = nullptr;
    {
        // Waits for a render in progress; none starts after this.
        std::lock_guard render(m_renderMutex);
        std::lock_guard state(m_stateMutex);
        // The exchange lets only one caller go on to dispose of the unit. A repeated call, such as
        // the destructor after the application's exit, finds null and returns.
        unit = m_audioUnit.exchange(nullptr);
        if (!unit)
            return;
        if (m_initialized.exchange(0)) {
            const OSStatus status = AudioUnitUninitialize(unit);
            if (status != noErr)
                log(QString::asprintf("AudioUnitUninitialize returned error %ld", long(status)));
        }
    }
    // Disposal happens after the locks are released. The queued form captures only the unit,
    // because this object may be gone before it runs.
    if (m_reconfigureOnMain && !isMainThread())
        DispatchQueue::main().async([unit] { AudioComponentInstanceDispose(unit); });
    else
        AudioComponentInstanceDispose(unit);
}
