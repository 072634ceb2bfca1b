#pragma once
/// The retry alerts of the service browser: a message, a text and buttons, run modally. Tests
/// (and anything without a person in front of it) answer them through a runner of their own.

#include <QString>
#include <QStringList>

#include <functional>

struct NPAlert
{
    QString messageText;
    QString informativeText;
    /// The first is the default button.
    QStringList buttons;
};

/// Answers with the index of the button chosen.
using NPAlertRunner = std::function<int(const NPAlert &)>;

/// Runs the alert modally (a message box) or through the runner set; returns the button's index.
int NPRunAlert(const NPAlert &alert);
/// Replaces the message box; an empty runner restores it.
void NPSetAlertRunner(NPAlertRunner runner);

/// The error as its user-info dictionary reads: "{\n    NSNetServicesErrorCode = -72007;\n
/// NSNetServicesErrorDomain = 10;\n}" for an error of the DNS-SD domain.
QString NPErrorDictionaryDescription(qint64 code);
