#pragma once
/// The tour's page dots: one dot ("blip") per step in a centred row, the steps seen filled, the
/// current one larger in the active colour, the steps to come hollow. A click on a dot goes to the
/// delegate.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QWidget>

/// Told which dot was clicked.
class GWTourCounterViewDelegate
{
public:
    virtual ~GWTourCounterViewDelegate();
    virtual void blipWasClickedAtIndex(unsigned index);
};

class GWTourCounterView : public QWidget
{
public:
    /// One dot: a 12 × 12 ellipse centred on its position, drawn at its scale.
    struct Blip
    {
        QPointF position;
        qreal scale = 1.0;
        QColor fill;
        QColor stroke;
        qreal lineWidth = 2.0;
    };

    explicit GWTourCounterView(QWidget *parent = nullptr);
    ~GWTourCounterView() override;

    unsigned maxTourPages() const { return m_maxTourPages; }
    /// Stores the number of steps and rebuilds the dots for the view's width now.
    void setMaxTourPages(unsigned pages);
    unsigned currentTourPage() const { return m_currentTourPage; }
    void setCurrentTourPage(unsigned page);

    QColor activeColor() const { return m_activeColor; }
    void setActiveColor(const QColor &color);
    QColor inactiveColor() const { return m_inactiveColor; }
    void setInactiveColor(const QColor &color);

    /// Not owned.
    GWTourCounterViewDelegate *delegate() const { return m_delegate; }
    void setDelegate(GWTourCounterViewDelegate *delegate) { m_delegate = delegate; }

    const QList<Blip> &blips() const { return m_blips; }
    /// The dot whose square holds `point` (in the view's coordinates), or -1.
    int blipIndexAt(QPointF point) const;

    static constexpr qreal kBlipSize = 12.0;
    static constexpr qreal kBlipPitch = 28.0;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void makeBlips();
    void updateBlips();

    QList<Blip> m_blips;
    unsigned m_maxTourPages = 0;
    unsigned m_currentTourPage = 0;
    QColor m_activeColor = Qt::black;
    QColor m_inactiveColor = Qt::black;
    GWTourCounterViewDelegate *m_delegate = nullptr;
};
