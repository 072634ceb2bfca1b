#pragma once
/// The logging category of the connection layer's warnings (refused frames, dropped messages).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcXPC)
