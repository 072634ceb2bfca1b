#pragma once
// What an effect slot's audio threads share with it, beyond the sub-unit list.

#include "Instance/KSAUInstance.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUScratchBuffer.h"

#include <mutex>

/// The audio-processing lock, and the instance it guards while the instance lives: a receive
/// thread only ever tries it, and finds no instance once the instance has begun to go.
struct KSAUInstance::ReceiveGate
{
    std::recursive_mutex lock;
    KSAUInstance *instance = nullptr;
};

/// The visualizer tap of one port and one shape: 2048 frames gathered per channel, sent
/// interleaved. Its cursor belongs to the audio thread that feeds it; a new tap starts empty.
struct KSAUInstance::Tap
{
    std::shared_ptr<KSAUMessagePortSend> port;
    std::shared_ptr<KSAUScratchBuffer> buffer;
    std::uint32_t channels = 0;
    double rate = 0;
    std::int32_t cursor = 0;
};
