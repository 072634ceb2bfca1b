#pragma once
/// The calling thread's stack, symbolised, for logs of programming errors and exceptions.

#include <QString>
#include <QStringList>

class FNStackTrace
{
public:
    /// The frames of the caller's stack, innermost first (this function itself left out).
    static FNStackTrace fromCurrentStack();

    const QStringList &frames() const { return m_frames; }
    /// One frame a line, numbered.
    QString description() const;

private:
    QStringList m_frames;
};
