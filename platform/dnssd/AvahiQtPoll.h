#pragma once
/// Drives the Avahi client library from the Qt event loop of the thread that makes it: file
/// descriptors are watched with QSocketNotifier and Avahi's absolute wake-up times become
/// single-shot QTimers. Internal to platform/dnssd.

#include <avahi-common/watch.h>

namespace dnssd::detail {

class AvahiQtPoll
{
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll &) = delete;
    AvahiQtPoll &operator=(const AvahiQtPoll &) = delete;

    const AvahiPoll *poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};

} // namespace dnssd::detail
