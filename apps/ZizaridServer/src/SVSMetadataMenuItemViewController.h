#pragma once
/// The now-playing entry of the status menu, right after the status line: the track's artwork and
/// three lines, from the session's own track information or from the linked sender's metadata.
/// Shown only while a title is known. Main thread.

#include "Glue/SVSZizaridManagerInterface.h"
#include "riravever/RRTrackMenuItem.h"

#include <QImage>
#include <QMetaObject>
#include <QPointer>

#include <memory>

class QAction;
class QMenu;
class SVSTrackInfo;

class SVSMetadataMenuItemViewController
{
public:
    /// `statusMenuItem`: the status line, in its menu; required.
    explicit SVSMetadataMenuItemViewController(QAction *statusMenuItem);
    ~SVSMetadataMenuItemViewController();
    SVSMetadataMenuItemViewController(const SVSMetadataMenuItemViewController &) = delete;
    SVSMetadataMenuItemViewController &operator=(const SVSMetadataMenuItemViewController &) = delete;

    /// Shows the entry with the lines kept, right after the status line (nothing when shown).
    void addViewMenuItem();
    void removeViewMenuItem();
    bool isShown() const { return _shown; }
    /// The kept image, or the placeholder without one, into the entry.
    void showImage();
    void setTrackImage(const QImage &image);
    /// The session's track: with a title the entry shows title, artist (else album), and the album
    /// when the artist is there; without one the entry goes.
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &trackInfo);
    /// A linked sender's track: shown when it has a title, else cleared.
    void updateZizaridMetadata(const SVSSenderMetadata &metadata);
    /// Removes the entry and drops the image.
    void clearMetadata();

    const RRTrackMenuItem &item() const { return _item; }
    QImage image() const { return _image; }

private:
    QMenu *menu() const;
    void show(const RRTrackMenuItem::Lines &lines);

    QImage _image;
    QPointer<QAction> _statusMenuItem;
    RRTrackMenuItem _item;
    RRTrackMenuItem::Lines _lines;
    QMetaObject::Connection _menuWillShow;
    bool _shown = false;
};
