#pragma once
/// The now-playing item of the status menu: the track's artwork, title, artist and album, shown
/// above the menu's first separator while the metadata provider has a title. Main thread.

#include <QMenu>
#include <QPointer>

#include <memory>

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

    QAction *viewMenuItem() const;
    /// The view's parts while the track item is in the menu.
    QLabel *field1() const { return _field1; }
    QLabel *field2() const { return _field2; }
    QLabel *field3() const { return _field3; }
    QLabel *imageView() const { return _imageView; }

private:
    void removeViewItem();
    QWidget *makeView();

    CWSpeakerMetadataProvider *_metadataProvider;
    QPointer<QMenu> _menu;
    QWidget *_view = nullptr; // owned by _viewMenuItem; made with it
    QLabel *_imageView = nullptr;
    QLabel *_field1 = nullptr;
    QLabel *_field2 = nullptr;
    QLabel *_field3 = nullptr;
    QWidgetAction *_viewMenuItem = nullptr;
    QAction *_separatorMenuItem = nullptr;
    bool _observing = false;
};
