#pragma once
/// The applications' horizontal slider (the volume of a speaker row): the image slider with the
/// applications' own track and knob images.

#include "riravever/RRSliderView.h"

class SVHorizontalSlider : public RRSliderView
{
    Q_OBJECT
public:
    explicit SVHorizontalSlider(QWidget *parent = nullptr) : RRSliderView(parent) {}

    /// Fills the image slots from the application's images ("sliderknob", "htrack_leftcap", …)
    /// and lays the slider out again.
    void loadImages();
};
