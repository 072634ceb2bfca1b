#pragma once
/// The error window's presentations and the controller's questions as message boxes, for a
/// program with a screen. Errors open as alerts that do not block: each opens on its own, the loop
/// goes on, the button the user picks goes back to the error window (which hands a recovery
/// option to the error's attempter), and a dismissed alert is deleted at once. Questions (the
/// conditional alerts of the base controller) wait for their answer in a loop of their own, which
/// keeps the program serving meanwhile; a quit of the application ends that loop too.
///
/// Tests and runs without windows keep the error window's headless presenter and no alert runner:
/// a program installs these itself.

#include "virirez/FNErrorWindow.h"

#include <QPointer>
#include <QString>

#include <vector>

class QMessageBox;

class FNErrorAlertPresenter : public FNErrorPresenter
{
public:
    /// `title`: the alerts' window title, the application's name.
    explicit FNErrorAlertPresenter(QString title);
    ~FNErrorAlertPresenter() override;
    void present(const FNErrorPresentation &presentation) override;
    /// The alerts open now.
    std::vector<QMessageBox *> openAlerts() const;

private:
    QString m_title;
    std::vector<QPointer<QMessageBox>> m_alerts;
};

/// Installs message boxes titled `title` as the error window's presenter.
void FNInstallErrorAlertPresenter(const QString &title);
/// Installs message boxes titled `title` as the base controller's alert runner.
void FNInstallAlertRunner(const QString &title);
