// Reading embedded interfaces off the screen.

#include "ScreenTestSupport.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QWidget>

namespace zedareze::test {

// Grabs the pixels the screen shows in a widget's global rectangle and counts the distinct colours
// on every other row and column, so a painted embedded view can be told from a blank one.
QImage grabOnScreen(const QWidget *widget)
{
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height()).toImage();
}

int distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
}

} // namespace zedareze::test
