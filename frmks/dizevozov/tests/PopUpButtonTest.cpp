// The image pop-up button: the pressed images while it is held, the title of the selected item.

#include "dizevozov/SVPopUpButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QResource>

TEST(SVPopUpButton, DrawsNothingWithoutItsImages)
{
    // The tests carry no application images: the button then leaves its area to its parent.
    QWidget parent;
    parent.resize(120, 22);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::magenta);
    parent.setPalette(palette);
    parent.setAutoFillBackground(true);
    auto *button = new SVPopUpButton(&parent);
    button->addItem(QStringLiteral("Everything"));
    button->setGeometry(0, 0, 120, 22);
    const QImage image = parent.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int x = 0; x < 120; x += 7)
        EXPECT_EQ(image.pixel(x, 11), QColor(Qt::magenta).rgb()) << x;
}

TEST(SVPopUpButton, IsHighlightedWhileHeldAndWhileItsListIsOpen)
{
    SVPopUpButton button;
    button.addItems({QStringLiteral("one"), QStringLiteral("two")});
    button.resize(120, 22);
    button.show();
    EXPECT_FALSE(button.isHighlighted());
    button.showPopup();
    EXPECT_TRUE(button.isHighlighted());
    button.hidePopup();
    EXPECT_FALSE(button.isHighlighted());
    EXPECT_EQ(button.focusRingMaskBounds(), button.rect());
}
