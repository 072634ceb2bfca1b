/*
 * Tests how NotificationCenter chooses observers, how it copes with changes made during delivery,
 * and on which thread it delivers. Observers record into local variables, which are compared after
 * the posts return, so the checks rely on delivery being finished by then.
 */
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <thread>

TEST(NotificationCenter, FiltersByNameAndObjectInRegistrationOrder)
{
    NotificationCenter center;
    // Only the addresses of these two matter: they serve as the objects that notifications are
    // posted for.
    int a = 0, b = 0;
    QStringList calls;
    center.addObserver("N", &a, [&](const Notification &) { calls << "N/a"; });
    center.addObserver("N", nullptr, [&](const Notification &) { calls << "N/any"; });
    center.addObserver("", &b, [&](const Notification &) { calls << "any/b"; });
    center.addObserver("M", nullptr, [&](const Notification &n) {
        calls << "M:" + n.userInfo.value("k").toString();
    });

    // This post reaches "N/a" and "N/any", the next one "N/any" and "any/b", the last one "any/b"
    // and "M:v". Within each post the order is that of registration.
    center.postNotification("N", &a);
    center.postNotification("N", &b);
    center.postNotification("M", &b, {{"k", "v"}});
    EXPECT_EQ(calls, QStringList({"N/a", "N/any", "N/any", "any/b", "any/b", "M:v"}));
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled)
{
    NotificationCenter center;
    int first = 0, second = 0, third = 0;
    NotificationCenter::Token secondToken = 0;
    const int owner = 0;
    // The lambda holds secondToken by reference, so it sees the token assigned after this
    // registration.
    center.addObserver("N", nullptr, [&](const Notification &) {
        ++first;
        center.removeObserver(secondToken);
    });
    secondToken = center.addObserver("N", nullptr, [&](const Notification &) { ++second; });
    // An observer that removes itself, and adds another that only sees later posts.
    center.addObserver(&owner, "N", nullptr, [&](const Notification &) {
        // Removing by owner comes first, so this block runs once and adds a single late observer.
        ++third;
        center.removeObserver(&owner);
        center.addObserver("N", nullptr, [&](const Notification &) { third += 100; });
    });

    center.postNotification("N", nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 1);
    // Now first reaches 2, and the late observer lifts third from 1 to 101.
    center.postNotification("N", nullptr);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(third, 101);
}

TEST(NotificationCenter, DeliversOnThePostingThreadAndScopedObserverUnregisters)
{
    NotificationCenter center;
    std::thread::id seen;
    {
        NotificationObserver observer(center);
        observer.observe("T", nullptr, [&](const Notification &) { seen = std::this_thread::get_id(); });
        std::thread poster([&] { center.postNotification("T", nullptr); });
        // The id has to be read before join, since a joined thread reports the default id. The
        // join also makes the write to seen visible here.
        const auto posterId = poster.get_id();
        poster.join();
        EXPECT_EQ(seen, posterId);
    }
    // Reset to the default id, so a callback that outlived the observer's scope would show up as a
    // change.
    seen = {};
    center.postNotification("T", nullptr);
    EXPECT_EQ(seen, std::thread::id());
}
