#pragma once
// What the sample-port tests and their peer program share: names no other test uses, sample
// ramps, and a well-formed block in a region slot for hand-made connections.

#include "Shared/KSAUSampleBlockMessage.h"
#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUSampleRegion.h"

#include <QString>
#include <QUuid>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace samplePortTest {

inline QString uniqueName(const char *what)
{
    return QStringLiteral("test.%1.%2").arg(QLatin1String(what), QUuid::createUuid().toString(QUuid::WithoutBraces));
}

inline std::vector<float> ramp(size_t count, float start = 1)
{
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = start + float(i);
    return samples;
}

/// A block that asks for an answer, at 44.1 kHz, in the given slot.
inline KSAUSampleBlockMessage goodBlock(uint32_t slot, int32_t channels, int32_t frames, uint64_t sequence = 1)
{
    KSAUSampleBlockMessage block;
    block.replyPort = 1;
    block.channels = channels;
    block.frames = frames;
    block.sampleBytes = uint32_t(channels) * uint32_t(frames) * sizeof(float);
    block.rate = 44100;
    block.slot = slot;
    block.sampleOffset = KSAUSampleRegion::slotOffset(slot);
    block.sequence = sequence;
    return block;
}

/// A connection made by hand to the receiver of the name, for blocks no sender of ours would send;
/// -1 when it cannot be made.
inline int connectByHand(const QString &name)
{
    KSAUPortAddress address(name);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (address.error() != 0 || fd < 0 || connect(fd, address.address(), address.addressLength()) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace samplePortTest
