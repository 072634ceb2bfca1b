#pragma once
/// Additions to menu items and images.

#include <QIcon>
#include <QImage>

class QAction;

/// Gives the menu item the icon and shows it in menus even where the desktop hides menu icons.
void ks_setImageAlwaysVisible(QAction *item, const QIcon &image);

/// The image drawn into a square bitmap of `dimension` points at the scale factor (so
/// dimension x scale pixels a side), scaled to fit with its proportions kept, centred on a
/// transparent background; the bitmap's device pixel ratio is the scale factor. A null image,
/// or a dimension or scale of zero or less, gives a null image.
QImage ks_squareBitmapWithDimension(const QImage &image, int dimension, double scaleFactor);

/// The image as PNG without a colour profile or text chunks (receivers take the pixels as they
/// are; a profile only costs bytes and some of them choke on it); empty for a null image or when
/// encoding fails.
QByteArray ks_PNGDataWithoutProfile(QImage image);

/// The application's named image ("sliderknob", "sv_icon_group", …): the file of that name with
/// the extension .svg or .png among the resources under ":/images"; an empty path or a null image
/// when there is none.
QString ks_imagePathNamed(const QString &name);
QImage ks_imageNamed(const QString &name);
