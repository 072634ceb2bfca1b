#pragma once
/// The plain views of the speaker list: a row's background, the divider line above a row and a
/// section header's background. Each fills itself with its named colour; the row and the header
/// move the window when dragged, as the window's title bar does.

#include <QColor>
#include <QWidget>

class QMenu;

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

/// A row's view: its context menu (none for the local speaker) opens on a right click anywhere in
/// the row, its controls included.
class SVSpeakerView : public SVWindowMovingView
{
public:
    explicit SVSpeakerView(QWidget *parent = nullptr);
    void setContextMenu(QMenu *menu) { m_menu = menu; }
    QMenu *contextMenu() const { return m_menu; }

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QMenu *m_menu = nullptr;
};

class SVSpeakerDividerView : public SVBackgroundView
{
public:
    explicit SVSpeakerDividerView(QWidget *parent = nullptr);
};

class SVSpeakerHeaderView : public SVWindowMovingView
{
public:
    explicit SVSpeakerHeaderView(QWidget *parent = nullptr);
};
