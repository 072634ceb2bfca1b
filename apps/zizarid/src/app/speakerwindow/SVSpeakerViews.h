#pragma once
/// The plain views of the speaker list: a row's background and the divider line above a row. Each
/// fills itself with its named colour; the row moves the window when dragged, as the window's
/// title bar does.

#include "dizevozov/SVBackgroundView.h"

class QMenu;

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
