#pragma once
/// Observers of an object's named keys ("settings", "processingLatency", ...): each registration
/// gets a token to remove it by, and every observer is told the key's name on the thread that
/// changed it. Observers are called outside the lock, so they may register or remove others.

#include <QList>
#include <QString>

#include <functional>
#include <mutex>
#include <utility>

class KSAUKeyObservers
{
public:
    using KeyObserver = std::function<void(const QString &key)>;

    int add(KeyObserver observer)
    {
        std::lock_guard lock(m_mutex);
        const int token = m_nextToken++;
        m_observers.append({token, std::move(observer)});
        return token;
    }

    void remove(int token)
    {
        std::lock_guard lock(m_mutex);
        m_observers.removeIf([token](const auto &entry) { return entry.first == token; });
    }

    void notify(const QString &key) const
    {
        QList<KeyObserver> observers;
        {
            std::lock_guard lock(m_mutex);
            for (const auto &entry : m_observers)
                observers.append(entry.second);
        }
        for (const KeyObserver &observer : observers)
            observer(key);
    }

private:
    mutable std::mutex m_mutex;
    QList<std::pair<int, KeyObserver>> m_observers;
    int m_nextToken = 1;
};
