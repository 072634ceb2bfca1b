#pragma once
/// Every presets group, saved as one file of the user's: "CustomPresets.plist" in the
/// application's data folder. Read once when the list is made; written by the application at
/// quit. Only user presets are saved, of groups that have both their keys.
///
/// Main thread only.

#include "dadodez/DadodezModelList.h"
#include "speakers/GEPresetsGroup.h"

#include <QString>

#include <memory>

class GEPresetsList : public DadodezModelList
{
public:
    static inline const QString kSavedListFileName = QStringLiteral("CustomPresets.plist");

    /// The shared list, made (and loaded) on first use.
    static GEPresetsList &sharedList();
    /// A list saved at `path` (empty: not saved), loaded from it.
    static std::shared_ptr<GEPresetsList> listWithSavedPath(const QString &path);

    /// The group of that key, made (from its description record when there is one) and added
    /// when the list has none. A group of the list without a record is given its record when one
    /// has been registered since.
    std::shared_ptr<GEPresetsGroup> presetsGroupForKey(const QString &key);

    /// The data folder's "CustomPresets.plist" for the shared list.
    QString savedListURL() const override { return m_savedPath; }
    std::shared_ptr<DadodezModelObject> itemFromPlist(const QVariant &plist) override;

private:
    QString m_savedPath;
};
