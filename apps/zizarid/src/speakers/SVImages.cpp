/*
 * Builds an icon from the path that ks_imagePathNamed finds.
 */
#include "speakers/SVImages.h"

#include "virirez/FNGuiCategories.h"

QIcon SVImageNamed(const QString &name)
{
    const QString path = ks_imagePathNamed(name);
    return path.isEmpty() ? QIcon() : QIcon(path);
}
