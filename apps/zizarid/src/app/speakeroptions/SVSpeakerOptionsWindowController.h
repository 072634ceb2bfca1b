#pragma once
/// The speaker options window: one panel per speaker of the cabinet (groups aside) and per hidden
/// speaker, sorted as the cabinet sorts, rebuilt when the cabinet adds, removes or unhides a
/// speaker. While it is shown the AirPlay panels' statistics lines are refreshed every second;
/// "Copy Statistics" puts every AirPlay speaker's statistics on the clipboard.
///
/// Main thread only.

#include "foundation/NotificationCenter.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class CWPreferences;
class CWSpeakerCabinet;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class QWidget;
class SVSpeakerOptionsViewController;

class SVSpeakerOptionsWindowController
{
public:
    /// Seconds between two refreshes of the statistics lines.
    static constexpr double kStatisticsInterval = 1.0;

    struct Environment {
        std::shared_ptr<CWSpeakerCabinet> cabinet;
        CWPreferences *preferences = nullptr; ///< else the shared preferences
    };

    explicit SVSpeakerOptionsWindowController(Environment environment);
    ~SVSpeakerOptionsWindowController();

    QWidget *window() const { return m_window; }
    /// Shows the window and starts the statistics timer.
    void showWindow();
    bool isTimerRunning() const;

    /// Keeps the panels whose speaker or record is still there, adds the new ones, sorts.
    void speakerCabinetDidChange();
    void updateStatisticsByTimer();
    /// For each panel with statistics: its name, a line break, the statistics, two line breaks.
    QString statisticsText() const;
    void statisticsToClipboard();

    const std::vector<std::unique_ptr<SVSpeakerOptionsViewController>> &speakers() const { return _speakers; }
    QPushButton *copyButton() const { return m_copyButton; }

private:
    void windowWillClose();
    CWPreferences &preferences() const;

    Environment m_environment;
    QPointer<QWidget> m_window;
    QScrollArea *m_scrollArea = nullptr;
    QWidget *m_listView = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QPushButton *m_copyButton = nullptr;
    std::vector<std::unique_ptr<SVSpeakerOptionsViewController>> _speakers;
    std::unique_ptr<QTimer> _timer;
    NotificationObserver m_cabinetObserver;
};
