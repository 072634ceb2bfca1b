// The application's interface images: every image the speaker window, its rows, the sliders and
// the pop-ups ask for by name is among the resources, and the controls draw with them.

#include "speakers/SVImages.h"

#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVPopUpButton.h"
#include "dizevozov/SVVerticalSlider.h"
#include "virirez/FNGuiCategories.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

TEST(InterfaceImages, EveryNamedImageIsThere)
{
    const char *names[] = {
        // The rows' transmit and mute buttons, the effects button.
        "sv_transmit_btn", "sv_transmit_btn_pressed", "sv_transmit_btn_on", "sv_transmit_btn_on_pressed",
        "sv_transmit_btn_error", "sv_transmit_btn_error_pressed", "sv_vol_unmute", "sv_vol_unmute_pressed",
        "sv_vol_mute", "sv_vol_mute_pressed", "sv_fx_off", "sv_fx_off_pressed", "sv_fx_on", "sv_fx_on_pressed",
        // The source pop-up, pressed, and highlighted as a drop target.
        "sv_popup_src_leftcap", "sv_popup_src_repeat-x", "sv_popup_src_rightcap", "sv_popup_src_pressed_leftcap",
        "sv_popup_src_pressed_repeat-x", "sv_popup_src_pressed_rightcap", "sv_popup_src_highlighted_leftcap",
        "sv_popup_src_highlighted_repeat-x", "sv_popup_src_highlighted_rightcap",
        // The speakers' icons.
        "sv_icon_group", "sv_icon_btspeaker", "sv_icon_macbook", "sv_icon_imac", "sv_icon_ios", "sv_icon_pc",
        "sv_icon_android", "sv_icon_linux", "sv_icon_svstv", "sv_icon_apx", "sv_icon_atv", "sv_icon_homepod",
        "sv_icon_homepod_pair", "sv_icon_homepod_mini", "sv_icon_homepod_mini_pair", "sv_icon_airplay-system",
        "sv_icon_apspeaker",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SVImageNamed(QString::fromLatin1(name)).isNull());
        EXPECT_FALSE(ks_imageNamed(QString::fromLatin1(name)).isNull());
    }
    EXPECT_TRUE(SVImageNamed(QStringLiteral("sv_no_such_image")).isNull());
}

TEST(InterfaceImages, BothSlidersFillEverySlot)
{
    SVHorizontalSlider horizontal;
    SVVerticalSlider vertical;
    horizontal.loadImages();
    vertical.loadImages();
    for (int slot = 0; slot < RRSliderView::ImageSlotCount; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(horizontal.image(RRSliderView::ImageSlot(slot)).isNull());
        EXPECT_FALSE(vertical.image(RRSliderView::ImageSlot(slot)).isNull());
    }
    // The track is laid out across the middle, as thick as its image.
    horizontal.resize(120, 20);
    EXPECT_EQ(horizontal.trackRect().height(), horizontal.image(RRSliderView::TrackRepeatImage).height());
    EXPECT_DOUBLE_EQ(horizontal.trackRect().center().y(), 10);
}

TEST(InterfaceImages, ThePopUpButtonDrawsItsImagesAndThePressedOnesWhileHeld)
{
    SVPopUpButton button;
    button.addItem(QStringLiteral("Everything"));
    button.resize(140, 18);
    button.show();
    const QImage normal = button.grab().toImage();
    // Its images cover it: the middle of the left cap and of the middle part are not see-through.
    EXPECT_GT(qAlpha(normal.pixel(6, 9)), 0);
    EXPECT_GT(qAlpha(normal.pixel(70, 9)), 0);

    const QPointF at(3, 9);
    QMouseEvent press(QEvent::MouseButtonPress, at, button.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    button.awakeFromNib();
    QApplication::sendEvent(&button, &press);
    ASSERT_TRUE(button.isHighlighted());
    const QImage pressed = button.grab().toImage();
    EXPECT_NE(pressed.pixel(100, 2), normal.pixel(100, 2));
    button.hidePopup();
}
