#pragma once
/// The settings window's panes. Each reads the preferences, the speaker cabinet and the
/// remote-control unit when made and on `reloadPreferences`, and writes every change back at
/// once: there is no OK or Apply button.

#include "foundation/NotificationCenter.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class CWPreferences;
class CWRemoteControlUnit;
class CWSpeaker;
class CWSpeakerCabinet;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class QWidget;
class SVGroupSpeaker;
class SVSilenceMonitorFormatter;

/// What the panes work on; what is left empty is the application's own.
struct SVPreferencesEnvironment
{
    CWPreferences *preferences = nullptr; ///< else the shared preferences
    std::shared_ptr<CWSpeakerCabinet> cabinet;
    CWRemoteControlUnit *remoteControlUnit = nullptr; ///< none: its boxes are disabled

    CWPreferences &prefs() const;
};

/// A row of the Groups and Automation tables: a speaker of the cabinet, or a placeholder for one
/// that is remembered but not present.
struct SVPreferencesSpeakerRow
{
    std::shared_ptr<CWSpeaker> speaker; ///< none for a placeholder
    QString longIdentifier;
    QString name;
    QString displayName;
    unsigned speakerType = 0;
    /// A placeholder for a speaker the user hid: it may well be on the network still.
    bool hidden = false;

    bool isOffline() const { return !speaker; }
    static SVPreferencesSpeakerRow present(const std::shared_ptr<CWSpeaker> &speaker);
    /// A placeholder for a speaker that is not in the cabinet: hidden by the user when the
    /// cabinet's hidden speakers name it, else absent.
    static SVPreferencesSpeakerRow offline(const QString &longIdentifier, const QString &name,
                                           const CWSpeakerCabinet *cabinet = nullptr);
    /// The cabinet's order: the local speaker first, then by name.
    static void sort(std::vector<SVPreferencesSpeakerRow> &rows);
};

class SVPreferencesPane : public QObject
{
    Q_OBJECT

public:
    SVPreferencesPane();
    ~SVPreferencesPane() override;
    /// The pane's content, owned by the pane.
    QWidget *view() const { return m_view.get(); }
    /// Brings the controls up to date.
    virtual void reloadPreferences() = 0;
    /// Drops an edit in progress.
    virtual void abortEditing() {}
    /// Ends an edit in progress, storing it; false when the edit holds no valid value.
    virtual bool endEditing() { return true; }

protected:
    std::unique_ptr<QWidget> m_view;
};

class SVGeneralPreferencesViewController : public SVPreferencesPane
{
    Q_OBJECT

public:
    explicit SVGeneralPreferencesViewController(SVPreferencesEnvironment environment);
    ~SVGeneralPreferencesViewController() override;
    void reloadPreferences() override;

    void changedLocalOutputDevice();
    void changedRemoteControlAllow();
    void changedReverseConnectEnable();
    void changedAppIconLocation();

    QComboBox *mLocalOutputPopup = nullptr;
    QCheckBox *mRemoteControlAllow = nullptr;
    QCheckBox *mReverseConnectEnable = nullptr;
    /// Says that updates come with the system's packages.
    QLabel *mUpdatesNote = nullptr;
    QButtonGroup *mAppIconLocationMatrix = nullptr;

private:
    void reloadDevices();

    SVPreferencesEnvironment m_environment;
    NotificationObserver m_deviceObserver;
};

class SVGroupsPreferencesViewController : public SVPreferencesPane
{
    Q_OBJECT

public:
    /// Member table columns.
    enum MemberColumn { IsGroupMemberColumn = 0, NameColumn = 1 };

    explicit SVGroupsPreferencesViewController(SVPreferencesEnvironment environment);
    ~SVGroupsPreferencesViewController() override;
    void reloadPreferences() override;

    void addGroup();
    void removeGroup();
    /// The group selected in the groups table; none without a selection.
    std::shared_ptr<SVGroupSpeaker> selectedGroup() const;
    const std::vector<std::shared_ptr<SVGroupSpeaker>> &groups() const { return _groups; }
    const std::vector<SVPreferencesSpeakerRow> &speakers() const { return _speakers; }

    QTableWidget *_groupsTable = nullptr;
    QTableWidget *_speakersTable = nullptr;
    QPushButton *_plusButton = nullptr;
    QPushButton *_minusButton = nullptr;

private:
    void reloadGroupsTable();
    void reloadSpeakers();
    void groupItemChanged(QTableWidgetItem *item);
    void speakerItemChanged(QTableWidgetItem *item);

    SVPreferencesEnvironment m_environment;
    std::vector<std::shared_ptr<SVGroupSpeaker>> _groups;
    std::vector<SVPreferencesSpeakerRow> _speakers;
    NotificationObserver m_cabinetObserver;
};

/// The Automation pane.
class SVTransmissionPreferencesViewController : public SVPreferencesPane
{
    Q_OBJECT

public:
    enum AutoStartColumn { CheckboxesColumn = 0, NamesColumn = 1 };

    explicit SVTransmissionPreferencesViewController(SVPreferencesEnvironment environment);
    ~SVTransmissionPreferencesViewController() override;
    void reloadPreferences() override;
    /// Puts the stored limit back in the silence field.
    void abortEditing() override;
    bool endEditing() override;

    void changedSilenceMonitorEnabled();
    void changedSilenceMonitorLimit();
    void reloadAutoStartTable();
    const std::vector<SVPreferencesSpeakerRow> &speakers() const { return _speakers; }

    QTableWidget *_autoStartTable = nullptr;
    QCheckBox *_silenceMonitorCheckbox = nullptr;
    QLineEdit *_silenceMonitorField = nullptr;
    /// Says why the last keystroke in the field was refused.
    QLabel *_silenceMonitorMessage = nullptr;

private:
    void autoStartItemChanged(QTableWidgetItem *item);

    SVPreferencesEnvironment m_environment;
    SVSilenceMonitorFormatter *m_formatter = nullptr;
    std::vector<SVPreferencesSpeakerRow> _speakers;
    NotificationObserver m_cabinetObserver;
};
