#pragma once
/// The icons the source menu shows for what it offers besides ordinary applications.

#include <QIcon>
#include <QSize>
#include <QString>

class LMKAudioSourceMenu
{
public:
    /// The icon of the special source of that name; a null icon for any other name.
    static QIcon iconForSpecialApp(const QString &name, const QSize &size);
    /// The icon of an audio input device.
    static QIcon deviceIconOfSize(const QSize &size);
};
