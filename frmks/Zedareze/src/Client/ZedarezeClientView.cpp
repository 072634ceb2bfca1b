// The client window's view of a hosted interface.

#include "Client/ZedarezeClientView.h"

#include "Client/ZedarezeClientEvents.h"
#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUSecureEvent.h"
#include "Views/KSAUView.h"
#include "Views/KSAUViewHelpers.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

ZedarezeClientView::ZedarezeClientView(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // A native window of its own: the host's window is then embedded in it (a container in a
    // native widget makes its own native window), and goes where the view goes.
    setAttribute(Qt::WA_NativeWindow);
}

ZedarezeClientView::~ZedarezeClientView()
{
    // The host's window goes back to the display's root before the host is told to end it.
    KSAUViewHelpers::releaseRemoteView(m_contextView);
    if (const auto controller = m_controller.lock()) {
        controller->forgetView();
        if (m_windowKnown)
            controller->observeWindow(nullptr);
    }
    m_retained.reset();
}

QWidget *ZedarezeClientView::viewWindow() const
{
    return parentWidget() ? window() : nullptr;
}

bool ZedarezeClientView::installContext(quint32 contextID)
{
    if (contextID == 0)
        return false;
    if (m_contextView && m_contextID == contextID) {
        if (m_contextView->geometry() != rect())
            m_contextView->setGeometry(rect());
        return true;
    }
    // Our native window first, so that the container makes one of its own inside it and the
    // host's window becomes its child.
    winId();
    QWidget *container = KSAUViewHelpers::makeRemoteView(WId(contextID), this);
    if (!container)
        return false;
    KSAUViewHelpers::releaseRemoteView(m_contextView);
    m_contextView = container;
    m_contextID = contextID;
    container->setGeometry(rect());
    // A container that is a native window when first shown takes the host's window into its own
    // native window rather than into the top-level one.
    container->winId();
    container->show();
    KSAUViewHelpers::ensureFunctionalRemoteView(this);
    return true;
}

bool ZedarezeClientView::offerEventToHost(const QEvent *event)
{
    if (KSAUEventCameFromHost(*event))
        return false;
    if (const auto *container = qobject_cast<const KSAUView *>(parentWidget()); container && container->isLiveResizing())
        return false;
    const auto controller = m_controller.lock();
    if (!controller)
        return true;
    const std::optional<XPCRemoteObjectProxy> proxy = controller->remoteProxy();
    if (!proxy)
        return true;
    // A kind the record does not carry stays here.
    const std::optional<KSAUEvent> record = KSAUEventFromQtEvent(*event, *this);
    if (!record)
        return false;
    proxy->invoke(QStringLiteral("hostWindowDidNotHandleEventWithEvent:"),
                  {XPCObjectValue(KSAUSecureEvent::secureEvent(*record))});
    return true;
}

void ZedarezeClientView::mousePressEvent(QMouseEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::mousePressEvent(event);
}

void ZedarezeClientView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::mouseReleaseEvent(event);
}

void ZedarezeClientView::mouseMoveEvent(QMouseEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::mouseMoveEvent(event);
}

void ZedarezeClientView::wheelEvent(QWheelEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::wheelEvent(event);
}

void ZedarezeClientView::keyPressEvent(QKeyEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::keyPressEvent(event);
}

void ZedarezeClientView::keyReleaseEvent(QKeyEvent *event)
{
    if (!offerEventToHost(event))
        QWidget::keyReleaseEvent(event);
}

bool ZedarezeClientView::resignFirstResponder()
{
    // Qt's focus loss cannot be refused: the base always agrees.
    if (const auto controller = m_controller.lock())
        controller->updateRemoteWindowState();
    return true;
}

void ZedarezeClientView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    resignFirstResponder();
}

void ZedarezeClientView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_contextView)
        m_contextView->setGeometry(rect());
    if (const auto controller = m_controller.lock())
        controller->viewFrameOrBoundsChanged();
}

void ZedarezeClientView::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (const auto controller = m_controller.lock())
        controller->viewFrameOrBoundsChanged();
}

bool ZedarezeClientView::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
    case QEvent::Hide:
        viewDidMoveToWindow();
        break;
    default:
        break;
    }
    return handled;
}

void ZedarezeClientView::viewDidMoveToWindow()
{
    // Only a change counts: a view that has never been in a window has nothing to leave.
    QWidget *current = viewWindow();
    if (current == m_window && (current || !m_windowKnown))
        return;
    if (!current && !m_windowKnown)
        return;
    m_windowKnown = current != nullptr;
    m_window = current;
    if (const auto controller = m_controller.lock())
        controller->observeWindow(current);
}
