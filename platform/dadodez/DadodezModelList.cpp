// Ordered sub-models with a sort order, their property-list form, and saving to a file.

#include "dadodez/DadodezModelList.h"

#include "foundation/NameCollator.h"
#include "foundation/PropertyListSerialization.h"

#include <QCollator>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

int DadodezLocalizedStandardCompare(const QString &a, const QString &b)
{
    // The collator is set up once, on the first call, and reused, since a sort compares many
    // pairs.
    static const QCollator collator = FNNameCollator();
    return collator.compare(a, b);
}

void DadodezModelList::addSubModel(const std::shared_ptr<DadodezModelObject> &model)
{
    if (!model)
        return;
    // shared_from_this() throws when no shared_ptr owns the list, so a list must be created
    // through one before it gets sub-models.
    model->setSuperModel(shared_from_this());
    m_subModels.push_back(model);
    sortSubModels();
}

void DadodezModelList::removeSubModel(const DadodezModelObject *model)
{
    // Finds the model by identity: another object with equal contents is not removed.
    const auto found = std::find_if(m_subModels.begin(), m_subModels.end(),
                                    [model](const auto &item) { return item.get() == model; });
    if (found == m_subModels.end())
        return;
    (*found)->setSuperModel(nullptr);
    // Erased after unlinking, because the list may hold the last reference to the model.
    m_subModels.erase(found);
}

void DadodezModelList::removeAllSubModels()
{
    for (const auto &item : m_subModels)
        item->setSuperModel(nullptr);
    m_subModels.clear();
}

bool DadodezModelList::containsSubModel(const DadodezModelObject *model) const
{
    return std::any_of(m_subModels.begin(), m_subModels.end(), [model](const auto &item) { return item.get() == model; });
}

void DadodezModelList::setSortDescriptor(SortDescriptor descriptor)
{
    m_sortDescriptor = std::move(descriptor);
    sortSubModels();
}

void DadodezModelList::sortSubModels()
{
    if (!m_sortDescriptor)
        return;
    // Models that compare equal keep their present order. The descriptor must be a strict
    // ordering: it has to return false for two equal models.
    std::stable_sort(m_subModels.begin(), m_subModels.end(),
                     [this](const auto &a, const auto &b) { return m_sortDescriptor(*a, *b); });
}

// The base list restores no entries; a list that is to be loaded overrides this to build its own
// kind of sub-model.
std::shared_ptr<DadodezModelObject> DadodezModelList::itemFromPlist(const QVariant &plist)
{
    Q_UNUSED(plist);
    return nullptr;
}

QVariant DadodezModelList::ksSaveToPlist() const
{
    QVariantList items;
    for (const auto &item : m_subModels) {
        const QVariant plist = item->ksSaveToPlist();
        if (plist.isValid())
            items.append(plist);
    }
    return QVariantMap{{DadodezModelListSubModelsKey, items}};
}

void DadodezModelList::ksUpdateFromPlist(const QVariant &plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return;
    // Cleared before the entries are looked at, so a dictionary without a "subModels" list leaves
    // the list empty, while a form that is no dictionary changes nothing.
    removeAllSubModels();
    const QVariant items = plist.toMap().value(DadodezModelListSubModelsKey);
    if (items.typeId() != QMetaType::QVariantList)
        return;
    for (const QVariant &entry : items.toList())
        if (auto item = itemFromPlist(entry)) {
            // Linked and appended here rather than through addSubModel(), which would sort after
            // each entry; one sort follows the loop.
            item->setSuperModel(shared_from_this());
            m_subModels.push_back(std::move(item));
        }
    sortSubModels();
}

bool DadodezModelList::loadList()
{
    const QString path = savedListURL();
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QVariant plist = PropertyListSerialization::propertyListWithData(file.readAll());
    // Checked here as well as in ksUpdateFromPlist(), which returns nothing and so could not tell
    // the caller that the file was unusable.
    if (plist.typeId() != QMetaType::QVariantMap)
        return false;
    ksUpdateFromPlist(plist);
    return true;
}

bool DadodezModelList::saveList() const
{
    const QString path = savedListURL();
    if (path.isEmpty())
        return false;
    const QByteArray data = PropertyListSerialization::dataWithPropertyList(ksSaveToPlist(), PropertyListFormat::XML);
    if (data.isEmpty())
        return false;
    // QSaveFile writes to a temporary file and puts it in place on commit(). A failed write makes
    // commit() return false and leaves the previous file untouched, so the result of write() needs
    // no check of its own.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(data);
    return file.commit();
}
