#pragma once
/// The application's accent colour, one for light and one for dark appearance. The colour of the
/// appearance in use becomes the highlight colour of the application's palette (selected text and
/// items, focused controls), and follows when the desktop switches between light and dark. Each
/// change of the application's appearance (palette or desktop theme) is posted once, as
/// "FNApplicationAppearanceDidChangeNotification" with the application as object, on the default
/// notification centre.

#include <QColor>
#include <QObject>

inline const QString FNApplicationAppearanceDidChangeNotification =
    QStringLiteral("FNApplicationAppearanceDidChangeNotification");

class FNAppThemeCenter : public QObject
{
public:
    /// Made on first use; from then on it watches the application's appearance.
    static FNAppThemeCenter &sharedCenter();

    void setAccentColors(const QColor &light, const QColor &dark);
    QColor lightAccentColor() const { return m_light; }
    QColor darkAccentColor() const { return m_dark; }
    /// The accent colour of the appearance in use; invalid until colours are set.
    QColor accentColor() const;
    /// Dark appearance: the palette's window colour is darker than its text.
    static bool isDarkAppearance();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FNAppThemeCenter() = default;
    void watch();
    void apply();
    void postAppearanceChange();

    QColor m_light;
    QColor m_dark;
    bool m_applying = false;
    bool m_filtering = false;
    bool m_postPending = false;
};
