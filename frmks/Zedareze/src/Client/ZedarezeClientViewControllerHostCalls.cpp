// What a host asks of the client window through a hosted interface's controller: modal
// sessions, activation, events it did not handle, sheets and health pings.

#include "Client/ZedarezeClientViewController.h"

#include "Client/ZedarezeClientEvents.h"
#include "Client/ZedarezeClientView.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUViewSizingPolicy.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>

namespace {

void hostCallLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeClientViewController>(function, [message] { return message; });
}

QWidget *parentWindowOrSelf(QWidget *window)
{
    if (window && window->parentWidget())
        return window->parentWidget()->window();
    return window;
}

/// Keeps the input of every window but the session's (and the windows that belong to it) away
/// while a host runs a modal session: Qt's modality without making the window a dialog.
class ModalSession : public QObject
{
public:
    explicit ModalSession(QWidget *window) : window(window) { qApp->installEventFilter(this); }
    ~ModalSession() override
    {
        if (qApp)
            qApp->removeEventFilter(this);
    }
    QPointer<QWidget> window;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
            break;
        default:
            return false;
        }
        if (!window || !watched->isWidgetType())
            return false;
        // A window of the session's own (its sheets, its dialogs) goes on taking input.
        for (QWidget *widget = static_cast<QWidget *>(watched)->window(); widget;
             widget = widget->parentWidget() ? widget->parentWidget()->window() : nullptr) {
            if (widget == window)
                return false;
        }
        return true;
    }
};

std::unique_ptr<ModalSession> &currentModalSession()
{
    static std::unique_ptr<ModalSession> session;
    return session;
}

/// Where a replayed event goes: the focused widget for keys, the widget under the location for
/// the mouse, else the window.
QWidget *receiverFor(QWidget *target, const KSAUEvent &event)
{
    if (event.type == KSAUEvent::Type::KeyDown || event.type == KSAUEvent::Type::KeyUp)
        return target->focusWidget() ? target->focusWidget() : target;
    QWidget *under = target->childAt(event.locationInWindow.toPoint());
    return under ? under : target;
}

/// A host's size for the view or a sheet: none of its sides negative or past the limit, past
/// which the window's backing store alone would take hundreds of megabytes.
bool hostSizeInRange(const QSizeF &size)
{
    const double limit = ZedarezeClientViewController::kMaximumHostSide;
    return size.width() >= 0 && size.height() >= 0 && size.width() <= limit && size.height() <= limit;
}

} // namespace

// ---- Modal sessions ----

void ZedarezeClientViewController::startModalSession()
{
    if (currentModalSession())
        return;
    QWidget *window = nullptr;
    if (const auto keyController = attachedController(QApplication::activeWindow());
        keyController && keyController->viewWindow())
        window = parentWindowOrSelf(keyController->viewWindow());
    if (!window) {
        for (ZedarezeClientViewController *controller : liveControllers()) {
            QWidget *candidate = controller->viewWindow();
            if (candidate && candidate->isVisible()) {
                window = parentWindowOrSelf(candidate);
                break;
            }
        }
    }
    if (!window) {
        // No main window is distinguished here: the active one, else the first that shows.
        window = QApplication::activeWindow();
        if (!window)
            for (QWidget *candidate : QApplication::topLevelWidgets())
                if (candidate->isVisible()) {
                    window = candidate;
                    break;
                }
        window = parentWindowOrSelf(window);
    }
    if (!window)
        return;
    window->raise();
    window->activateWindow();
    currentModalSession() = std::make_unique<ModalSession>(window);
}

void ZedarezeClientViewController::stopModalSession()
{
    currentModalSession().reset();
}

QWidget *ZedarezeClientViewController::modalSessionWindow()
{
    return currentModalSession() ? currentModalSession()->window.data() : nullptr;
}

// ---- Activation ----

void ZedarezeClientViewController::mouseDownOnServiceWindow(const std::function<void()> &down)
{
    const bool wasActive = m_toggleableActive;
    stopToggleableNotifications();
    if (QWidget *window = viewWindow()) {
        // A click with the shortcut modifier held brings the window forward without taking the
        // focus from another application's window.
        if (!(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier))
            window->activateWindow();
        window->raise();
    }
    if (m_view)
        m_view->setFocus(Qt::MouseFocusReason);
    if (wasActive)
        startToggleableNotifications();
    if (down)
        down();
}

// ---- Events the host did not handle ----

void ZedarezeClientViewController::serviceWindowDidNotHandleEvent(const std::shared_ptr<const KSAUSecureEvent> &wrapper)
{
    QWidget *window = viewWindow();
    if (!window || !wrapper)
        return;
    hostCallLog(QStringLiteral("serviceWindowDidNotHandleEvent"),
                QStringLiteral("Got fake event ") + wrapper->description() + QLatin1Char(' ')
                    + QStringLiteral("<%1: 0x%2 %3>")
                          .arg(QString::fromLatin1(window->metaObject()->className()))
                          .arg(window->internalWinId(), 0, 16)
                          .arg(window->windowTitle()));
    std::optional<KSAUEvent> event = wrapper->event();
    if (!event) {
        hostCallLog(QStringLiteral("serviceWindowDidNotHandleEvent"), QStringLiteral("Dropping invalid secure event"));
        return;
    }
    QWidget *attached = attachedSheet(window);
    QWidget *target = attached ? attached : window;
    event->windowNumber = qint64(target->internalWinId());
    if (KSAUEventIsCloseShortcut(*event)) {
        if (QWidget *focus = target->focusWidget())
            focus->clearFocus();
        target->close();
        return;
    }
    QWidget *receiver = receiverFor(target, *event);
    if (std::unique_ptr<QEvent> replayed = KSAUQtEventFromEvent(*event, *receiver))
        QCoreApplication::postEvent(receiver, replayed.release());
}

// ---- Sheets ----

void ZedarezeClientViewController::serviceDidBeginSheet(const QSizeF &size)
{
    const QSize sheetSize(int(size.width()), int(size.height() + kFakeSheetExtraHeight));
    if (m_fakeSheet) {
        m_fakeSheet->setGeometry(QRect(m_fakeSheet->geometry().topLeft(), sheetSize));
        updateRemoteWindowState();
        return;
    }
    QWidget *window = viewWindow();
    if (!window)
        return;
    // A transparent, frameless window-modal dialog stands in for the host's sheet, so that the
    // client window is blocked as it would be by a sheet of its own.
    auto *sheet = new QDialog(window, Qt::Sheet | Qt::FramelessWindowHint);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowOpacity(kFakeSheetAlpha);
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->setGeometry(QRect(window->geometry().topLeft(), sheetSize));
    m_fakeSheet = sheet;
    sheet->open();
}

void ZedarezeClientViewController::serviceDidEndSheet()
{
    if (!m_fakeSheet)
        return;
    QDialog *sheet = m_fakeSheet;
    m_fakeSheet = nullptr;
    sheet->done(0);
    sheet->deleteLater();
}

// ---- Health ----

void ZedarezeClientViewController::ping(const std::function<void()> &response)
{
    QWidget *window = viewWindow();
    if (!window || !window->isVisible() || attachedSheet(window))
        return;
    if (response)
        response();
}

// ---- The per-view protocol ----

void ZedarezeClientViewController::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    if (selector == QLatin1String("startModalSession")) {
        startModalSession();
    } else if (selector == QLatin1String("stopModalSession")) {
        stopModalSession();
    } else if (selector == QLatin1String("requestSizeChangeWithSize:sizingPolicy:changed:")) {
        const std::optional<QSizeF> size = KSAUSizeFromWire(arguments.value(0));
        const auto answer = [reply](std::shared_ptr<const KSAUClientWindowState> state) {
            if (reply)
                reply({state ? XPCObjectValue(std::move(state)) : QVariant()});
        };
        // A size no view should take is refused as a hidden window's would be.
        if (!size || !hostSizeInRange(*size)) {
            answer(nullptr);
            return;
        }
        requestSizeChange(*size, XPCObjectCast<KSAUViewSizingPolicy>(arguments.value(1)), answer);
    } else if (selector == QLatin1String("mouseDownOnServiceWindowWithDown:")) {
        mouseDownOnServiceWindow([reply] {
            if (reply)
                reply({});
        });
    } else if (selector == QLatin1String("serviceWindowDidNotHandleEventWithEvent:")) {
        serviceWindowDidNotHandleEvent(XPCObjectCast<KSAUSecureEvent>(arguments.value(0)));
    } else if (selector == QLatin1String("serviceDidBeginSheetWithSize:")) {
        // The height the host sent is checked, not only the placeholder's with its extra: a
        // height down to minus the extra would pass that.
        const std::optional<QSizeF> size = KSAUSizeFromWire(arguments.value(0));
        if (size && hostSizeInRange(*size) && hostSizeInRange(QSizeF(size->width(), size->height() + kFakeSheetExtraHeight)))
            serviceDidBeginSheet(*size);
    } else if (selector == QLatin1String("serviceDidEndSheet")) {
        serviceDidEndSheet();
    } else if (selector == QLatin1String("pingWithResponse:")) {
        ping([reply] {
            if (reply)
                reply({});
        });
    }
}
