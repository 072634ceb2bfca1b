#pragma once
/// Plain views of both applications' windows: a view filled with one colour (a row's background,
/// a divider line, a section header) and one that a drag moves the window by, as the window's
/// title bar does.

#include <QColor>
#include <QWidget>

/// A view filled with one colour.
class SVBackgroundView : public QWidget
{
public:
    SVBackgroundView(QColor color, QWidget *parent = nullptr);
    QColor backgroundColor() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};

/// A background view that a drag moves the window by.
class SVWindowMovingView : public SVBackgroundView
{
public:
    using SVBackgroundView::SVBackgroundView;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};
