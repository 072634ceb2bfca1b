#include "virirez/FNAppThemeCenter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

FNAppThemeCenter &FNAppThemeCenter::sharedCenter()
{
    static FNAppThemeCenter *center = new FNAppThemeCenter; // lives as long as the application
    return *center;
}

bool FNAppThemeCenter::isDarkAppearance()
{
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor FNAppThemeCenter::accentColor() const
{
    return isDarkAppearance() ? m_dark : m_light;
}

void FNAppThemeCenter::setAccentColors(const QColor &light, const QColor &dark)
{
    m_light = light;
    m_dark = dark;
    if (!m_filtering && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_filtering = true;
    }
    apply();
}

void FNAppThemeCenter::apply()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QColor color = accentColor();
    if (!color.isValid())
        return;
    QPalette palette = QGuiApplication::palette();
    if (palette.color(QPalette::Active, QPalette::Highlight) == color
        && palette.color(QPalette::Inactive, QPalette::Highlight) == color)
        return;
    palette.setColor(QPalette::Active, QPalette::Highlight, color);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, color);
    m_applying = true;
    QGuiApplication::setPalette(palette);
    m_applying = false;
}

bool FNAppThemeCenter::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop's theme changed (light to dark or back): the other colour may be due.
    if (watched == QCoreApplication::instance() && !m_applying
        && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
        apply();
    return QObject::eventFilter(watched, event);
}
