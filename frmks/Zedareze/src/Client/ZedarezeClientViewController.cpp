// The client side of a hosted unit's interface: its connection, its view and what the host is
// told of the client window.

#include "Client/ZedarezeClientViewController.h"

#include "Client/ZedarezeClientView.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUTypedProxy.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Instance/KSAUMainQueue.h"
#include "Shared/KSAUGeometry.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "Shared/KSAUWeakProxy.h"
#include "Shared/KSAUWindowNotifications.h"
#include "Views/KSAUView.h"
#include "Views/KSAUViewLayout.h"

#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QWindow>

namespace {

// The holder class has no Q_OBJECT, so findChild cannot tell it from other QObjects by type. The
// name alone identifies it, and no other direct child of a window may bear it.
const char kAttachedControllerName[] = "ksauAttachedClientViewController";

/// Holds a window's attached controller: a child of the window, so that it goes with it.
class AttachedControllerHolder : public QObject
{
public:
    // Being a child of the window, the holder is deleted with it and then drops its reference,
    // which may be the controller's last.
    AttachedControllerHolder(QWidget *window, std::shared_ptr<ZedarezeClientViewController> controller)
        : QObject(window), controller(std::move(controller))
    {
        setObjectName(QLatin1String(kAttachedControllerName));
    }
    std::shared_ptr<ZedarezeClientViewController> controller;
};

// Holds plain pointers: the constructor enters each controller and the destructor removes it. The
// table has no lock of its own.
QList<ZedarezeClientViewController *> &liveTable()
{
    // Never destroyed: a controller held by a static of the application may go after it.
    static auto *table = new QList<ZedarezeClientViewController *>;
    return *table;
}

void controllerLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeClientViewController>(function, [message] { return message; });
}

} // namespace

// Looks at direct children only and takes the first visible window-modal one. A hidden sheet does
// not count, so the same call serves for a sheet's beginning and its end.
QWidget *ZedarezeClientViewController::attachedSheet(const QWidget *window)
{
    if (!window)
        return nullptr;
    for (QObject *child : window->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (widget && widget->isWindow() && widget->isVisible() && widget->windowModality() == Qt::WindowModal)
            return widget;
    }
    return nullptr;
}

namespace {

/// The window a dialog or tool window belongs to; nullptr for a window of its own.
QWidget *parentWindowOf(const QWidget *window)
{
    // The parent may be a widget deep inside the other window, hence the step from it to its
    // top-level window.
    return window && window->parentWidget() ? window->parentWidget()->window() : nullptr;
}

/// Front to back: the active window first, then the others as the application lists them.
qint64 orderIndexOf(const QWidget *window)
{
    // A hidden or missing window gets 0, the same as the front one. With A active and the
    // application listing B, A, C, the order becomes A, B, C and C gets 2.
    if (!window || !window->isVisible())
        return 0;
    QList<QWidget *> order;
    if (QWidget *active = QApplication::activeWindow())
        order.append(active);
    for (QWidget *candidate : QApplication::topLevelWidgets())
        if (candidate->isVisible() && !order.contains(candidate))
            order.append(candidate);
    return std::max<qint64>(0, order.indexOf(const_cast<QWidget *>(window)));
}

/// Cocoa's levels: a window that stays on top floats (3), the rest are normal (0).
qint64 levelOf(const QWidget *window)
{
    return window && (window->windowFlags() & Qt::WindowStaysOnTopHint) ? 3 : 0;
}

qint64 windowNumberOf(const QWidget *window)
{
    // internalWinId does not create a native window as winId would; a window that has none yet
    // gives 0.
    return window ? qint64(window->internalWinId()) : 0;
}

} // namespace

// A table of names only. eventFilter produces the matching updates from resizes, window state
// changes and window-modal windows being shown or hidden, while m_toggleableActive is set.
const QList<ZedarezeClientWindowNotification> &ZedarezeClientViewController::toggleableNotifications()
{
    static const QList<ZedarezeClientWindowNotification> notifications{
        {"updateRemoteWindowState", QStringLiteral("NSWindowDidResizeNotification")},
        {"updateRemoteWindowState", QStringLiteral("NSWindowWillMiniaturizeNotification")},
        {"updateRemoteWindowState", QStringLiteral("NSWindowWillBeginSheetNotification")},
        {"updateRemoteWindowState", QStringLiteral("NSWindowDidEndSheetNotification")},
    };
    return notifications;
}

// Their counterparts in eventFilter are the events of m_fixedWindow; the close reaches
// windowWillClose through a queued call.
const QList<ZedarezeClientWindowNotification> &ZedarezeClientViewController::fixedNotifications()
{
    static const QList<ZedarezeClientWindowNotification> notifications{
        {"updateRemoteWindowState", QStringLiteral("NSWindowDidChangeOcclusionStateNotification")},
        {"updateRemoteWindowState", windowDidOrderOffScreenAndFinishAnimating},
        {"windowWillClose:", QStringLiteral("NSWindowWillCloseNotification")},
    };
    return notifications;
}

// ---- Life ----

std::shared_ptr<ZedarezeClientViewController> ZedarezeClientViewController::create(
    std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo, std::shared_ptr<const KSAURegistration> registration)
{
    // The registration is dereferenced without a check later on, in applyWindowInfo and
    // requestSizeChange among others.
    Q_ASSERT_X(registration, __FILE__, "a client view controller shows one registered unit");
    // Built with a placeholder first, because applyWindowInfo calls shared_from_this, which throws
    // until a shared_ptr owns the object. The real window info is applied right after.
    std::shared_ptr<ZedarezeClientViewController> controller(
        new ZedarezeClientViewController(KSAUServiceWindowInitialState::placeholder(), std::move(registration)));
    controller->applyWindowInfo(windowInfo ? std::move(windowInfo) : KSAUServiceWindowInitialState::placeholder());
    return controller;
}

ZedarezeClientViewController::ZedarezeClientViewController(std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo,
                                                           std::shared_ptr<const KSAURegistration> registration)
    : m_windowInfo(std::move(windowInfo)), m_registration(std::move(registration))
{
    liveTable().append(this);
}

// Leaves the live table first, so that nobody is handed a controller that is being torn down.
// Deleting a view without a parent does not call back: the view's weak reference has expired by
// now, so its destructor skips forgetView and observeWindow. A view that has a parent is left to
// that parent.
ZedarezeClientViewController::~ZedarezeClientViewController()
{
    liveTable().removeAll(this);
    stopToggleableNotifications();
    stopFixedNotifications();
    tearDown();
    // A view nobody took goes with its controller.
    if (m_view && !m_view->parentWidget())
        delete m_view.data();
}

// Called from the view's destructor. The view may drop the last reference to the controller right
// afterwards, and with m_view cleared the controller's destructor does not delete the view a
// second time.
void ZedarezeClientViewController::forgetView()
{
    m_view = nullptr;
}

// May run more than once: the sheet and the connection are cleared as they are ended, so a second
// call finds nothing left of them. Afterwards remoteProxy gives nullopt and no more is sent to the
// host.
void ZedarezeClientViewController::tearDown()
{
    if (m_fakeSheet) {
        QDialog *sheet = m_fakeSheet;
        // Cleared before done, which emits the dialog's signals: code that runs from them finds no
        // sheet to end again.
        m_fakeSheet = nullptr;
        sheet->done(0);
        sheet->deleteLater();
    }
    stopAllObservation();
    if (m_connection) {
        // The handlers go before invalidate, so that a deliberate end is not reported to them as a
        // failure.
        m_connection->setInterruptionHandler({});
        m_connection->setInvalidationHandler({});
        m_connection->invalidate();
        m_connection->setExportedObject(nullptr);
        m_connection.reset();
    }
}

// Returns a copy, so the caller's list does not change while controllers come and go. The pointers
// do not keep the controllers alive.
QList<ZedarezeClientViewController *> ZedarezeClientViewController::liveControllers()
{
    return liveTable();
}

// A case-sensitive prefix test: an identifier with anything appended still counts, an empty one
// does not.
bool ZedarezeClientViewController::isHostApplication(const QString &bundleIdentifier)
{
    return bundleIdentifier.startsWith(QLatin1String("com.rizudoza.ZedarezeHost"));
}

KSAUProxyTargetClass ZedarezeClientViewController::proxyTargetClass() const
{
    return {QStringLiteral("ZedarezeClientViewController"),
            {QStringLiteral("NSViewController"), QStringLiteral("NSResponder"), QStringLiteral("NSObject")},
            {ZedarezeClientViewControllerXPCInterace(), KSAUHealthCheckProtocol()},
            {}};
}

// ---- Window info and connection ----

void ZedarezeClientViewController::applyWindowInfo(std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo)
{
    // Can run again on a controller in use: the old connection is stripped of its exported object
    // and handlers and invalidated, then one to the new endpoint takes its place.
    controllerLog(QStringLiteral("applyWindowInfo"), m_registration->description() + QStringLiteral(" loadedWindowInfo"));
    m_windowInfo = std::move(windowInfo);
    if (m_connection) {
        m_connection->setExportedObject(nullptr);
        m_connection->setInvalidationHandler({});
        m_connection->setInterruptionHandler({});
        m_connection->invalidate();
    }
    m_connection = XPCConnection::connectionWithListenerEndpoint(m_windowInfo->endpoint());
    m_connection->setExportedObject(KSAUWeakProxy::proxyWithTarget(shared_from_this(), true));
    m_connection->setExportedInterface(ZedarezeClientViewControllerXPCInterace());
    m_connection->setRemoteObjectInterface(ZedarezeHostViewControllerXPCInterface());
    // The handler is stored in the connection itself; a strong reference in it would make the
    // connection keep itself alive.
    std::weak_ptr<XPCConnection> weakConnection = m_connection;
    m_connection->setInvalidationHandler([weakConnection] {
        if (const auto connection = weakConnection.lock())
            connection->setInterruptionHandler({});
    });
    // Messages may arrive from here on, so the exported object, both interfaces and the handler
    // have to be set before.
    m_connection->resume();

    // view() makes the view on first use. It gets its size before the constraints and the window
    // state are worked out, since the state carries the view's frame once it sits in a window.
    ZedarezeClientView *clientView = view();
    clientView->resize(m_windowInfo->frame().size().toSize());
    const std::shared_ptr<const KSAUViewSizingPolicy> policy =
        m_windowInfo->sizingPolicy() ? m_windowInfo->sizingPolicy() : std::make_shared<KSAUViewSizingPolicy>();
    applySizingConstraints(*policy, m_windowInfo->frame().size());
    updateRemoteWindowState();
}

// Gives nullopt when there is no connection, as after tearDown; callers then skip the message.
std::optional<XPCRemoteObjectProxy> ZedarezeClientViewController::remoteProxy() const
{
    if (!m_connection)
        return std::nullopt;
    return KSAU_TYPED_PROXY(m_connection, *ZedarezeHostViewControllerXPCInterface(), false);
}

// The variant that waits for the host, used by updateRemoteWindowState while the enclosing
// container is being resized live.
std::optional<XPCRemoteObjectProxy> ZedarezeClientViewController::synchronousRemoteProxy() const
{
    if (!m_connection)
        return std::nullopt;
    return KSAU_TYPED_PROXY(m_connection, *ZedarezeHostViewControllerXPCInterface(), true);
}

// Tells the host to clean up but leaves the connection open; tearDown is what invalidates it. The
// interruption handler is removed first, so that the host's going away afterwards does not set it
// off.
void ZedarezeClientViewController::prepareForCleanup()
{
    if (!m_connection)
        return;
    controllerLog(QStringLiteral("prepareForCleanup"), m_registration->description());
    m_connection->setInterruptionHandler({});
    if (const std::optional<XPCRemoteObjectProxy> proxy = remoteProxy())
        proxy->invoke(QStringLiteral("prepareForCleanup"));
}

// ---- The view ----

ZedarezeClientView *ZedarezeClientViewController::view()
{
    // Made on demand, so a call after forgetView gives a new view rather than a null pointer.
    if (!m_view)
        loadView();
    return m_view;
}

void ZedarezeClientViewController::loadView()
{
    // Made without a parent: until a container takes it, the controller's destructor is what
    // deletes it. weak_from_this works only while a shared_ptr owns the controller; otherwise the
    // view would hold an empty reference and never find it.
    auto *clientView = new ZedarezeClientView();
    clientView->setController(weak_from_this());
    m_view = clientView;
}

QWidget *ZedarezeClientViewController::viewWindow() const
{
    return m_view ? m_view->viewWindow() : nullptr;
}

// Only the direct parent is looked at, the same test by which the view keeps events from the host.
bool ZedarezeClientViewController::superviewIsInLiveResize() const
{
    const auto *container = m_view ? qobject_cast<const KSAUView *>(m_view->parentWidget()) : nullptr;
    return container && container->isLiveResizing();
}

void ZedarezeClientViewController::setIsLocked(bool locked)
{
    m_isLocked = locked;
    updateRemoteWindowState();
}

void ZedarezeClientViewController::installLayerHost()
{
    // The host's window stands in for its render context: the view embeds it by that id.
    if (m_view && m_windowInfo->contextID() != 0)
        m_view->installContext(m_windowInfo->contextID());
}

void ZedarezeClientViewController::applySizingConstraints(const KSAUViewSizingPolicy &policy, const QSizeF &size)
{
    if (!m_view)
        return;
    // Everything in the view's layout is removed, not just what an earlier call added, so
    // constraints from elsewhere do not survive here.
    KSAUViewLayout *layout = KSAUViewLayout::forView(m_view);
    layout->removeAllConstraints();
    m_sizingConstraints.clear();
    // Only an axis that may not be resized is pinned. With a size of 400 by 300 and a policy that
    // allows horizontal resizing alone, the one constraint is a height of 300.
    if (!policy.canResizeHorizontally())
        m_sizingConstraints.append(KSAULayoutConstraint::constantSize(m_view, KSAULayoutAttributeWidth, size.width()));
    if (!policy.canResizeVertically())
        m_sizingConstraints.append(KSAULayoutConstraint::constantSize(m_view, KSAULayoutAttributeHeight, size.height()));
    for (KSAULayoutConstraint &constraint : m_sizingConstraints) {
        constraint.priority = kSizeConstraintPriority;
        layout->addConstraint(constraint);
    }
}

void ZedarezeClientViewController::setPreferredContentSize(QSizeF size)
{
    // A size with a zero or negative side is empty and ignored.
    if (!m_view || size.isEmpty())
        return;
    const std::shared_ptr<const KSAUViewSizingPolicy> policy = m_windowInfo->sizingPolicy();
    const QSize current = m_view->size();
    // Only the axes the policy lets resize follow the request: a 400 by 300 view asked for 500 by
    // 350, with horizontal resizing alone, becomes 500 by 300. Without a policy the size stays as
    // it is.
    const QSize wanted(policy && policy->canResizeHorizontally() ? int(size.width()) : current.width(),
                       policy && policy->canResizeVertically() ? int(size.height()) : current.height());
    if (wanted != current)
        m_view->resize(wanted);
}

// ---- The client window's state ----

KSAUClientWindowState ZedarezeClientViewController::currentWindowState() const
{
    // Without a window the state has an empty frame, level, order and number 0 and no sheet. The
    // last value is the number of the application's active window, or 0 when it has none.
    const QWidget *window = viewWindow();
    const QWidget *key = QApplication::activeWindow();
    return KSAUClientWindowState(window && m_view ? screenFrame(*m_view) : QRectF(), levelOf(window), m_isLocked,
                                 attachedSheet(window) != nullptr, m_menuTracking > 0, orderIndexOf(window),
                                 windowNumberOf(window), windowNumberOf(key));
}

// The common end of the observers' calls. An unchanged state is dropped here, so callers may
// report freely without checking whether anything differs.
void ZedarezeClientViewController::updateRemoteWindowState()
{
    const KSAUClientWindowState state = currentWindowState();
    if (state == _lastState)
        return;
    // Stored before the sending, so that a nested call with the same state stops at the comparison
    // above.
    _lastState = state;
    const QVariant value = XPCObjectValue(std::make_shared<KSAUClientWindowState>(state));
    // During a live resize the host is told synchronously, so that it keeps step with the
    // container, and the embedding is left alone until a later update.
    if (superviewIsInLiveResize()) {
        if (const std::optional<XPCRemoteObjectProxy> proxy = synchronousRemoteProxy())
            proxy->invoke(QStringLiteral("clientWindowUpdatedWithState:isLiveResize:"), {value, true});
        return;
    }
    if (const std::optional<XPCRemoteObjectProxy> proxy = remoteProxy())
        proxy->invoke(QStringLiteral("clientWindowUpdatedWithState:isLiveResize:"), {value, false});
    // Cheap to repeat: a view that already shows this host window keeps it and at most corrects
    // its geometry.
    installLayerHost();
}

void ZedarezeClientViewController::viewFrameOrBoundsChanged()
{
    updateRemoteWindowState();
}

void ZedarezeClientViewController::beginTracking()
{
    // A count rather than a flag, because a submenu opens while its menu is still shown: the count
    // goes 1, 2, 1, 0 and tracking ends only at 0.
    ++m_menuTracking;
    updateRemoteWindowState();
}

void ZedarezeClientViewController::endTracking()
{
    // A menu shown before the event filter was installed can still report its hiding. Without the
    // floor the count would fall to -1, and the next menu opened would bring it only to 0.
    m_menuTracking = std::max(0, m_menuTracking - 1);
    updateRemoteWindowState();
}

// ---- Size requests ----

void ZedarezeClientViewController::requestSizeChange(
    const QSizeF &size, std::shared_ptr<const KSAUViewSizingPolicy> sizingPolicy,
    const std::function<void(std::shared_ptr<const KSAUClientWindowState>)> &changed)
{
    // Each path answers through changed: with null when there is no visible window, with the
    // present state when a live resize rules the request out, or from the main queue once the size
    // has been applied.
    QWidget *window = viewWindow();
    if (!window || !window->isVisible()) {
        changed(nullptr);
        return;
    }
    if (superviewIsInLiveResize()) {
        changed(std::make_shared<KSAUClientWindowState>(currentWindowState()));
        return;
    }
    if (!sizingPolicy)
        sizingPolicy = std::make_shared<KSAUViewSizingPolicy>();
    m_view->resize(size.toSize());
    applySizingConstraints(*sizingPolicy, size);
    m_view->updateGeometry();
    // A registration without a descriptor stores the size under an empty uid.
    const KSAUDescriptorPtr descriptor = m_registration->descriptor();
    KSAUView::setLastKnownViewSize(size, descriptor ? descriptor->uid() : QString(), m_registration->uuid());
    installLayerHost();
    std::weak_ptr<ZedarezeClientViewController> weakSelf = weak_from_this();
    // updateGeometry only asks the parent's layout for a new pass, so the state is read in a later
    // turn. The weak reference lets the controller go meanwhile; the caller then gets null.
    KSAUAsyncOnMainQueue([weakSelf, changed] {
        const auto self = weakSelf.lock();
        changed(self ? std::make_shared<KSAUClientWindowState>(self->currentWindowState()) : nullptr);
    });
}

// ---- Attached controllers ----

std::shared_ptr<ZedarezeClientViewController> ZedarezeClientViewController::attachedController(const QWidget *window)
{
    // Direct children only: a dialog is a child of its parent window and may have a holder of its
    // own, which a recursive search could return instead.
    if (!window)
        return nullptr;
    const auto *holder = window->findChild<AttachedControllerHolder *>(QLatin1String(kAttachedControllerName),
                                                                       Qt::FindDirectChildrenOnly);
    return holder ? holder->controller : nullptr;
}

void ZedarezeClientViewController::setAttachedController(QWidget *window, std::shared_ptr<ZedarezeClientViewController> controller)
{
    if (!window)
        return;
    auto *holder = window->findChild<AttachedControllerHolder *>(QLatin1String(kAttachedControllerName),
                                                                 Qt::FindDirectChildrenOnly);
    // The existing holder is reused, so a window has one at most. The controller it held before
    // loses this reference.
    if (controller && holder) {
        holder->controller = std::move(controller);
    } else if (controller) {
        new AttachedControllerHolder(window, std::move(controller));
    } else if (holder) {
        // Callers hold the controller they clear while they run.
        delete holder;
    }
}

// ---- Window observation ----
//
// Everything a Cocoa window would report arrives through one application-wide event filter,
// installed while the view is in a window: the window's own events (the toggleable and the fixed
// set), its parent's moves, the application's windows' left-button presses and releases, and menus
// and sheets being shown and hidden.

void ZedarezeClientViewController::observeWindow(QWidget *window)
{
    // The window's attachment may hold the last reference.
    const std::shared_ptr<ZedarezeClientViewController> keepAlive = shared_from_this();
    // With a window, attaches the controller to it and starts observing; with nullptr, tells the
    // host to clean up and undoes both. The view calls it when it enters or leaves a window.
    if (window) {
        setAttachedController(window, shared_from_this());
        // Set before observeParentWindow, which takes the parent from it.
        m_oldWindow = window;
        // Removes the filter and the connection of an earlier window first, so that the steps
        // below start from nothing.
        stopAllObservation();
        stopToggleableNotifications();
        startToggleableNotifications();
        startFixedNotifications(window);
        observeParentWindow();
        connect(qApp, &QGuiApplication::focusWindowChanged, this, &ZedarezeClientViewController::updateRemoteWindowState,
                Qt::UniqueConnection);
        qApp->installEventFilter(this);
        m_mainEventMonitor = true;
        updateRemoteWindowState();
        return;
    }
    prepareForCleanup();
    stopAllObservation();
    // Cleared only while it is still this controller's, so that one attached since then is not
    // thrown out.
    if (m_oldWindow && attachedController(m_oldWindow).get() == this)
        setAttachedController(m_oldWindow, nullptr);
    m_oldWindow = nullptr;
}

void ZedarezeClientViewController::startToggleableNotifications()
{
    // Taken from the view, not from the caller: a view without a window leaves the set inactive.
    m_toggleableWindow = viewWindow();
    m_toggleableActive = m_toggleableWindow != nullptr;
}

void ZedarezeClientViewController::stopToggleableNotifications()
{
    m_toggleableActive = false;
    m_toggleableWindow = nullptr;
}

void ZedarezeClientViewController::startFixedNotifications(QWidget *window)
{
    m_fixedWindow = window;
}

void ZedarezeClientViewController::stopFixedNotifications()
{
    m_fixedWindow = nullptr;
}

void ZedarezeClientViewController::observeParentWindow()
{
    // A window that gains a parent has its parent's moves observed; one that loses it, no more.
    m_observedParent = parentWindowOf(m_oldWindow);
}

void ZedarezeClientViewController::stopAllObservation()
{
    m_observedParent = nullptr;
    // The application object may be gone already when a controller held by a static is destroyed.
    if (qApp) {
        disconnect(qApp, &QGuiApplication::focusWindowChanged, this, &ZedarezeClientViewController::updateRemoteWindowState);
        if (m_mainEventMonitor)
            qApp->removeEventFilter(this);
    }
    m_mainEventMonitor = false;
}

// Runs after the window has closed. It releases the window's hold on the controller and tells the
// host, but leaves the connection to tearDown.
void ZedarezeClientViewController::windowWillClose(QWidget *window)
{
    if (!window || window != viewWindow())
        return;
    // Clearing the attachment may drop the last other reference; without this one the controller
    // could be destroyed before prepareForCleanup runs.
    const std::shared_ptr<ZedarezeClientViewController> keepAlive = shared_from_this();
    if (attachedController(window).get() == this)
        setAttachedController(window, nullptr);
    prepareForCleanup();
}

void ZedarezeClientViewController::handleLocalMouseEvent(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return;
    const auto *mouse = static_cast<const QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return;
    // The native window of a widget window stands for that widget.
    QWidget *eventWindow = nullptr;
    // Mouse events are watched on the native window, so the widget is found by comparing window
    // handles.
    for (QWidget *candidate : QApplication::topLevelWidgets())
        if (candidate->windowHandle() == watched)
            eventWindow = candidate;
    QWidget *window = viewWindow();
    const bool ofInterest = eventWindow == window || eventWindow == parentWindowOf(m_oldWindow);
    if (!ofInterest)
        return;
    if (type == QEvent::MouseButtonPress) {
        const QPointF location = mouse->globalPosition();
        // Only a press outside the view is announced as a possible drag. With the view at 100, 100
        // and 400 by 300 in size, a press at 50, 120 is sent and one at 200, 200 is not; the view
        // passes on its own presses itself.
        if (m_view && !screenFrame(*m_view).contains(location)) {
            if (const std::optional<XPCRemoteObjectProxy> proxy = remoteProxy())
                proxy->invoke(QStringLiteral("beginTrackingDragWithLocation:"), {KSAUWireValue(location)});
        }
    } else {
        // Moves of the window are held back in eventFilter while a button is down, so the release
        // sends where it ended up.
        updateRemoteWindowState();
    }
}

// Only observes: every path returns false, so the events go on to their receivers.
bool ZedarezeClientViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_mainEventMonitor)
        return false;
    // A mouse event passes the native window once but may then be offered to several widgets in
    // turn; handling it here counts it once.
    if (watched->isWindowType()) {
        handleLocalMouseEvent(watched, event);
        return false;
    }
    if (!watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    const QEvent::Type type = event->type();
    if (type == QEvent::Show || type == QEvent::Hide) {
        // Every menu of the application counts, subclasses of QMenu included, whichever window it
        // belongs to.
        if (widget->inherits("QMenu")) {
            type == QEvent::Show ? beginTracking() : endTracking();
            return false;
        }
        // A sheet beginning or ending on the view's window.
        if (m_toggleableActive && widget != m_toggleableWindow && widget->isWindow()
            && widget->windowModality() == Qt::WindowModal && parentWindowOf(widget) == m_toggleableWindow) {
            // No need to tell beginning from end: the new state looks for a visible sheet afresh.
            updateRemoteWindowState();
            return false;
        }
    }
    if (m_toggleableActive && widget == m_toggleableWindow
        && (type == QEvent::Resize || type == QEvent::WindowStateChange))
        updateRemoteWindowState();
    if (widget == m_fixedWindow) {
        switch (type) {
        case QEvent::Show:
        case QEvent::Hide:
            updateRemoteWindowState();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // The frame while it is dragged or resized with the mouse is sent once the button is up.
            if (QGuiApplication::mouseButtons() == Qt::NoButton)
                updateRemoteWindowState();
            break;
        case QEvent::ParentChange:
            // The parent observed so far is replaced, so that the moves of the new one are
            // followed instead.
            observeParentWindow();
            updateRemoteWindowState();
            break;
        case QEvent::Close: {
            // Told only once the close has gone through: a window may refuse it.
            QPointer<QWidget> closing(widget);
            // The call is queued, and both window and controller may be gone when it runs, hence
            // the two weak references. A window that refused to close is still visible then, and
            // nothing happens.
            std::weak_ptr<ZedarezeClientViewController> weakSelf = weak_from_this();
            QMetaObject::invokeMethod(
                this,
                [closing, weakSelf] {
                    const auto self = weakSelf.lock();
                    if (self && closing && !closing->isVisible())
                        self->windowWillClose(closing);
                },
                Qt::QueuedConnection);
            break;
        }
        default:
            break;
        }
    }
    // Unlike the window's own moves, the parent's are passed on even while a mouse button is down.
    if (widget == m_observedParent && type == QEvent::Move)
        updateRemoteWindowState();
    return false;
}
