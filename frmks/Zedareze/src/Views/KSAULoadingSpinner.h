#pragma once
/// The indeterminate spinning indicator over an effect container while its view loads: twelve
/// spokes turning, drawn in one colour, hidden while stopped.

#include <QColor>
#include <QTimer>
#include <QWidget>

class KSAULoadingSpinner : public QWidget
{
    Q_OBJECT
public:
    explicit KSAULoadingSpinner(QWidget *parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }
    /// Draws in this colour; an invalid one draws in the palette's text colour.
    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    /// The size it fits in.
    QSize sizeHint() const override { return {32, 32}; }
    void sizeToFit() { resize(sizeHint()); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer m_timer;
    int m_step = 0;
    QColor m_color;
};
