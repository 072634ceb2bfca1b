/*
 * Packs one sample block message, and a descriptor when there is one, into a single sendmsg call,
 * using only stack buffers.
 */
#include "Shared/KSAUSampleBlockSocket.h"

#include <cstring>
#include <sys/socket.h>

ssize_t KSAUSendSampleBlock(int socket, const KSAUSampleBlockMessage &message, int regionFd, int flags)
{
    uint8_t bytes[KSAUSampleBlockMessageSize];
    message.encode(bytes);
    iovec part{bytes, sizeof bytes};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (regionFd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN counts the header and the int without the trailing padding that CMSG_SPACE
        // reserved above.
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &regionFd, sizeof regionFd);
    }
    return sendmsg(socket, &header, flags);
}
