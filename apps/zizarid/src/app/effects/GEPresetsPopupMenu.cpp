/*
 * Drives a push button whose label and icon follow a model's values and whose menu is rebuilt each
 * time it is about to show. Data runs in a loop: picking an item writes a preset into the model,
 * the model's notifications call ksUpdate, and ksUpdate matches the values against the group again
 * and sets the label. m_lastPreset holds the latest match and decides which item gets the check
 * mark. The model is held weakly, and without it the refresh and the actions return without
 * effect. The group is looked up once, so the record has to be set before the first call that
 * needs it.
 */
#include "app/effects/GEPresetsPopupMenu.h"

#include "app/effects/GEPresetsWindowController.h"
#include "dadodez/DadodezInfo.h"
#include "dadodez/DadodezModelObject.h"
#include "speakers/GEPreset.h"
#include "speakers/GEPresetsGroup.h"
#include "speakers/GEPresetsList.h"
#include "virirez/FNDebugCenter.h"

#include <QActionGroup>
#include <QMenu>
#include <QPixmap>
#include <QStyleOptionMenuItem>

#include <algorithm>

namespace {

// These strings are looked up in description records and have to match them letter for letter.
// kModelKeyPathForPresetsKey is read from the group's record, the others from the button's own.
const QString kPresetsKey = QStringLiteral("presetsKey");
const QString kModelKeyPathForPresetsKey = QStringLiteral("modelKeyPathForPresetsKey");
const QString kShowManualPreset = QStringLiteral("dadodezShowManualPreset");
const QString kPresetWindowIsSheet = QStringLiteral("dadodezPresetWindowIsSheet");
const QString kBuiltInPresetsItemTitle = QStringLiteral("dadodezBuiltInPresetsItemTitle");
const QString kBuiltInPresetsAppearInSubmenu = QStringLiteral("dadodezBuiltInPresetsAppearInSubmenu");
const QString kShowPresetManagementItems = QStringLiteral("dadodezShowPresetManagementItems");
const QString kIconKeyPath = QStringLiteral("dadodezIconKeyPath");
const QString kLeftBackPainter = QStringLiteral("dadodezLeftBackPainter");
const QString kLeftForePainter = QStringLiteral("dadodezLeftForePainter");

/// What a preset item carries: its indentation and, for the icons, its preset.
const char *const kIndentationProperty = "indentationLevel";
// The value is the preset's address as an integer. menuWillOpen compares it with the addresses of
// the group's presets and does not turn it back into a pointer.
const char *const kPresetProperty = "preset";

/// Draws each item set in by its indentation level, as the titles of its sections stand out.
class IndentingMenu : public QMenu
{
public:
    using QMenu::QMenu;

protected:
    // The padding goes into the style option, not the action, so the action's text stays the bare
    // name that menuWillOpen compares. Level 1 puts four spaces in front; an action without the
    // property reads as level 0 and is left alone.
    void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override
    {
        QMenu::initStyleOption(option, action);
        if (const int level = action ? action->property(kIndentationProperty).toInt() : 0; level > 0)
            option->text = QString(level * 4, QLatin1Char(' ')) + option->text;
    }
};

// Takes an icon as it is, wraps a pixmap, and gives a null icon for anything else, also when the
// icon or pixmap is itself null.
QIcon iconFromValue(const QVariant &value)
{
    if (value.canConvert<QIcon>() && !value.value<QIcon>().isNull())
        return value.value<QIcon>();
    if (value.canConvert<QPixmap>() && !value.value<QPixmap>().isNull())
        return QIcon(value.value<QPixmap>());
    return {};
}

} // namespace

// The list is kept as a plain pointer and not owned, so a list passed in has to outlive the
// button.
GEPresetsPopupMenu::GEPresetsPopupMenu(QWidget *parent, GEPresetsList *list)
    : QPushButton(parent), m_list(list ? list : &GEPresetsList::sharedList())
{
    setObjectName(QStringLiteral("presetsPopupMenu"));
    m_menu = new IndentingMenu(this);
    m_menu->setObjectName(QStringLiteral("presetsMenu"));
    setMenu(m_menu);
    // The order counts: menuNeedsUpdate clears and refills the menu, and menuWillOpen then hides
    // items and sets icons on what it finds there.
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        menuNeedsUpdate(m_menu);
        menuWillOpen(m_menu);
    });
}

GEPresetsPopupMenu::~GEPresetsPopupMenu() = default;

// Stores the record without refreshing the label or repeating the group lookup. It belongs before
// setModelObject, whose ksUpdate can trigger that lookup and so fix the group.
void GEPresetsPopupMenu::ksSetInfo(const QVariantMap &info)
{
    m_info = info;
    m_iconKeyPath = info.value(kIconKeyPath).toString();
    // Either painter key is enough to turn the standard drawing off; the test is for presence,
    // whatever the value.
    m_drawsTraditionalMenu = !info.contains(kLeftForePainter) && !info.contains(kLeftBackPainter);
}

void GEPresetsPopupMenu::setModelObject(const std::shared_ptr<DadodezModelObject> &model)
{
    // The old model's observers go first, so its later changes no longer refresh this button. With
    // nullptr, ksUpdate returns early and the label and icon stay as they were.
    m_modelObserver.removeAll();
    m_model = model;
    if (model) {
        const auto refresh = [this](const Notification &) { ksUpdate(); };
        m_modelObserver.observe(DadodezModelObjectDidChangeNotification, model.get(), refresh);
        m_modelObserver.observe(DadodezModelObjectDidCommitNotification, model.get(), refresh);
    }
    ksUpdate();
}

bool GEPresetsPopupMenu::recordBool(const QString &key, bool fallback) const
{
    // Presence is tested apart from the value, so a stored false wins over a fallback of true.
    return m_info.contains(key) ? m_info.value(key).toBool() : fallback;
}

std::shared_ptr<GEPresetsGroup> GEPresetsPopupMenu::presetsGroup()
{
    // The outcome of the first lookup is final, a missing key included: later calls return the
    // same group or nullptr without trying again.
    if (m_groupLookedUp)
        return m_presetsGroup;
    m_groupLookedUp = true;
    QString key = m_info.value(kPresetsKey).toString();
    if (!key.isEmpty()) {
        if (const auto groupInfo = DadodezInfo::infoForKey(key)) {
            // When the group's record names a key path, the model's value there replaces the key:
            // with presetsKey "A" and a model value "B", group "B" is used. An empty value ends in
            // nullptr below. Without a key path or a model the first key stands.
            const QString keyPath = groupInfo->valueForKey(kModelKeyPathForPresetsKey).toString();
            const auto model = m_model.lock();
            if (!keyPath.isEmpty() && model)
                key = model->valueForKeyPath(keyPath).toString();
        }
    }
    if (key.isEmpty()) {
        FN_DEBUG_LOG(QStringLiteral("Presets"), "No presets key found");
        return nullptr;
    }
    m_presetsGroup = m_list->presetsGroupForKey(key);
    if (!m_presetsGroup->info())
        m_presetsGroup->setInfo(DadodezInfo::infoForKey(key));
    const auto refresh = [this](const Notification &) { ksUpdate(); };
    // A void pointer carries no type to adjust it later, so the cast to the base class comes
    // first; a base part can sit at another address than the whole object.
    const void *object = static_cast<DadodezModelObject *>(m_presetsGroup.get());
    m_groupObserver.observe(DadodezModelObjectDidChangeNotification, object, refresh);
    m_groupObserver.observe(DadodezModelObjectDidCommitNotification, object, refresh);
    return m_presetsGroup;
}

void GEPresetsPopupMenu::ksUpdate()
{
    const auto model = m_model.lock();
    const auto group = model ? presetsGroup() : nullptr;
    if (!group)
        return;
    const QVariantMap values = group->valuesFromModelObject(*model);
    // Only a user preset belongs to the group: a built-in or the manual preset is looked for again,
    // so that a user preset saved from these values is shown as soon as there is one.
    const bool stillThere = m_lastPreset && m_lastPreset->presetsGroup() == group;
    if (!(stillThere && m_lastPreset->isEqualToValues(values))) {
        // The result is dereferenced at once, so findPresetForValues has to give a preset for
        // whatever values come in.
        m_lastPreset = group->findPresetForValues(values);
        setIcon(m_iconKeyPath.isEmpty() ? QIcon() : iconFromValue(m_lastPreset->valueForKeyPath(m_iconKeyPath)));
    }
    // Set on each pass, not just on a new match, because the same preset may have been renamed
    // since.
    setText(m_lastPreset->name());
}

void GEPresetsPopupMenu::menuNeedsUpdate(QMenu *menu)
{
    const auto model = m_model.lock();
    const auto group = model ? presetsGroup() : nullptr;
    if (!group)
        return;
    // Brings m_lastPreset up to date before the items are built, since the check mark goes to the
    // item equal to it.
    ksUpdate();
    menu->clear();
    // An action group is exclusive by default, so at most one item is checked across the menu and
    // its submenu together.
    auto *selectable = new QActionGroup(menu);
    const auto addPreset = [&](QMenu *into, const std::shared_ptr<GEPreset> &preset, int indentation) {
        QAction *item = into->addAction(preset->name());
        item->setProperty(kIndentationProperty, indentation);
        item->setProperty(kPresetProperty, QVariant::fromValue(quintptr(preset.get())));
        item->setCheckable(true);
        item->setChecked(preset == m_lastPreset);
        selectable->addAction(item);
        // The lambda holds a shared pointer, so the preset lives as long as its item can trigger
        // it, even if the group drops it meanwhile.
        connect(item, &QAction::triggered, this, [this, preset] { selectPreset(preset); });
        if (preset == m_lastPreset)
            menu->setActiveAction(item);
        return item;
    };
    addPreset(menu, group->manualPreset(), 0);

    if (!group->builtInPresets().empty()) {
        menu->addSeparator();
        const QString title = m_info.value(kBuiltInPresetsItemTitle, QObject::tr("Built-In Presets")).toString();
        QMenu *into = menu;
        if (recordBool(kBuiltInPresetsAppearInSubmenu, false)) {
            into = new IndentingMenu(title, menu);
            menu->addMenu(into);
        } else {
            // A disabled action serves as the section title. It has no preset property, so
            // menuWillOpen gives it no icon.
            menu->addAction(title)->setEnabled(false);
        }
        for (const auto &preset : group->builtInPresets())
            addPreset(into, preset, 1);
    }
    const auto user = group->userPresets();
    if (!user.empty()) {
        menu->addSeparator();
        menu->addAction(QObject::tr("User Presets"))->setEnabled(false);
        for (const auto &preset : user)
            addPreset(menu, preset, 1);
    }
    if (recordBool(kShowPresetManagementItems, true)) {
        menu->addSeparator();
        QAction *save = menu->addAction(QObject::tr("Save as Preset…"));
        save->setObjectName(QStringLiteral("makePreset"));
        connect(save, &QAction::triggered, this, [this] { makePreset(); });
        QAction *edit = menu->addAction(QObject::tr("Edit User Presets…"));
        edit->setObjectName(QStringLiteral("editPresets"));
        edit->setEnabled(!user.empty());
        connect(edit, &QAction::triggered, this, [this] { editPresets(); });
    }
    // The menu measures its items without their indentation: room for it is added.
    menu->setMinimumWidth(0);
    // The old minimum is reset above because it counts into the size hint, and the menu could
    // otherwise grow with each opening. Example: a hint of 180 plus 16 for four spaces makes 196;
    // a button 300 wide gives 300 - 77 = 223, which wins.
    const int indented = menu->sizeHint().width() + menu->fontMetrics().horizontalAdvance(QString(4, QLatin1Char(' ')));
    menu->setMinimumWidth(std::max(width() - kLeftPartWidth, indented));
}

void GEPresetsPopupMenu::menuWillOpen(QMenu *menu)
{
    const auto group = presetsGroup();
    if (!group)
        return;
    for (QAction *item : menu->actions()) {
        if (item->text() == GEPresetsGroup::kManualPresetName && !recordBool(kShowManualPreset, true))
            item->setVisible(false);
        if (m_iconKeyPath.isEmpty() || !item->property(kPresetProperty).isValid())
            continue;
        // The address is searched among the group's present presets, so an item whose preset is in
        // neither list is skipped.
        const quintptr key = item->property(kPresetProperty).value<quintptr>();
        std::shared_ptr<GEPreset> preset;
        for (const auto &candidate : group->userPresets())
            if (quintptr(candidate.get()) == key)
                preset = candidate;
        for (const auto &candidate : group->builtInPresets())
            if (quintptr(candidate.get()) == key)
                preset = candidate;
        if (!preset)
            continue;
        if (const QIcon icon = iconFromValue(preset->valueForKeyPath(m_iconKeyPath)); !icon.isNull()) {
            item->setIcon(icon);
            // An icon takes the place of the indentation; an item without one stays set in.
            item->setProperty(kIndentationProperty, 0);
        }
    }
}

// Writes the preset into the model, then reports the change and commits it. The label is not set
// here: it follows through the observers from setModelObject.
void GEPresetsPopupMenu::selectPreset(const std::shared_ptr<GEPreset> &preset)
{
    const auto model = m_model.lock();
    if (!model || !preset)
        return;
    preset->applyToModelObject(*model);
    model->modelChanged();
    model->commitModel();
}

QWidget *GEPresetsPopupMenu::sheetHost()
{
    return recordBool(kPresetWindowIsSheet, false) ? window() : nullptr;
}

void GEPresetsPopupMenu::makePreset()
{
    const auto model = m_model.lock();
    const auto group = model ? presetsGroup() : nullptr;
    if (!group)
        return;
    // The preset is committed before the window opens, so the rename starts from the name it has
    // after the commit.
    const auto preset = group->presetFromModelObject(*model);
    preset->commitModel();
    GEPresetsWindowController::sharedController().showPresetForEdit(preset, sheetHost());
}

void GEPresetsPopupMenu::editPresets()
{
    const auto model = m_model.lock();
    const auto group = model ? presetsGroup() : nullptr;
    if (!group)
        return;
    const auto preset = group->presetFromModelObjectDontMake(*model);
    // A match that belongs to a group opens with its name being edited; no match, or one without a
    // group, shows the whole list.
    if (preset && preset->presetsGroup())
        GEPresetsWindowController::sharedController().showPresetForEdit(preset, sheetHost());
    else
        GEPresetsWindowController::sharedController().showPresetsGroup(group, sheetHost());
}

QVariantMap GEPresetsPopupMenu::modelValuesForKeyPaths(const QStringList &keyPaths) const
{
    QVariantMap values;
    // A key path with an invalid value is left out, so callers have to test for presence. Without
    // a model the map is empty.
    if (const auto model = m_model.lock())
        for (const QString &keyPath : keyPaths)
            if (const QVariant value = model->valueForKeyPath(keyPath); value.isValid())
                values.insert(keyPath, value);
    return values;
}

void GEPresetsPopupMenu::setValuesForKeyPaths(const QVariantMap &values)
{
    // Unlike selectPreset, this does not call modelChanged or commitModel after the values are
    // set.
    if (const auto model = m_model.lock())
        for (auto it = values.begin(); it != values.end(); ++it)
            model->setValueForKeyPath(it.value(), it.key());
}
