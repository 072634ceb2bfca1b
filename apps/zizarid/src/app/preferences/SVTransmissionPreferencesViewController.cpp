/*
 * Runs the Automation pane: a table of speakers to connect at start, and a checkbox with a minutes
 * field for the silence limit. Changes are written to the preferences as they are made, the limit
 * only once it parses. _speakers mirrors the table row by row, and the cabinet's changes rebuild
 * both. The window calls endEditing or abortEditing to settle the field before it closes or
 * changes panes.
 */
#include "app/preferences/SVPreferencesPanes.h"
#include "app/preferences/SVPreferencesTables.h"
#include "app/preferences/SVSilenceMonitorFormatter.h"

#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerCabinet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QVBoxLayout>

SVTransmissionPreferencesViewController::SVTransmissionPreferencesViewController(SVPreferencesEnvironment environment)
    : m_environment(std::move(environment))
{
    m_view->setObjectName(QStringLiteral("SVTransmissionPreferencesView"));
    _autoStartTable = svprefs::makeSpeakerTable(QStringLiteral("_autoStartTable"), tr("Start"));

    _silenceMonitorCheckbox = new QCheckBox(tr("Disconnect all speakers after"));
    _silenceMonitorCheckbox->setObjectName(QStringLiteral("_silenceMonitorCheckbox"));
    m_formatter = new SVSilenceMonitorFormatter(m_view.get());
    _silenceMonitorField = new QLineEdit;
    _silenceMonitorField->setObjectName(QStringLiteral("_silenceMonitorField"));
    _silenceMonitorField->setAccessibleName(tr("Minutes of silence"));
    _silenceMonitorField->setValidator(m_formatter);
    _silenceMonitorField->setAlignment(Qt::AlignRight);
    // Room for four digits, one more than the longest limit, plus a margin.
    _silenceMonitorField->setFixedWidth(_silenceMonitorField->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 16);
    _silenceMonitorMessage = new QLabel;
    _silenceMonitorMessage->setObjectName(QStringLiteral("_silenceMonitorMessage"));
    _silenceMonitorMessage->setForegroundRole(QPalette::PlaceholderText);

    auto *silence = new QHBoxLayout;
    silence->addWidget(_silenceMonitorCheckbox);
    silence->addWidget(_silenceMonitorField);
    silence->addWidget(new QLabel(tr("minutes of silence")));
    silence->addStretch();
    auto *layout = new QVBoxLayout(m_view.get());
    layout->addWidget(new QLabel(tr("Connect these speakers when Zizarid starts:")));
    layout->addWidget(_autoStartTable);
    layout->addLayout(silence);
    layout->addWidget(_silenceMonitorMessage);
    m_view->setMinimumSize(520, 300);

    connect(_autoStartTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) { autoStartItemChanged(item); });
    // clicked, unlike toggled, stays silent when reloadPreferences sets the box, so loading does
    // not write the value back.
    connect(_silenceMonitorCheckbox, &QCheckBox::clicked, this, [this] { changedSilenceMonitorEnabled(); });
    // Only a valid limit ends an edit (Return or leaving the field).
    connect(_silenceMonitorField, &QLineEdit::editingFinished, this, [this] { changedSilenceMonitorLimit(); });
    // textEdited follows only typing that was accepted, so a refused keystroke leaves its message
    // standing: typing "05" shows the refusal of "0", then clears it at "5".
    connect(_silenceMonitorField, &QLineEdit::textEdited, _silenceMonitorMessage, &QLabel::clear);
    connect(m_formatter, &SVSilenceMonitorFormatter::refused, _silenceMonitorMessage, &QLabel::setText);

    // Only the table is rebuilt when speakers change, so text being typed in the limit field
    // survives.
    svprefs::observeCabinetSpeakers(m_cabinetObserver, m_environment.cabinet, [this] { reloadAutoStartTable(); });
    reloadPreferences();
}

SVTransmissionPreferencesViewController::~SVTransmissionPreferencesViewController() = default;

void SVTransmissionPreferencesViewController::reloadPreferences()
{
    reloadAutoStartTable();
    CWPreferences &prefs = m_environment.prefs();
    _silenceMonitorCheckbox->setChecked(prefs.useSilenceDetector());
    // Loads the limit too, since dropping an edit means showing the stored value.
    abortEditing();
}

void SVTransmissionPreferencesViewController::reloadAutoStartTable()
{
    CWPreferences &prefs = m_environment.prefs();
    _speakers.clear();
    // Identifiers the cabinet already supplied, so that a chosen speaker which is present is not
    // added again as offline.
    QSet<QString> listed;
    if (m_environment.cabinet)
        for (const auto &speaker : m_environment.cabinet->allSpeakers()) {
            _speakers.push_back(SVPreferencesSpeakerRow::present(speaker));
            listed.insert(speaker->longIdentifier());
        }
    // Maps identifier to name. If "id.Garage" was chosen as "Garage" and the cabinet lacks it, it
    // still gets a row and can be unchecked.
    const QVariantMap chosen = prefs.autoStartSpeakers().value_or(QVariantMap());
    for (auto entry = chosen.cbegin(); entry != chosen.cend(); ++entry)
        if (!listed.contains(entry.key()))
            _speakers.push_back(SVPreferencesSpeakerRow::offline(entry.key(), entry.value().toString(), m_environment.cabinet.get()));
    // Sorting comes before filling, because autoStartItemChanged uses the table's row number as an
    // index into _speakers.
    SVPreferencesSpeakerRow::sort(_speakers);
    svprefs::fillSpeakerTable(
        _autoStartTable, _speakers,
        [&prefs](const SVPreferencesSpeakerRow &row) { return prefs.autoStartForSpeakerIdentifier(row.longIdentifier); },
        [](const SVPreferencesSpeakerRow &row) {
            return row.speakerType == CWSpeakerTypeGroup ? tr(" (Group)") : QString();
        });
}

void SVTransmissionPreferencesViewController::autoStartItemChanged(QTableWidgetItem *item)
{
    const int row = item->row();
    // An item outside any table reports row -1, and changes in other columns are not choices.
    if (row < 0 || row >= int(_speakers.size()) || item->column() != CheckboxesColumn)
        return;
    const SVPreferencesSpeakerRow &speaker = _speakers[size_t(row)];
    // The name is stored with the identifier, so the row can still be labelled when the speaker is
    // absent.
    m_environment.prefs().setAutoStart(item->checkState() == Qt::Checked, speaker.longIdentifier, speaker.name);
}

void SVTransmissionPreferencesViewController::abortEditing()
{
    _silenceMonitorField->setText(
        SVSilenceMonitorFormatter::stringForObjectValue(QVariant(m_environment.prefs().silenceDetectorLimit())));
    // setText does not emit textEdited, so the message would otherwise outlast the text it was
    // about.
    _silenceMonitorMessage->clear();
}

bool SVTransmissionPreferencesViewController::endEditing()
{
    QString why;
    // An empty field ends here: the reason is shown, the preferences stay untouched and the caller
    // decides whether to drop the edit.
    if (!SVSilenceMonitorFormatter::getObjectValue(_silenceMonitorField->text(), &why)) {
        _silenceMonitorMessage->setText(why);
        return false;
    }
    changedSilenceMonitorLimit();
    return true;
}

void SVTransmissionPreferencesViewController::changedSilenceMonitorEnabled()
{
    m_environment.prefs().setUseSilenceDetector(_silenceMonitorCheckbox->isChecked());
}

void SVTransmissionPreferencesViewController::changedSilenceMonitorLimit()
{
    // Return, leaving the field and endEditing can each bring the same text here. An unchanged
    // limit is not written again, and text that is no limit is ignored.
    if (const auto limit = SVSilenceMonitorFormatter::getObjectValue(_silenceMonitorField->text()))
        if (*limit != m_environment.prefs().silenceDetectorLimit())
            m_environment.prefs().setSilenceDetectorLimit(*limit);
}
