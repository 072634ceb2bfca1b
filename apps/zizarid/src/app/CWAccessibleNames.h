#pragma once
/// Screen readers announce a button by its accessible name: each button of a window carries its
/// label, or its tooltip when it shows only an image.

class QWidget;

/// Gives every button of `window` that has no accessible name yet its label (mnemonic marks
/// taken out), else its tooltip. For buttons whose label stays as it is once built.
void CWNameButtonsByTheirLabels(QWidget *window);
