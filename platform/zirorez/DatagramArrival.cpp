#include "zirorez/DatagramArrival.h"

#include <algorithm>
#include <cstring>

namespace {
/// A stamp further back than this is taken as this old.
constexpr double kLongestAge = 5.0;
} // namespace

bool au_enableArrivalStamps(int descriptor)
{
    const int on = 1;
    return descriptor >= 0 && ::setsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

double au_arrivalAge(const msghdr &message)
{
    if (message.msg_control == nullptr || (message.msg_flags & MSG_CTRUNC) != 0)
        return 0.0;
    for (cmsghdr *header = CMSG_FIRSTHDR(const_cast<msghdr *>(&message)); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr *>(&message), header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPNS ||
            header->cmsg_len < CMSG_LEN(sizeof(timespec)))
            continue;
        timespec arrived;
        std::memcpy(&arrived, CMSG_DATA(header), sizeof arrived);
        // The kernel stamps by the system clock; only the distance to now is used, so the audio
        // clock's own base does not matter.
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        const double age = double(now.tv_sec - arrived.tv_sec) + double(now.tv_nsec - arrived.tv_nsec) * 1e-9;
        return std::clamp(age, 0.0, kLongestAge);
    }
    return 0.0;
}
