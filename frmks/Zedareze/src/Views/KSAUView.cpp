// The effect container: loading, placing, sizing and the status of one slot's interface.

#include "Views/KSAUView.h"

#include "Catalogue/KSAUDescriptor.h"
#include "Instance/KSAUInstance.h"
#include "Instance/KSAUMainQueue.h"
#include "Views/KSAUGenericScroller.h"
#include "Views/KSAULayoutConstraint.h"
#include "Views/KSAULoadingSpinner.h"
#include "Views/KSAURemoteViewSource.h"
#include "Views/KSAUViewHelpers.h"
#include "Views/KSAUViewLayout.h"
#include "Views/KSAUViewSizes.h"
#include "Views/KSAUViewStatus.h"

#include <QAccessible>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>

#include <cmath>

namespace {

// Both sides have to reach the minimum, so a view that is wide enough but still has no height
// fails. Loaded views, remembered sizes and the intrinsic size all pass through this test before
// they may size the container.
bool atLeastMinimum(const QSizeF &size)
{
    return size.width() >= KSAUView::kMinimumViewSide && size.height() >= KSAUView::kMinimumViewSide;
}

// Turns a widget class into a provider, so that the class constructors and the provider
// constructors share one path. A null class gives an empty provider, which _makeAudioUnitView
// tests before it takes its generic branch.
KSAUView::GenericViewProvider providerOfClass(const QMetaObject *genericViewClass)
{
    if (!genericViewClass)
        return {};
    return [genericViewClass]() -> QWidget * {
        // newInstance finds only a constructor marked Q_INVOKABLE that takes a QWidget pointer;
        // without one it returns nullptr, the cast fails and the provider answers nullptr.
        QObject *made = genericViewClass->newInstance(Q_ARG(QWidget *, nullptr));
        auto *view = qobject_cast<QWidget *>(made);
        if (!view) {
            delete made;
            return nullptr;
        }
        // The zero size marks the view as not sized yet: _audioUnitViewLoaded then opens it at its
        // size hint instead of a widget's default size.
        view->resize(0, 0);
        return view;
    };
}

// One query for the whole process, built on first use. While it is empty, voiceOverStatusDidChange
// asks QAccessible instead.
std::function<bool()> &screenReaderQuery()
{
    static std::function<bool()> query;
    return query;
}

/// Whether the object has an invokable `setIsLocked(bool)`.
bool answersSetIsLocked(const QObject *object)
{
    // indexOfMethod compares normalized signatures, so the text must stay free of spaces and
    // argument names; it finds only methods known to the meta object, such as slots and
    // Q_INVOKABLE ones.
    return object && object->metaObject()->indexOfMethod("setIsLocked(bool)") >= 0;
}

} // namespace

// ---- Creation ----

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, QWidget *parent)
    : KSAUView(std::move(instance), QMargins(), GenericViewProvider(), false, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, GenericViewProvider genericViewProvider, QWidget *parent)
    : KSAUView(std::move(instance), QMargins(), std::move(genericViewProvider), false, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, GenericViewProvider genericViewProvider, bool forceGeneric,
                   QWidget *parent)
    : KSAUView(std::move(instance), QMargins(), std::move(genericViewProvider), forceGeneric, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets,
                   GenericViewProvider genericViewProvider, QWidget *parent)
    : KSAUView(std::move(instance), viewInsets, std::move(genericViewProvider), false, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMetaObject *genericViewClass, QWidget *parent)
    : KSAUView(std::move(instance), QMargins(), providerOfClass(genericViewClass), false, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMetaObject *genericViewClass, bool forceGeneric,
                   QWidget *parent)
    : KSAUView(std::move(instance), QMargins(), providerOfClass(genericViewClass), forceGeneric, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets,
                   const QMetaObject *genericViewClass, QWidget *parent)
    : KSAUView(std::move(instance), viewInsets, providerOfClass(genericViewClass), false, parent)
{
}

KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets,
                   const QMetaObject *genericViewClass, bool forceGeneric, QWidget *parent)
    : KSAUView(std::move(instance), viewInsets, providerOfClass(genericViewClass), forceGeneric, parent)
{
}

// Every other constructor delegates here with defaults filled in, so set-up runs exactly once
// whichever one is used.
KSAUView::KSAUView(std::shared_ptr<KSAUInstance> instance, const QMargins &viewInsets,
                   GenericViewProvider genericViewProvider, bool forceGeneric, QWidget *parent)
    : QWidget(parent)
    , m_instance(std::move(instance))
{
    _setUp(viewInsets, std::move(genericViewProvider), forceGeneric);
}

void KSAUView::_setUp(const QMargins &insets, GenericViewProvider provider, bool forceGeneric)
{
    // The assertion is compiled out of release builds, and the next line already dereferences the
    // instance, so a caller must never pass an empty pointer.
    Q_ASSERT_X(m_instance, __FILE__, "an effect container needs an instance");
    m_instance->setParameterChangeObservationsActive(true);
    m_instance->setParameterListChangeObservationsActive(true);
    if (const KSAUDescriptorPtr descriptor = m_instance->descriptor()) {
        for (const QString &name :
             {KSAUDescriptorLastLoadErrorDidChangeNotification, KSAUDescriptorDidChangeValidityOnDiskNotification}) {
            // The callback captures a bare `this`; that holds because the destructor removes these
            // observations before anything else of the container goes.
            m_descriptorObservations.observe(name, descriptor.get(), [this](const Notification &) {
                _descriptorValidityDidChange();
            });
        }
    }
    m_insets = insets;
    m_genericViewProvider = std::move(provider);
    // Has to be set before _applyRememberedViewSizeIfAvailable runs below, which leaves the size
    // alone when the generic view is preferred.
    m_preferGeneric = forceGeneric;
    m_preferGenericVoiceOverUI = true;

    // The spinner starts only after a delay: _makeAudioUnitView starts this timer and
    // stopAnimatingSpinner stops it, so an interface that loads within the delay never makes the
    // spinner flash.
    m_spinnerStartTimer.setSingleShot(true);
    m_spinnerStartTimer.setInterval(kSpinnerDelayMilliseconds);
    connect(&m_spinnerStartTimer, &QTimer::timeout, this, &KSAUView::startAnimatingSpinner);
    // Runs while the container is in no window. Coming back to a window before it fires stops it,
    // and the loaded view survives the move.
    m_removalTimer.setSingleShot(true);
    m_removalTimer.setInterval(kRemovalDelayMilliseconds);
    connect(&m_removalTimer, &QTimer::timeout, this, &KSAUView::removeAudioUnitView);

    m_loadingSpinner = new KSAULoadingSpinner(this);
    m_loadingSpinner->sizeToFit();

    // A placeholder size until a remembered size or a loaded view replaces it.
    m_intrinsicContentSize = QSizeF(kInitialWidth, kInitialHeight);
    _setSizeConstraints(m_intrinsicContentSize);
    m_loadingView = true;
    _applyRememberedViewSizeIfAvailable();

    m_statusTextView = new QLabel(KSAUViewStatus::restartingText, this);
    QFont font = m_statusTextView->font();
    font.setBold(true);
    font.setPointSizeF(KSAUViewStatus::largestFontSize);
    m_statusTextView->setFont(font);
    m_statusTextView->setAlignment(Qt::AlignCenter);
    m_statusTextView->setTextInteractionFlags(Qt::NoTextInteraction);
    m_statusTextView->setWordWrap(false);
    m_statusTextView->setFrameShape(QFrame::NoFrame);
    m_statusTextView->setAutoFillBackground(false);
    m_statusTextView->hide();

    m_genericScrollView = new KSAUGenericScroller(this);
    m_genericScrollView->setFrameShape(QFrame::NoFrame);
    m_genericScrollView->setAutoFillBackground(false);
    // Keeping the bar always on makes its width a constant part of the container's width, which
    // _adjustToFitAudioUnitView adds to the generic view's own.
    m_genericScrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_genericScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_genericScrollView->hide();

    KSAUViewLayout *layout = KSAUViewLayout::forView(this);
    for (auto orientation : {KSAULayoutConstraintOrientationHorizontal, KSAULayoutConstraintOrientationVertical}) {
        layout->setContentHuggingPriority(KSAULayoutPriorityDefaultHigh, orientation);
        layout->setContentCompressionResistancePriority(KSAULayoutPriorityDefaultHigh, orientation);
    }

    QPointer<KSAUView> self(this);
    // A changed parameter list makes the existing generic view out of date, so it is taken out of
    // the scroller, deleted and loaded anew. Without a generic view there is nothing to do. The
    // QPointer covers a notification that arrives after the container is gone.
    m_parameterListChanged = m_instance->addParameterListChangeObserver([self](const Notification &) {
        if (!self || !self->m_genericView)
            return;
        QWidget *generic = self->m_genericView;
        if (self->m_audioUnitView == generic)
            self->_setAudioUnitView(nullptr);
        self->m_genericView = nullptr;
        generic->deleteLater();
        self->m_uiLoadAttempted = false;
        self->_makeAudioUnitView(true);
    });
    // Must come after the scroller exists, since removing a view looks into it. No load can start
    // yet: m_oldWindow is still empty, so _makeAudioUnitView returns at its first test.
    voiceOverStatusDidChange();
    // Anything drawn outside the container would cover its neighbours: widgets clip to their
    // parent already. Native windows of hosted interfaces are kept inside by their own geometry.
    updateSpinnerColor();
    // A parent passed to the constructor is set while only the QWidget part exists, so its events
    // never reach this class's event(). The window therefore has to be looked up by hand here.
    _windowMayHaveChanged();
}

KSAUView::~KSAUView()
{
    // Observers, timers and the event filter go first, so that nothing calls back into the
    // container while its views are being deleted.
    if (m_parameterListChanged)
        m_instance->removeParameterListChangeObserver(m_parameterListChanged);
    m_spinnerStartTimer.stop();
    m_removalTimer.stop();
    m_descriptorObservations.removeAll();
    m_instanceObservations.removeAll();
    if (m_oldWindow)
        m_oldWindow->removeEventFilter(this);
    // Views are deleted here and now: an interface's window must go while its parent still exists.
    QWidget *shown = m_audioUnitView;
    QWidget *generic = m_genericView;
    // Cleared before the deletions, so that code they set off finds no view shown.
    m_audioUnitView = nullptr;
    m_genericView = nullptr;
    // When the generic view is the one shown, both pointers name the same widget; the test keeps
    // it from being deleted twice.
    if (shown && shown != generic)
        delete shown;
    delete generic;
}

// ---- Properties ----

bool KSAUView::isGeneric() const
{
    // The first test matters: with nothing loaded both pointers are null and would compare equal.
    return m_audioUnitView && m_audioUnitView == m_genericView;
}

void KSAUView::setIsLocked(bool locked)
{
    // Stored before the calls below, because _passLockTo sends the member and not an argument.
    m_isLocked = locked;
    // Clicks inside the container reach nothing of it: they go to whatever lies behind.
    setAttribute(Qt::WA_TransparentForMouseEvents, locked);
    // The controller and the view may be one object, which is then told only once. Either may be
    // null.
    _passLockTo(m_v3ViewController);
    if (m_audioUnitView != m_v3ViewController)
        _passLockTo(m_audioUnitView);
}

void KSAUView::_passLockTo(QObject *object)
{
    // Objects without the method are passed over, so a view or controller need not know about
    // locking. The direct connection makes the call finish before this returns.
    if (answersSetIsLocked(object))
        QMetaObject::invokeMethod(object, "setIsLocked", Qt::DirectConnection, Q_ARG(bool, m_isLocked));
}

void KSAUView::setPreferGeneric(bool prefer)
{
    _setPreference(&m_preferGeneric, prefer);
}

void KSAUView::setPreferGenericVoiceOverUI(bool prefer)
{
    _setPreference(&m_preferGenericVoiceOverUI, prefer);
}

// Shared by both preference setters, which pass the address of their own flag. The view is
// reloaded only when the new value changes which kind should be on show; a preference that makes
// no difference now is just kept for the next load.
void KSAUView::_setPreference(bool *preference, bool value)
{
    if (*preference == value)
        return;
    *preference = value;
    if (_displayGeneric() != isGeneric()) {
        removeAudioUnitView();
        _makeAudioUnitView(false);
    }
}

void KSAUView::setInstallResizeHandles(bool install)
{
    if (m_installResizeHandles == install)
        return;
    m_installResizeHandles = install;
    _updateResizeHandle();
}

void KSAUView::setLoadingSpinnerColor(const QColor &color)
{
    m_loadingSpinnerColor = color;
    updateSpinnerColor();
}

// Takes ownership of `scroller` and deletes the one it replaces. A generic view on show moves
// across; nullptr or the present scroller is ignored.
void KSAUView::setGenericScrollView(KSAUGenericScroller *scroller)
{
    if (!scroller || scroller == m_genericScrollView)
        return;
    const bool shown = isGeneric();
    // Taken out before the old scroller is deleted, since a scroll area deletes the widget it
    // holds.
    QWidget *document = m_genericScrollView->takeWidget();
    delete m_genericScrollView;
    m_genericScrollView = scroller;
    scroller->setParent(this);
    scroller->hide();
    if (document) {
        document->setParent(nullptr);
        if (shown) {
            m_audioUnitView = nullptr;
            _audioUnitViewLoaded(document);
        }
    }
}

void KSAUView::setInsets(const QMargins &insets)
{
    if (insets == m_insets)
        return;
    // The view on show is only fitted again; the new margins themselves reach an interface with
    // the next view request.
    m_insets = insets;
    _adjustToFitAudioUnitView();
}

bool KSAUView::isLiveResizing() const
{
    // True during a drag of the resize handle, and also while _viewRequestAnswered puts a
    // remembered size back.
    return (m_resizeHandle && m_resizeHandle->isResizing()) || m_isResizing;
}

bool KSAUView::isLiveResizeActive()
{
    return KSAUViewResizeHandle::isLiveResizeActive();
}

QString KSAUView::_descriptorUID() const
{
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    return descriptor ? descriptor->uid() : QString();
}

// ---- Window tracking ----

bool KSAUView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
        // ParentChange is sent only to the widget whose own parent changed. When an ancestor moves
        // to another window, the next Show is what brings the container up to date.
        _windowMayHaveChanged();
        break;
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        updateSpinnerColor();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void KSAUView::_windowMayHaveChanged()
{
    // A container without a parent would name itself as its window; it counts as being in no
    // window, and so loads nothing.
    QWidget *window = parentWidget() ? this->window() : nullptr;
    // Show arrives many times for the same window; only a real change may move the event filter
    // and the timers.
    if (window == m_oldWindow)
        return;
    viewWillMoveToWindow(window);
    // Having moved to it, load (when it shows).
    if (window)
        _makeAudioUnitView(false);
}

void KSAUView::viewWillMoveToWindow(QWidget *window)
{
    if (m_oldWindow)
        m_oldWindow->removeEventFilter(this);
    if (window) {
        // From here on m_oldWindow holds the present window, in spite of its name: the visibility
        // test, the event filter and the spinner colour all use it.
        m_oldWindow = window;
        window->installEventFilter(this);
        m_removalTimer.stop();
        // A window that is on screen already will not say so again.
        if (window->isVisible())
            _observeInstance(true);
        _makeAudioUnitView(false);
        return;
    }
    m_oldWindow = nullptr;
    m_spinnerStartTimer.stop();
    _observeInstance(false);
    // The view is not dropped at once, because a container is often taken out of one parent only
    // to be put into another. If it is back within the delay, m_uiLoadAttempted is still set and
    // the same view stays.
    m_removalTimer.start();
}

bool KSAUView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_oldWindow) {
        switch (event->type()) {
        case QEvent::Show:
            windowDidOrderOnScreen();
            break;
        case QEvent::Hide:
        case QEvent::Close:
            windowDidOrderOut();
            break;
        default:
            break;
        }
        // False lets the window handle its own event; the container only watches.
        return false;
    }
    // The shown view changed its own size, so the container follows it.
    if (watched == m_audioUnitView && event->type() == QEvent::Resize)
        _adjustToFitAudioUnitView();
    return false;
}

bool KSAUView::_windowIsVisible() const
{
    return m_oldWindow && m_oldWindow->isVisible();
}

void KSAUView::windowDidOrderOnScreen()
{
    // windowDidOrderOut removes the view when the window hides, so showing the window again has to
    // load a new one.
    if (!m_audioUnitView)
        _makeAudioUnitView(false);
    _observeInstance(true);
}

void KSAUView::windowDidOrderOut()
{
    // Close arrives while the window is still visible and may yet be refused, so the view is kept
    // then; it goes with the Hide event, when the window is really off screen.
    if (!_windowIsVisible())
        removeAudioUnitView();
    _observeInstance(false);
}

void KSAUView::_observeInstance(bool observe)
{
    // Removing first keeps a second call with true from registering twice, which would handle each
    // change two times.
    m_instanceObservations.removeAll();
    m_observingInstance = observe;
    if (!observe)
        return;
    m_instanceObservations.observe(KSAUInstanceDidChangeNotification, m_instance.get(),
                                   [this](const Notification &notification) { _instanceDidChange(notification); });
}

// ---- Loading ----

bool KSAUView::_displayGeneric() const
{
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    // Worked out afresh at each call and never stored, so callers can compare it with isGeneric()
    // to see whether the view on show is still the wanted one. A missing descriptor counts as
    // having no custom view.
    return KSAUViewStatus::_displayGeneric(descriptor ? descriptor->hasCustomView() : false, m_preferGeneric,
                                           m_customViewLoadingFailed, m_preferGenericVoiceOverUI, m_voiceOverEnabled);
}

void KSAUView::_makeAudioUnitView(bool force)
{
    // Even a forced call stops here: `force` only skips the generic shortcut below. Whoever wants
    // a reload must first clear m_uiLoadAttempted, directly or through removeAudioUnitView.
    if (!_windowIsVisible() || m_uiLoadAttempted)
        return;
    m_uiLoadAttempted = true;
    _applyRememberedViewSizeIfAvailable();
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    // This lasts for the container's life unless setPreferGeneric changes it, so later loads no
    // longer pick up a remembered custom size either.
    if (!m_preferGeneric && descriptor && !descriptor->hasCustomView())
        m_preferGeneric = true;
    m_spinnerStartTimer.start();

    // The generic view is made here and now, with no request. A forced call goes past this and
    // asks the instance again.
    if (_displayGeneric() && !force && m_genericViewProvider) {
        if (!m_genericView)
            m_genericView = m_genericViewProvider();
        // A view that has a parent is already in the scroller; only a fresh one or one kept aside
        // needs placing.
        if (m_genericView && !m_genericView->parentWidget())
            _audioUnitViewLoaded(m_genericView);
        // Without a unit the spinner goes on waiting, as the controls have nothing behind them
        // yet.
        if (m_instance->audioUnit())
            stopAnimatingSpinner();
        return;
    }

    removeAudioUnitView();
    // Set again because removeAudioUnitView has just cleared it; left clear, the next window event
    // would start a second request beside this one.
    m_uiLoadAttempted = true;
    _setLoadingView(true);
    // The number ties an answer to its request. With the counter at 4, the removal above makes it
    // 5 and this request becomes 6; if the window hides before the answer comes, the counter is 7
    // and the view made for 6 is thrown away.
    const quint64 request = ++m_viewRequest;
    QPointer<KSAUView> self(this);
    // May be called on any thread, so it only wraps the pointers and hands over to the main queue.
    // The wrappers notice when the view or controller is deleted before its turn comes.
    auto answer = [self, request](QWidget *view, QObject *viewController) {
        QPointer<QWidget> weakView(view);
        QPointer<QObject> weakController(viewController);
        KSAUAsyncOnMainQueue([self, request, weakView, weakController] {
            if (!self || request != self->m_viewRequest) {
                // Asked for by a container that is gone or has moved on: nobody shows it.
                if (weakView && !weakView->parentWidget())
                    weakView->deleteLater();
                return;
            }
            self->_viewRequestAnswered(weakView, weakController);
        });
    };
    if (!m_instance->inProcess()) {
        if (KSAURemoteViewSource *source = KSAURemoteViewSource::shared()) {
            source->requestRemoteView(m_instance, m_insets, answer);
        } else {
            // Nothing can show a hosted unit yet: as far as the user can tell its service is
            // not there, which the status line says while the spinner waits.
            m_hasInvalidated = true;
            _setLoadingView(false);
            _updateStatusTextView();
        }
        // The load still counts as attempted. A Loaded notification, or hiding and showing the
        // window, clears the flag and tries again.
        return;
    }
    m_instance->getViewWithBlock(answer, m_insets);
}

void KSAUView::_viewRequestAnswered(QWidget *view, QObject *viewController)
{
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    // A unit without a descriptor or with a disabled one shows only the status line. The view that
    // came with the answer has no owner unless it has a parent, so it is deleted here.
    if (!descriptor || !descriptor->enabled()) {
        if (view && !view->parentWidget())
            view->deleteLater();
        stopAnimatingSpinner();
        _setLoadingView(false);
        _updateStatusTextView();
        return;
    }
    // The wish is asked for again, because preferences or the screen reader may have changed while
    // the request was under way.
    if (view && !_displayGeneric()) {
        const QString descriptorUID = _descriptorUID(), instanceUID = m_instance->uid();
        // Both are read before _audioUnitViewLoaded, which may store the size the interface opens
        // at under the same UIDs. If 800 x 600 is remembered and the interface opens at 400 x 300,
        // the store then says 400 x 300 and only this copy can still bring 800 x 600 back.
        const bool remembered = KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(descriptorUID, instanceUID);
        const QSizeF rememberedSize = KSAUViewSizes::lastKnownViewSizeForDescriptorUID(descriptorUID, instanceUID);
        _audioUnitViewLoaded(view);
        m_v3ViewController = viewController;
        _passLockTo(viewController);
        QPointer<KSAUView> self(this);
        QPointer<QWidget> weakView(view);
        // Queued, so that it runs after the view has been placed and the events posted until then
        // are handled. By that time another view may be on show, hence the test at its start.
        QMetaObject::invokeMethod(
            this,
            [self, weakView, remembered, rememberedSize, descriptorUID, instanceUID] {
                if (!self || !weakView || self->m_audioUnitView != weakView)
                    return;
                // _adjustToFitAudioUnitView stores a size only when it differs from the
                // container's, so an interface that opened at exactly the container's size is
                // recorded here.
                if (!remembered && atLeastMinimum(weakView->size()))
                    KSAUViewSizes::setLastKnownViewSize(weakView->size(), descriptorUID, instanceUID);
                if (rememberedSize.isEmpty())
                    return;
                // isLiveResizing() answers true while the size is being put back.
                self->m_isResizing = true;
                // A hosted view is sized through its controller; a view of our own, when the
                // unit's interface lets itself be resized, directly.
                QObject *controller = self->m_v3ViewController;
                if (controller && controller->metaObject()->indexOfMethod("setPreferredContentSize(QSizeF)") >= 0)
                    QMetaObject::invokeMethod(controller, "setPreferredContentSize", Qt::DirectConnection,
                                              Q_ARG(QSizeF, rememberedSize));
                else if (self->m_audioUnitViewCanResize)
                    weakView->resize(rememberedSize.toSize());
                self->m_isResizing = false;
            },
            Qt::QueuedConnection);
        return;
    }
    if (view && !view->parentWidget())
        view->deleteLater();
    // No view of the unit's own is to be shown. Unless the generic one was preferred anyway, its
    // own interface counts as failed, which _displayGeneric takes into account from now on.
    if (!m_preferGeneric)
        m_customViewLoadingFailed = true;
    if (descriptor)
        descriptor->setHasCustomView(false);
    // Cleared so that the call below gets past its first test; with a generic provider set, that
    // pass ends in the generic view.
    m_uiLoadAttempted = false;
    _makeAudioUnitView(false);
}

QWidget *KSAUView::_shownFrameView() const
{
    // The widget that is placed directly in the container: the generic view sits inside the
    // scroller, so it is the scroller that gets moved, shown and hidden.
    if (!m_audioUnitView)
        return nullptr;
    return isGeneric() ? static_cast<QWidget *>(m_genericScrollView) : m_audioUnitView.data();
}

void KSAUView::_audioUnitViewLoaded(QWidget *view)
{
    // Comes first, because isGeneric() and the fitting below go by m_audioUnitView.
    _setAudioUnitView(view);
    if (!view)
        return;
    QWidget *added = view;
    if (view == m_genericView) {
        // A generic view made at no size opens at the size it wants.
        if (!atLeastMinimum(view->size()) && view->sizeHint().isValid())
            view->resize(view->sizeHint());
        // The scroller becomes the view's parent and owner, until takeWidget gives it back.
        m_genericScrollView->setWidget(view);
        added = m_genericScrollView;
    }
    _adjustToFitAudioUnitView();
    delete m_resizeHandle;
    m_resizeHandle = nullptr;
    // setParent hides a widget, so show() has to follow it.
    added->setParent(this);
    added->show();
    m_audioUnitViewCanResizeVertically =
        KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(view, KSAULayoutConstraintOrientationVertical);
    m_audioUnitViewCanResizeHorizontally =
        KSAUViewHelpers::ksauHasResizableConstraintsForOrientation(view, KSAULayoutConstraintOrientationHorizontal);
    // The generic view is never resized by the user, whatever its constraints say: its scroller
    // follows the container.
    m_audioUnitViewCanResize =
        (m_audioUnitViewCanResizeVertically || m_audioUnitViewCanResizeHorizontally) && view != m_genericView;
    _updateResizeHandle();
    _adjustToFitAudioUnitView();
    QPointer<KSAUView> self(this);
    // Fitted once more from the event loop, to catch a size the view takes only through events
    // still pending now.
    QMetaObject::invokeMethod(
        this, [self] {
            if (self)
                self->_adjustToFitAudioUnitView();
        },
        Qt::QueuedConnection);
    ensureFunctionalRemoteView();
    _setLoadingView(false);
    if (m_instance->audioUnit())
        stopAnimatingSpinner();
    _updateStatusTextView();
}

// Swaps the view on show without loading or placing anything. Passing the view already shown
// leaves that view itself alone.
void KSAUView::_setAudioUnitView(QWidget *view)
{
    delete m_resizeHandle;
    m_resizeHandle = nullptr;
    m_audioUnitViewCanResize = false;
    QWidget *old = m_audioUnitView;
    // Taking the widget out gives its ownership back; the generic view can then outlive the
    // scroller or be put into it again.
    if (m_genericScrollView->widget())
        m_genericScrollView->takeWidget();
    m_genericScrollView->hide();
    if (old && old != view) {
        old->removeEventFilter(this);
        old->hide();
        // The generic view is kept for the next time it is wanted; any other is done with, and
        // goes where it is: taken out of the tree first, a unit's own interface would lose the
        // native window it lives in before it is cleaned up.
        if (old == m_genericView)
            old->setParent(nullptr);
        else
            old->deleteLater();
    }
    m_audioUnitView = view;
    if (view) {
        view->installEventFilter(this);
        // Posted before the new view is placed or fitted, so a receiver must not rely on its size
        // yet.
        NotificationCenter::defaultCenter().postNotification(KSUAUViewRemoteViewLoadedNotification, this);
    }
}

void KSAUView::_setLoadingView(bool loading)
{
    m_loadingView = loading;
    // Also posted when loading ends with no view, so a receiver has to check what the container
    // shows.
    if (!loading)
        NotificationCenter::defaultCenter().postNotification(KSUAUViewRemoteViewLoadedNotification, this);
}

void KSAUView::removeAudioUnitView()
{
    // Makes every request still under way out of date, so a late answer cannot bring the removed
    // view back.
    ++m_viewRequest;
    // Done while m_genericView is still set, so a generic view on show is only detached here; it
    // is then deleted below, and the next load makes a new one.
    _setAudioUnitView(nullptr);
    m_v3ViewController = nullptr;
    if (m_genericView) {
        QWidget *generic = m_genericView;
        m_genericView = nullptr;
        generic->hide();
        generic->setParent(nullptr);
        generic->deleteLater();
    }
    m_uiLoadAttempted = false;
}

void KSAUView::ensureFunctionalRemoteView()
{
    KSAUViewHelpers::ensureFunctionalRemoteView(m_audioUnitView);
}

// ---- Sizes ----

void KSAUView::_setSizeConstraints(const QSizeF &size)
{
    KSAUViewLayout *layout = KSAUViewLayout::forView(this);
    // The old pair must go first: two required widths on one view would contradict each other.
    layout->removeAllConstraints();
    layout->addConstraint(KSAULayoutConstraint::constantSize(this, KSAULayoutAttributeWidth, size.width()));
    layout->addConstraint(KSAULayoutConstraint::constantSize(this, KSAULayoutAttributeHeight, size.height()));
    setFixedSize(size.toSize());
}

void KSAUView::_adjustToFitAudioUnitView()
{
    QWidget *shown = m_audioUnitView;
    // A view that has not got a real size yet must not shrink the container to nothing.
    if (!shown || !atLeastMinimum(shown->size()))
        return;
    // This ends the loop between the two sizes: resizing either one leads back here, and once they
    // agree nothing more is changed.
    if (shown->size() != size()) {
        QSizeF target;
        if (isGeneric()) {
            const QSize fitting = shown->sizeHint().isValid() ? shown->sizeHint() : shown->size();
            const QScrollBar *scroller = m_genericScrollView->verticalScrollBar();
            const int scrollerWidth =
                m_genericScrollView->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff ? 0 : scroller->sizeHint().width();
            // Room for the scroll bar is added to the hint: a view 400 wide with a hint of 400 and
            // a bar of 16 makes the container 416. The height is the larger of hint and present
            // height, up to the maximum, beyond which the view scrolls.
            target = QSizeF(std::max(shown->width(), fitting.width() + scrollerWidth),
                            std::min(double(std::max(fitting.height(), shown->height())), kMaximumGenericHeight));
            m_genericScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            m_genericScrollView->resize(target.toSize());
        } else {
            target = QSizeF(shown->size());
            // Only the size of a unit's own interface is remembered; the generic branch stores
            // nothing.
            KSAUViewSizes::setLastKnownViewSize(target, _descriptorUID(), m_instance->uid());
        }
        m_intrinsicContentSize = target;
        updateGeometry();
        _setSizeConstraints(target);
        QWidget *frameView = _shownFrameView();
        // Centres the view on whatever size the container really has. setFixedSize has normally
        // just made that the target, so the offset is 0; a container 500 wide with a target of 400
        // would give 50.
        frameView->move(int(std::round((width() - target.width()) / 2)), int(std::round((height() - target.height()) / 2)));
    }
    if (isGeneric())
        m_genericScrollView->setGeometry(rect());
    _layoutResizeHandle();
}

void KSAUView::_applyRememberedViewSizeIfAvailable()
{
    const QSizeF size = KSAUViewSizes::lastKnownViewSizeForDescriptorUID(_descriptorUID(), m_instance->uid());
    // Remembered sizes belong to the unit's own interface, so they are not used for a generic
    // view. Otherwise the container takes the size ahead of the load and need not jump when the
    // interface comes.
    if (m_preferGeneric || !atLeastMinimum(size))
        return;
    m_intrinsicContentSize = size;
    updateGeometry();
    _setSizeConstraints(size);
}

QSizeF KSAUView::intrinsicContentSize() const
{
    // The negative size is invalid for Qt, which makes sizeHint() fall back to the QWidget answer.
    return atLeastMinimum(m_intrinsicContentSize) ? m_intrinsicContentSize : QSizeF(-1, -1);
}

QSize KSAUView::sizeHint() const
{
    const QSizeF size = intrinsicContentSize();
    return size.isValid() ? size.toSize() : QWidget::sizeHint();
}

void KSAUView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_genericScrollView) // still being set up
        return;
    // An interface that can be resized follows the container. A generic view, recognized by
    // sitting in the scroller, does not; the fitting below sizes its scroller.
    if (m_audioUnitView && m_audioUnitViewCanResize && !m_genericScrollView->widget() && atLeastMinimum(size()))
        m_audioUnitView->resize(size());
    _adjustToFitAudioUnitView();
    _layoutSpinnerAndStatus();
}

// ---- Resize handle ----

void KSAUView::_updateResizeHandle()
{
    // The handle exists only while it is allowed and a resizable interface is on show, so this has
    // to run after each change of any of the three.
    if (!(m_installResizeHandles && m_audioUnitViewCanResize && m_audioUnitView)) {
        delete m_resizeHandle;
        m_resizeHandle = nullptr;
        return;
    }
    if (!m_resizeHandle) {
        m_resizeHandle = new KSAUViewResizeHandle(this);
        m_resizeHandle->resize(kResizeHandleSide, kResizeHandleSide);
        m_resizeHandle->setDelegate(this);
    }
    m_resizeHandle->show();
    m_resizeHandle->raise();
    _layoutResizeHandle();
}

void KSAUView::_layoutResizeHandle()
{
    QWidget *frameView = _shownFrameView();
    if (!m_resizeHandle || !frameView)
        return;
    const QRect frame = frameView->geometry();
    // The handle's far corner meets that of the view: for a frame of 400 x 300 at the origin, a
    // handle with a side of 16 would sit at 384, 284.
    m_resizeHandle->move(int(std::round(frame.x() + frame.width() - kResizeHandleSide)),
                         int(std::round(frame.y() + frame.height() - kResizeHandleSide)));
    m_resizeHandle->raise();
}

void KSAUView::resizeHandle(KSAUViewResizeHandle *handle, double dx, double dy)
{
    // Movement reported by a replaced handle, or outside a drag, is ignored.
    if (handle != m_resizeHandle || !handle->isResizing() || !m_audioUnitView)
        return;
    QSizeF size = m_audioUnitView->size();
    // The movement is added to the view's present size, so each call is taken as a step since the
    // last one: from 300, two calls of -10 give 280, but never less than the minimum.
    if (m_audioUnitViewCanResizeHorizontally)
        size.setWidth(std::max(kMinimumViewSide, size.width() + dx));
    if (m_audioUnitViewCanResizeVertically)
        size.setHeight(std::max(kMinimumViewSide, size.height() + dy));
    m_audioUnitView->resize(size.toSize());
    // Reads the size the view really took, which its own limits may have kept from the one asked
    // for.
    _adjustToFitAudioUnitView();
}

// ---- Changes of the instance and the descriptor ----

void KSAUView::_instanceDidChange(const Notification &notification)
{
    const QString type = notification.userInfo.value(KSAUInstanceDidChangeTypeUserInfoKey).toString();
    if (type == KSAUInstanceDidChangeTypeLoaded) {
        m_uiLoadAttempted = false;
    } else if (type == KSAUInstanceDidChangeTypeInvalidated) {
        startAnimatingSpinner();
        m_uiLoadAttempted = false;
        m_hasInvalidated = true;
    } else {
        // Other kinds of change leave the interface as it is.
        return;
    }
    if (isGeneric())
        removeAudioUnitView();
    _makeAudioUnitView(true);
}

void KSAUView::_descriptorValidityDidChange()
{
    stopAnimatingSpinner();
    _setLoadingView(false);
    _updateStatusTextView();
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    // Reloads only when nothing is on show and the unit is valid without a load error, so a
    // working interface is never torn down by a validity notification.
    if (!m_audioUnitView && descriptor && descriptor->validOnDisk() && descriptor->lastLoadError() == 0)
        _reloadUI();
}

void KSAUView::_reloadUI()
{
    // Shown at once instead of after the usual delay, since the user has already been looking at
    // an empty container.
    startAnimatingSpinner();
    m_uiLoadAttempted = false;
    _makeAudioUnitView(true);
}

// ---- Spinner and status line ----

void KSAUView::startAnimatingSpinner()
{
    updateSpinnerColor();
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    if (descriptor
        && KSAUViewStatus::spinnerMayStart(descriptor->validOnDisk(), descriptor->enabled(),
                                           descriptor->currentError().has_value())) {
        // The start may have come directly and not from the timer; a pending timer would only
        // repeat it.
        m_spinnerStartTimer.stop();
        m_loadingSpinner->raise();
        m_loadingSpinner->sizeToFit();
        m_loadingSpinner->startAnimation();
        _updateStatusTextView();
    } else {
        // The unit cannot load at present, so loading counts as finished and the status line gives
        // the reason instead.
        m_loadingSpinner->stopAnimation();
        _setLoadingView(false);
        _updateStatusTextView();
    }
}

void KSAUView::stopAnimatingSpinner()
{
    // The pending start has to be stopped as well, or the spinner would appear after the load is
    // over.
    m_spinnerStartTimer.stop();
    m_loadingSpinner->stopAnimation();
    // The generic view is never faded while loading here, so there is no opacity to restore.
    _updateStatusTextView();
}

void KSAUView::updateSpinnerColor()
{
    QColor color = m_loadingSpinnerColor;
    if (!color.isValid()) {
        // A dark window gets the lighter grey, a light one the darker.
        const QWidget *reference = m_oldWindow ? m_oldWindow.data() : this;
        // Lightness runs from 0 to 255: a window grey of 40 counts as dark, one of 240 as light. A
        // colour set by setLoadingSpinnerColor skips this choice.
        const bool dark = reference->palette().color(QPalette::Window).lightness() < 128;
        color = dark ? QColor(Qt::gray) : QColor(Qt::darkGray);
    }
    m_loadingSpinner->setColor(color);
    QPalette palette = m_statusTextView ? m_statusTextView->palette() : QPalette();
    palette.setColor(QPalette::WindowText, color);
    if (m_statusTextView)
        m_statusTextView->setPalette(palette);
}

void KSAUView::_updateStatusTextView()
{
    const KSAUDescriptorPtr descriptor = m_instance->descriptor();
    const bool valid = descriptor && descriptor->validOnDisk();
    const bool enabled = descriptor && descriptor->enabled();
    m_statusTextView->setText(KSAUViewStatus::statusText(valid, enabled));
    const bool visible =
        KSAUViewStatus::statusVisible(valid, enabled, m_instance->inProcess(), m_hasInvalidated, m_audioUnitView != nullptr);
    m_statusTextView->setVisible(visible);
    // The status line and the interface take turns: while one is visible the other is hidden.
    if (QWidget *frameView = _shownFrameView())
        frameView->setVisible(!visible);
    // Has to follow the changes above, because the layout depends on the text and on whether the
    // line is hidden.
    _layoutSpinnerAndStatus();
}

void KSAUView::_layoutSpinnerAndStatus()
{
    if (!m_statusTextView)
        return;
    const bool spinnerShown = m_loadingSpinner->isAnimating();
    // isHidden() and not isVisible(), which is also false while the window itself is not on screen
    // and would leave the line without a place.
    const bool statusShown = !m_statusTextView->isHidden();
    const KSAUViewStatus::Layout layout =
        KSAUViewStatus::layout(QRectF(rect()), spinnerShown, QSizeF(m_loadingSpinner->size()), statusShown, isGeneric(),
                               KSAUViewStatus::systemBoldMeasure(m_statusTextView->text()));
    if (spinnerShown) {
        m_loadingSpinner->setGeometry(layout.spinnerFrame.toRect());
        m_loadingSpinner->raise();
    }
    if (statusShown) {
        QFont font = m_statusTextView->font();
        font.setPointSizeF(layout.fontSize);
        m_statusTextView->setFont(font);
        m_statusTextView->setGeometry(layout.statusFrame.toRect());
        m_statusTextView->raise();
    }
}

// ---- Input and accessibility ----

QWidget *KSAUView::hitTest(const QPoint &point)
{
    // A locked container answers nullptr, as if the point lay outside it. Otherwise the answer is
    // the child at that point, or the container itself where no child lies.
    if (m_isLocked || !rect().contains(point))
        return nullptr;
    QWidget *child = childAt(point);
    return child ? child : this;
}

void KSAUView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !mouseDownCanMoveWindow()) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_windowMover.press(*this, *event);
    event->accept();
}

void KSAUView::mouseMoveEvent(QMouseEvent *event)
{
    // Moves count only after a press that was accepted for moving the window.
    if (!m_windowMover.isFollowing()) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    m_windowMover.move(*event);
    event->accept();
}

void KSAUView::mouseReleaseEvent(QMouseEvent *event)
{
    m_windowMover.release();
    event->accept();
}

void KSAUView::voiceOverStatusDidChange()
{
    // An assistive technology connected to the application stands for the screen reader.
    m_voiceOverEnabled = screenReaderQuery() ? screenReaderQuery()() : QAccessible::isActive();
    // These two cases load afresh by force, even if the kind of view stays the same. During
    // set-up, and while the window is hidden, the load itself is skipped.
    if ((m_voiceOverEnabled && m_genericView) || (!m_voiceOverEnabled && m_preferGeneric)) {
        removeAudioUnitView();
        _makeAudioUnitView(true);
    } else if (m_audioUnitView && _displayGeneric() != isGeneric()) {
        // Called again later, the container follows the change: the view it shows is no longer
        // the one wanted.
        removeAudioUnitView();
        _makeAudioUnitView(false);
    }
}

void KSAUView::setScreenReaderQuery(std::function<bool()> query)
{
    // Existing containers are not told; each asks the new query at its next
    // voiceOverStatusDidChange. An empty function brings back the QAccessible answer.
    screenReaderQuery() = std::move(query);
}

QList<QAccessibleInterface *> KSAUView::accessibilityChildren() const
{
    QList<QAccessibleInterface *> children;
    // The shown view's children are handed out as the container's own, leaving out the view
    // between them. The interfaces belong to Qt's accessibility cache, so the caller must not
    // delete them.
    QAccessibleInterface *shown = m_audioUnitView ? QAccessible::queryAccessibleInterface(m_audioUnitView) : nullptr;
    if (!shown)
        return children;
    for (int i = 0; i < shown->childCount(); ++i)
        if (QAccessibleInterface *child = shown->child(i))
            children.append(child);
    return children;
}

// ---- Remembered sizes ----

QSizeF KSAUView::lastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID)
{
    return KSAUViewSizes::lastKnownViewSizeForDescriptorUID(descriptorUID, instanceUID);
}

bool KSAUView::hasLastKnownViewSizeForDescriptorUID(const QString &descriptorUID, const QString &instanceUID)
{
    return KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(descriptorUID, instanceUID);
}

void KSAUView::setLastKnownViewSize(const QSizeF &size, const QString &descriptorUID, const QString &instanceUID)
{
    // No minimum is tested here; _applyRememberedViewSizeIfAvailable ignores a size that is too
    // small when it reads it back.
    KSAUViewSizes::setLastKnownViewSize(size, descriptorUID, instanceUID);
}

void KSAUView::removeLastKnownViewSizesForDescriptorUID(const QString &descriptorUID)
{
    KSAUViewSizes::removeLastKnownViewSizesForDescriptorUID(descriptorUID);
}
