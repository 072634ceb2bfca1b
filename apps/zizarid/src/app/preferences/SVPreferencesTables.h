#pragma once
/// What the Groups and Automation panes' speaker tables share: a check-box column and a name
/// column whose rows cannot be selected; placeholders for absent speakers are named with
/// " (Offline)" in the disabled text colour.

#include "app/preferences/SVPreferencesPanes.h"

#include <functional>
#include <vector>

class QTableWidget;

namespace svprefs {

/// Names the table's corner button (which selects everything) for screen readers.
void nameCornerButton(QTableWidget *table);
/// A table with the check-box column (0) and the name column (1), headed by `checkTitle`.
QTableWidget *makeSpeakerTable(const QString &objectName, const QString &checkTitle);
/// Lists the rows: the box checked as `checked` says, the display name followed by `suffix`'s
/// text (" (Offline)" for a placeholder comes first). Emits no change of the table's items.
void fillSpeakerTable(QTableWidget *table, const std::vector<SVPreferencesSpeakerRow> &rows,
                      const std::function<bool(const SVPreferencesSpeakerRow &)> &checked,
                      const std::function<QString(const SVPreferencesSpeakerRow &)> &suffix = {});
/// Calls `rebuild` whenever the cabinet (when there is one) adds or removes a speaker.
void observeCabinetSpeakers(NotificationObserver &observer, const std::shared_ptr<CWSpeakerCabinet> &cabinet,
                            const std::function<void()> &rebuild);
/// The row's name as the table shows it.
QString rowTitle(const SVPreferencesSpeakerRow &row, const QString &suffix = QString());

} // namespace svprefs
