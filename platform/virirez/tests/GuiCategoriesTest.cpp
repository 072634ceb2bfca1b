/*
 * Checks that an action's icon can be forced to show in menus, and that an image is fitted centred
 * into a transparent square with its proportions kept, null and zero input included.
 */
#include "virirez/FNGuiCategories.h"

#include <QAction>
#include <QMenu>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

TEST(MenuItem, ImageAlwaysVisible)
{
    QMenu menu;
    QAction *item = menu.addAction("Kitchen");
    // Turned off first, so the check below shows that the call itself turns it on.
    item->setIconVisibleInMenu(false);
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    ks_setImageAlwaysVisible(item, QIcon(pixmap));
    EXPECT_TRUE(item->isIconVisibleInMenu());
    EXPECT_FALSE(item->icon().isNull());
    ks_setImageAlwaysVisible(nullptr, QIcon(pixmap)); // nothing to do
}

TEST(SquareBitmap, FitsCentredWithProportionsAtTheScale)
{
    QImage wide(200, 100, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    wide.setDevicePixelRatio(2.0); // the source's own ratio must not shrink the drawing

    struct Case {
        int dimension;
        double scale;
        // Side in pixels, dimension times scale: 32 at 2.0 gives 64.
        int side;
    } cases[] = {{32, 1.0, 32}, {512, 1.0, 512}, {32, 2.0, 64}};
    for (const Case &c : cases) {
        const QImage square = ks_squareBitmapWithDimension(wide, c.dimension, c.scale);
        ASSERT_EQ(square.size(), QSize(c.side, c.side));
        EXPECT_EQ(square.devicePixelRatio(), c.scale);
        EXPECT_TRUE(square.hasAlphaChannel());
        // The wide image fills the middle half of the rows, edge to edge; above and below is clear.
        EXPECT_EQ(qAlpha(square.pixel(c.side / 2, 0)), 0);
        EXPECT_EQ(qAlpha(square.pixel(c.side / 2, c.side - 1)), 0);
        EXPECT_EQ(square.pixelColor(0, c.side / 2), QColor(Qt::blue));
        EXPECT_EQ(square.pixelColor(c.side - 1, c.side / 2), QColor(Qt::blue));
        // For side 32 the 2:1 image is 32 by 16 and covers rows 8 to 23: row 9 must be blue and
        // row 6 clear, while the rows right at the edge are left unchecked.
        EXPECT_EQ(square.pixelColor(c.side / 2, c.side / 4 + 1), QColor(Qt::blue));
        EXPECT_EQ(qAlpha(square.pixel(c.side / 2, c.side / 4 - 2)), 0);
    }
    EXPECT_TRUE(ks_squareBitmapWithDimension(QImage(), 32, 1.0).isNull());
    EXPECT_TRUE(ks_squareBitmapWithDimension(wide, 0, 1.0).isNull());
    EXPECT_TRUE(ks_squareBitmapWithDimension(wide, 32, 0.0).isNull());
}

} // namespace
