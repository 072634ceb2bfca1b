#pragma once
/// What the source menu tells its owner: the user's choice of what to capture, and the list of
/// recent applications, which the owner keeps (the menu only holds it while it runs).

#include <QIcon>
#include <QString>
#include <QVariantList>

#include <memory>

class FNApplicationReference;
class LMKAudioDevice;

class LMKAudioSourceMenuDelegate
{
public:
    virtual ~LMKAudioSourceMenuDelegate() = default;

    /// An ordinary application, by its path (its .desktop file or its program).
    virtual void sourceMenuDidSelectApplication(const QString &path) = 0;
    /// A special source (it has no file: it is known by its reference), with the name and icon
    /// the menu shows it by.
    virtual void sourceMenuDidSelectSpecialApplication(std::shared_ptr<FNApplicationReference> application,
                                                       const QString &customName, const QIcon &customIcon) = 0;
    virtual void sourceMenuDidSelectSystemAudio() = 0;
    virtual void sourceMenuDidSelectAudioDevice(std::shared_ptr<LMKAudioDevice> device) = 0;
    /// The recent applications changed: keep `list` (entries are paths, or dictionaries for
    /// special sources) and give it back through sourceMenuWillLoadRecents.
    virtual void sourceMenuDidUpdateRecents(const QVariantList &list) = 0;
    /// The menu is about to read the recents: `list` holds what it has; replace it with what is kept.
    virtual void sourceMenuWillLoadRecents(QVariantList &list) = 0;
};
