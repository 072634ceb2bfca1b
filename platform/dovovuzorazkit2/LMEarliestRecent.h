#pragma once
/// The earliest of the values seen over the last few moments. A sound server's timing snapshot
/// tells when the stream's next frame will sound; whatever holds the server up between reading
/// its device's position and stamping the reply (a loaded machine) makes that moment come out
/// later, never earlier. The earliest recent estimate is therefore the truest, and a real move
/// later (the stream ran dry) is followed once the window has passed. One thread; no allocation.

#include <array>
#include <cstddef>

class LMEarliestRecent
{
public:
    explicit LMEarliestRecent(double windowSeconds) : m_window(windowSeconds) {}

    /// Adds `value` seen at `now` (seconds, never going back) and returns the earliest value seen
    /// within the window before `now`.
    double add(double now, double value)
    {
        m_entries[m_next] = Entry{now, value};
        m_next = (m_next + 1) % m_entries.size();
        if (m_count < m_entries.size())
            ++m_count;
        double earliest = value;
        for (size_t i = 0; i < m_count; ++i)
            if (now - m_entries[i].at <= m_window && m_entries[i].value < earliest)
                earliest = m_entries[i].value;
        return earliest;
    }

    void clear() { m_count = 0, m_next = 0; }

private:
    struct Entry
    {
        double at = 0, value = 0;
    };
    // More than a window's worth of the server's answers at their usual pace.
    std::array<Entry, 64> m_entries{};
    size_t m_count = 0, m_next = 0;
    const double m_window;
};
