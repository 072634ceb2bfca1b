// A hosted unit's interface in a window of the host's.

#include "HostService/ZedarezeHostView.h"

#include "HostService/ZedarezeHostUnit.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "Views/KSAUPluginViewConstraints.h"


namespace {

// An interface that never says its size opens at this one.
constexpr QSize kFallbackSize(400, 300);

void viewLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeHostView>(function, [message] { return message; });
}

} // namespace

std::shared_ptr<ZedarezeHostView> ZedarezeHostView::create(const std::shared_ptr<ZedarezeHostUnit> &unit,
                                                           const QMarginsF &insets, OSStatus *status)
{
    OSStatus ignored = noErr;
    OSStatus &result = status ? *status : ignored;
    const KSAUDescriptorPtr descriptor = unit ? unit->registration()->descriptor() : nullptr;
    if (!unit || !unit->isLoaded() || !descriptor || !descriptor->component()) {
        result = kAudioUnitErr_Uninitialized;
        return nullptr;
    }
    std::unique_ptr<ZedarezeHostWindow> window = ZedarezeHostWindow::create(descriptor->name());
    if (!window) {
        viewLog(QStringLiteral("create"), QStringLiteral("No X display: no interface can be shown"));
        result = kAudioUnitErr_InvalidProperty;
        return nullptr;
    }
    std::shared_ptr<ZedarezeHostView> view(new ZedarezeHostView(unit, insets, std::move(window)));
    std::weak_ptr<ZedarezeHostView> weakView = view;
    std::weak_ptr<ZedarezeHostUnit> weakUnit = unit;
    const std::shared_ptr<KSAUInstance> instance = unit->instance();
    AudioUnitX11UIHost host;
    host.readParameter = [instance](std::uint32_t port) -> std::optional<float> {
        if (!instance->parameterIDs().contains(AudioUnitParameterID(port)))
            return std::nullopt;
        return instance->valueForParameter(port);
    };
    host.writeParameter = [weakUnit](std::uint32_t port, float value) {
        if (const auto unit = weakUnit.lock())
            unit->parameterChangedByView(port, value);
    };
    host.resize = [weakView](QSize size) {
        // Asked for while the interface is being made, too: the window is sized afterwards.
        if (const auto self = weakView.lock(); self && self->m_ui)
            self->interfaceAskedForSize(size);
    };
    view->m_ui = AudioUnitX11UI::create(descriptor->component(), view->windowID(), std::move(host), &result);
    if (!view->m_ui) {
        viewLog(QStringLiteral("create"), QStringLiteral("No interface for %1: %2").arg(descriptor->uid()).arg(result));
        view->close();
        return nullptr;
    }
    QSize size = view->m_ui->requestedSize();
    if (size.isEmpty()) {
        // The interface made its window at the size it wants: take it from the display.
        size = view->m_window->sizeOf(std::uint32_t(view->m_ui->widget())).value_or(kFallbackSize);
        if (size.isEmpty())
            size = kFallbackSize;
    }
    view->fitWindow(size);
    view->m_listener = XPCListener::anonymousListener();
    view->m_listener->setDelegate(view.get());
    view->m_listener->resume();
    QObject::connect(&view->m_idleTimer, &QTimer::timeout, [weakView] {
        const auto self = weakView.lock();
        if (!self || !self->m_ui)
            return;
        self->m_ui->idle();
        if (self->m_ui->closeRequested()) {
            viewLog(QStringLiteral("idle"), QStringLiteral("the interface closed itself"));
            self->close();
        }
    });
    view->m_idleTimer.start(kIdleIntervalMilliseconds);
    result = noErr;
    return view;
}

ZedarezeHostView::ZedarezeHostView(const std::shared_ptr<ZedarezeHostUnit> &unit, const QMarginsF &insets,
                                   std::unique_ptr<ZedarezeHostWindow> window)
    : m_unit(unit), m_insets(insets), m_window(std::move(window))
{
    // The client's view went away: so does the interface it showed.
    m_connections.setEndedHandler([this] {
        if (m_connections.isEmpty())
            close();
    });
}

ZedarezeHostView::~ZedarezeHostView()
{
    close();
}

unsigned long ZedarezeHostView::windowID() const
{
    return m_window ? m_window->windowID() : 0;
}

std::shared_ptr<KSAUServiceWindowInitialState> ZedarezeHostView::windowState() const
{
    if (m_closed || !m_ui)
        return nullptr;
    const bool fixed = KSAUPluginViewConstraints::interfaceHasFixedSize(m_ui->info());
    // Unmapped and unplaced until the client embeds it: its place is the client's business.
    const QRectF frame(QPointF(0, 0), QSizeF(m_window->size()));
    // X window ids fit in 29 bits: the context the client shows is the window itself.
    return std::make_shared<KSAUServiceWindowInitialState>(frame, qint64(windowID()), quint32(windowID()),
                                                           m_listener->endpoint(),
                                                           std::make_shared<KSAUViewSizingPolicy>(!fixed, !fixed));
}

void ZedarezeHostView::fitWindow(QSize interfaceSize)
{
    const QMargins margins = m_insets.toMargins();
    m_window->resize(interfaceSize.grownBy(margins));
    if (!m_insets.isNull())
        m_window->moveChild(std::uint32_t(m_ui->widget()), QPoint(margins.left(), margins.top()));
}

void ZedarezeHostView::interfaceAskedForSize(QSize size)
{
    fitWindow(size);
    const QSizeF windowSize(m_window->size());
    const bool fixed = KSAUPluginViewConstraints::interfaceHasFixedSize(m_ui->info());
    const QVariant policy = XPCObjectValue(std::make_shared<KSAUViewSizingPolicy>(!fixed, !fixed));
    m_connections.forEachProxy(
        [&](const XPCRemoteObjectProxy &proxy) {
            proxy.invoke(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                         {KSAUWireValue(windowSize), policy}, [](const QVariantList &) {});
        },
        [](const Error &error) { viewLog(QStringLiteral("interfaceAskedForSize"), error.localizedDescription()); });
}

void ZedarezeHostView::activate()
{
    if (m_window && !m_closed) {
        m_window->raise();
    }
}

void ZedarezeHostView::close()
{
    if (m_closed)
        return;
    m_closed = true;
    viewLog(QStringLiteral("close"), QStringLiteral("window %1").arg(windowID()));
    m_idleTimer.stop();
    if (m_listener) {
        m_listener->setDelegate(nullptr);
        m_listener->invalidate();
    }
    m_connections.invalidateAll();
    // The interface goes before the window it lives in.
    m_ui.reset();
    m_window.reset();
}

bool ZedarezeHostView::shouldAcceptNewConnection(XPCListener &, std::shared_ptr<XPCConnection> connection)
{
    if (m_closed)
        return false;
    m_connections.accept(connection, ZedarezeHostViewControllerXPCInterface(), shared_from_this(),
                         ZedarezeClientViewControllerXPCInterace());
    return true;
}

void ZedarezeHostView::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    if (selector == QLatin1String("clientWindowUpdatedWithState:isLiveResize:")) {
        const auto state = XPCObjectCast<KSAUClientWindowState>(arguments.value(0));
        if (!state || m_closed)
            return;
        // Shown in a client window it was not in before: the interface is shown anew there.
        const bool newWindow = state->windowID() != 0 && (!m_clientState || m_clientState->windowID() != state->windowID());
        m_clientState = state;
        if (newWindow && m_ui)
            m_window->remapChild(std::uint32_t(m_ui->widget()));
        // The client's hosting view is the window's place: follow its size when the interface
        // may be resized.
        const QSize size = state->frame().size().toSize();
        if (!size.isEmpty() && m_ui && !KSAUPluginViewConstraints::interfaceHasFixedSize(m_ui->info())
            && size != m_window->size())
            m_window->resize(size);
    } else if (selector == QLatin1String("prepareForCleanup")) {
        close();
    } else if (selector == QLatin1String("hostWindowDidNotHandleEventWithEvent:")) {
        // What the display gave the interface never reached the client; what the client passes
        // on went past the interface's windows (a button they did not ask for, say), so the
        // interface gets it here.
        const auto secure = XPCObjectCast<KSAUSecureEvent>(arguments.value(0));
        const std::optional<KSAUEvent> event = secure ? secure->event() : std::nullopt;
        if (event && m_ui && !m_closed && !m_window->applyEvent(std::uint32_t(m_ui->widget()), *event))
            viewLog(QStringLiteral("invoke"), QStringLiteral("not applied: %1").arg(event->description()));
    } else if (selector == QLatin1String("beginTrackingDragWithLocation:")) {
        // The window is embedded in the client's: the display delivers drags to the interface
        // directly.
        viewLog(QStringLiteral("invoke"), selector);
    } else if (reply) {
        reply({});
    }
}
