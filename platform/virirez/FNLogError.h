#pragma once
/// The error log: errors go to standard error and to the system log (the journal where it runs),
/// as "domain code: title - description". Only those texts are written, never the user info,
/// which may hold requests with their Authorization headers or other secrets.

#include "foundation/Error.h"

#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

void FNLogError(const Error &error);
/// A plain message to the same log (for conditions that are not error values).
void FNLogError(const QString &message);

/// Whether the log writes anything (on by default). A fuzz target that drives millions of inputs,
/// each of which may log, turns it off.
void FNSetErrorLogEnabled(bool enabled);

/// A share of the error log for lines that another program can cause at will (a peer on the
/// network that sends what is refused, again and again): up to `burst` lines at once, then
/// `perSecond` lines a second. What is held back is counted, and the count is written before the
/// next line that passes. Any thread.
class FNLogRateLimiter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    FNLogRateLimiter(double burst, double perSecond, Clock clock = {});

    /// Writes the line to the error log, or counts it when the share is used up.
    void log(const QString &message);
    /// The same, the line made only when it is written (a line that describes a message takes
    /// longer to make than to hold back).
    void log(const std::function<QString()> &message);
    /// Lines held back so far, in all.
    quint64 heldBackCount() const;

private:
    mutable std::mutex m_mutex;
    const double m_burst;
    const double m_perSecond;
    Clock m_clock;
    double m_tokens;
    std::chrono::steady_clock::time_point m_refilled;
    quint64 m_heldBackSinceLast = 0;
    quint64 m_heldBack = 0;
};
