#include "dovovuzorazkit2/LMKAudioBackend.h"

// Until the sound-server backend is in, a centre without a test backend has no devices.
std::shared_ptr<LMKAudioBackend> LMKMakeDefaultAudioBackend()
{
    return nullptr;
}
