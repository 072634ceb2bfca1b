#pragma once
/// The error log: errors go to standard error and to the system log (the journal where it runs),
/// as "domain code: title - description". Only those texts are written, never the user info,
/// which may hold requests with their Authorization headers or other secrets.

#include "foundation/Error.h"

#include <QString>

void FNLogError(const Error &error);
/// A plain message to the same log (for conditions that are not error values).
void FNLogError(const QString &message);

/// Whether the log writes anything (on by default). A fuzz target that drives millions of inputs,
/// each of which may log, turns it off.
void FNSetErrorLogEnabled(bool enabled);
