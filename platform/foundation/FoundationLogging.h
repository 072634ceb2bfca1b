#pragma once
/// The logging category of this library's own errors (standard error and the journal).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFoundation)
