#pragma once
/// Putting one sample block message on a sample-port connection, with the sender's region
/// descriptor attached when the connection has not had it yet.

#include "Shared/KSAUSampleBlockMessage.h"

#include <sys/types.h>

/// sendmsg of the encoded message; `regionFd` (or -1 for none) travels as SCM_RIGHTS. Answers
/// what sendmsg answers. Allocates nothing.
ssize_t KSAUSendSampleBlock(int socket, const KSAUSampleBlockMessage &message, int regionFd, int flags);
