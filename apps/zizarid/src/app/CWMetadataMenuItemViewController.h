#pragma once
/// The now-playing item of the status menu: the track's artwork, title, artist and album, shown
/// above the menu's first separator while the metadata provider has a title. Main thread.
///
/// Where the application draws the menu itself (an XEmbed tray) the track is one item holding a
/// view with the artwork and three lines. Where the desktop draws it from the menu the
/// application exports over D-Bus (a StatusNotifierItem host: KDE Plasma, GNOME's AppIndicator
/// extension) a view cannot travel, so the same lines become plain disabled items, the artwork
/// the icon of the first. Which of the two the menu needs is decided again every time it opens.

#include <QMenu>
#include <QMetaObject>
#include <QPointer>

#include <array>

class CWSpeakerMetadataProvider;
class QAction;
class QLabel;
class QWidget;
class QWidgetAction;

class CWMetadataMenuItemViewController
{
public:
    explicit CWMetadataMenuItemViewController(CWSpeakerMetadataProvider *provider);
    ~CWMetadataMenuItemViewController();
    CWMetadataMenuItemViewController(const CWMetadataMenuItemViewController &) = delete;
    CWMetadataMenuItemViewController &operator=(const CWMetadataMenuItemViewController &) = delete;

    /// Another menu: kept, updated at once and the provider followed; none: stops following.
    void setMenu(QMenu *menu);
    void updateViewFromMetadata();

    /// The item holding the view, while the track shows as a view.
    QAction *viewMenuItem() const;
    /// The three lines as plain items, while the track shows as plain items; a line with nothing
    /// to say is hidden.
    QList<QAction *> plainMenuItems() const;
    /// The view's parts while the track shows as a view.
    QLabel *field1() const { return _field1; }
    QLabel *field2() const { return _field2; }
    QLabel *field3() const { return _field3; }
    QLabel *imageView() const { return _imageView; }

private:
    /// Whether the desktop draws the menu from its exported copy rather than the application.
    bool menuIsDrawnByDesktop() const;
    void removeViewItem();
    void insertItems(const QList<QAction *> &items);
    QWidget *makeView();

    CWSpeakerMetadataProvider *_metadataProvider;
    QPointer<QMenu> _menu;
    QMetaObject::Connection _menuWillShow;
    QWidget *_view = nullptr; // owned by _viewMenuItem; made with it
    QLabel *_imageView = nullptr;
    QLabel *_field1 = nullptr;
    QLabel *_field2 = nullptr;
    QLabel *_field3 = nullptr;
    QWidgetAction *_viewMenuItem = nullptr;
    std::array<QAction *, 3> _plainMenuItems{};
    QAction *_separatorMenuItem = nullptr;
    bool _observing = false;
};
