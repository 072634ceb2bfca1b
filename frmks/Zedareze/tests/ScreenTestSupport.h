#pragma once
// What the tests of embedded interfaces read off the X server's screen.

#include <QImage>

class QWidget;

namespace zedareze::test {

/// What the X server shows of a widget's area now, foreign windows in it included.
QImage grabOnScreen(const QWidget *widget);
/// How many colours a grid of every other pixel holds: a blank window has one or two.
int distinctColours(const QImage &image);

} // namespace zedareze::test
