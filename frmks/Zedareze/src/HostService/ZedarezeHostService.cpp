// The host protocol, served to the client of a host service.

#include "HostService/ZedarezeHostService.h"

#include "HostService/ZedarezeHostArguments.h"
#include "HostService/ZedarezeHostView.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUValueCoding.h"

#include <QApplication>
#include <QPalette>

namespace {

using namespace ZedarezeHostArguments;

// One service object answers the client's selectors and keeps its units by registration uuid.
// create() registers the value classes, serve() exports the service on a connection, and invoke()
// sorts the calls by selector. A registration loads a unit, reuses a loaded one, or waits in
// m_waiting for a load under way and shares its result. A view request needs a unit that has
// finished loading. Units leave the map through removeUnit() or invalidateAll().
void serviceLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeHostService>(function, [message] { return message; });
}

// Two values go back in either case: without a state the first is an invalid QVariant and the
// status tells why.
void answerRegistration(const XPCReplyBlock &reply, const std::shared_ptr<KSAUInitialState> &state, qint32 status)
{
    reply({state ? XPCObjectValue(state) : QVariant(), qint64(status)});
}

} // namespace

std::shared_ptr<ZedarezeHostService> ZedarezeHostService::create()
{
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    KSAUColorValue::registerClass();
    // The service has to be owned by a shared pointer: serve() uses shared_from_this() and
    // registerUnit() weak_from_this().
    return std::shared_ptr<ZedarezeHostService>(new ZedarezeHostService());
}

ZedarezeHostService::~ZedarezeHostService()
{
    // By now the weak references in the load callbacks no longer lock, so those callbacks cannot
    // answer the waiting registrations; it has to happen here.
    invalidateAll();
}

// Only sets the connection up; resuming it is left to the caller.
void ZedarezeHostService::serve(const std::shared_ptr<XPCConnection> &connection)
{
    connection->setExportedInterface(ZedarezeHostXPCInterface());
    connection->setExportedObject(shared_from_this());
    connection->setRemoteObjectInterface(ZedarezeClientXPCInterface());
}

void ZedarezeHostService::invalidateAll()
{
    // Nobody is left to hear them, but no call is left without its answer.
    for (const QList<XPCReplyBlock> &replies : std::exchange(m_waiting, {}))
        for (const XPCReplyBlock &reply : replies)
            answerRegistration(reply, nullptr, KSAUErrorCouldNotOpen);
    // The map is emptied first, so a handler that comes back to removeUnit() during invalidate()
    // finds no entry and returns.
    for (const std::shared_ptr<ZedarezeHostUnit> &unit : std::exchange(m_units, {}))
        unit->invalidate();
}

void ZedarezeHostService::removeUnit(const QString &uuid, const std::shared_ptr<ZedarezeHostUnit> &unit)
{
    // Only the unit that is still the one of this id: a newer registration keeps its own.
    const auto found = m_units.constFind(uuid);
    if (found == m_units.cend() || *found != unit)
        return;
    // Callers pass a reference of their own. The map's element must not be passed as `unit`, since
    // the erase would destroy it before the next line uses it.
    m_units.erase(found);
    unit->invalidate();
}

void ZedarezeHostService::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    if (selector == QLatin1String("applyLaunchContextWithEncodedLaunchContext:")) {
        // value(0) gives an invalid QVariant for a missing argument, so a short list ends as a
        // failed decode and not as an access out of range. A context accepted earlier stays in
        // force when this one fails.
        std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithEncodedValue(arguments.value(0).toString());
        if (!context) {
            serviceLog(QStringLiteral("invoke"), QStringLiteral("a launch context that does not decode was ignored"));
            return;
        }
        m_launchContext = std::move(context);
    } else if (selector == QLatin1String("registerWithRegistration:rate:channels:settings:completion:")) {
        registerUnit(arguments, std::move(reply));
    } else if (selector == QLatin1String("viewControllerForRegistrationWithRegistration:insets:completion:")) {
        const std::optional<QMarginsF> insets = KSAUInsetsFromWire(arguments.value(1));
        if (!insets) {
            serviceLog(QStringLiteral("invoke"), QStringLiteral("a view request with insets out of range was refused"));
            // This completion takes one value, unlike the pair a registration answers with.
            reply({QVariant()});
            return;
        }
        viewController(XPCObjectCast<KSAURegistration>(arguments.value(0)), *insets, std::move(reply));
    } else if (selector == QLatin1String("hostAppThemeChangedWithAccentColor:")) {
        const auto color = XPCObjectCast<KSAUColorValue>(arguments.value(0));
        if (!color)
            return;
        m_accentColor = color->color();
        // The interfaces that draw with the toolkit's palette take the client's accent.
        if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
            // Only a QApplication has this palette. Under a plain QCoreApplication the colour is
            // just kept in m_accentColor.
            QPalette palette = QApplication::palette();
            palette.setColor(QPalette::Highlight, *m_accentColor);
            QApplication::setPalette(palette);
        }
    } else if (reply) {
        // Not reached: the interface lets no other selector through.
        reply({});
    }
}

std::optional<ZedarezeHostService::RegistrationRequest> ZedarezeHostService::registrationRequest(const QVariantList &arguments)
{
    RegistrationRequest request;
    request.registration = XPCObjectCast<KSAURegistration>(arguments.value(0));
    const std::optional<double> sampleRate = rate(arguments.value(1));
    const std::optional<std::uint32_t> channelCount = channels(arguments.value(2));
    const std::optional<QVariantMap> settings = dictionary(arguments.value(3));
    // One bad value refuses the whole request. An empty uuid counts as bad because it is the key
    // of m_units: registrations without one would all share a single entry.
    if (!request.registration || request.registration->uuid().isEmpty() || !sampleRate || !channelCount || !settings)
        return std::nullopt;
    request.rate = *sampleRate;
    request.channels = *channelCount;
    request.settings = *settings;
    return request;
}

void ZedarezeHostService::registerUnit(const QVariantList &arguments, XPCReplyBlock reply)
{
    const std::optional<RegistrationRequest> request = registrationRequest(arguments);
    if (!request) {
        serviceLog(QStringLiteral("registerUnit"), QStringLiteral("a registration with values out of range was refused"));
        answerRegistration(reply, nullptr, kAudio_ParamError);
        return;
    }
    const std::shared_ptr<const KSAURegistration> &registration = request->registration;
    const QString uuid = registration->uuid();
    // Of the new request, a loaded unit takes only the rate and channel count; the settings sent
    // with it are not applied.
    if (const std::shared_ptr<ZedarezeHostUnit> known = m_units.value(uuid); known && known->isLoaded()) {
        // Registered again (a reload, a view request): the running unit answers as it is now,
        // at the rate and channel count asked for.
        known->instance()->setRateIfNecessary(request->rate, request->channels);
        // Read after the rate change, so the state sent back already reflects it.
        answerRegistration(reply, known->initialState(), noErr);
        return;
    } else if (known) {
        // Still loading under an earlier registration (a client that retried after its time-out):
        // a second unit on the same sample port cannot be, so this one waits for the first.
        m_waiting[uuid].append(std::move(reply));
        return;
    }
    serviceLog(QStringLiteral("registerUnit"), registration->description());
    // Weak, because the service holds the unit and the unit its handlers: a strong reference would
    // keep the service alive through its own units.
    std::weak_ptr<ZedarezeHostService> weak = weak_from_this();
    // The callback needs the unit that load() has yet to return. The box is filled after the call;
    // a callback that runs inside load() finds it empty and skips removeUnit(), and the
    // isInvalidated() check below deals with that unit.
    auto unitBox = std::make_shared<std::weak_ptr<ZedarezeHostUnit>>();
    const std::shared_ptr<ZedarezeHostUnit> unit = ZedarezeHostUnit::load(
        registration, request->rate, request->channels, request->settings,
        [weak, uuid, unitBox, reply](std::shared_ptr<KSAUInitialState> state, qint32 status) {
            // Comes before the lock, as the caller is owed an answer even when the service is
            // gone.
            answerRegistration(reply, state, status);
            const auto self = weak.lock();
            if (!self)
                return;
            // take() removes the queue before the first answer goes out, so no waiting reply is
            // answered twice.
            for (const XPCReplyBlock &waiting : self->m_waiting.take(uuid))
                answerRegistration(waiting, state, status);
            const auto unit = unitBox->lock();
            // A failed unit leaves the map, so the next registration under this uuid loads afresh
            // instead of finding it.
            if (unit && (!state || status != noErr))
                self->removeUnit(uuid, unit);
        });
    *unitBox = unit;
    // A unit that failed while being started has answered already and is not kept.
    if (unit->isInvalidated())
        return;
    // The handler reaches the unit through the weak box, since a strong capture would make the
    // unit own itself.
    unit->setAbandonedHandler([weak, uuid, unitBox] {
        const auto self = weak.lock();
        const auto unit = unitBox->lock();
        if (!self || !unit)
            return;
        serviceLog(QStringLiteral("registerUnit"),
                   QStringLiteral("%1 has no proxy left: unloading").arg(unit->registration()->description()));
        // The locked `unit` keeps the object alive while its map entry is erased, although this
        // runs from the unit's own handler.
        self->removeUnit(uuid, unit);
    });
    // Entered even if loading has not finished: that is how a repeated registration finds the unit
    // and waits for it.
    m_units.insert(uuid, unit);
}

void ZedarezeHostService::viewController(const std::shared_ptr<const KSAURegistration> &registration,
                                         const QMarginsF &insets, XPCReplyBlock reply)
{
    const std::shared_ptr<ZedarezeHostUnit> unit = registration ? m_units.value(registration->uuid()) : nullptr;
    // A unit still loading is refused here, not waited for; the client has to have its
    // registration answered before it asks for a view.
    if (!unit || !unit->isLoaded()) {
        serviceLog(QStringLiteral("viewController"), QStringLiteral("no unit is registered as %1")
                                                         .arg(registration ? registration->uuid() : QString()));
        reply({QVariant()});
        return;
    }
    OSStatus status = noErr;
    const std::shared_ptr<ZedarezeHostView> view = ZedarezeHostView::create(unit, insets, &status);
    if (!view) {
        reply({QVariant()});
        return;
    }
    // The unit gets the view before the client hears of its window, as the local reference ends
    // with this method.
    unit->setView(view);
    reply({XPCObjectValue(view->windowState())});
}
