#include "foundation/NotificationCenter.h"

#include <algorithm>
#include <atomic>

struct NotificationCenter::Registration
{
    Token token;
    const void *observer;
    QString name;
    const void *object;
    Block block;
    // Cleared on removal; delivery checks it before each call, so a registration removed
    // during delivery is skipped even though the snapshot still holds it.
    std::atomic<bool> live{true};
};

NotificationCenter &NotificationCenter::defaultCenter()
{
    // Never destroyed: observers that are themselves statics (made before or after the centre)
    // remove their registrations when they go at exit, and must find the centre still there.
    static NotificationCenter *const center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(const void *observer, const QString &name,
                                                          const void *object, Block block)
{
    std::lock_guard lock(m_mutex);
    auto registration = std::make_shared<Registration>();
    registration->token = m_nextToken++;
    registration->observer = observer;
    registration->name = name;
    registration->object = object;
    registration->block = std::move(block);
    m_registrations.push_back(registration);
    return registration->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_registrations, [&](const auto &r) {
        if (r->token != token)
            return false;
        r->live = false;
        return true;
    });
}

void NotificationCenter::removeObserver(const void *observer)
{
    if (!observer)
        return;
    removeObserver(observer, QString(), nullptr);
}

void NotificationCenter::removeObserver(const void *observer, const QString &name, const void *object)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_registrations, [&](const auto &r) {
        const bool match = r->observer == observer && (name.isEmpty() || r->name == name)
                           && (!object || r->object == object);
        if (match)
            r->live = false;
        return match;
    });
}

void NotificationCenter::postNotification(const Notification &notification)
{
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &r : m_registrations) {
            if ((r->name.isEmpty() || r->name == notification.name)
                && (!r->object || r->object == notification.object))
                targets.push_back(r);
        }
    }
    // Called without the lock: observers may post, add or remove.
    for (const auto &r : targets) {
        if (r->live)
            r->block(notification);
    }
}

void NotificationObserver::observe(const QString &name, const void *object, NotificationCenter::Block block)
{
    m_tokens.push_back(m_center->addObserver(this, name, object, std::move(block)));
}

void NotificationObserver::removeAll()
{
    for (auto token : m_tokens)
        m_center->removeObserver(token);
    m_tokens.clear();
}
