#pragma once
/// When a datagram reached this host, as the kernel stamped it on arrival. A reading thread held
/// up on a loaded machine reads a datagram late; a time exchange that took the moment it was read
/// for the moment it came would count that wait as network time, and half of it as clock offset.

#include <sys/socket.h>

#include <cstddef>
#include <ctime>

/// Asks the kernel to stamp every datagram `descriptor` receives. False when it refuses (the
/// datagrams then carry no stamp, and read as having just arrived).
bool au_enableArrivalStamps(int descriptor);

/// Room in a message's control data for the stamp.
constexpr std::size_t kAuArrivalControlLength = CMSG_SPACE(sizeof(timespec));

/// How long ago (seconds) the datagram received with `message` arrived: 0 when it carries no
/// stamp; never negative, and at most a few seconds (a system-time change meanwhile would make it
/// meaningless, and a reply that old measures nothing anyway).
double au_arrivalAge(const msghdr &message);
