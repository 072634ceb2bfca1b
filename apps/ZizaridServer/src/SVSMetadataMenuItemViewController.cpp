#include "SVSMetadataMenuItemViewController.h"

#include "dezovurodarazar/SVSTrackInfo.h"
#include "foundation/Assert.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>

namespace {

QImage placeholderArtwork()
{
    // Made once: each icon the style makes is a new one, and what each draws is kept in the
    // pixmap cache under that icon's own key, so a picture made anew for every track change
    // filled the cache (megabytes) over a few thousand changes.
    static const QImage placeholder = QApplication::style()->standardIcon(QStyle::SP_MediaPlay).pixmap(48, 48).toImage();
    return placeholder;
}

} // namespace

SVSMetadataMenuItemViewController::SVSMetadataMenuItemViewController(QAction *statusMenuItem)
    : _statusMenuItem(statusMenuItem)
{
    FN_ASSERT(statusMenuItem != nullptr, "menuItem != nil");
    // The tray may hand the menu to the desktop (or take it back) while the entry shows.
    if (QMenu *m = menu())
        _menuWillShow = QObject::connect(m, &QMenu::aboutToShow, m, [this] {
            if (_shown)
                showImage();
        });
}

SVSMetadataMenuItemViewController::~SVSMetadataMenuItemViewController()
{
    QObject::disconnect(_menuWillShow);
}

QMenu *SVSMetadataMenuItemViewController::menu() const
{
    if (!_statusMenuItem)
        return nullptr;
    for (QObject *object : _statusMenuItem->associatedObjects())
        if (auto *m = qobject_cast<QMenu *>(object))
            return m;
    return nullptr;
}

void SVSMetadataMenuItemViewController::addViewMenuItem()
{
    if (_shown)
        return;
    _shown = true;
    showImage();
}

void SVSMetadataMenuItemViewController::removeViewMenuItem()
{
    _shown = false;
    _item.remove();
}

void SVSMetadataMenuItemViewController::showImage()
{
    QMenu *m = menu();
    if (!_shown || !m)
        return;
    QAction *after = nullptr;
    const QList<QAction *> actions = m->actions();
    const qsizetype status = actions.indexOf(_statusMenuItem.data());
    if (status >= 0 && status + 1 < actions.size())
        after = actions.at(status + 1);
    _item.show(m, after, _lines, _image.isNull() ? placeholderArtwork() : _image);
}

void SVSMetadataMenuItemViewController::setTrackImage(const QImage &image)
{
    _image = image;
    if (_shown)
        showImage();
}

void SVSMetadataMenuItemViewController::show(const RRTrackMenuItem::Lines &lines)
{
    _lines = lines;
    if (_shown)
        showImage();
    else
        addViewMenuItem();
}

void SVSMetadataMenuItemViewController::setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo)
{
    if (!trackInfo || trackInfo->title().isEmpty()) {
        removeViewMenuItem();
        return;
    }
    const QString &artist = trackInfo->artist();
    const QString &album = trackInfo->album();
    show(artist.isEmpty() ? RRTrackMenuItem::Lines{trackInfo->title(), album, QString()}
                          : RRTrackMenuItem::Lines{trackInfo->title(), artist, album});
}

void SVSMetadataMenuItemViewController::updateZizaridMetadata(const SVSSenderMetadata &metadata)
{
    if (!metadata.isTrackMetadataAvailable || metadata.trackTitle.isEmpty()) {
        clearMetadata();
        return;
    }
    // The linked sender's album art, when it sent one, stands for the track; else its machine's
    // picture. (The last track's art kept here showed for a track without one, and held its
    // megabytes for as long as tracks came without art.)
    _image = !metadata.albumArt.isNull() ? metadata.albumArt : metadata.machineIconAndScreenshot;
    const bool both = !metadata.artist.isEmpty() && !metadata.album.isEmpty();
    show({metadata.trackTitle, metadata.artist.isEmpty() ? metadata.album : metadata.artist,
          both ? metadata.album : QString()});
}

void SVSMetadataMenuItemViewController::clearMetadata()
{
    removeViewMenuItem();
    _image = QImage();
}
