#pragma once
/// A pop-up button drawn from images: a three-part image (left cap, repeated middle, right cap)
/// across its bounds, a pressed set while it is held or its list is open, and the selected item's
/// title in white at 11 points.

#include <QComboBox>
#include <QFont>
#include <QImage>

class SVPopUpButton : public QComboBox
{
    Q_OBJECT
public:
    /// Loads its images and title attributes (`awakeFromNib`).
    explicit SVPopUpButton(QWidget *parent = nullptr);

    /// Loads "sv_popup_leftcap", "sv_popup_repeat-x", "sv_popup_rightcap", their pressed forms,
    /// and the title's font and colour.
    void awakeFromNib();

    /// True while the button is held or its list is shown.
    bool isHighlighted() const { return m_highlighted; }

    /// The focus indication follows the button's own shape: the button drawn into its bounds.
    void drawFocusRingMask(QPainter *painter) const;
    QRect focusRingMaskBounds() const { return rect(); }

    void showPopup() override;
    void hidePopup() override;

protected:
    /// `drawRect`: draws nothing while the left cap is missing.
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void drawButton(QPainter *painter, bool pressed) const;
    void setHighlighted(bool highlighted);

    QImage m_leftCap, m_middle, m_rightCap;
    QImage m_pressedLeftCap, m_pressedMiddle, m_pressedRightCap;
    QFont m_titleFont;
    QColor m_titleColor;
    bool m_highlighted = false;
};
