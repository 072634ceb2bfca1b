#pragma once
/// The error window's presentations as message boxes that do not block, titled with the
/// application's name (see FNAlertWindows.h).

#include "virirez/FNAlertWindows.h"

class CWErrorAlertPresenter : public FNErrorAlertPresenter
{
public:
    CWErrorAlertPresenter();
};

/// Installs it as the error window's presenter.
void CWInstallErrorAlertPresenter();
