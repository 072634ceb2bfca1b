#pragma once
/// The one presets window: the user presets of a group with their curves, renamed in place and
/// deleted, above a bar with the delete and dismiss buttons. A name edited and ended with Return is
/// made unique in the group, and 0.2 s later the list is sorted again with the preset kept in
/// view. Shown on its own or as a sheet on another window.
///
/// Main thread only.

#include "foundation/NotificationCenter.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <memory>

class GEPreset;
class GEPresetsGroup;
class QDialog;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QWidget;

class GEPresetsWindowController
{
public:
    /// How long after a rename ended with Return the list is sorted again, in seconds.
    static constexpr double kResortDelay = 0.2;

    /// Made on first use.
    static GEPresetsWindowController &sharedController();
    /// The shared instance when it has been made, else nullptr.
    static GEPresetsWindowController *existingSharedController();
    /// Drops the shared instance (its window closes); the next use makes a new one.
    static void dropSharedController();

    GEPresetsWindowController();
    ~GEPresetsWindowController();

    QDialog *window() const { return m_window; }

    void showPresetsWindow();
    /// As a sheet on `host`; on its own when `host` is nullptr.
    void showPresetsWindowAsSheet(QWidget *host);
    /// The group, with the dismiss button focused.
    void showPresetsGroup(const std::shared_ptr<GEPresetsGroup> &group, QWidget *host);
    /// The preset's group with only the preset selected, in view, its name being edited.
    void showPresetForEdit(const std::shared_ptr<GEPreset> &preset, QWidget *host);

    std::shared_ptr<GEPresetsGroup> presetsGroup() const { return m_presetsGroup.lock(); }
    void setPresetsGroup(const std::shared_ptr<GEPresetsGroup> &group);
    /// Brings the rows in line with the group's user presets; the title and the buttons follow.
    void ksUpdate();

    /// "Delete Preset" for one selected preset, else "Delete Presets".
    QString deleteBtnTitle() const;
    /// Deletes the selected presets from the group.
    void deleteSelectedPresets();
    bool disableDeleteBtn() const;
    /// Ends the sheet, clears the focus and orders the window out (Escape does the same).
    void dissmissButton();
    void cancelOperation() { dissmissButton(); }

    QListWidget *listView() const { return m_listView; }
    QPushButton *deleteButton() const { return m_deleteButton; }
    QPushButton *dismissButton() const { return m_dismissButton; }
    /// The row of the preset, or nullptr.
    QListWidgetItem *itemForPreset(const GEPreset *preset) const;
    /// The preset of a row.
    std::shared_ptr<GEPreset> presetForItem(const QListWidgetItem *item) const;

private:
    void renameFinished(QListWidgetItem *item, bool withReturn);
    void resortAndReveal();
    void updateButtons();

    QPointer<QDialog> m_window;
    QLabel *m_headerView = nullptr;
    QListWidget *m_listView = nullptr;
    QWidget *m_toolBarView = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QPushButton *m_dismissButton = nullptr;
    std::weak_ptr<GEPresetsGroup> m_presetsGroup;
    NotificationObserver m_groupObserver;
    bool m_updating = false;
};
