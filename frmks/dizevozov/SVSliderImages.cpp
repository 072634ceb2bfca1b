// The image names of both sliders, slot by slot.

#include "dizevozov/SVHorizontalSlider.h"
#include "dizevozov/SVVerticalSlider.h"

#include "virirez/FNGuiCategories.h"

#include <utility>

namespace {

using Slot = RRSliderView::ImageSlot;

// Takes the base slider, so both orientations share it. Each named image goes into its slot; a
// slot left out of the list isn't touched.
void loadSliderImages(RRSliderView *slider, std::initializer_list<std::pair<Slot, const char *>> names)
{
    for (const auto &[slot, name] : names)
        slider->setImage(slot, ks_imageNamed(QString::fromLatin1(name)));
    // Runs once the last slot is filled, so that this layout works from the whole new set and not
    // from a mixture of old and new images.
    slider->adjustRects();
}

} // namespace

// The constructor doesn't call this, so whoever creates a slider has to. The minimum end is on the
// left; the fill has a cap at that end only, and its middle repeats in x. Only the knob has a
// pressed form.
void SVHorizontalSlider::loadImages()
{
    loadSliderImages(this, {
                               {KnobImage, "sliderknob"},
                               {KnobDisabledImage, "sliderknob_disabled"},
                               {KnobPressedImage, "sliderknob_pressed"},
                               {TrackMinCapImage, "htrack_leftcap"},
                               {TrackMinCapDisabledImage, "htrack_disabled_leftcap"},
                               {TrackRepeatImage, "htrack_repeat-x"},
                               {TrackRepeatDisabledImage, "htrack_disabled_repeat-x"},
                               {TrackMaxCapImage, "htrack_rightcap"},
                               {TrackMaxCapDisabledImage, "htrack_disabled_rightcap"},
                               {FillCapImage, "htrack_fill_leftcap"},
                               {FillCapDisabledImage, "htrack_fill_disabled_leftcap"},
                               {FillRepeatImage, "htrack_fill_repeat-x"},
                               {FillRepeatDisabledImage, "htrack_fill_disabled_repeat-x"},
                           });
}

void SVVerticalSlider::loadImages()
{
    // The minimum end is at the bottom here and the repeated parts run in y. The knob names are
    // the horizontal slider's, so replacing one of those images changes both sliders.
    loadSliderImages(this, {
                               {KnobImage, "sliderknob"},
                               {KnobDisabledImage, "sliderknob_disabled"},
                               {KnobPressedImage, "sliderknob_pressed"},
                               {TrackMinCapImage, "vtrack_bottomcap"},
                               {TrackMinCapDisabledImage, "vtrack_disabled_bottomcap"},
                               {TrackRepeatImage, "vtrack_repeat-y"},
                               {TrackRepeatDisabledImage, "vtrack_disabled_repeat-y"},
                               {TrackMaxCapImage, "vtrack_topcap"},
                               {TrackMaxCapDisabledImage, "vtrack_disabled_topcap"},
                               {FillCapImage, "vtrack_fill_bottomcap"},
                               {FillCapDisabledImage, "vtrack_fill_disabled_bottomcap"},
                               {FillRepeatImage, "vtrack_fill_repeat-y"},
                               {FillRepeatDisabledImage, "vtrack_fill_disabled_repeat-y"},
                           });
}
