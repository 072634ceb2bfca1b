#pragma once
/// Shows a hosted unit's interface inside the client window and keeps the host informed of that
/// window: the host draws the interface in a window of its own, which the controller's view
/// embeds, and it is told the client window's place, level, order, key window, sheet and menu
/// state so that it can treat its window as part of the client's. In the other direction the
/// controller carries out what the host asks of the client window over the per-view connection:
/// modal sessions, size changes under a sizing policy, activation on a mouse-down, events the host
/// did not handle, sheets (window-modal placeholders) and health pings.
///
/// What a Cocoa window reports through notifications and key-value observation comes here from
/// event filters: on the view's top-level window (resize, minimise, show and hide, close, moves,
/// flag changes), on its parent window (moves), and on the application (window activation, menus
/// shown and hidden, left-button presses and releases).
///
/// One controller per shown interface, owned through a shared pointer (by its view, and by the
/// window it is attached to while observing one). Main thread only.

#include "Client/ZedarezeClientView.h"
#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUProxyTarget.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Views/KSAULayoutConstraint.h"
#include "xpc/XPCConnection.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSizeF>

#include <memory>
#include <optional>

class KSAURegistration;
class KSAUSecureEvent;

class QWidget;


/// The controller's window notifications and what each calls.
struct ZedarezeClientWindowNotification
{
    const char *selector;
    QString name;
};

class ZedarezeClientViewController : public QObject,
                                     public KSAUProxyTarget,
                                     public std::enable_shared_from_this<ZedarezeClientViewController>
{
    Q_OBJECT
    Q_PROPERTY(bool isLocked READ isLocked WRITE setIsLocked)
public:
    static constexpr double kFakeSheetExtraHeight = 100.0;
    static constexpr quint64 kFakeSheetStyleMask = 0x8000;
    static constexpr double kFakeSheetAlpha = 0.0;
    static constexpr float kSizeConstraintPriority = KSAULayoutPriorityRequired;
    /// The longest side a host may give the view or a sheet; a larger size is refused.
    static constexpr double kMaximumHostSide = 8192;
    /// The window-close shortcut: "w" with the command modifier.
    static inline const QString kCloseKeyEquivalent = QStringLiteral("w");
    static constexpr quint64 kCloseKeyModifiers = 0x100000;

    /// The only way to make one: connected to the window info's endpoint at once.
    static std::shared_ptr<ZedarezeClientViewController> create(std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo,
                                                                std::shared_ptr<const KSAURegistration> registration);
    ~ZedarezeClientViewController() override;
    ZedarezeClientViewController(const ZedarezeClientViewController &) = delete;
    ZedarezeClientViewController &operator=(const ZedarezeClientViewController &) = delete;

    /// Made on first use; owned by nobody but the window it sits in (or whoever takes it).
    ZedarezeClientView *view();
    bool isViewLoaded() const { return m_view != nullptr; }
    /// Told by the view as it goes.
    void forgetView();

    bool isLocked() const { return m_isLocked; }
    Q_INVOKABLE void setIsLocked(bool locked);
    /// The size the effect container would like the view to have (a remembered one): taken on the
    /// sides the sizing policy lets the client resize.
    Q_INVOKABLE void setPreferredContentSize(QSizeF size);

    std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo() const { return m_windowInfo; }
    const std::shared_ptr<const KSAURegistration> &registration() const { return m_registration; }
    const std::shared_ptr<XPCConnection> &connection() const { return m_connection; }
    const QList<KSAULayoutConstraint> &sizingConstraints() const { return m_sizingConstraints; }
    const KSAUClientWindowState &lastState() const { return _lastState; }
    int menuTracking() const { return m_menuTracking; }
    /// The placeholder that mirrors a sheet of the host's; nullptr for none.
    QDialog *fakeSheet() const { return m_fakeSheet; }
    QWidget *oldWindow() const { return m_oldWindow; }
    static const QList<ZedarezeClientWindowNotification> &toggleableNotifications();
    static const QList<ZedarezeClientWindowNotification> &fixedNotifications();

    // ---- Host calls (the per-view protocol), main thread ----
    static void startModalSession();
    static void stopModalSession();
    /// The window of the running modal session; nullptr for none.
    static QWidget *modalSessionWindow();
    /// Replies none while the view's window is missing or hidden, the current state during a live
    /// resize of the enclosing effect container, else the state after the change (later, from the
    /// main queue).
    void requestSizeChange(const QSizeF &size, std::shared_ptr<const KSAUViewSizingPolicy> sizingPolicy,
                           const std::function<void(std::shared_ptr<const KSAUClientWindowState>)> &changed);
    void mouseDownOnServiceWindow(const std::function<void()> &down);
    void serviceWindowDidNotHandleEvent(const std::shared_ptr<const KSAUSecureEvent> &event);
    void serviceDidBeginSheet(const QSizeF &size);
    void serviceDidEndSheet();
    /// Answers only while the view's window is there, visible and without a sheet.
    void ping(const std::function<void()> &response);

    // ---- The client side ----
    void prepareForCleanup();
    /// Called by the view whenever it comes into a window (nullptr: it left one).
    void observeWindow(QWidget *window);
    void updateRemoteWindowState();
    void viewFrameOrBoundsChanged();
    void beginTracking();
    void endTracking();
    void windowWillClose(QWidget *window);
    /// The state of the client window now.
    KSAUClientWindowState currentWindowState() const;
    std::optional<XPCRemoteObjectProxy> remoteProxy() const;
    std::optional<XPCRemoteObjectProxy> synchronousRemoteProxy() const;
    /// Whether an application of that identifier is a host service.
    static bool isHostApplication(const QString &bundleIdentifier);
    /// A window-modal dialog of the window that is showing (Qt's form of an attached sheet);
    /// nullptr for none.
    static QWidget *attachedSheet(const QWidget *window);
    /// The controller attached to a window; nullptr for none.
    static std::shared_ptr<ZedarezeClientViewController> attachedController(const QWidget *window);
    /// The live controllers, oldest first.
    static QList<ZedarezeClientViewController *> liveControllers();

    // ---- Connections ----
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    KSAUProxyTargetClass proxyTargetClass() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ZedarezeClientViewController(std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo,
                                 std::shared_ptr<const KSAURegistration> registration);
    void applyWindowInfo(std::shared_ptr<const KSAUServiceWindowInitialState> windowInfo);
    void loadView();
    void installLayerHost();
    void applySizingConstraints(const KSAUViewSizingPolicy &policy, const QSizeF &size);
    bool superviewIsInLiveResize() const;
    QWidget *viewWindow() const;
    void startToggleableNotifications();
    void stopToggleableNotifications();
    void startFixedNotifications(QWidget *window);
    void stopFixedNotifications();
    void observeParentWindow();
    void stopAllObservation();
    void handleLocalMouseEvent(QObject *watched, QEvent *event);
    void tearDown();
    static void setAttachedController(QWidget *window, std::shared_ptr<ZedarezeClientViewController> controller);

    std::shared_ptr<XPCConnection> m_connection;
    QList<KSAULayoutConstraint> m_sizingConstraints;
    std::shared_ptr<const KSAUServiceWindowInitialState> m_windowInfo;
    const std::shared_ptr<const KSAURegistration> m_registration;
    bool m_isLocked = false;
    QPointer<QWidget> m_oldWindow;
    /// Window-scoped observations: the event filters installed now.
    QList<QPointer<QObject>> m_observers;
    QPointer<QWidget> m_observedParent;
    bool m_mainEventMonitor = false;
    bool m_toggleableActive = false;
    QPointer<QWidget> m_toggleableWindow;
    QPointer<QWidget> m_fixedWindow;
    KSAUClientWindowState _lastState;
    int m_menuTracking = 0;
    QPointer<QDialog> m_fakeSheet;
    QPointer<ZedarezeClientView> m_view;
};
