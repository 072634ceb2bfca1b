#pragma once
/// The application's questions to the user as message boxes: conditional alerts (with "Do not
/// show this message again") asked through the base controller.

/// Installs the message-box alert runner.
void CWInstallAlertRunner();
