#include "app/CWMetadataMenuItemViewController.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QWidgetAction>

namespace {

// The text of an item in the menu's exported copy. Qt turns the first '&' of an item's text into
// the '_' that marks a keyboard mnemonic there and leaves any other alone, and the desktop takes
// every '_' for such a mark: so a track's first ampersand is doubled (it arrives as "_&", shown as
// "&"), the others are left as they are, and every underscore is doubled.
QString exportedMenuItemText(QString text)
{
    text.replace(QLatin1Char('_'), QLatin1String("__"));
    const qsizetype firstAmpersand = text.indexOf(QLatin1Char('&'));
    if (firstAmpersand >= 0)
        text.insert(firstAmpersand, QLatin1Char('&'));
    return text;
}

} // namespace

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
    // Track information comes from other programs: shown as it is, never read as markup.
    for (QLabel *field : {_field1, _field2, _field3})
        field->setTextFormat(Qt::PlainText);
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

QList<QAction *> CWMetadataMenuItemViewController::plainMenuItems() const
{
    if (!_plainMenuItems[0])
        return {};
    return {_plainMenuItems.begin(), _plainMenuItems.end()};
}

void CWMetadataMenuItemViewController::setMenu(QMenu *menu)
{
    if (_observing) {
        NotificationCenter::defaultCenter().removeObserver(this);
        _observing = false;
    }
    QObject::disconnect(_menuWillShow);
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
    // The tray may have handed the menu to the desktop since the track item was made.
    _menuWillShow = QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { updateViewFromMetadata(); });
}

bool CWMetadataMenuItemViewController::menuIsDrawnByDesktop() const
{
    // A menu gets a platform menu when the tray exports it (over D-Bus, as a StatusNotifierItem's
    // menu); a menu the application pops up itself has none.
    return _menu && _menu->platformMenu();
}

void CWMetadataMenuItemViewController::removeViewItem()
{
    QList<QAction *> items = plainMenuItems();
    items << _viewMenuItem << _separatorMenuItem;
    for (QAction *item : items) {
        if (!item)
            continue;
        if (_menu)
            _menu->removeAction(item);
        delete item; // the view goes with its item
    }
    _viewMenuItem = nullptr;
    _view = nullptr;
    _imageView = _field1 = _field2 = _field3 = nullptr;
    _plainMenuItems = {};
    _separatorMenuItem = nullptr;
}

void CWMetadataMenuItemViewController::insertItems(const QList<QAction *> &items)
{
    // Before the menu's first separator: new separator, the track, the old separator.
    QAction *firstSeparator = nullptr;
    for (QAction *item : _menu->actions()) {
        if (item->isSeparator()) {
            firstSeparator = item;
            break;
        }
    }
    _menu->insertAction(firstSeparator, _separatorMenuItem);
    _menu->insertActions(firstSeparator, items);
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
    const bool plain = menuIsDrawnByDesktop();
    if (_separatorMenuItem && plain != (_plainMenuItems[0] != nullptr))
        removeViewItem();
    if (!_separatorMenuItem) {
        _separatorMenuItem = new QAction(nullptr);
        _separatorMenuItem->setSeparator(true);
        if (plain) {
            for (QAction *&item : _plainMenuItems) {
                item = new QAction(nullptr);
                // Information, not a command: a click on it would do nothing.
                item->setEnabled(false);
            }
            insertItems(plainMenuItems());
        } else {
            _view = makeView();
            _viewMenuItem = new QWidgetAction(nullptr);
            _viewMenuItem->setDefaultWidget(_view);
            insertItems({_viewMenuItem});
        }
    }

    QImage art;
    const QByteArray data = _metadataProvider->speakerMetadataAlbumArt();
    if (data.isEmpty() || !art.loadFromData(data))
        art = QApplication::style()->standardIcon(QStyle::SP_MediaPlay).pixmap(48, 48).toImage();
    const QString artist = _metadataProvider->speakerMetadataArtist();
    const QString album = _metadataProvider->speakerMetadataAlbum();
    const std::array<QString, 3> lines = artist.isEmpty() ? std::array<QString, 3>{title, album, QString()}
                                                          : std::array<QString, 3>{title, artist, album};
    if (plain) {
        for (size_t i = 0; i < lines.size(); ++i) {
            _plainMenuItems[i]->setText(exportedMenuItemText(lines[i]));
            _plainMenuItems[i]->setVisible(!lines[i].isEmpty());
        }
        _plainMenuItems[0]->setIcon(QIcon(QPixmap::fromImage(art)));
    } else {
        _imageView->setPixmap(QPixmap::fromImage(art));
        _field1->setText(lines[0]);
        _field2->setText(lines[1]);
        _field3->setText(lines[2]);
    }
}
