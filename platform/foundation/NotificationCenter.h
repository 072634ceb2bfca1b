#pragma once
/// Notifications within the process: a name, the object that sent it and a user-info map.
/// Observers register for a name (or any name) and an object (or any object) and are called on
/// the thread that posts, in the order they registered. An observer removed while a notification
/// is being delivered (by itself or by an earlier observer) is not called any more.

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct Notification
{
    QString name;
    /// The sender; observers know its type from the name. Not owned.
    void *object = nullptr;
    QVariantMap userInfo;

    template<typename T>
    T *objectAs() const { return static_cast<T *>(object); }
};

class NotificationCenter
{
public:
    using Block = std::function<void(const Notification &)>;
    /// Identifies one registration; 0 is never issued.
    using Token = std::uint64_t;

    /// The process's one centre.
    static NotificationCenter &defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    /// Calls `block` for every notification named `name` (empty: any name) sent by `object`
    /// (nullptr: any sender). `observer` groups registrations for removeObserver(observer).
    Token addObserver(const void *observer, const QString &name, const void *object, Block block);
    Token addObserver(const QString &name, const void *object, Block block)
    {
        return addObserver(nullptr, name, object, std::move(block));
    }

    void removeObserver(Token token);
    /// Removes every registration of `observer`.
    void removeObserver(const void *observer);
    /// Removes the registrations of `observer` for `name` (empty: any) and `object` (nullptr: any).
    void removeObserver(const void *observer, const QString &name, const void *object);

    void postNotification(const Notification &notification);
    void postNotification(const QString &name, void *object, const QVariantMap &userInfo = {})
    {
        postNotification(Notification{name, object, userInfo});
    }

private:
    struct Registration;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Registration>> m_registrations;
    Token m_nextToken = 1;
};

/// Removes its registrations when destroyed: a convenient member for observing objects.
class NotificationObserver
{
public:
    NotificationObserver() = default;
    explicit NotificationObserver(NotificationCenter &center) : m_center(&center) {}
    ~NotificationObserver() { removeAll(); }
    NotificationObserver(const NotificationObserver &) = delete;
    NotificationObserver &operator=(const NotificationObserver &) = delete;

    void observe(const QString &name, const void *object, NotificationCenter::Block block);
    void removeAll();

private:
    NotificationCenter *m_center = &NotificationCenter::defaultCenter();
    std::vector<NotificationCenter::Token> m_tokens;
};
