/*
 * Keeps the track item of the status menu in step with the metadata provider. setMenu() ties the
 * controller to one menu: it drops the earlier subscriptions, draws the item at once, and draws it
 * again at each metadata notification and each time the menu is about to open. A null menu ends
 * both and removes the item.
 */
#include "app/CWMetadataMenuItemViewController.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QStyle>

CWMetadataMenuItemViewController::CWMetadataMenuItemViewController(CWSpeakerMetadataProvider *provider)
    : _metadataProvider(provider)
{
}

CWMetadataMenuItemViewController::~CWMetadataMenuItemViewController()
{
    // The subscriptions hold callbacks that capture this object, so they must end before it goes.
    setMenu(nullptr);
}

void CWMetadataMenuItemViewController::setMenu(QMenu *menu)
{
    if (_observing) {
        NotificationCenter::defaultCenter().removeObserver(this);
        _observing = false;
    }
    // Ends the link to the previous menu, whose opening would otherwise still redraw the item in
    // the new one.
    QObject::disconnect(_menuWillShow);
    if (!menu) {
        _item.remove();
        _menu = nullptr;
        return;
    }
    _menu = menu;
    updateViewFromMetadata();
    if (_metadataProvider) {
        NotificationCenter::defaultCenter().addObserver(this, CWSpeakerMetadataProviderDidUpdateNotification,
                                                        _metadataProvider->notificationObject(),
                                                        [this](const Notification &) { updateViewFromMetadata(); });
        _observing = true;
    }
    // The tray may have handed the menu to the desktop since the track item was made.
    _menuWillShow = QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { updateViewFromMetadata(); });
}

void CWMetadataMenuItemViewController::updateViewFromMetadata()
{
    // The QPointer turns null when the menu is deleted elsewhere.
    if (!_menu)
        return;
    const QString title = _metadataProvider ? _metadataProvider->speakerMetadataTitle() : QString();
    if (title.isEmpty()) {
        _item.remove();
        return;
    }
    QImage art;
    const QByteArray data = _metadataProvider->speakerMetadataAlbumArt();
    // Missing or undecodable artwork gives way to the style's play icon at 48 by 48.
    if (data.isEmpty() || !art.loadFromData(data))
        art = QApplication::style()->standardIcon(QStyle::SP_MediaPlay).pixmap(48, 48).toImage();
    // A title was found, so the provider is not null from here on.
    const QString artist = _metadataProvider->speakerMetadataArtist();
    const QString album = _metadataProvider->speakerMetadataAlbum();
    // Without an artist the album moves up to the second line, so the empty line comes last and
    // not in the middle.
    const RRTrackMenuItem::Lines lines = artist.isEmpty() ? RRTrackMenuItem::Lines{title, album, QString()}
                                                          : RRTrackMenuItem::Lines{title, artist, album};
    // In front of the menu's first separator (the track brings a separator of its own).
    QAction *firstSeparator = nullptr;
    for (QAction *item : _menu->actions()) {
        if (item->isSeparator()) {
            firstSeparator = item;
            break;
        }
    }
    _item.show(_menu, firstSeparator, lines, art);
}
