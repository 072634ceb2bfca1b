#pragma once
/// The applications' vertical slider: the upright image slider with the applications' own track
/// and knob images.

#include "riravever/RRVerticalSliderView.h"

class SVVerticalSlider : public RRVerticalSliderView
{
    Q_OBJECT
public:
    explicit SVVerticalSlider(QWidget *parent = nullptr) : RRVerticalSliderView(parent) {}

    /// Fills the image slots from the application's images ("sliderknob", "vtrack_bottomcap", …)
    /// and lays the slider out again.
    void loadImages();
};
