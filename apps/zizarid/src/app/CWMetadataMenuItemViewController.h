#pragma once
/// The now-playing item of the status menu: the track's artwork, title, artist and album, shown
/// above the menu's first separator while the metadata provider has a title, as a view or, where
/// the desktop draws the menu, as plain items (`RRTrackMenuItem`). Main thread.

#include "riravever/RRTrackMenuItem.h"

#include <QMenu>
#include <QMetaObject>
#include <QPointer>

class CWSpeakerMetadataProvider;
class QAction;
class QLabel;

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
    QAction *viewMenuItem() const { return _item.viewMenuItem(); }
    /// The three lines as plain items, while the track shows as plain items; a line with nothing
    /// to say is hidden.
    QList<QAction *> plainMenuItems() const { return _item.plainMenuItems(); }
    /// The view's parts while the track shows as a view.
    QLabel *field1() const { return _item.field1(); }
    QLabel *field2() const { return _item.field2(); }
    QLabel *field3() const { return _item.field3(); }
    QLabel *imageView() const { return _item.imageView(); }

private:
    CWSpeakerMetadataProvider *_metadataProvider;
    QPointer<QMenu> _menu;
    QMetaObject::Connection _menuWillShow;
    RRTrackMenuItem _item{true};
    bool _observing = false;
};
