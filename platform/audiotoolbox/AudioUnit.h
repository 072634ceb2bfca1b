#pragma once
/// Opened audio units: an instance of an audio component (an installed LV2 plugin) that takes a
/// stream format, renders in place on the caller's buffers, pulls its input through a render
/// callback and has properties, parameters and presets.
///
/// Threads: open, dispose, initialise, uninitialise, reset and the property calls belong to
/// ordinary threads (opening to the main thread); `AudioUnitRender`, `AudioUnitGetParameter` and
/// `AudioUnitSetParameter` may run on an audio thread: they allocate nothing and never wait. A
/// render that meets the unit being rebuilt on another thread answers
/// kAudioUnitErr_Uninitialized and leaves the caller's buffers alone.
///
/// Properties that carry Qt values take a pointer to that value as their data and its size:
/// class information a QVariant (holding a QVariantMap), factory presets a QList<AUPreset>, the
/// present preset an AUPreset, the host identifier an AUHostVersionIdentifier, the parameter
/// information an AudioUnitParameterInfo.

#include "audiocomponent/AudioComponent.h"
#include "audiotoolbox/AUEventListener.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

using AudioComponentInstance = AudioUnit;

inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

enum : AudioUnitPropertyID {
    kAudioUnitProperty_ClassInfo = 0,
    kAudioUnitProperty_SampleRate = 2,
    kAudioUnitProperty_ParameterList = 3,
    kAudioUnitProperty_ParameterInfo = 4,
    kAudioUnitProperty_StreamFormat = 8,
    kAudioUnitProperty_Latency = 12,
    kAudioUnitProperty_MaximumFramesPerSlice = 14,
    kAudioUnitProperty_AudioChannelLayout = 19,
    kAudioUnitProperty_SetRenderCallback = 23,
    kAudioUnitProperty_FactoryPresets = 24,
    kAudioUnitProperty_HostCallbacks = 27,
    kAudioUnitProperty_CocoaUI = 31,
    kAudioUnitProperty_PresentPreset = 36,
    kAudioUnitProperty_AUHostIdentifier = 46,
    kAudioUnitProperty_RequestViewController = 56,
};

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
inline constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
inline constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
inline constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr OSStatus kAudioUnitErr_InvalidFile = -10871;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_Initialized = -10849;
inline constexpr OSStatus kAudioComponentErr_InstanceTimedOut = -66754;

/// Option of `AudioComponentInstantiate`: open the unit in another process where that exists.
inline constexpr std::uint32_t kAudioComponentInstantiation_LoadOutOfProcess = 1;

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D; // 'lpcm'
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription
{
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;
};

/// Linear PCM of 32-bit floats, one buffer per channel: the one format units take here.
inline AudioStreamBasicDescription floatNonInterleavedFormat(double rate, std::uint32_t channels)
{
    AudioStreamBasicDescription format;
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

struct AudioChannelDescription
{
    std::uint32_t mChannelLabel = 0;
    std::uint32_t mChannelFlags = 0;
    float mCoordinates[3] = {0, 0, 0};
};

/// A layout record is this header followed by `mNumberChannelDescriptions` descriptions:
/// 12 + 20 × n bytes in all.
struct AudioChannelLayout
{
    std::uint32_t mChannelLayoutTag = 0;
    std::uint32_t mChannelBitmap = 0;
    std::uint32_t mNumberChannelDescriptions = 0;
};
static_assert(sizeof(AudioChannelLayout) == 12 && sizeof(AudioChannelDescription) == 20);

struct AudioBuffer
{
    std::uint32_t mNumberChannels = 1;
    std::uint32_t mDataByteSize = 0;
    void *mData = nullptr;
};

/// Enough buffers for any unit this system opens; a list may use fewer.
inline constexpr std::uint32_t kAudioBufferListMaxBuffers = 64;

struct AudioBufferList
{
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[kAudioBufferListMaxBuffers];
};

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;

struct AudioTimeStamp
{
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
    double mRateScalar = 0;
    std::uint64_t mWordClockTime = 0;
    std::uint32_t mFlags = 0;
};

using AudioUnitRenderActionFlags = std::uint32_t;

using AURenderCallback = OSStatus (*)(void *inRefCon, AudioUnitRenderActionFlags *ioActionFlags,
                                      const AudioTimeStamp *inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList *ioData);

struct AURenderCallbackStruct
{
    AURenderCallback inputProc = nullptr;
    void *inputProcRefCon = nullptr;
};

using HostCallback_GetBeatAndTempo = OSStatus (*)(void *inHostUserData, double *outCurrentBeat, double *outCurrentTempo);
using HostCallback_GetMusicalTimeLocation = OSStatus (*)(void *inHostUserData, std::uint32_t *outDeltaSampleOffsetToNextBeat,
                                                         float *outTimeSig_Numerator, std::uint32_t *outTimeSig_Denominator,
                                                         double *outCurrentMeasureDownBeat);
using HostCallback_GetTransportState = OSStatus (*)(void *inHostUserData, bool *outIsPlaying, bool *outTransportStateChanged,
                                                    double *outCurrentSampleInTimeLine, bool *outIsCycling,
                                                    double *outCycleStartBeat, double *outCycleEndBeat);
using HostCallback_GetTransportState2 = OSStatus (*)(void *inHostUserData, bool *outIsPlaying, bool *outIsRecording,
                                                     bool *outTransportStateChanged, double *outCurrentSampleInTimeLine,
                                                     bool *outIsCycling, double *outCycleStartBeat, double *outCycleEndBeat);

struct HostCallbackInfo
{
    void *hostUserData = nullptr;
    HostCallback_GetBeatAndTempo beatAndTempoProc = nullptr;
    HostCallback_GetMusicalTimeLocation musicalTimeLocationProc = nullptr;
    HostCallback_GetTransportState transportStateProc = nullptr;
    HostCallback_GetTransportState2 transportStateProc2 = nullptr;
};

struct AUPreset
{
    std::int32_t presetNumber = -1;
    QString presetName;
};

struct AUHostVersionIdentifier
{
    QString hostName;
    std::uint32_t hostVersion = 0;
};

enum AudioUnitParameterUnit : std::uint32_t {
    kAudioUnitParameterUnit_Generic = 0,
    kAudioUnitParameterUnit_Indexed = 1,
    kAudioUnitParameterUnit_Boolean = 2,
    kAudioUnitParameterUnit_CustomUnit = 26,
};

inline constexpr std::uint32_t kAudioUnitParameterFlag_CFNameRelease = 0x10;
inline constexpr std::uint32_t kAudioUnitParameterFlag_HasCFNameString = 0x08000000;
inline constexpr std::uint32_t kAudioUnitParameterFlag_IsReadable = 0x40000000;
inline constexpr std::uint32_t kAudioUnitParameterFlag_IsWritable = 0x80000000;

/// Names are Qt strings that own their text: nothing needs releasing after a read.
struct AudioUnitParameterInfo
{
    QString name;
    QString unitName;
    AudioUnitParameterUnit unit = kAudioUnitParameterUnit_Generic;
    float minValue = 0;
    float maxValue = 0;
    float defaultValue = 0;
    std::uint32_t flags = 0;
};

/// Opens the component; on the main thread. The unit is uninitialised.
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance *outInstance);
/// Opens the component on the main thread (this system has no other process to open it in, so
/// `options` change nothing) and hands the result to `completion` on the main thread, later.
void AudioComponentInstantiate(AudioComponent component, std::uint32_t options,
                               std::function<void(AudioComponentInstance, OSStatus)> completion);
/// Closes the unit; it must not be rendering.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);

/// Starts the unit with its present rate and maximum frames; a changed rate or maximum rebuilds
/// the plugin first, keeping its settings.
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);

OSStatus AudioUnitGetPropertyInfo(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                  AudioUnitElement element, std::uint32_t *outDataSize, bool *outWritable);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element,
                              void *outData, std::uint32_t *ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope, AudioUnitElement element,
                              const void *inData, std::uint32_t inDataSize);

/// Renders `frames` into `ioData` (one buffer per output channel; a buffer without data gets the
/// unit's own memory), first pulling the input through the render callback.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags *ioActionFlags, const AudioTimeStamp *timeStamp,
                         std::uint32_t outputBusNumber, std::uint32_t frames, AudioBufferList *ioData);
/// Clears what the unit holds of past audio (its delay lines and tails).
OSStatus AudioUnitReset(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element);

OSStatus AudioUnitGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue *outValue);
/// `bufferOffsetInFrames` is accepted for callers that state it; the value applies from the next
/// render on.
OSStatus AudioUnitSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitScope scope,
                               AudioUnitElement element, AudioUnitParameterValue value, std::uint32_t bufferOffsetInFrames);
