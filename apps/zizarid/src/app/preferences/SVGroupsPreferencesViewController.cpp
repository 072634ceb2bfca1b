/*
 * Edits speaker groups in two linked tables: selecting a group on the left fills the right one
 * with its possible members, ticked where they belong. Row n of each table stands for element n of
 * `_groups` or `_speakers`, so a vector and its table must change together. User edits arrive as
 * `itemChanged`, are applied to the group object and then saved through the cabinet. Code that
 * fills a table blocks its signals, since the same signal would otherwise treat the filling as
 * edits.
 */
#include "app/preferences/SVPreferencesPanes.h"
#include "app/preferences/SVPreferencesTables.h"

#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVGroupSpeaker.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

SVGroupsPreferencesViewController::SVGroupsPreferencesViewController(SVPreferencesEnvironment environment)
    : m_environment(std::move(environment))
{
    m_view->setObjectName(QStringLiteral("SVGroupsPreferencesView"));
    _groupsTable = new QTableWidget(0, 1);
    _groupsTable->setObjectName(QStringLiteral("_groupsTable"));
    _groupsTable->setHorizontalHeaderLabels({tr("Groups")});
    _groupsTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    _groupsTable->verticalHeader()->hide();
    _groupsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    _groupsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    _groupsTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                  | QAbstractItemView::SelectedClicked);
    _groupsTable->setShowGrid(false);
    svprefs::nameCornerButton(_groupsTable);

    _plusButton = new QPushButton(QStringLiteral("+"));
    _plusButton->setObjectName(QStringLiteral("_plusButton"));
    _plusButton->setAccessibleName(tr("Add Group"));
    _plusButton->setToolTip(tr("Add Group"));
    _minusButton = new QPushButton(QStringLiteral("−"));
    _minusButton->setObjectName(QStringLiteral("_minusButton"));
    _minusButton->setAccessibleName(tr("Remove Group"));
    _minusButton->setToolTip(tr("Remove Group"));
    // Makes the buttons nearly square: a height hint of 24 gives a width of 32.
    for (QPushButton *button : {_plusButton, _minusButton})
        button->setFixedWidth(button->sizeHint().height() + 8);

    _speakersTable = svprefs::makeSpeakerTable(QStringLiteral("_speakersTable"), tr("Member"));

    auto *groupsColumn = new QVBoxLayout;
    groupsColumn->addWidget(_groupsTable);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    buttons->addWidget(_plusButton);
    buttons->addWidget(_minusButton);
    buttons->addStretch();
    groupsColumn->addLayout(buttons);
    auto *tables = new QHBoxLayout;
    // Spare width is shared 2 to 3 between the groups and their members.
    tables->addLayout(groupsColumn, 2);
    tables->addWidget(_speakersTable, 3);
    auto *layout = new QVBoxLayout(m_view.get());
    layout->addWidget(new QLabel(tr("Speakers of a group are switched on and off together.")));
    layout->addLayout(tables);
    m_view->setMinimumSize(520, 300);

    connect(_plusButton, &QPushButton::clicked, this, [this] { addGroup(); });
    connect(_minusButton, &QPushButton::clicked, this, [this] { removeGroup(); });
    connect(_groupsTable, &QTableWidget::itemSelectionChanged, this, [this] { reloadSpeakers(); });
    // `itemChanged` is emitted for changes made by code as well as by the user, which is why the
    // filling code needs its signal blockers.
    connect(_groupsTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) { groupItemChanged(item); });
    connect(_speakersTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) { speakerItemChanged(item); });

    // Speakers coming and going rebuild the member table only; the list of groups and its
    // selection stay.
    svprefs::observeCabinetSpeakers(m_cabinetObserver, m_environment.cabinet, [this] { reloadSpeakers(); });
    reloadPreferences();
}

SVGroupsPreferencesViewController::~SVGroupsPreferencesViewController() = default;

void SVGroupsPreferencesViewController::reloadPreferences()
{
    // The selection goes first: it belongs to a row number, and after the new sort that row may
    // hold another group.
    _groupsTable->setCurrentItem(nullptr);
    _groupsTable->clearSelection();
    _groups = m_environment.cabinet ? m_environment.cabinet->groups() : std::vector<std::shared_ptr<SVGroupSpeaker>>{};
    // A stable sort keeps groups that compare equal in the cabinet's order.
    std::stable_sort(_groups.begin(), _groups.end(), [less = CWSpeakerCabinet::speakerSortComparator()](const auto &a, const auto &b) {
        return less(a, b);
    });
    reloadGroupsTable();
    // Called by hand, because `reloadGroupsTable` blocks the selection signal that would otherwise
    // lead here.
    reloadSpeakers();
}

void SVGroupsPreferencesViewController::reloadGroupsTable()
{
    // Each `setItem` would emit `itemChanged`, and `groupItemChanged` would then rename and save
    // the groups while they are merely being listed.
    const QSignalBlocker quiet(_groupsTable);
    _groupsTable->setRowCount(int(_groups.size()));
    for (int row = 0; row < int(_groups.size()); ++row)
        _groupsTable->setItem(row, 0, new QTableWidgetItem(_groups[size_t(row)]->name()));
}

std::shared_ptr<SVGroupSpeaker> SVGroupsPreferencesViewController::selectedGroup() const
{
    const QList<QTableWidgetItem *> selected = _groupsTable->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    // Rows have one column and selection is single, so the first item decides. The range check
    // gives no group if the row has no element in `_groups`.
    const int row = selected.first()->row();
    return row >= 0 && row < int(_groups.size()) ? _groups[size_t(row)] : nullptr;
}

// Takes in present speakers first, then adds the group's missing members. With members A and B and
// a cabinet holding A and C, the rows are A ticked, C unticked and B as a ticked placeholder.
// Without a group or a cabinet the table is emptied.
void SVGroupsPreferencesViewController::reloadSpeakers()
{
    const auto group = selectedGroup();
    _minusButton->setEnabled(group != nullptr);
    _speakers.clear();
    if (group && m_environment.cabinet) {
        // Every speaker that is not a group, and the members that are not present.
        const QMap<QString, QString> members = group->speakers();
        // Remembers which identifiers already have a row, so that a present member is not added
        // again as a placeholder.
        QSet<QString> listed;
        for (const auto &speaker : m_environment.cabinet->allSpeakers()) {
            if (speaker->speakerType() == CWSpeakerTypeGroup)
                continue;
            _speakers.push_back(SVPreferencesSpeakerRow::present(speaker));
            listed.insert(speaker->longIdentifier());
        }
        for (auto member = members.cbegin(); member != members.cend(); ++member)
            if (!listed.contains(member.key()))
                _speakers.push_back(SVPreferencesSpeakerRow::offline(member.key(), member.value(), m_environment.cabinet.get()));
        SVPreferencesSpeakerRow::sort(_speakers);
    }
    svprefs::fillSpeakerTable(_speakersTable, _speakers, [&group](const SVPreferencesSpeakerRow &row) {
        return group && group->speakers().contains(row.longIdentifier);
    });
}

// A renamed group keeps its row; the order by name returns with the next `reloadPreferences`.
void SVGroupsPreferencesViewController::groupItemChanged(QTableWidgetItem *item)
{
    const int row = item->row();
    if (row < 0 || row >= int(_groups.size()))
        return;
    const auto &group = _groups[size_t(row)];
    const QString name = item->text();
    // Only an entirely empty text is refused; a single space counts as a name. The blocker keeps
    // `setText` from calling this method again.
    if (name.isEmpty()) {
        // No group goes without a name: the old one stays.
        const QSignalBlocker quiet(_groupsTable);
        item->setText(group->name());
        return;
    }
    group->setName(name);
    if (m_environment.cabinet)
        m_environment.cabinet->saveGroups();
}

void SVGroupsPreferencesViewController::speakerItemChanged(QTableWidgetItem *item)
{
    const int row = item->row();
    const auto group = selectedGroup();
    // Only a change in the check-box column alters membership, and only while a group is selected
    // to receive it.
    if (row < 0 || row >= int(_speakers.size()) || item->column() != IsGroupMemberColumn || !group)
        return;
    const SVPreferencesSpeakerRow &speaker = _speakers[size_t(row)];
    // The rows are not rebuilt here, so an absent member that was just unticked keeps its row and
    // can be ticked again until the next rebuild.
    if (item->checkState() == Qt::Checked)
        group->addSpeaker(speaker.longIdentifier, speaker.name);
    else
        group->removeSpeaker(speaker.longIdentifier);
    if (m_environment.cabinet)
        m_environment.cabinet->saveGroups();
}

// The group enters `_groups` before its row is selected, because the selection signal makes
// `reloadSpeakers` look it up there. It is appended, not sorted in: with two groups present it
// gets row 2, and its name opens for editing at once.
void SVGroupsPreferencesViewController::addGroup()
{
    auto group = std::make_shared<SVGroupSpeaker>(tr("Untitled Group"));
    _groups.push_back(group);
    reloadGroupsTable();
    const int row = int(_groups.size()) - 1;
    _groupsTable->selectRow(row);
    _groupsTable->editItem(_groupsTable->item(row, 0));
    if (m_environment.cabinet)
        m_environment.cabinet->addGroup(group);
}

void SVGroupsPreferencesViewController::removeGroup()
{
    // Must be read before the selection is cleared, as the selection is what identifies the group.
    // This shared pointer also keeps it alive after the erase, for the cabinet call at the end.
    const auto group = selectedGroup();
    if (!group)
        return;
    // Without a current row, dropping the row selects no other group in its place.
    _groupsTable->setCurrentItem(nullptr);
    _groupsTable->clearSelection();
    // `find` cannot miss: the group came from `_groups`, and clearing the selection does not
    // change that vector.
    _groups.erase(std::find(_groups.begin(), _groups.end(), group));
    reloadGroupsTable();
    if (m_environment.cabinet)
        m_environment.cabinet->removeGroup(group);
}
