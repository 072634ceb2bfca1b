// The proxy's state, presets, parameters and view, kept in step with the unit in the host.

#include "Proxy/ZedarezeWrapperUnit.h"

#include "Client/ZedarezeClient.h"
#include "Shared/KSAUParameterCoding.h"
#include "foundation/DispatchQueue.h"
#include "xpc/XPCRemoteObjectProxy.h"

#include <cmath>

namespace {


} // namespace

// ---- State ----

QVariantMap ZedarezeWrapperUnit::fullState() const
{
    // Answers from the copy kept here and asks the host nothing. A single value sent with
    // setValue() is recorded in setValues and not merged into this map.
    std::lock_guard guard(lock);
    return _lastSettings;
}

void ZedarezeWrapperUnit::setFullState(const QVariantMap &state)
{
    setAudioUnitSettings(state);
}

// A whole state overrides whatever was known of single parameters, so setValues is emptied along
// with the change and the next getValueForParameter() asks the host. The lock covers only the two
// fields and is released before the call goes out.
void ZedarezeWrapperUnit::setAudioUnitSettings(const QVariantMap &settings)
{
    {
        std::lock_guard guard(lock);
        setValues.clear();
        _lastSettings = settings;
    }
    // With no processor to send to, the state is still recorded, and fullState() hands it on with
    // the next registration.
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(false))
        processor->invoke(QStringLiteral("setSettingsWithSettings:"), {settings});
}

// The opposite direction to setAudioUnitSettings(): the state comes from the host, so it is
// recorded and announced but not sent back. Known values and the selected preset may no longer fit
// it; dropping both makes the next getValueForParameter() and currentPreset() ask the host.
void ZedarezeWrapperUnit::settingsDidChangeWithPlist(const QVariantMap &plist)
{
    {
        std::lock_guard guard(lock);
        setValues.clear();
        _selectedPreset.reset();
        _lastSettings = plist;
    }
    // Announced after the lock's scope has ended, so whoever reads the state on hearing of it does
    // not find the lock held by this call.
    announce(kAudioUnitProperty_ClassInfo);
}

// Comes from the host's initial state; 0 until one has been applied.
double ZedarezeWrapperUnit::latency() const
{
    std::lock_guard guard(lock);
    return initialState ? initialState->latency() : 0;
}

void ZedarezeWrapperUnit::reset()
{
    AUAudioUnit::reset();
    // Not waited for: the handle's reset holds the lock its render tries, and a stalled host
    // would keep every block out meanwhile. The host takes it in order before later calls.
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(false))
        processor->invoke(QStringLiteral("resetWithCompletion:"), {}, [](const QVariantList &) {});
}

// ---- Presets ----

QList<AUAudioUnitPreset> ZedarezeWrapperUnit::factoryPresets() const
{
    std::lock_guard guard(lock);
    return initialState ? initialState->factoryPresets() : QList<AUAudioUnitPreset>();
}

// A preset chosen here is answered at once. Otherwise the host is asked, and the result stays
// empty when there is no processor or the reply holds no preset value.
std::optional<AUAudioUnitPreset> ZedarezeWrapperUnit::currentPreset() const
{
    {
        std::lock_guard guard(lock);
        if (_selectedPreset)
            return _selectedPreset;
    }
    std::optional<AUAudioUnitPreset> answered;
    // The reply block writes to a local by reference, so the call has to be the waiting kind: a
    // reply that ran after the return would write to a dead stack frame.
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(true))
        processor->invoke(QStringLiteral("getPresetWithPreset:"), {}, [&](const QVariantList &values) {
            if (const auto preset = XPCObjectCast<KSAUPresetValue>(values.value(0)))
                answered = preset->preset();
        });
    return answered;
}

void ZedarezeWrapperUnit::setCurrentPreset(const std::optional<AUAudioUnitPreset> &preset)
{
    {
        std::lock_guard guard(lock);
        // An empty preset is stored as well: it withdraws the choice, and currentPreset() asks the
        // host again. Only a real preset can have changed parameters, so only then are the known
        // values dropped.
        _selectedPreset = preset;
        if (preset)
            setValues.clear();
    }
    if (!preset)
        return;
    const std::optional<XPCRemoteObjectProxy> processor = processorProxy(false);
    if (!processor)
        return;
    const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
    // This call does not wait. The reply carries the state that results from the preset, and
    // settingsDidChangeWithPlist() then replaces the stored state and clears _selectedPreset,
    // after which the host is the one to name the preset. The weak pointer lets the proxy go away
    // before the answer arrives.
    processor->invoke(QStringLiteral("setPresetWithPreset:settings:"),
                      {XPCObjectValue(std::make_shared<KSAUPresetValue>(*preset))}, [weak](const QVariantList &values) {
                          if (values.value(0).typeId() != QMetaType::QVariantMap)
                              return;
                          const QVariantMap state = values.value(0).toMap();
                          // As the host's own announcement of a changed state: on the main thread.
                          DispatchQueue::main().async([weak, state] {
                              if (const auto self = weak.lock())
                                  self->settingsDidChangeWithPlist(state);
                          });
                      });
}

// ---- Parameters ----

bool ZedarezeWrapperUnit::installParameterTree(const std::shared_ptr<AUParameterTree> &tree, bool forgetKnownValues)
{
    // Returns whether a tree was already there, so the first tree installed gives false. A null
    // tree is stored too, without callbacks, and the install after it gives false again.
    std::lock_guard guard(lock);
    if (tree) {
        const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
        // The unit holds the tree and the tree holds these callbacks: a strong pointer to the unit
        // in them would be a cycle that keeps both alive. A change made on a parameter goes
        // through setValue() to the host, and a read goes through getValueForParameter().
        tree->setImplementorValueObserver([weak](AUParameter &parameter, AUValue value) {
            if (const auto self = weak.lock())
                self->setValue(value, parameter.address());
        });
        tree->setImplementorValueProvider([weak](const AUParameter &parameter) {
            const auto self = weak.lock();
            // A tree can outlive the unit, in the hands of a view for example; its parameters then
            // answer with the value they stored themselves.
            return self ? self->getValueForParameter(parameter.address()) : parameter.storedValue();
        });
    }
    const bool replaced = _remoteParameterTree != nullptr;
    if (replaced && forgetKnownValues) {
        const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
        DispatchQueue::main().async([weak] {
            if (const auto self = weak.lock()) {
                std::lock_guard guard(self->lock);
                self->setValues.clear();
            }
        });
    }
    _remoteParameterTree = tree;
    return replaced;
}

void ZedarezeWrapperUnit::parameterTreeUpdatedWithTree(const std::shared_ptr<AUParameterTree> &tree)
{
    // Only a replacement is announced as a changed parameter list; a first tree is not.
    if (installParameterTree(tree, true))
        announce(kAudioUnitProperty_ParameterList);
    // The state is passed back unchanged for its side effects: the known values and the selected
    // preset, which belonged to the old tree, are dropped at once and the state is announced
    // again.
    settingsDidChangeWithPlist(fullState());
}

std::shared_ptr<AUParameterTree> ZedarezeWrapperUnit::parameterTree() const
{
    std::lock_guard guard(lock);
    return _remoteParameterTree;
}

// Known values are answered without the host. Otherwise this blocks the caller until the host
// replies, with the lock released meanwhile, and the answer is kept for the next read. It returns
// 0 when there is no processor or no usable answer.
AUValue ZedarezeWrapperUnit::getValueForParameter(AUParameterAddress address)
{
    {
        std::lock_guard guard(lock);
        const auto known = setValues.constFind(quint32(address));
        if (known != setValues.cend())
            return known.value();
    }
    float value = 0;
    bool answered = false;
    const std::optional<XPCRemoteObjectProxy> processor = processorProxy(true);
    if (!processor)
        return value;
    // Addresses are cut to 32 bits and widened without a sign: 0xFFFFFFFF travels as 4294967295,
    // not as -1. setValue() sends them the same way.
    processor->invoke(QStringLiteral("getValueForParameterWithParam:completion:"), {qint64(quint32(address))},
                      [&](const QVariantList &values) {
                          bool ok = false;
                          const double number = values.value(0).toDouble(&ok);
                          // A missing or non-numeric reply leaves ok false; NaN and infinity are
                          // refused as well, so neither is kept as a known value.
                          if (ok && std::isfinite(number)) {
                              value = float(number);
                              answered = true;
                          }
                      });
    // A read the host did not answer (it is dying, say) knows nothing: kept, its 0 would go to
    // the next host as a value set here.
    if (!answered)
        return value;
    std::lock_guard guard(lock);
    setValues.insert(quint32(address), value);
    return value;
}

AUValue ZedarezeWrapperUnit::getDefaultValueForParameter(AUParameterAddress address) const
{
    std::lock_guard guard(lock);
    // Gives 0 both before the initial state has arrived and for an address it does not list.
    return initialState ? initialState->defaultParameterValues().value(quint32(address), 0.0f) : 0.0f;
}

void ZedarezeWrapperUnit::setValue(AUValue value, AUParameterAddress address)
{
    {
        std::lock_guard guard(lock);
        const auto known = setValues.constFind(quint32(address));
        // The comparison is with the value last recorded, and a skipped value is not recorded. A
        // slow drift in steps below kSameValue therefore still goes out once its sum exceeds it.
        // NaN fails the comparison and is passed on.
        if (known != setValues.cend() && std::fabs(known.value() - value) <= kSameValue)
            return;
        // Recorded before sending, and also when there is no processor to send to, so a read that
        // follows sees the new value without asking the host.
        setValues.insert(quint32(address), value);
    }
    if (const std::optional<XPCRemoteObjectProxy> processor = processorProxy(false))
        processor->invoke(QStringLiteral("setValueWithValue:for:"), {double(value), qint64(quint32(address))});
}

// ---- What the host calls ----

void ZedarezeWrapperUnit::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    // Both selectors handled here are one-way, so no reply is given. Other selectors, and
    // arguments of the wrong type, are ignored.
    Q_UNUSED(reply);
    if (selector == QLatin1String("settingsDidChangeWithPlist:")) {
        if (arguments.value(0).typeId() == QMetaType::QVariantMap)
            settingsDidChangeWithPlist(arguments.value(0).toMap());
    } else if (selector == QLatin1String("parameterTreeUpdatedWithTree:")) {
        if (const auto tree = XPCObjectCast<KSAUParameterTreeValue>(arguments.value(0)))
            parameterTreeUpdatedWithTree(tree->tree());
    }
}

// ---- View ----

QMarginsF ZedarezeWrapperUnit::viewInsets() const
{
    std::lock_guard guard(lock);
    return m_viewInsets;
}

void ZedarezeWrapperUnit::setViewInsets(const QMarginsF &insets)
{
    std::lock_guard guard(lock);
    m_viewInsets = insets;
}

// The unit is registered again to get a fresh initial state, and only then is the view asked for,
// since the descriptor has to say whether the unit has a custom view.
void ZedarezeWrapperUnit::requestViewControllerWithCompletionHandler(ViewControllerCompletion completion)
{
    KSAURegistrationPtr registration;
    std::optional<QString> label;
    std::shared_ptr<ZedarezeClient> client;
    {
        // Copied under the lock and used after it: fullState() below takes the same lock, and the
        // registration may take long.
        std::lock_guard guard(lock);
        registration = m_registration;
        label = hostServiceLabel;
        client = manager;
    }
    // Whoever asked waits for an answer: without a host, a state or this proxy it is "none".
    const auto none = [completion] {
        // Queued even when the failure is known at once, so the completion does not run inside the
        // caller's own call. A missing completion is allowed.
        if (completion)
            DispatchQueue::main().async([completion] { completion(nullptr); });
    };
    if (!client || !registration) {
        none();
        return;
    }
    const std::weak_ptr<ZedarezeWrapperUnit> weak = weakSelf();
    client->registerWithRegistration(
        registration, label, rate.load(), channels.load(), fullState(), false, false, true,
        [weak, completion, none](std::shared_ptr<const KSAUInitialState> state, qint32 status) {
            Q_UNUSED(status);
            const auto self = weak.lock();
            if (!self || !state) {
                none();
                return;
            }
            self->applyInitialState(state);
            if (self->m_descriptor && self->m_descriptor->hasCustomView()) {
                std::shared_ptr<ZedarezeClient> client;
                KSAURegistrationPtr registration;
                std::optional<QString> label;
                QMarginsF insets;
                {
                    // Read afresh, as the label, the registration or the insets may have changed
                    // while the registration was under way.
                    std::lock_guard guard(self->lock);
                    client = self->manager;
                    registration = self->m_registration;
                    label = self->hostServiceLabel;
                    insets = self->m_viewInsets;
                }
                client->getViewController(registration, insets, label, completion);
            } else {
                none();
            }
        });
}
