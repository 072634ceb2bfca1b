#pragma once
/// The error window's presentations as message boxes that do not block: each alert opens on its
/// own, the loop goes on, and the button the user picks goes back to the error window (which
/// hands a recovery option to the error's attempter).

#include "virirez/FNErrorWindow.h"

#include <QPointer>

#include <vector>

class QMessageBox;

class CWErrorAlertPresenter : public FNErrorPresenter
{
public:
    ~CWErrorAlertPresenter() override;
    void present(const FNErrorPresentation &presentation) override;
    /// The alerts open now.
    std::vector<QMessageBox *> openAlerts() const;

private:
    std::vector<QPointer<QMessageBox>> m_alerts;
};

/// Installs it as the error window's presenter.
void CWInstallErrorAlertPresenter();
