#pragma once
/// An image used as a template: only its shape counts, drawn in the colour given (the text colour
/// of the view that shows it), as icons and curves are drawn on either a light or a dark theme.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSize>

QImage CWTemplateImage(const QImage &image, const QColor &color);
/// The icon's image at `size`, as a template.
QIcon CWTemplateIcon(const QIcon &icon, QSize size, const QColor &color);
