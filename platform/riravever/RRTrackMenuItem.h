#pragma once
/// A track shown in a menu: its artwork and three lines of text (title, then artist and album).
///
/// Where the application draws the menu itself (a menu it pops up, an XEmbed tray) the track is
/// one item holding a view with the artwork and the three lines. Where the desktop draws it from
/// the copy the application exports over D-Bus (a StatusNotifierItem host: KDE Plasma, GNOME's
/// AppIndicator extension) a view cannot travel, so the same lines become plain disabled items,
/// the artwork the icon of the first. Which of the two the menu needs is decided each time the
/// track is shown. Main thread.

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>

#include <array>

class QAction;
class QFont;
class QLabel;
class QMenu;
class QWidget;
class QWidgetAction;

class RRTrackMenuItem
{
public:
    using Lines = std::array<QString, 3>;

    /// `withSeparator`: a separator of its own goes in front of the track.
    explicit RRTrackMenuItem(bool withSeparator = false);
    ~RRTrackMenuItem();
    RRTrackMenuItem(const RRTrackMenuItem &) = delete;
    RRTrackMenuItem &operator=(const RRTrackMenuItem &) = delete;

    /// Shows the track in `menu` in front of `before` (at the end when null), or updates it where
    /// it is. A line with nothing to say is hidden in the plain form.
    void show(QMenu *menu, QAction *before, const Lines &lines, const QImage &artwork);
    /// Takes the track out of its menu.
    void remove();
    bool isShown() const { return _separator || _viewMenuItem || _plainMenuItems[0]; }

    /// Whether the desktop draws `menu` from its exported copy rather than the application.
    static bool menuIsDrawnByDesktop(QMenu *menu);
    /// The text of an item as it must be set for the menu's exported copy to show `text`.
    static QString exportedMenuItemText(QString text);
    /// The text of an item as it must be set for `menu` to show `text` as it stands, drawn by the
    /// application (no mnemonic) or by the desktop.
    static QString menuItemText(QMenu *menu, const QString &text);

    /// The widest a line of the track is shown, in pixels; a longer one ends in an ellipsis.
    static constexpr int kMaxLineWidth = 360;
    /// `text` cut to `kMaxLineWidth` in `font`, ending in an ellipsis when it was cut.
    static QString elidedLine(const QString &text, const QFont &font);

    /// The item holding the view, while the track shows as a view.
    QAction *viewMenuItem() const;
    /// The three lines as plain items, while the track shows as plain items.
    QList<QAction *> plainMenuItems() const;
    /// The view's parts while the track shows as a view.
    QLabel *imageView() const { return _imageView; }
    QLabel *field1() const { return _field1; }
    QLabel *field2() const { return _field2; }
    QLabel *field3() const { return _field3; }

private:
    QWidget *makeView();
    QList<QAction *> ownItems() const;

    bool _withSeparator;
    QPointer<QMenu> _menu;
    QAction *_separator = nullptr;
    QWidgetAction *_viewMenuItem = nullptr;
    std::array<QAction *, 3> _plainMenuItems{};
    QLabel *_imageView = nullptr;
    QLabel *_field1 = nullptr;
    QLabel *_field2 = nullptr;
    QLabel *_field3 = nullptr;
};
