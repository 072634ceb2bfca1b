#pragma once
/// The container in which a host shows the interface of one effect slot: the unit's own view (its
/// X11 interface in process, or a hosted unit's view from the remote-view source), or a generic
/// parameter view the caller supplies. It loads the interface only while its window is visible,
/// shows a spinner and a status line while loading or when the unit is missing, disabled or its
/// hosting service restarts, takes the size of the unit's view, remembers view sizes per unit and
/// instance, and can show a resize handle for views that can be resized.
///
/// The container's window is the top-level widget it sits in; a container without a parent is in
/// no window and loads nothing. Everything runs on the main thread.

#include "Views/KSAUViewResizeHandle.h"
#include "Views/KSAUWindowMover.h"
#include "foundation/NotificationCenter.h"

#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class KSAUGenericScroller;
class KSAUInstance;
class KSAULoadingSpinner;
class QAccessibleInterface;
class QLabel;

/// Posted with the container as object whenever a view is put in place and whenever loading ends.
inline const QString KSUAUViewRemoteViewLoadedNotification = QStringLiteral("KSUAUViewRemoteViewLoadedNotification");

class KSAUView : public QWidget, public KSAUViewResizeHandleDelegate
{
    Q_OBJECT
public:
    /// Makes a new generic parameter view for the instance.
    using GenericViewProvider = std::function<QWidget *()>;

    static constexpr double kInitialWidth = 300;
    static constexpr double kInitialHeight = 200;
    /// Views smaller than this on a side are not sized to or remembered.
    static constexpr double kMinimumViewSide = 40;
    /// A generic view taller than this scrolls.
    static constexpr double kMaximumGenericHeight = 600;
    static constexpr int kSpinnerDelayMilliseconds = 200;
    static constexpr int kRemovalDelayMilliseconds = 100;
    static constexpr int kResizeHandleSide = 16;

    explicit KSAUView(std::shared_ptr<KSAUInstance> instance, QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, GenericViewProvider genericViewProvider, QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, GenericViewProvider genericViewProvider, bool forceGeneric,
             QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets, GenericViewProvider genericViewProvider,
             QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets, GenericViewProvider genericViewProvider,
             bool forceGeneric, QWidget *parent = nullptr);
    /// A generic view class: made through its invokable constructor taking a parent widget, at a
    /// zero size.
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMetaObject *genericViewClass, QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMetaObject *genericViewClass, bool forceGeneric,
             QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets, const QMetaObject *genericViewClass,
             QWidget *parent = nullptr);
    KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets, const QMetaObject *genericViewClass,
             bool forceGeneric, QWidget *parent = nullptr);
    ~KSAUView() override;

    std::shared_ptr<KSAUInstance> instance() const { return m_instance; }
    /// The view shown now (for a generic view, the view itself, not its scroller).
    QWidget *audioUnitView() const { return m_audioUnitView; }
    bool isGeneric() const;
    bool loadingView() const { return m_loadingView; }
    bool isLocked() const { return m_isLocked; }
    void setIsLocked(bool locked);
    bool preferGeneric() const { return m_preferGeneric; }
    void setPreferGeneric(bool prefer);
    bool preferGenericVoiceOverUI() const { return m_preferGenericVoiceOverUI; }
    void setPreferGenericVoiceOverUI(bool prefer);
    bool installResizeHandles() const { return m_installResizeHandles; }
    void setInstallResizeHandles(bool install);
    bool customViewLoadingFailed() const { return m_customViewLoadingFailed; }
    void setCustomViewLoadingFailed(bool failed) { m_customViewLoadingFailed = failed; }
    QColor loadingSpinnerColor() const { return m_loadingSpinnerColor; }
    void setLoadingSpinnerColor(const QColor &color);
    KSAUGenericScroller *genericScrollView() const { return m_genericScrollView; }
    /// Takes the scroller over (it becomes the container's child).
    void setGenericScrollView(KSAUGenericScroller *scroller);
    void setInsets(const QMargins &insets);
    QMargins insets() const { return m_insets; }
    /// The handle is dragged or a remembered size is being applied.
    bool isLiveResizing() const;
    bool hasInvalidated() const { return m_hasInvalidated; }
    bool uiLoadAttempted() const { return m_uiLoadAttempted; }
    bool audioUnitViewCanResize() const { return m_audioUnitViewCanResize; }
    KSAUViewResizeHandle *resizeHandle() const { return m_resizeHandle; }
    QLabel *statusTextView() const { return m_statusTextView; }
    KSAULoadingSpinner *loadingSpinner() const { return m_loadingSpinner; }
    QObject *viewController() const { return m_v3ViewController; }

    void startAnimatingSpinner();
    void stopAnimatingSpinner();
    void updateSpinnerColor();
    void removeAudioUnitView();
    void ensureFunctionalRemoteView();
    void windowDidOrderOnScreen();
    void windowDidOrderOut();
    void resizeHandle(KSAUViewResizeHandle *handle, double dx, double dy) override;
    /// Those of the shown view; empty without one.
    QList<QAccessibleInterface *> accessibilityChildren() const;
    /// Nothing while locked; otherwise the deepest child at the point, or the container.
    QWidget *hitTest(const QPoint &point);
    /// A press the shown view leaves to the container moves the window, but only while the generic
    /// view is to be shown: a unit's own interface keeps its presses.
    bool mouseDownCanMoveWindow() const { return _displayGeneric(); }
    /// The size the container wants to have: the unit view's once known, else none.
    QSizeF intrinsicContentSize() const;
    QSize sizeHint() const override;
    /// Re-evaluates whether an assistive technology is active and switches between the generic and
    /// the unit's own view when that changes which one should show.
    void voiceOverStatusDidChange();
    /// Where the screen reader's state is read from: by default whether an assistive technology
    /// is connected to the toolkit. A host that knows better (or a test) puts its own in place;
    /// an empty function restores the default.
    static void setScreenReaderQuery(std::function<bool()> query);

    static bool isLiveResizeActive();
    static QSizeF lastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID);
    static bool hasLastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID);
    static void setLastKnownViewSize(const QSizeF &size, const QString &descriptorUID, const QString &instanceUID);
    static void removeLastKnownViewSizesForDescriptorUID(const QString &descriptorUID);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _setUp(const QMargins &insets, GenericViewProvider provider, bool forceGeneric);
    /// Stores a preference between the generic and the unit's own view, switching views when the
    /// one shown is no longer the one wanted.
    void _setPreference(bool *preference, bool value);
    void _windowMayHaveChanged();
    void viewWillMoveToWindow(QWidget *window);
    void _observeInstance(bool observe);
    bool _windowIsVisible() const;
    void _makeAudioUnitView(bool force);
    void _viewRequestAnswered(QWidget *view, QObject *viewController);
    bool _displayGeneric() const;
    void _audioUnitViewLoaded(QWidget *view);
    void _setAudioUnitView(QWidget *view);
    void _setLoadingView(bool loading);
    QWidget *_shownFrameView() const;
    void _adjustToFitAudioUnitView();
    void _setSizeConstraints(const QSizeF &size);
    void _applyRememberedViewSizeIfAvailable();
    void _updateResizeHandle();
    void _layoutResizeHandle();
    void _instanceDidChange(const Notification &notification);
    void _descriptorValidityDidChange();
    void _reloadUI();
    void _updateStatusTextView();
    void _layoutSpinnerAndStatus();
    void _passLockTo(QObject *object);
    QString _descriptorUID() const;

    QLabel *m_statusTextView = nullptr;
    KSAULoadingSpinner *m_loadingSpinner = nullptr;
    QPointer<QObject> m_v3ViewController;
    std::shared_ptr<KSAUInstance> m_instance;
    QPointer<QWidget> m_audioUnitView;
    bool m_uiLoadAttempted = false;
    bool m_hasInvalidated = false;
    QSizeF m_intrinsicContentSize;
    QMargins m_insets;
    QPointer<QWidget> m_genericView;
    NotificationCenter::Token m_parameterListChanged = 0;
    QPointer<QWidget> m_oldWindow;
    GenericViewProvider m_genericViewProvider;
    KSAUGenericScroller *m_genericScrollView = nullptr;
    bool m_loadingView = false;
    KSAUViewResizeHandle *m_resizeHandle = nullptr;
    bool m_audioUnitViewCanResize = false;
    bool m_audioUnitViewCanResizeHorizontally = false;
    bool m_audioUnitViewCanResizeVertically = false;
    bool m_isResizing = false;
    bool m_preferGeneric = false;
    bool m_preferGenericVoiceOverUI = true;
    bool m_installResizeHandles = false;
    bool m_customViewLoadingFailed = false;
    bool m_isLocked = false;
    QColor m_loadingSpinnerColor;
    bool m_voiceOverEnabled = false;

    KSAUWindowMover m_windowMover;
    QTimer m_spinnerStartTimer;
    QTimer m_removalTimer;
    NotificationObserver m_descriptorObservations;
    NotificationObserver m_instanceObservations;
    bool m_observingInstance = false;
    // The answer to the newest view request; older answers are dropped.
    quint64 m_viewRequest = 0;
};
