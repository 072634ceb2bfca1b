/*
 * Turns speakers, present or only remembered, into plain row values and shows them in a two-column
 * table. A pane collects rows with `present` and `offline`, orders them with `sort` and hands them
 * to `fillSpeakerTable`, which keeps their order, so a table row number is also an index into the
 * pane's vector. The pane base class here supplies the widget in which a pane builds its content.
 */
#include "app/preferences/SVPreferencesTables.h"

#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCollator>
#include <QHeaderView>
#include <QPalette>
#include <QSignalBlocker>
#include <QTableWidget>

#include <algorithm>

// The widget exists before a derived constructor's body runs, so panes can lay out into `m_view`
// straight away.
SVPreferencesPane::SVPreferencesPane() : m_view(std::make_unique<QWidget>()) {}

SVPreferencesPane::~SVPreferencesPane() = default;

// Needs a non-null speaker. The names are copied, so a later rename shows only once the row is
// built again.
SVPreferencesSpeakerRow SVPreferencesSpeakerRow::present(const std::shared_ptr<CWSpeaker> &speaker)
{
    return {speaker, speaker->longIdentifier(), speaker->name(), speaker->displayName(), speaker->speakerType()};
}

SVPreferencesSpeakerRow SVPreferencesSpeakerRow::offline(const QString &longIdentifier, const QString &name,
                                                         const CWSpeakerCabinet *cabinet)
{
    SVPreferencesSpeakerRow row{nullptr, longIdentifier, name, name, CWSpeakerTypeOffline};
    if (cabinet) {
        // One matching entry is enough, and later entries cannot undo it. Without a cabinet the
        // row counts as absent, not hidden.
        for (const QVariant &entry : cabinet->hiddenSpeakerEntries())
            row.hidden = row.hidden || entry.toMap().value(CWHiddenSpeakerLongIdentifierKey).toString() == longIdentifier;
    }
    return row;
}

void SVPreferencesSpeakerRow::sort(std::vector<SVPreferencesSpeakerRow> &rows)
{
    // As the cabinet sorts its speakers; placeholders take their place by name.
    const QCollator collator = CWSpeakerNameCollator();
    // Compares `name`, not the displayed title. A local speaker "Zoo", a speaker "Bath" and a
    // placeholder "Attic" come out as Zoo, Attic, Bath; rows with equal names keep their order.
    std::stable_sort(rows.begin(), rows.end(), [&collator](const auto &a, const auto &b) {
        const bool localA = a.speakerType == CWSpeakerTypeLocal, localB = b.speakerType == CWSpeakerTypeLocal;
        if (localA != localB)
            return localA;
        return collator.compare(a.name, b.name) < 0;
    });
}

namespace svprefs {

void nameCornerButton(QTableWidget *table)
{
    // Only buttons without a name get one, so existing names survive and a second call changes
    // nothing.
    for (QAbstractButton *button : table->findChildren<QAbstractButton *>())
        if (button->accessibleName().isEmpty())
            button->setAccessibleName(QObject::tr("Select All"));
}

QTableWidget *makeSpeakerTable(const QString &objectName, const QString &checkTitle)
{
    auto *table = new QTableWidget(0, 2);
    table->setObjectName(objectName);
    table->setHorizontalHeaderLabels({checkTitle, QObject::tr("Name")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // Check boxes still react to clicks, since toggling them does not depend on the edit triggers.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setShowGrid(false);
    nameCornerButton(table);
    return table;
}

void observeCabinetSpeakers(NotificationObserver &observer, const std::shared_ptr<CWSpeakerCabinet> &cabinet,
                            const std::function<void()> &rebuild)
{
    if (!cabinet)
        return;
    void *object = cabinet->notificationObject();
    // Each handler keeps its own copy of `rebuild`, so the caller may pass a temporary; whatever
    // that captured must outlive the observation.
    for (const QString &name : {CWSpeakerCabinetDidAddSpeakerNotification, CWSpeakerCabinetDidRemoveSpeakerNotification})
        observer.observe(name, object, [rebuild](const Notification &) { rebuild(); });
}

QString rowTitle(const SVPreferencesSpeakerRow &row, const QString &suffix)
{
    QString title = row.displayName;
    // The state comes before the suffix: an absent "Kitchen" with the suffix " x" reads "Kitchen
    // (Offline) x".
    if (row.isOffline())
        title += row.hidden ? QObject::tr(" (Hidden)") : QObject::tr(" (Offline)");
    return title + suffix;
}

void fillSpeakerTable(QTableWidget *table, const std::vector<SVPreferencesSpeakerRow> &rows,
                      const std::function<bool(const SVPreferencesSpeakerRow &)> &checked,
                      const std::function<QString(const SVPreferencesSpeakerRow &)> &suffix)
{
    // Without this, placing a box would emit `itemChanged` and the pane would take it for a user's
    // click.
    const QSignalBlocker quiet(table);
    // Going through zero rows deletes the old items, so nothing of the previous list remains.
    table->setRowCount(0);
    table->setRowCount(int(rows.size()));
    const QColor disabledText = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    for (int i = 0; i < int(rows.size()); ++i) {
        const SVPreferencesSpeakerRow &row = rows[size_t(i)];
        // Only the box tracks clicks; the rows cannot be selected.
        auto *box = new QTableWidgetItem;
        box->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // `checked` must be callable, as it is asked for each row; `suffix` may be left empty and
        // is tested before use.
        box->setCheckState(checked(row) ? Qt::Checked : Qt::Unchecked);
        table->setItem(i, 0, box);
        auto *name = new QTableWidgetItem(rowTitle(row, suffix ? suffix(row) : QString()));
        name->setFlags(Qt::ItemIsEnabled);
        if (row.isOffline())
            name->setForeground(disabledText);
        table->setItem(i, 1, name);
    }
}

} // namespace svprefs
