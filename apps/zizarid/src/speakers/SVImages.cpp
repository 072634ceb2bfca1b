#include "speakers/SVImages.h"

#include <QFile>

QIcon SVImageNamed(const QString &name)
{
    for (const char *extension : {".svg", ".png"}) {
        const QString path = QStringLiteral(":/images/%1%2").arg(name, QLatin1String(extension));
        if (QFile::exists(path))
            return QIcon(path);
    }
    return QIcon();
}
