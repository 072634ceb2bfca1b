/*
 * Gives the speaker list's views their background colours and opens a row's context menu at the
 * pointer.
 */
#include "app/speakerwindow/SVSpeakerViews.h"

#include "dizevozov/SVColors.h"

#include <QContextMenuEvent>
#include <QMenu>

SVSpeakerView::SVSpeakerView(QWidget *parent) : SVWindowMovingView(SVColorSpeakerBackground(), parent) {}

void SVSpeakerView::contextMenuEvent(QContextMenuEvent *event)
{
    // An ignored event goes on to the parent widget, as Qt does by default.
    if (!m_menu) {
        event->ignore();
        return;
    }
    m_menu->popup(event->globalPos());
}

SVSpeakerDividerView::SVSpeakerDividerView(QWidget *parent) : SVBackgroundView(SVColorSpeakerDivider(), parent) {}
