/*
 * Keeps a list widget in step with the user presets of one group and turns edits in the list into
 * changes of that group. Rows hold a preset's address, and presetForItem looks it up in the group
 * each time, so a row does not keep its preset alive. ksUpdate is the one place that builds rows;
 * group notifications, deletions and re-sorting end there. m_updating is the shared guard: while
 * it is set, changes to the rows are not taken for renames and group notifications do not refresh
 * the list. Hiding the window keeps the group and the rows for the next showing.
 */
#include "app/effects/GEPresetsWindowController.h"

#include "app/CWTemplateImage.h"
#include "app/effects/GESparklines.h"
#include "dadodez/DadodezModelObject.h"
#include "speakers/GEPreset.h"
#include "speakers/GEPresetsGroup.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The owner sits in a function-local static, made on first call, and is handed out by reference so
// that dropSharedController can empty it and sharedController can fill it again.
std::unique_ptr<GEPresetsWindowController> &sharedInstance()
{
    static std::unique_ptr<GEPresetsWindowController> instance;
    return instance;
}

// Holds the address of the row's preset as an integer. It serves for comparison and is not
// dereferenced.
constexpr int kPresetRole = Qt::UserRole + 1;

/// Escape orders the window out rather than rejecting it.
class PresetsDialog : public QDialog
{
public:
    explicit PresetsDialog(GEPresetsWindowController &controller) : m_controller(controller) {}

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // The event ends here: passed on, Escape would make QDialog call reject, past
        // dissmissButton and its clearing of the focus.
        if (event->key() == Qt::Key_Escape) {
            m_controller.cancelOperation();
            return;
        }
        QDialog::keyPressEvent(event);
    }

private:
    GEPresetsWindowController &m_controller;
};

} // namespace

GEPresetsWindowController &GEPresetsWindowController::sharedController()
{
    // An application object has to exist by now, for the widgets and for the connection. The
    // window is the connection's context, so dropping the instance ends its connection too, and a
    // new instance makes its own.
    if (!sharedInstance()) {
        sharedInstance() = std::make_unique<GEPresetsWindowController>();
        // Its window goes while the application still runs, not among the statics after it.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, sharedInstance()->m_window,
                         [] { dropSharedController(); });
    }
    return *sharedInstance();
}

GEPresetsWindowController *GEPresetsWindowController::existingSharedController()
{
    return sharedInstance().get();
}

void GEPresetsWindowController::dropSharedController()
{
    sharedInstance().reset();
}

GEPresetsWindowController::GEPresetsWindowController()
{
    // Every other widget made here is a descendant of this window, so deleting the window deletes
    // them all.
    m_window = new PresetsDialog(*this);
    m_window->setObjectName(QStringLiteral("PresetsWindow"));
    m_window->setWindowTitle(QObject::tr("Presets"));
    m_window->setSizeGripEnabled(true);
    auto *layout = new QVBoxLayout(m_window);

    m_headerView = new QLabel(QObject::tr("Double-click a preset to rename it."), m_window);
    m_headerView->setObjectName(QStringLiteral("headerView"));
    m_headerView->setWordWrap(true);
    layout->addWidget(m_headerView);

    m_listView = new QListWidget(m_window);
    m_listView->setObjectName(QStringLiteral("presetsList"));
    m_listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_listView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    m_listView->setIconSize(GESparklines::kSize.toSize());
    m_listView->setAccessibleName(QObject::tr("User Presets"));
    layout->addWidget(m_listView, 1);

    m_toolBarView = new QWidget(m_window);
    m_toolBarView->setObjectName(QStringLiteral("bottomBar"));
    auto *bar = new QHBoxLayout(m_toolBarView);
    bar->setContentsMargins(0, 0, 0, 0);
    m_deleteButton = new QPushButton(m_toolBarView);
    m_deleteButton->setObjectName(QStringLiteral("deleteButton"));
    // With auto-default off on both buttons, neither becomes the dialog's default, so Return used
    // to end a rename cannot press Delete or Done.
    m_deleteButton->setAutoDefault(false);
    m_dismissButton = new QPushButton(QObject::tr("Done"), m_toolBarView);
    m_dismissButton->setObjectName(QStringLiteral("dismissButton"));
    m_dismissButton->setAutoDefault(false);
    bar->addWidget(m_deleteButton);
    bar->addStretch(1);
    bar->addWidget(m_dismissButton);
    layout->addWidget(m_toolBarView);
    m_window->resize(320, 300);

    QObject::connect(m_deleteButton, &QPushButton::clicked, m_window, [this] { deleteSelectedPresets(); });
    QObject::connect(m_dismissButton, &QPushButton::clicked, m_window, [this] { dissmissButton(); });
    QObject::connect(m_listView, &QListWidget::itemSelectionChanged, m_window, [this] { updateButtons(); });
    // The signal comes for a change of any item data, so the text and icons that ksUpdate writes
    // raise it too. The guard keeps those from being handled as renames.
    QObject::connect(m_listView, &QListWidget::itemChanged, m_window, [this](QListWidgetItem *item) {
        if (!m_updating)
            renameFinished(item, false);
    });
    // Return ends an edit with a submit hint; leaving the field ends it without one.
    QObject::connect(m_listView->itemDelegate(), &QAbstractItemDelegate::closeEditor, m_window,
                     [this](QWidget *, QAbstractItemDelegate::EndEditHint hint) {
                         // The delay is int(0.2 * 1000) = 200 ms. With the window as context, the
                         // timer does nothing if the window has been deleted by then.
                         if (hint == QAbstractItemDelegate::SubmitModelCache)
                             QTimer::singleShot(int(kResortDelay * 1000), m_window, [this] { resortAndReveal(); });
                         else
                             m_dismissButton->setFocus();
                     });
    // The delete button was made without a title; this gives it one and disables it while nothing
    // is selected.
    updateButtons();
}

GEPresetsWindowController::~GEPresetsWindowController()
{
    // Observers go first, so no notification can reach a controller whose widgets are being
    // deleted. As a sheet the window is a child of its host and may have gone with it; the
    // QPointer is then null and delete does nothing. Widgets cannot be destroyed properly once the
    // application object is gone, hence the test.
    m_groupObserver.removeAll();
    if (QCoreApplication::instance())
        delete m_window.data();
}

// Setting the same group again just refreshes. For another group the old observers and rows go
// before the new ones come, so no row refers to a preset of the former group. The group is held
// weakly; once it is gone, the next ksUpdate empties the list.
void GEPresetsWindowController::setPresetsGroup(const std::shared_ptr<GEPresetsGroup> &group)
{
    if (group != m_presetsGroup.lock()) {
        m_groupObserver.removeAll();
        m_presetsGroup = group;
        m_listView->clearSelection();
        m_listView->clear();
        if (group) {
            const void *object = static_cast<DadodezModelObject *>(group.get());
            const auto refresh = [this](const Notification &) {
                if (!m_updating)
                    ksUpdate();
            };
            m_groupObserver.observe(DadodezModelObjectDidChangeNotification, object, refresh);
            m_groupObserver.observe(DadodezModelObjectDidCommitNotification, object, refresh);
        }
    }
    ksUpdate();
}

// Compares rows and presets by position and rebuilds the list only on a difference, so a plain
// change of name or values leaves the items and selection in place. Example: rows A, B, C with B
// selected, and B is removed from the group. Three rows against two presets means a rebuild to A
// and C, and B's entry among the selected is nullptr, which matches no preset.
void GEPresetsWindowController::ksUpdate()
{
    const auto group = m_presetsGroup.lock();
    const auto presets = group ? group->userPresets() : std::vector<std::shared_ptr<GEPreset>>{};
    // Rows follow the presets in the group's order; the selection stays with its presets.
    bool same = m_listView->count() == qsizetype(presets.size());
    for (int row = 0; same && row < m_listView->count(); ++row)
        same = presetForItem(m_listView->item(row)) == presets[size_t(row)];
    // Set before the first row changes, because setText, setData and setIcon each raise
    // itemChanged. It is a plain flag, not a count, and is cleared below, so a caller that has set
    // it must be finished with it before calling ksUpdate.
    m_updating = true;
    if (!same) {
        QList<const GEPreset *> selected;
        for (QListWidgetItem *item : m_listView->selectedItems())
            selected << presetForItem(item).get();
        m_listView->clear();
        for (const auto &preset : presets) {
            // The constructor puts the item into the list at once, which setSelected below needs:
            // an item outside a list has no selection to change.
            auto *item = new QListWidgetItem(m_listView);
            item->setFlags(item->flags() | Qt::ItemIsEditable);
            item->setData(kPresetRole, QVariant::fromValue(quintptr(preset.get())));
            item->setSelected(selected.contains(preset.get()));
        }
    }
    const QColor ink = m_listView->palette().color(QPalette::Text);
    for (int row = 0; row < m_listView->count(); ++row) {
        QListWidgetItem *item = m_listView->item(row);
        const auto preset = presetForItem(item);
        if (!preset)
            continue;
        if (item->text() != preset->name())
            item->setText(preset->name());
        // Icons are made anew on each pass because a preset's values can change while its row
        // stays. The sparkline is a white shape and is recoloured here with the list's text
        // colour.
        item->setIcon(QIcon(QPixmap::fromImage(CWTemplateImage(GESparklines::sparklineForPreset(*preset), ink))));
    }
    m_updating = false;
    if (group && m_window->windowTitle() != group->displayName())
        m_window->setWindowTitle(group->displayName());
    updateButtons();
}

// Each row carries the address of a preset, so nullptr finds no row; resortAndReveal relies on
// this when nothing is selected.
QListWidgetItem *GEPresetsWindowController::itemForPreset(const GEPreset *preset) const
{
    for (int row = 0; row < m_listView->count(); ++row)
        if (m_listView->item(row)->data(kPresetRole).value<quintptr>() == quintptr(preset))
            return m_listView->item(row);
    return nullptr;
}

std::shared_ptr<GEPreset> GEPresetsWindowController::presetForItem(const QListWidgetItem *item) const
{
    const auto group = m_presetsGroup.lock();
    if (!item || !group)
        return nullptr;
    // The stored address is matched against the group's present user presets, so a row whose
    // preset has been removed gives nullptr instead of a dangling pointer.
    const quintptr key = item->data(kPresetRole).value<quintptr>();
    for (const auto &preset : group->userPresets())
        if (quintptr(preset.get()) == key)
            return preset;
    return nullptr;
}

QString GEPresetsWindowController::deleteBtnTitle() const
{
    return m_listView->selectedItems().size() == 1 ? QObject::tr("Delete Preset") : QObject::tr("Delete Presets");
}

bool GEPresetsWindowController::disableDeleteBtn() const
{
    return m_listView->selectedItems().isEmpty();
}

void GEPresetsWindowController::updateButtons()
{
    m_deleteButton->setText(deleteBtnTitle());
    m_deleteButton->setEnabled(!disableDeleteBtn());
}

void GEPresetsWindowController::deleteSelectedPresets()
{
    const auto group = m_presetsGroup.lock();
    if (!group)
        return;
    // The presets are collected before the first removal, and the shared pointers keep them alive
    // until the end of the method.
    std::vector<std::shared_ptr<GEPreset>> doomed;
    for (QListWidgetItem *item : m_listView->selectedItems())
        if (auto preset = presetForItem(item))
            doomed.push_back(std::move(preset));
    if (doomed.empty())
        return;
    // Group notifications are held off during the removals, so the rows are rebuilt once at the
    // end and not in between. The flag is cleared before ksUpdate, which uses it itself.
    m_updating = true;
    for (const auto &preset : doomed)
        group->removeSubModel(preset.get());
    group->modelChanged();
    group->commitModel();
    m_updating = false;
    ksUpdate();
}

void GEPresetsWindowController::renameFinished(QListWidgetItem *item, bool)
{
    const auto preset = presetForItem(item);
    if (!preset)
        return;
    // The guard covers both the notifications from the commit and the itemChanged from setText
    // below, which would otherwise call this method again.
    m_updating = true;
    preset->setName(item->text().trimmed());
    preset->commitModel(); // makes the name unique in the group
    // The stored name can differ from what was typed, by trimming or by being made unique, so it
    // is written back: "  Rock " shows as "Rock" if that name is free.
    if (item->text() != preset->name())
        item->setText(preset->name());
    m_updating = false;
}

void GEPresetsWindowController::resortAndReveal()
{
    const auto group = m_presetsGroup.lock();
    if (!group)
        return;
    // The preset is noted before sorting because ksUpdate may delete the rows, and an item pointer
    // would not survive that. With no selection, value(0) is nullptr and so is the preset.
    QListWidgetItem *current = m_listView->selectedItems().value(0);
    const auto selected = presetForItem(current);
    group->sortSubModels();
    ksUpdate();
    if (QListWidgetItem *item = itemForPreset(selected.get()))
        m_listView->scrollToItem(item);
    m_dismissButton->setFocus();
}

void GEPresetsWindowController::showPresetsWindow()
{
    showPresetsWindowAsSheet(nullptr);
}

void GEPresetsWindowController::showPresetsWindowAsSheet(QWidget *host)
{
    ksUpdate();
    if (host) {
        // setParent also hides the window, so it is called only when the parent really changes,
        // and show follows in either case.
        if (m_window->parentWidget() != host->window())
            m_window->setParent(host->window(), Qt::Sheet);
        // Modality is set before show, since a change to a visible window takes effect only after
        // it is hidden and shown again.
        m_window->setWindowModality(Qt::WindowModal);
    } else {
        if (m_window->parentWidget())
            m_window->setParent(nullptr, Qt::Dialog);
        m_window->setWindowModality(Qt::NonModal);
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void GEPresetsWindowController::showPresetsGroup(const std::shared_ptr<GEPresetsGroup> &group, QWidget *host)
{
    setPresetsGroup(group);
    showPresetsWindowAsSheet(host);
    m_dismissButton->setFocus();
}

void GEPresetsWindowController::showPresetForEdit(const std::shared_ptr<GEPreset> &preset, QWidget *host)
{
    if (!preset)
        return;
    setPresetsGroup(preset->presetsGroup());
    ksUpdate();
    m_listView->clearSelection();
    // The pointer stays valid through the showing below: its ksUpdate finds the rows already in
    // line with the group and does not rebuild them. A preset without a group leaves the list
    // empty, and then the window is just shown.
    QListWidgetItem *item = itemForPreset(preset.get());
    showPresetsWindowAsSheet(host);
    if (!item)
        return;
    item->setSelected(true);
    m_listView->setCurrentItem(item);
    m_listView->scrollToItem(item);
    m_listView->setFocus();
    // Editing starts last, when the window is shown, the row is current and in view, and the list
    // has the focus.
    m_listView->editItem(item);
}

void GEPresetsWindowController::dissmissButton()
{
    // Losing the focus makes the item delegate commit an open name editor, so a name still being
    // typed is kept. Focus in another window is left alone.
    if (QWidget *focus = QApplication::focusWidget(); focus && m_window->isAncestorOf(focus))
        focus->clearFocus();
    m_window->hide();
}
