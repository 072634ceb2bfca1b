#pragma once
// Collects what the process writes to standard error while it lives.

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        if (m_file)
            std::fclose(m_file);
    }
    /// Everything written so far; capturing goes on. Read at an offset of its own, so the
    /// writers' position in the file stays where it is.
    QByteArray written() const
    {
        std::fflush(stderr);
        QByteArray out;
        char buffer[4096];
        off_t at = 0;
        ssize_t n;
        while ((n = ::pread(::fileno(m_file), buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, qsizetype(n));
            at += n;
        }
        return out;
    }
    /// Stops capturing and answers everything written meanwhile.
    QByteArray text()
    {
        restore();
        QByteArray out;
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, qsizetype(n));
        return out;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    std::FILE *m_file = nullptr;
    int m_saved = -1;
};
