// The sending application's own debug channel, which its speakers, engine and shell write to.
#pragma once

#include <QString>

inline const QString kZizaridChannel = QStringLiteral("Zizarid");
