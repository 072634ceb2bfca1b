/*
 * Widgets that paint themselves from three-part images and hand decisions on elsewhere. The window
 * reports closing and screen changes through optional callbacks that its owner assigns. The
 * content view filters drags through one check, used on entry and again on drop, and passes an
 * accepted path to the shared application controller. The source pop-up has the same controller
 * fill its menu as the menu is about to show. Its pressed look starts with the click and ends when
 * the menu hides.
 */
#include "app/speakerwindow/SVSpeakerWindowView.h"

#include "deriviru/LMKSpecialApps.h"
#include "dizevozov/SVColors.h"
#include "riravever/RRDrawing.h"
#include "shell/CWAppController.h"
#include "virirez/FNGuiCategories.h"
#include "virirez/FNWindowCategories.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QShowEvent>
#include <QUrl>
#include <QWindow>

namespace {

// The prefix must end just before the part's name: "sv_popup_src_" gives "sv_popup_src_leftcap",
// "sv_popup_src_repeat-x" and "sv_popup_src_rightcap".
void drawPopUp(QPainter &painter, const QRect &frame, const QString &prefix)
{
    RRDrawThreePartImage(&painter, frame, ks_imageNamed(prefix + QStringLiteral("leftcap")),
                         ks_imageNamed(prefix + QStringLiteral("repeat-x")),
                         ks_imageNamed(prefix + QStringLiteral("rightcap")), Qt::Horizontal);
}

} // namespace

// ---- The window ----

SVSpeakerWindow::SVSpeakerWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("speakerWindow"));
}

void SVSpeakerWindow::closeEvent(QCloseEvent *event)
{
    // The callback runs before the base class handles the event, so the owner still finds the
    // window open.
    if (onClose)
        onClose();
    QMainWindow::closeEvent(event);
}

void SVSpeakerWindow::setSkipsTaskbar(bool skips)
{
    // Stored even while the window is hidden, because showEvent applies the stored value at the
    // next show; only a visible window needs the hint changed at once.
    m_skipsTaskbar = skips;
    if (isVisible())
        ks_setWindowSkipsTaskbar(windowHandle(), skips);
}

void SVSpeakerWindow::showEvent(QShowEvent *event)
{
    // Before the window is mapped: the window manager drops a hidden window's state, and reads
    // the hint from the window as it maps it.
    if (!event->spontaneous())
        ks_setWindowSkipsTaskbar(windowHandle(), m_skipsTaskbar);
    QMainWindow::showEvent(event);
    // The native window exists from the first show on.
    if (!m_followsScreen && windowHandle()) {
        // Show events recur, so this flag keeps the connection to a single one; a second would
        // report each screen change twice.
        m_followsScreen = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] {
            if (onScreenChange)
                onScreenChange();
        });
    }
}

// ---- The drag highlight ----

SVSpeakerWindowDragView::SVSpeakerWindowDragView(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dragView"));
    setGeometry(frame);
    // The image is allocated in device pixels, and its ratio lets the painter below work in
    // logical ones: a 200 by 24 frame at ratio 2 takes 400 by 48 pixels.
    m_image = QImage(frame.size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    m_image.setDevicePixelRatio(devicePixelRatioF());
    m_image.fill(Qt::transparent);
    QPainter painter(&m_image);
    drawPopUp(painter, QRect(QPoint(0, 0), frame.size()), QStringLiteral("sv_popup_src_highlighted_"));
    QFont font = painter.font();
    font.setPointSize(13);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QString text = tr("Drop to Set Source");
    const QSize textSize = painter.fontMetrics().size(Qt::TextSingleLine, text);
    const QPoint origin((frame.width() - textSize.width()) / 2, (frame.height() - textSize.height()) / 2);
    painter.drawText(QRect(origin, textSize), Qt::AlignCenter, text);
}

void SVSpeakerWindowDragView::paintEvent(QPaintEvent *)
{
    QPainter(this).drawImage(rect(), m_image);
}

// ---- The content view ----

SVSpeakerWindowView::SVSpeakerWindowView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("speakerWindowView"));
    setAcceptDrops(true);
}

// Null data, several URLs, a remote URL and a file the application can't open all give an empty
// string, which callers treat as a refusal.
QString SVSpeakerWindowView::openableFileOf(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return CWAppController::canOpenFile(path) ? path : QString();
}

void SVSpeakerWindowView::dragEnterEvent(QDragEnterEvent *event)
{
    if (openableFileOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    // Made on the first acceptable drag and kept for later ones. The pop-up's geometry is used
    // unconverted, so the pop-up must be a direct child of this view. Without a pop-up the drag is
    // still accepted, just not highlighted.
    if (!_dragView && _audioSourceView)
        _dragView = new SVSpeakerWindowDragView(_audioSourceView->geometry(), this);
    if (_dragView) {
        _dragView->show();
        _dragView->raise();
    }
    event->setDropAction(Qt::LinkAction);
    event->accept();
}

void SVSpeakerWindowView::dragLeaveEvent(QDragLeaveEvent *event)
{
    removeDragView();
    event->accept();
}

void SVSpeakerWindowView::dropEvent(QDropEvent *event)
{
    // Qt sends no leave event after a drop, so the highlight is hidden here, before the early
    // return can skip it.
    removeDragView();
    const QString path = openableFileOf(event->mimeData());
    CWAppController *controller = CWAppController::sharedController();
    if (path.isEmpty() || !controller) {
        event->ignore();
        return;
    }
    controller->openFile(path);
    event->setDropAction(Qt::LinkAction);
    event->accept();
}

void SVSpeakerWindowView::removeDragView()
{
    if (_dragView)
        _dragView->hide();
}

// ---- The source pop-up ----

SVAudioSourceView::SVAudioSourceView(QWidget *parent) : QWidget(parent), m_menu(new QMenu(this))
{
    setObjectName(QStringLiteral("audioSourceView"));
    QObject::connect(m_menu, &QMenu::aboutToShow, this, [this] { willShowMenu(); });
    // Tied to the menu's hiding rather than the mouse release, so the pop-up looks pressed for as
    // long as its menu is open.
    QObject::connect(m_menu, &QMenu::aboutToHide, this, [this] {
        m_pressed = false;
        update();
    });
}

void SVAudioSourceView::setTitle(const QString &title)
{
    m_title = title;
    setAccessibleName(title);
    update();
}

void SVAudioSourceView::setIcon(const QIcon &icon)
{
    m_icon = icon;
    update();
}

void SVAudioSourceView::willShowMenu()
{
    // The same menu as the tray's, but for speech, which only the tray's offers.
    if (CWAppController *controller = CWAppController::sharedController())
        controller->updateSourceMenu(m_menu, {LMKApplicationReferenceForSpecialApp(LMKSpecialAppAllSpeechServices)});
}

void SVAudioSourceView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawPopUp(painter, rect(), m_pressed ? QStringLiteral("sv_popup_src_pressed_") : QStringLiteral("sv_popup_src_"));
    // At height 24 and width 200 the icon is 16 pixels square, and the text starts at 28 and is
    // 154 wide, ending 18 pixels before the right edge.
    const int iconSize = height() - 8;
    if (!m_icon.isNull())
        m_icon.paint(&painter, QRect(6, 4, iconSize, iconSize));
    QFont font = painter.font();
    font.setPointSize(12);
    painter.setFont(font);
    painter.setPen(m_pressed ? SVColorPressedText() : QColor(Qt::white));
    const QRect textRect(iconSize + 12, 0, width() - iconSize - 30, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(m_title, Qt::ElideRight, textRect.width()));
}

void SVAudioSourceView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    update();
    // Opens at the bottom left corner and returns at once, without waiting for a choice.
    m_menu->popup(mapToGlobal(QPoint(0, height())));
}
