/*
 * Keeps the highlight colour of the application's palette at the accent colour of the appearance
 * in use. Colours given to setAccentColors go to apply, which writes the palette; the event filter
 * on the application object runs apply again when the palette or theme changes, then queues one
 * notice. While apply sets the palette, m_applying makes the filter ignore the resulting events,
 * so the two do not feed each other.
 */
#include "virirez/FNAppThemeCenter.h"

#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>

FNAppThemeCenter &FNAppThemeCenter::sharedCenter()
{
    static FNAppThemeCenter *center = new FNAppThemeCenter; // lives as long as the application
    center->watch();
    return *center;
}

void FNAppThemeCenter::watch()
{
    // Does nothing until the application object exists, so callers repeat it; m_filtering keeps
    // the filter from being installed twice.
    if (!m_filtering && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_filtering = true;
    }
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
    watch();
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
    // Setting an equal palette again would only raise another round of palette events.
    if (palette.color(QPalette::Active, QPalette::Highlight) == color
        && palette.color(QPalette::Inactive, QPalette::Highlight) == color)
        return;
    palette.setColor(QPalette::Active, QPalette::Highlight, color);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, color);
    m_applying = true;
    QGuiApplication::setPalette(palette);
    m_applying = false;
}

// A filter on the application object also sees events bound for other objects, hence the test on
// watched. Events are observed, not consumed.
bool FNAppThemeCenter::eventFilter(QObject *watched, QEvent *event)
{
    // The desktop's theme changed (light to dark or back): the other colour may be due.
    if (watched == QCoreApplication::instance() && !m_applying
        && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        apply();
        postAppearanceChange();
    }
    return QObject::eventFilter(watched, event);
}

void FNAppThemeCenter::postAppearanceChange()
{
    // A theme change comes with a palette change: one notice for both.
    if (m_postPending)
        return;
    m_postPending = true;
    // The zero timer runs once control is back in the event loop. The flag drops before posting,
    // so a change made by an observer queues a new notice.
    QTimer::singleShot(0, this, [this] {
        m_postPending = false;
        NotificationCenter::defaultCenter().postNotification(FNApplicationAppearanceDidChangeNotification,
                                                             QCoreApplication::instance());
    });
}
