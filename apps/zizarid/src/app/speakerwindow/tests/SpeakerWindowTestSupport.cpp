/*
 * Gives a scripted speaker its observable changes and turns the laid-out list into lines of text.
 * A test alters the speaker, the change leaves as a notification or a counted volume call, and the
 * listing then reads the widgets back by position, checking their geometry on the way.
 */
#include "SpeakerWindowTestSupport.h"

#include "app/speakerwindow/SVSpeakerViews.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace windowtest {

void ScriptedSpeaker::rename(const QString &name)
{
    m_name = name;
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeNameNotification, notificationObject());
}

void ScriptedSpeaker::setVolume(float volume)
{
    ++volumeChanges;
    // With rounding on, 0.98 is handed on as 1.0 and 0.52 as 0.5. The count rises for every call,
    // even when the resulting value is the same.
    RecordingSpeaker::setVolume(roundsVolume ? std::round(volume * 10.0f) / 10.0f : volume);
}

QStringList listing(const SVSpeakerWindowController &window)
{
    QList<QWidget *> views;
    for (QObject *child : window.speakerWindowFlippedView()->children()) {
        auto *view = qobject_cast<QWidget *>(child);
        // isHidden() is true just for views hidden themselves, so the listing also works while the
        // window has never been shown.
        if (view && !view->isHidden())
            views << view;
    }
    // The order of children() says nothing about position, so the views are sorted by y before the
    // gap check below can add up their heights.
    std::sort(views.begin(), views.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
    QStringList lines;
    int y = 0;
    for (QWidget *view : views) {
        EXPECT_EQ(view->y(), y) << "views must follow each other without gaps";
        EXPECT_EQ(view->x(), 0);
        y += view->height();
        if (view->objectName() == QLatin1String("speakerHeader")) {
            lines << QStringLiteral("[%1]").arg(view->findChild<QLabel *>()->text());
            continue;
        }
        QString line = view->findChild<QLabel *>(QStringLiteral("speakerName"))->text();
        if (!view->findChild<SVSpeakerDividerView *>()->isHidden())
            line += QStringLiteral(" |");
        lines << line;
    }
    EXPECT_EQ(window.speakerWindowFlippedView()->height(), y);
    return lines;
}

} // namespace windowtest
