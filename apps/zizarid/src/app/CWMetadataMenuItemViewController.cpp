#include "app/CWMetadataMenuItemViewController.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"

#include <QAction>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QWidgetAction>

CWMetadataMenuItemViewController::CWMetadataMenuItemViewController(CWSpeakerMetadataProvider *provider)
    : _metadataProvider(provider)
{
}

QWidget *CWMetadataMenuItemViewController::makeView()
{
    auto *view = new QWidget;
    auto *layout = new QGridLayout(view);
    _imageView = new QLabel;
    _imageView->setFixedSize(48, 48);
    _imageView->setScaledContents(true);
    _field1 = new QLabel;
    QFont bold = _field1->font();
    bold.setBold(true);
    _field1->setFont(bold);
    _field2 = new QLabel;
    _field3 = new QLabel;
    layout->addWidget(_imageView, 0, 0, 3, 1);
    layout->addWidget(_field1, 0, 1);
    layout->addWidget(_field2, 1, 1);
    layout->addWidget(_field3, 2, 1);
    return view;
}

CWMetadataMenuItemViewController::~CWMetadataMenuItemViewController()
{
    setMenu(nullptr);
    removeViewItem();
}

QAction *CWMetadataMenuItemViewController::viewMenuItem() const
{
    return _viewMenuItem;
}

void CWMetadataMenuItemViewController::setMenu(QMenu *menu)
{
    if (_observing) {
        NotificationCenter::defaultCenter().removeObserver(this);
        _observing = false;
    }
    if (!menu) {
        removeViewItem();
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
}

void CWMetadataMenuItemViewController::removeViewItem()
{
    if (_viewMenuItem) {
        if (_menu)
            _menu->removeAction(_viewMenuItem);
        delete _viewMenuItem; // and its view with it
        _viewMenuItem = nullptr;
        _view = nullptr;
        _imageView = _field1 = _field2 = _field3 = nullptr;
    }
    if (_separatorMenuItem) {
        if (_menu)
            _menu->removeAction(_separatorMenuItem);
        delete _separatorMenuItem;
        _separatorMenuItem = nullptr;
    }
}

void CWMetadataMenuItemViewController::updateViewFromMetadata()
{
    if (!_menu)
        return;
    const QString title = _metadataProvider ? _metadataProvider->speakerMetadataTitle() : QString();
    if (title.isEmpty()) {
        removeViewItem();
        return;
    }
    if (!_viewMenuItem) {
        _view = makeView();
        _viewMenuItem = new QWidgetAction(nullptr);
        _viewMenuItem->setDefaultWidget(_view);
        _separatorMenuItem = new QAction(nullptr);
        _separatorMenuItem->setSeparator(true);
        // Before the menu's first separator: new separator, track view, the old separator.
        const QList<QAction *> items = _menu->actions();
        QAction *firstSeparator = nullptr;
        for (QAction *item : items) {
            if (item->isSeparator()) {
                firstSeparator = item;
                break;
            }
        }
        _menu->insertAction(firstSeparator, _separatorMenuItem);
        _menu->insertAction(firstSeparator, _viewMenuItem);
    }
    QImage art;
    const QByteArray data = _metadataProvider->speakerMetadataAlbumArt();
    if (data.isEmpty() || !art.loadFromData(data))
        art = _view->style()->standardIcon(QStyle::SP_MediaPlay).pixmap(48, 48).toImage();
    _imageView->setPixmap(QPixmap::fromImage(art));
    _field1->setText(title);
    const QString artist = _metadataProvider->speakerMetadataArtist();
    const QString album = _metadataProvider->speakerMetadataAlbum();
    if (!artist.isEmpty()) {
        _field2->setText(artist);
        _field3->setText(album);
    } else {
        _field2->setText(album);
        _field3->clear();
    }
}
