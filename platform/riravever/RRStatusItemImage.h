#pragma once
/// A status item's image. Installed, it is the icon theme's symbolic icon, named, which the panel
/// recolours to its own foreground. Without one (an uninstalled build, a theme that lacks it) the
/// panel gets pixels it cannot recolour, so the symbolic shape is drawn in a dark ink inside a
/// light outline: the ink shows on a light panel, the outline on a dark one.

#include <QIcon>
#include <QImage>
#include <QString>

/// The theme's icon `themeName`, else `shapeFile`'s shape drawn by RRStatusItemFallbackImage.
QIcon RRStatusItemImage(const QString &themeName, const QString &shapeFile);

/// `shape` (only its coverage counts), drawn `size` pixels square: dark where the shape is, with
/// a light outline around it, transparent elsewhere.
QImage RRStatusItemFallbackImage(const QIcon &shape, int size);
