#pragma once
/// The image slider standing upright: the minimum at the bottom.

#include "riravever/RRSliderView.h"

class RRVerticalSliderView : public RRSliderView
{
    Q_OBJECT
public:
    explicit RRVerticalSliderView(QWidget *parent = nullptr) : RRSliderView(Qt::Vertical, parent) {}
};
