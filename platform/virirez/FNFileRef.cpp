/*
 * Checks existence when refWithPath makes the reference and again at each exists() call, because a
 * reference can outlive its file.
 */
#include "virirez/FNFileRef.h"

#include <QFileInfo>

std::shared_ptr<FNFileRef> FNFileRef::refWithPath(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    const QFileInfo info(path);
    if (!info.exists())
        return nullptr;
    return std::make_shared<FNFileRef>(info.absoluteFilePath());
}

QString FNFileRef::fileName() const
{
    return QFileInfo(m_path).fileName();
}

bool FNFileRef::exists() const
{
    return QFileInfo::exists(m_path);
}
