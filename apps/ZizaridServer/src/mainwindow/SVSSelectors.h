#pragma once
/// The main window's menus of the linked sender: the pull-down of the sender's sources, which
/// selects one at the sender (`SVSSourceSelector`), and the drawn pop-up of the senders on the
/// network (`SVSZizaridSelector`, whose menu the window fills as it opens). Both are drawn from
/// three-part images (left cap, repeated middle, right cap), pressed while held or open.

#include "dezovurodarazar/remote/SVSAudioSource.h"

#include <QImage>
#include <QList>
#include <QPushButton>

#include <array>
#include <functional>

class QMenu;
class SVSZizaridManagerInterface;

/// A push button drawn from a three-part image set and its pressed set, its title centred in its
/// colours (the Receive / Stop button).
class SVSThreePartButton : public QPushButton
{
public:
    explicit SVSThreePartButton(QWidget *parent = nullptr);
    /// Left cap, middle, right cap; and their pressed forms.
    void setImages(const std::array<QImage, 3> &images, const std::array<QImage, 3> &pressedImages);
    /// The named images PREFIX + "leftcap", "repeat-x", "rightcap" and PREFIX + "pressed_" + each.
    void setImagePrefix(const QString &prefix);
    QString imagePrefix() const { return m_prefix; }
    void setTitleColors(const QColor &title, const QColor &pressed, const QColor &disabled);
    bool hasImages() const { return !m_images[0].isNull(); }
    /// Held (or, for a menu button, its menu open).
    virtual bool isHighlighted() const { return isDown(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    /// Draws the three-part image across the bounds (pressed while highlighted); nothing without
    /// images.
    void drawBackground(QPainter &painter) const;

private:
    std::array<QImage, 3> m_images;
    std::array<QImage, 3> m_pressedImages;
    QString m_prefix;
    QColor m_titleColor = Qt::white, m_pressedTitleColor = Qt::lightGray, m_disabledTitleColor = Qt::gray;
};

/// The same with a menu that opens below it.
class SVSThreePartMenuButton : public SVSThreePartButton
{
public:
    explicit SVSThreePartMenuButton(QWidget *parent = nullptr);
    QMenu *menu() const { return m_menu; }
    bool isHighlighted() const override { return isDown() || m_menuOpen; }

protected:
    QMenu *m_menu;
    bool m_menuOpen = false;
};

class SVSSourceSelector : public SVSThreePartMenuButton
{
public:
    explicit SVSSourceSelector(SVSZizaridManagerInterface &manager, QWidget *parent = nullptr);

    /// Image prefix "svs_popup_", white title and pressed colour, 12 points.
    void awakeFromNib();
    /// The title and its icon (the source being played).
    void setSource(const QString &name, const QImage &icon);
    /// Fills the menu from the linked sender's source list; empty without one.
    void willShowMenu(QMenu *menu);
    void addSources(const QList<SVSAudioSource> &sources, QMenu *menu);
    /// The sender plays from the item's source.
    void selectSource(const SVSAudioSource &source);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SVSZizaridManagerInterface &m_manager;
    QImage m_icon;
};

class SVSZizaridSelector : public SVSThreePartMenuButton
{
public:
    explicit SVSZizaridSelector(QWidget *parent = nullptr);

    /// The sender icon ("ZizaridIcon") and the two image sets.
    void awakeFromNib();
    /// Runs just before the menu opens (the window fills it).
    void setWillPopUp(std::function<void(QMenu *)> willPopUp) { m_willPopUp = std::move(willPopUp); }
    const QImage &zizaridImage() const { return _zizaridImage; }

    /// The focus ring follows the whole bounds.
    QRect focusRingMaskBounds() const { return rect(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage _zizaridImage;
    std::function<void(QMenu *)> m_willPopUp;
};
