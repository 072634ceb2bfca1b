/*
 * Keeps a scrolling list of speaker panels in step with the cabinet and the hidden-speakers
 * preference. The constructor and the cabinet's notifications both lead to
 * speakerCabinetDidChange, which re-reads both lists, reuses matching panels, creates the missing
 * ones, then sorts and lays them out. _speakers owns the panels, and the layout follows its order.
 * Showing the window starts a timer that refreshes the statistics, and closing it ends the timer.
 */
#include "app/speakeroptions/SVSpeakerOptionsWindowController.h"

#include "app/CWClosingWindow.h"
#include "app/speakeroptions/SVSpeakerOptionsViewController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinet.h"

#include <QApplication>
#include <QClipboard>
#include <QCollator>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Type and long identifier make up a record's identity; a record whose name alone has changed
// still matches.
bool sameRecord(const QVariantMap &a, const QVariantMap &b)
{
    return a.value(CWHiddenSpeakerTypeKey).toUInt() == b.value(CWHiddenSpeakerTypeKey).toUInt()
           && a.value(CWHiddenSpeakerLongIdentifierKey).toString() == b.value(CWHiddenSpeakerLongIdentifierKey).toString();
}

/// The name the cabinet sorts a panel's speaker by: its name, or the record's.
QString sortName(const SVSpeakerOptionsViewController &panel)
{
    // This is not the panel's own name(), which shows the display name, so the order can differ
    // from the visible titles.
    return panel.speaker() ? panel.speaker()->name() : panel.hiddenRecord().value(CWHiddenSpeakerNameKey).toString();
}

} // namespace

SVSpeakerOptionsWindowController::SVSpeakerOptionsWindowController(Environment environment)
    : m_environment(std::move(environment))
{
    auto *window = new CWClosingWindow([this] { windowWillClose(); });
    m_window = window;
    window->setObjectName(QStringLiteral("SVSpeakerOptionsWindow"));
    window->setWindowTitle(QObject::tr("Speaker Options"));
    auto *layout = new QVBoxLayout(window);
    m_scrollArea = new QScrollArea(window);
    m_scrollArea->setObjectName(QStringLiteral("tableView"));
    m_scrollArea->setWidgetResizable(true);
    m_listView = new QWidget;
    m_listLayout = new QVBoxLayout(m_listView);
    // The stretch takes the spare height, so a few panels stay packed at the top.
    m_listLayout->addStretch(1);
    m_scrollArea->setWidget(m_listView);
    layout->addWidget(m_scrollArea, 1);
    auto *bar = new QHBoxLayout;
    m_copyButton = new QPushButton(QObject::tr("Copy Statistics"), window);
    m_copyButton->setObjectName(QStringLiteral("copyStatistics"));
    bar->addStretch(1);
    bar->addWidget(m_copyButton);
    layout->addLayout(bar);
    window->resize(480, 420);
    QObject::connect(m_copyButton, &QPushButton::clicked, window, [this] { statisticsToClipboard(); });

    // windowDidLoad: the list, rebuilt as the cabinet changes.
    if (const auto &cabinet = m_environment.cabinet) {
        // The notification's content is ignored, because the rebuild compares the full lists each
        // time.
        const auto rebuild = [this](const Notification &) { speakerCabinetDidChange(); };
        void *object = cabinet->notificationObject();
        m_cabinetObserver.observe(CWSpeakerCabinetDidAddSpeakerNotification, object, rebuild);
        m_cabinetObserver.observe(CWSpeakerCabinetDidRemoveSpeakerNotification, object, rebuild);
        m_cabinetObserver.observe(CWSpeakerCabinetDidUnhideSpeakerNotification, object, rebuild);
    }
    // The first fill. It also runs without a cabinet, when only hidden records can give panels.
    speakerCabinetDidChange();
}

SVSpeakerOptionsWindowController::~SVSpeakerOptionsWindowController()
{
    // The sources of callbacks go first, so no rebuild or refresh starts during teardown. The
    // panels then only schedule their views for deletion; deleting the window removes those views
    // at once, as its children.
    m_cabinetObserver.removeAll();
    _timer.reset();
    _speakers.clear();
    delete m_window.data();
}

// Panels keep the returned reference, so the object behind it must outlive them.
CWPreferences &SVSpeakerOptionsWindowController::preferences() const
{
    return m_environment.preferences ? *m_environment.preferences : CWPreferences::sharedPrefs();
}

void SVSpeakerOptionsWindowController::speakerCabinetDidChange()
{
    const auto &cabinet = m_environment.cabinet;
    QList<std::shared_ptr<CWSpeaker>> speakers = cabinet ? cabinet->allSpeakers() : QList<std::shared_ptr<CWSpeaker>>{};
    QVariantList hidden = preferences().hiddenSpeakers().value_or(QVariantList{});

    // Keep the panels whose speaker or record is still there, and take those out of the lists.
    std::vector<std::unique_ptr<SVSpeakerOptionsViewController>> kept;
    // What is left in the two lists afterwards needs new panels. With panels A and B and speakers
    // B and C, B is kept and struck off, A is dropped, and C remains to be created.
    for (auto &panel : _speakers) {
        bool stays = false;
        if (panel->speaker()) {
            // Compared by pointer: a new object for the same device gets a new panel.
            stays = speakers.removeOne(panel->speaker());
        } else {
            // Each panel claims at most one record, and the loop ends right after the removal,
            // before the shifted index could skip an entry.
            for (qsizetype i = 0; i < hidden.size() && !stays; ++i) {
                if (sameRecord(hidden[i].toMap(), panel->hiddenRecord())) {
                    hidden.removeAt(i);
                    stays = true;
                }
            }
        }
        if (stays)
            kept.push_back(std::move(panel));
    }
    // The panels that were not moved over are destroyed here, which hides their views.
    _speakers = std::move(kept);
    for (const auto &speaker : speakers) {
        if (speaker->speakerType() == CWSpeakerTypeGroup)
            continue;
        // A null result, for a type without a panel, is not stored, so later loops can dereference
        // each entry unchecked.
        if (auto panel = SVSpeakerOptionsViewController::withSpeaker(speaker, cabinet, preferences()))
            _speakers.push_back(std::move(panel));
    }
    for (const QVariant &record : hidden) {
        if (auto panel = SVSpeakerOptionsViewController::withHiddenRecord(record.toMap(), cabinet, preferences()))
            _speakers.push_back(std::move(panel));
    }

    // The cabinet's order: the local speaker first, then by name.
    const QCollator collator = CWSpeakerNameCollator();
    // Being stable, the sort leaves panels with equal names in their previous order, with kept
    // ones ahead of new ones.
    std::stable_sort(_speakers.begin(), _speakers.end(), [&](const auto &a, const auto &b) {
        const bool localA = a->speakerType() == CWSpeakerTypeLocal, localB = b->speakerType() == CWSpeakerTypeLocal;
        if (localA != localB)
            return localA;
        return collator.compare(sortName(*a), sortName(*b)) < 0;
    });

    // Reload: the views in list order, above the stretch.
    for (const auto &panel : _speakers)
        m_listLayout->removeWidget(panel->view());
    // All current views were taken out first, so index i is the final place: three panels go in at
    // 0, 1 and 2. Inserting also gives a new view its parent.
    for (size_t i = 0; i < _speakers.size(); ++i)
        m_listLayout->insertWidget(int(i), _speakers[i]->view());
}

void SVSpeakerOptionsWindowController::showWindow()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // Showing an already open window keeps the running timer. The interval is in seconds and
    // QTimer takes milliseconds, hence the factor of 1000.
    if (!_timer) {
        _timer = std::make_unique<QTimer>();
        _timer->setInterval(int(kStatisticsInterval * 1000));
        QObject::connect(_timer.get(), &QTimer::timeout, _timer.get(), [this] { updateStatisticsByTimer(); });
        _timer->start();
    }
    // Fills in the figures now instead of after the first interval.
    updateStatisticsByTimer();
}

bool SVSpeakerOptionsWindowController::isTimerRunning() const
{
    return _timer && _timer->isActive();
}

void SVSpeakerOptionsWindowController::windowWillClose()
{
    // Destroying the timer also drops its connection; the next showWindow creates a new one.
    _timer.reset();
}

void SVSpeakerOptionsWindowController::updateStatisticsByTimer()
{
    for (const auto &panel : _speakers)
        panel->updateStatistics();
}

QString SVSpeakerOptionsWindowController::statisticsText() const
{
    QString text;
    // Panels without a statistics value are skipped. The two-argument form of arg fills both
    // places in one pass, so a "%2" in a speaker's name is left alone.
    for (const auto &panel : _speakers)
        if (const auto statistics = panel->statistics())
            text += QStringLiteral("%1\n%2\n\n").arg(panel->name(), *statistics);
    return text;
}

void SVSpeakerOptionsWindowController::statisticsToClipboard()
{
    // Gathered at the moment of the click, not taken from the last timer update.
    QGuiApplication::clipboard()->setText(statisticsText());
}
