// The track in a menu drawn by the application: a title of a thousand characters ends in an
// ellipsis and leaves the menu no wider than a short one's would be, with the whole of it a
// pointer away; a short one stands as it is.
#include "riravever/RRTrackMenuItem.h"

#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

TEST(TrackMenuItem, LongLinesAreCutToTheirWidth)
{
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"));
    RRTrackMenuItem item;
    const QString longTitle = QString(1024, QLatin1Char('W'));
    item.show(&menu, nullptr, {longTitle, QStringLiteral("Artist"), QString(1024, QLatin1Char('a'))}, QImage());
    ASSERT_NE(item.field1(), nullptr);
    EXPECT_TRUE(item.field1()->text().endsWith(QChar(0x2026))) << item.field1()->text().left(40).toStdString();
    EXPECT_LE(QFontMetrics(item.field1()->font()).horizontalAdvance(item.field1()->text()), RRTrackMenuItem::kMaxLineWidth);
    EXPECT_EQ(item.field1()->toolTip(), longTitle);
    EXPECT_TRUE(item.field3()->text().endsWith(QChar(0x2026)));
    EXPECT_EQ(item.field2()->text(), QStringLiteral("Artist"));
    EXPECT_TRUE(item.field2()->toolTip().isEmpty());
    // However long the words, the menu stays within the lines' width and the artwork's.
    EXPECT_LE(menu.sizeHint().width(), RRTrackMenuItem::kMaxLineWidth + 200) << menu.sizeHint().width();

    item.show(&menu, nullptr, {QStringLiteral("So What"), QStringLiteral("Miles Davis"), QString()}, QImage());
    EXPECT_EQ(item.field1()->text(), QStringLiteral("So What"));
    EXPECT_TRUE(item.field1()->toolTip().isEmpty());
}

} // namespace
