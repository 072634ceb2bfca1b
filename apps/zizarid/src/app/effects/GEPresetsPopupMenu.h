#pragma once
/// The presets pop-up of an effects view: shows the preset the model's values stand for, and
/// offers the manual preset, the built-in presets, the user presets, "Save as Preset…" and
/// "Edit User Presets…". Its description record names the presets group ("presetsKey") and how the
/// menu looks; the group is found on first use and followed.
///
/// Main thread only.

#include "foundation/NotificationCenter.h"

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class DadodezModelObject;
class GEPreset;
class GEPresetsGroup;
class GEPresetsList;
class QMenu;

class GEPresetsPopupMenu : public QPushButton
{
public:
    /// The width of the "Presets:" part of a control drawn by painters, and what the menu's minimum
    /// width leaves out.
    static constexpr int kLeftPartWidth = 77;

    /// Groups come from `list` (the shared list when nullptr).
    explicit GEPresetsPopupMenu(QWidget *parent = nullptr, GEPresetsList *list = nullptr);
    ~GEPresetsPopupMenu() override;

    /// The description record (see the keys below).
    void ksSetInfo(const QVariantMap &info);
    /// The model whose values the presets hold and set; not owned, and followed while set.
    void setModelObject(const std::shared_ptr<DadodezModelObject> &model);

    /// Found on first use: "presetsKey" (or the model's value at the group record's
    /// "modelKeyPathForPresetsKey"); nullptr without a key.
    std::shared_ptr<GEPresetsGroup> presetsGroup();
    std::shared_ptr<GEPreset> lastPreset() const { return m_lastPreset; }

    /// Shows the preset the model's values stand for.
    void ksUpdate();
    /// Fills the menu afresh.
    void menuNeedsUpdate(QMenu *menu);
    /// Hides "Manual" when the record asks, and gives preset items their icons.
    void menuWillOpen(QMenu *menu);
    QMenu *presetsMenu() const { return m_menu; }

    /// Whether the standard pop-up is drawn (the record names no left painter).
    bool drawsTraditionalMenu() const { return m_drawsTraditionalMenu; }

    // Actions.
    void selectPreset(const std::shared_ptr<GEPreset> &preset);
    void makePreset();
    void editPresets();
    /// The model's non-nil values at the key paths.
    QVariantMap modelValuesForKeyPaths(const QStringList &keyPaths) const;
    /// Sets each value on the model at its key path.
    void setValuesForKeyPaths(const QVariantMap &values);

private:
    bool recordBool(const QString &key, bool fallback) const;
    QWidget *sheetHost();

    GEPresetsList *m_list;
    QMenu *m_menu = nullptr;
    QVariantMap m_info;
    std::weak_ptr<DadodezModelObject> m_model;
    std::shared_ptr<GEPresetsGroup> m_presetsGroup;
    bool m_groupLookedUp = false;
    std::shared_ptr<GEPreset> m_lastPreset;
    QString m_iconKeyPath;
    bool m_drawsTraditionalMenu = true;
    NotificationObserver m_modelObserver;
    NotificationObserver m_groupObserver;
};
