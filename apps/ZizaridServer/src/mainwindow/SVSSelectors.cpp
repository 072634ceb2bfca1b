/*
 * Paints push buttons from a left cap, a middle and a right cap, and rebuilds a menu of audio
 * sources whenever it opens. Opening or closing a menu sets a flag and asks for a repaint;
 * painting then picks the pressed or plain images through the virtual isHighlighted(). The source
 * menu reads the current sender's list as it opens and asks the manager for the sender again when
 * an entry is chosen, so no sender is kept in between.
 */
#include "mainwindow/SVSSelectors.h"

#include "Glue/SVSZizaridManagerInterface.h"

#include "dizevozov/SVColors.h"
#include "riravever/RRDrawing.h"
#include "virirez/FNGuiCategories.h"

#include <QMenu>
#include <QPainter>

namespace {

std::array<QImage, 3> imageSet(const QString &left, const QString &middle, const QString &right)
{
    return {ks_imageNamed(left), ks_imageNamed(middle), ks_imageNamed(right)};
}

// Fits the image into 32 by 32 without distorting it: 128 by 64 becomes 32 by 16. A null image
// gives an empty icon, so the entry shows its text only.
QIcon sourceIcon(const QImage &image)
{
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

} // namespace

// ---- Three-part buttons ----

SVSThreePartButton::SVSThreePartButton(QWidget *parent) : QPushButton(parent) {}

// Leaves m_prefix alone, so imagePrefix() tells only what setImagePrefix() was last given.
void SVSThreePartButton::setImages(const std::array<QImage, 3> &images, const std::array<QImage, 3> &pressedImages)
{
    m_images = images;
    m_pressedImages = pressedImages;
    update();
}

// The prefix must bring its own trailing underscore: "svs_popup_" gives "svs_popup_leftcap" and
// "svs_popup_pressed_leftcap".
void SVSThreePartButton::setImagePrefix(const QString &prefix)
{
    m_prefix = prefix;
    const QString pressed = prefix + QStringLiteral("pressed_");
    setImages(imageSet(prefix + QStringLiteral("leftcap"), prefix + QStringLiteral("repeat-x"), prefix + QStringLiteral("rightcap")),
              imageSet(pressed + QStringLiteral("leftcap"), pressed + QStringLiteral("repeat-x"), pressed + QStringLiteral("rightcap")));
}

void SVSThreePartButton::setTitleColors(const QColor &title, const QColor &pressed, const QColor &disabled)
{
    m_titleColor = title;
    m_pressedTitleColor = pressed;
    m_disabledTitleColor = disabled;
    update();
}

void SVSThreePartButton::drawBackground(QPainter &painter) const
{
    // Only the plain left cap is tested, so it stands for both sets.
    if (!hasImages())
        return;
    const auto &set = isHighlighted() ? m_pressedImages : m_images;
    RRDrawThreePartImage(&painter, QRectF(rect()), set[0], set[1], set[2], Qt::Horizontal);
}

void SVSThreePartButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawBackground(painter);
    // Disabled wins over pressed for the title's colour, while the background has no disabled
    // form. Without images the title is still drawn.
    painter.setPen(!isEnabled() ? m_disabledTitleColor : isHighlighted() ? m_pressedTitleColor : m_titleColor);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// The menu is a child of the button and is deleted with it; setMenu() alone would not pass
// ownership.
SVSThreePartMenuButton::SVSThreePartMenuButton(QWidget *parent) : SVSThreePartButton(parent), m_menu(new QMenu(this))
{
    setMenu(m_menu);
    QObject::connect(m_menu, &QMenu::aboutToShow, this, [this] {
        m_menuOpen = true;
        update();
    });
    QObject::connect(m_menu, &QMenu::aboutToHide, this, [this] {
        m_menuOpen = false;
        update();
    });
}

// ---- Source pull-down ----

SVSSourceSelector::SVSSourceSelector(SVSZizaridManagerInterface &manager, QWidget *parent)
    : SVSThreePartMenuButton(parent), m_manager(manager)
{
    // Connected after the base class's own handler, so the button is already marked open when the
    // menu is filled.
    QObject::connect(m_menu, &QMenu::aboutToShow, this, [this] { willShowMenu(m_menu); });
    awakeFromNib();
}

void SVSSourceSelector::awakeFromNib()
{
    setEnabled(true);
    setImagePrefix(QStringLiteral("svs_popup_"));
    setTitleColors(Qt::white, SVColorPressedText(), SVColorPressedText());
    QFont titleFont = font();
    titleFont.setPointSize(12);
    setFont(titleFont);
}

void SVSSourceSelector::setSource(const QString &name, const QImage &icon)
{
    setText(name);
    m_icon = icon;
    update();
}

void SVSSourceSelector::willShowMenu(QMenu *menu)
{
    // Cleared before the early returns, so that without a sender or a list the menu does not go on
    // offering the previous entries.
    menu->clear();
    const auto zizarid = m_manager.currentZizarid();
    if (!zizarid)
        return;
    const auto list = zizarid->sourceList();
    if (!list)
        return;
    // A disabled entry serves as a section title that cannot be chosen.
    const auto header = [menu](const QString &title) { menu->addAction(title)->setEnabled(false); };
    if (!list->recentApplications().isEmpty()) {
        header(tr("Recent Applications"));
        addSources(list->recentApplications(), menu);
    }
    if (!list->specialApplications().isEmpty()) {
        // Sections add separators without looking at their neighbours; QMenu by default collapses
        // doubled ones and hides those at either end.
        menu->addSeparator();
        header(tr("Special Applications"));
        addSources(list->specialApplications(), menu);
        menu->addSeparator();
    }
    if (!list->audioDevices().isEmpty()) {
        menu->addSeparator();
        header(tr("Audio Devices"));
        addSources(list->audioDevices(), menu);
        menu->addSeparator();
    }
    if (const QList<SVSAudioSource> &system = list->systemAudio(); !system.isEmpty()) {
        menu->addSeparator();
        header(tr("Special Sources"));
        addSources({system.first()}, menu);
        QList<SVSAudioSource> others;
        for (const SVSAudioSource &source : system) {
            // Compared by identifier, not position, so repeats of the first source are left out
            // too: a, b, a puts a in the menu and b in the submenu.
            if (source.identifier() != system.first().identifier())
                others << source;
        }
        QMenu *submenu = menu->addMenu(QIcon(QPixmap::fromImage(ks_imageNamed(QStringLiteral("selectsource-specialTemplate")))),
                                       QStringLiteral("    ") + tr("Other Sources"));
        addSources(others, submenu);
    }
    if (!list->runningApplications().isEmpty()) {
        menu->addSeparator();
        header(tr("Running Applications"));
        addSources(list->runningApplications(), menu);
    }
}

void SVSSourceSelector::addSources(const QList<SVSAudioSource> &sources, QMenu *menu)
{
    for (const SVSAudioSource &source : sources) {
        // One level in, under its header.
        QAction *item = menu->addAction(sourceIcon(source.icon()), QStringLiteral("    ") + source.friendlyName());
        item->setData(source.identifier());
        // The source is captured by value, because the entry is triggered after this loop and its
        // reference are gone.
        QObject::connect(item, &QAction::triggered, this, [this, source] { selectSource(source); });
    }
}

void SVSSourceSelector::selectSource(const SVSAudioSource &source)
{
    // The choice goes to the sender that is current at the click; if none is linked by then, it is
    // dropped.
    if (const auto zizarid = m_manager.currentZizarid())
        zizarid->selectSource(source);
}

void SVSSourceSelector::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawBackground(painter);
    int x = 8;
    if (!m_icon.isNull()) {
        painter.drawImage(QRectF(x, (height() - 16) / 2.0, 16, 16), m_icon);
        x += 20;
    }
    painter.setPen(isHighlighted() ? SVColorPressedText() : QColor(Qt::white));
    painter.setFont(font());
    // The text starts at 8, or at 28 after an icon, and leaves 22 pixels free on the right: a
    // button 200 wide with an icon has 150 for it. The name is elided to that same width.
    painter.drawText(QRect(x, 0, width() - x - 22, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width() - x - 22));
}

// ---- Senders' pop-up ----

SVSZizaridSelector::SVSZizaridSelector(QWidget *parent) : SVSThreePartMenuButton(parent)
{
    QObject::connect(m_menu, &QMenu::aboutToShow, this, [this] {
        // Read at each opening, so the callback may be set after construction; calling an empty
        // std::function would throw.
        if (m_willPopUp)
            m_willPopUp(m_menu);
    });
    awakeFromNib();
}

void SVSZizaridSelector::awakeFromNib()
{
    _zizaridImage = ks_imageNamed(QStringLiteral("ZizaridIcon")).copy();
    // The right caps have another prefix than the other parts, which setImagePrefix() cannot
    // express, so the sets are given directly.
    setImages(imageSet(QStringLiteral("svs_popup_leftcap"), QStringLiteral("svs_popup_repeat-x"), QStringLiteral("svs_popup2_rightcap")),
              imageSet(QStringLiteral("svs_popup_pressed_leftcap"), QStringLiteral("svs_popup_pressed_repeat-x"),
                       QStringLiteral("svs_popup2_pressed_rightcap")));
}

void SVSZizaridSelector::paintEvent(QPaintEvent *)
{
    if (!hasImages())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawBackground(painter);
    painter.drawImage(QRectF(3, 3, 16, 16), _zizaridImage);
    if (hasFocus()) {
        painter.setPen(QPen(palette().highlight(), 2));
        painter.setBrush(Qt::NoBrush);
        // A pen 2 wide reaches 1 pixel to each side of its line, so the rectangle is drawn 1 pixel
        // in to keep the ring from being clipped at the button's edge.
        painter.drawRect(focusRingMaskBounds().adjusted(1, 1, -1, -1));
    }
}
