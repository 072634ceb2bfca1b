#pragma once
/// An ordered list of sub-models, each linked back to the list as its super-model, kept sorted by
/// the list's sort order when it has one. Its property-list form holds the sub-models' forms; a
/// list with a saved-list path loads itself from that file and saves itself there.
///
/// Main thread only.

#include "dadodez/DadodezModelObject.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

/// The key of a list's property-list form that holds the sub-models' forms, in order.
inline const QString DadodezModelListSubModelsKey = QStringLiteral("subModels");

/// Compares text the way a file manager sorts names: ignoring case, numbers by their value
/// ("Preset 2" before "Preset 10"); negative, zero or positive.
int DadodezLocalizedStandardCompare(const QString &a, const QString &b);

class DadodezModelList : public DadodezModelObject
{
public:
    /// True when `a` belongs before `b`.
    using SortDescriptor = std::function<bool(const DadodezModelObject &a, const DadodezModelObject &b)>;

    DadodezModelList() = default;

    const std::vector<std::shared_ptr<DadodezModelObject>> &subModels() const { return m_subModels; }
    /// Adds the model (links it to this list) and sorts.
    void addSubModel(const std::shared_ptr<DadodezModelObject> &model);
    /// Removes the model and unlinks it; nothing when it is not in the list.
    void removeSubModel(const DadodezModelObject *model);
    void removeAllSubModels();
    bool containsSubModel(const DadodezModelObject *model) const;

    void setSortDescriptor(SortDescriptor descriptor);
    /// Sorts by the sort order (stable); nothing without one.
    void sortSubModels();

    /// A new sub-model restored from one entry of the list's form; nullptr to skip the entry.
    virtual std::shared_ptr<DadodezModelObject> itemFromPlist(const QVariant &plist);

    /// {"subModels": [each sub-model's form, those without one left out]}.
    QVariant ksSaveToPlist() const override;
    /// Replaces the sub-models with those made from the form's entries (nothing when the form is
    /// not a dictionary).
    void ksUpdateFromPlist(const QVariant &plist) override;

    /// The file the list loads from and saves to; empty for a list that is not saved.
    virtual QString savedListURL() const { return {}; }
    /// Restores from the file; a missing or unreadable file leaves the list as it is (false).
    bool loadList();
    /// Writes the form to the file atomically, as an XML property list; false on failure.
    bool saveList() const;

private:
    std::vector<std::shared_ptr<DadodezModelObject>> m_subModels;
    SortDescriptor m_sortDescriptor;
};
