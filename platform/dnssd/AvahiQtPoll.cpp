#include "dnssd/AvahiQtPoll.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <limits>

// Avahi may free a watch or a timeout from inside its own callback. Each object therefore counts
// the callbacks it is in; a free during a callback only marks it dead, and the object is deleted
// when the outermost callback returns. A Qt object that is emitting is deleted later; any other is
// deleted at once, since a client may be freed while Qt tears down its posted events, when posting
// (deleteLater) would deadlock.

struct AvahiWatch
{
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    int depth = 0;
    bool dead = false;
};

struct AvahiTimeout
{
    QTimer *timer = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    int depth = 0;
    bool dead = false;
};

namespace {

void destroyWatch(AvahiWatch *w, bool emitting)
{
    w->reader->setEnabled(false);
    w->writer->setEnabled(false);
    if (emitting) {
        w->reader->deleteLater();
        w->writer->deleteLater();
    } else {
        delete w->reader;
        delete w->writer;
    }
    delete w;
}

void applyWanted(AvahiWatch *w)
{
    // Errors and hang-ups are reported with readability, as poll() reports them.
    w->reader->setEnabled(!w->dead && (w->wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)));
    w->writer->setEnabled(!w->dead && (w->wanted & AVAHI_WATCH_OUT));
}

void dispatchWatch(AvahiWatch *w)
{
    if (w->dead)
        return;
    // The notifier says only "something"; poll() tells exactly what, including hang-up.
    pollfd p{w->fd, short(w->wanted | POLLERR | POLLHUP), 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0)
        return;
    w->happened = AvahiWatchEvent(p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP));
    ++w->depth;
    w->callback(w, w->fd, w->happened, w->userdata);
    --w->depth;
    if (w->dead && w->depth == 0)
        destroyWatch(w, true);
    else if (!w->dead)
        w->happened = AvahiWatchEvent(0);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *w = new AvahiWatch;
    w->fd = fd;
    w->wanted = event;
    w->callback = callback;
    w->userdata = userdata;
    w->reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    w->writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(w->reader, &QSocketNotifier::activated, w->reader, [w] { dispatchWatch(w); });
    QObject::connect(w->writer, &QSocketNotifier::activated, w->writer, [w] { dispatchWatch(w); });
    applyWanted(w);
    return w;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event)
{
    w->wanted = event;
    applyWanted(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return w->happened;
}

void watchFree(AvahiWatch *w)
{
    w->dead = true;
    applyWanted(w);
    if (w->depth == 0)
        destroyWatch(w, false);
}

void armTimeout(AvahiTimeout *t, const timeval *tv)
{
    // A client freed while the application shuts down has no loop left to wake.
    if (!tv || QCoreApplication::closingDown()) {
        t->timer->stop();
        return;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    const double ms = (double(tv->tv_sec) - double(now.tv_sec)) * 1000.0
                    + (double(tv->tv_usec) - double(now.tv_usec)) / 1000.0;
    const double clamped = std::clamp(std::ceil(ms), 0.0, double(std::numeric_limits<int>::max()));
    t->timer->start(int(clamped));
}

void destroyTimeout(AvahiTimeout *t, bool emitting)
{
    t->timer->stop();
    if (emitting)
        t->timer->deleteLater();
    else
        delete t->timer;
    delete t;
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    auto *t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = new QTimer;
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] {
        if (t->dead)
            return;
        ++t->depth;
        t->callback(t, t->userdata);
        --t->depth;
        if (t->dead && t->depth == 0)
            destroyTimeout(t, true);
    });
    armTimeout(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout *t, const timeval *tv)
{
    if (!t->dead)
        armTimeout(t, tv);
}

void timeoutFree(AvahiTimeout *t)
{
    t->dead = true;
    t->timer->stop();
    if (t->depth == 0)
        destroyTimeout(t, false);
}

} // namespace

namespace dnssd::detail {

AvahiQtPoll::AvahiQtPoll()
{
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;

} // namespace dnssd::detail
