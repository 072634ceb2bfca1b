// Unit classes of this process: their shape and registration as components.

#include "audiotoolbox/AUAudioUnit.h"

#include <cmath>

namespace {

// The largest render size accepted: 65536 frames pass and 65537 are refused.
constexpr std::uint32_t kMostFrames = 65536;

} // namespace

// An empty factory is turned away before anything is registered, because calling an empty
// std::function would throw when the component is opened.
AudioComponent AUAudioUnit::registerSubclass(Factory factory, const AudioComponentDescription &description,
                                             const QString &name, std::uint32_t version)
{
    if (!factory)
        return nullptr;
    return AudioComponentRegisterClass(description, name, version, std::make_shared<Factory>(std::move(factory)));
}

AUAudioUnit::AUAudioUnit(const AudioComponentDescription &description)
    : m_description(description)
    , m_input(floatNonInterleavedFormat(44100, 2))
    , m_output(floatNonInterleavedFormat(44100, 2))
{
}

AUAudioUnit::~AUAudioUnit() = default;

// A refused format leaves the present one untouched, and input and output are set independently of
// each other.
OSStatus AUAudioUnit::setFormat(AudioUnitScope scope, const AudioStreamBasicDescription &format)
{
    if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    if (m_allocated)
        return kAudioUnitErr_Initialized;
    const std::uint32_t wanted = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
    // Other flags may be set beside the two required ones. Channels lie in separate buffers, so a
    // frame is 4 bytes whatever the channel count: stereo has 4, not 8. Writing !(rate > 0) also
    // refuses NaN, and isfinite refuses infinity.
    if (format.mFormatID != kAudioFormatLinearPCM || (format.mFormatFlags & wanted) != wanted
        || format.mBitsPerChannel != 32 || format.mBytesPerFrame != 4 || format.mChannelsPerFrame == 0
        || format.mChannelsPerFrame > m_maximumChannels || !(format.mSampleRate > 0) || !std::isfinite(format.mSampleRate))
        return kAudioUnitErr_FormatNotSupported;
    (scope == kAudioUnitScope_Input ? m_input : m_output) = format;
    return noErr;
}

OSStatus AUAudioUnit::setMaximumFramesToRender(std::uint32_t frames)
{
    if (m_allocated)
        return kAudioUnitErr_Initialized;
    if (frames == 0 || frames > kMostFrames)
        return kAudioUnitErr_InvalidPropertyValue;
    m_maximumFrames = frames;
    return noErr;
}

OSStatus AUAudioUnit::allocateRenderResources()
{
    // From here until deallocation, setFormat and setMaximumFramesToRender refuse changes.
    m_allocated = true;
    return noErr;
}

void AUAudioUnit::deallocateRenderResources()
{
    m_allocated = false;
}

// The announcer is copied under the lock and called outside it, so it may itself call setAnnouncer
// without deadlock. A copy already taken can therefore still run after the announcer has been
// replaced.
void AUAudioUnit::announce(AudioUnitPropertyID property)
{
    std::function<void(AudioUnitPropertyID)> announcer;
    {
        std::lock_guard guard(m_announceLock);
        announcer = m_announce;
    }
    if (announcer)
        announcer(property);
}

void AUAudioUnit::setAnnouncer(std::function<void(AudioUnitPropertyID)> announcer)
{
    std::lock_guard guard(m_announceLock);
    m_announce = std::move(announcer);
}
