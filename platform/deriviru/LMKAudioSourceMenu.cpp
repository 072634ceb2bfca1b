#include "deriviru/LMKAudioSourceMenu.h"

#include "deriviru/LMKSpecialApps.h"

QIcon LMKAudioSourceMenu::iconForSpecialApp(const QString &name, const QSize &size)
{
    QString themeName;
    if (name == LMKSpecialAppAllSpeechServices)
        themeName = QStringLiteral("preferences-desktop-accessibility");
    else if (name == LMKSpecialAppBackgroundSounds || name == LMKSpecialAppOldBackgroundSound)
        themeName = QStringLiteral("preferences-desktop-sound");
    if (themeName.isEmpty())
        return {};
    // The theme may lack the icon; the source then shows its generic one.
    const QIcon icon = QIcon::fromTheme(themeName, QIcon::fromTheme(QStringLiteral("audio-x-generic")));
    Q_UNUSED(size) // every size the theme has is kept; the caller picks
    return icon;
}

QIcon LMKAudioSourceMenu::deviceIconOfSize(const QSize &)
{
    return QIcon::fromTheme(QStringLiteral("audio-input-microphone"));
}
