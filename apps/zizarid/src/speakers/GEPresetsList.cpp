// The list of presets groups and the user's presets file.

#include "speakers/GEPresetsList.h"

#include "foundation/Assert.h"
#include "virirez/FNSystem.h"

#include <QDir>

GEPresetsList &GEPresetsList::sharedList()
{
    static const std::shared_ptr<GEPresetsList> shared =
        listWithSavedPath(QDir(FNAbsolutePathOfUserApplicationSupportFolder()).filePath(kSavedListFileName));
    return *shared;
}

std::shared_ptr<GEPresetsList> GEPresetsList::listWithSavedPath(const QString &path)
{
    auto list = std::make_shared<GEPresetsList>();
    list->m_savedPath = path;
    // A missing or unreadable file leaves the list empty: groups are made when asked for.
    list->loadList();
    return list;
}

std::shared_ptr<GEPresetsGroup> GEPresetsList::presetsGroupForKey(const QString &key)
{
    for (const auto &item : subModels()) {
        auto group = std::static_pointer_cast<GEPresetsGroup>(item);
        if (group->key() != key)
            continue;
        // A group read from the file before its description was registered gets it now: without
        // it the group would have no value keys, and its presets would hold nothing.
        if (!group->info()) {
            if (const auto info = DadodezInfo::infoForKey(group->infoKey().isEmpty() ? key : group->infoKey())) {
                group->setInfo(info);
                group->setInfoKey(info->key());
                group->loadBuiltInPresets();
            }
        }
        return group;
    }
    std::shared_ptr<GEPresetsGroup> group;
    if (const auto info = DadodezInfo::infoForKey(key)) {
        group = std::dynamic_pointer_cast<GEPresetsGroup>(info->makeObject());
        FN_ASSERT(group, "a presets group's record names a presets group");
    } else {
        group = std::make_shared<GEPresetsGroup>();
    }
    group->setKey(key);
    addSubModel(group);
    return group;
}

std::shared_ptr<DadodezModelObject> GEPresetsList::itemFromPlist(const QVariant &plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return nullptr;
    auto group = std::make_shared<GEPresetsGroup>();
    group->ksUpdateFromPlist(plist);
    return group;
}
