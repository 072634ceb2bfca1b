// The status codes and four-character codes that the audio-component and audio-unit layers share.
#pragma once

#include <cstdint>

using OSStatus = std::int32_t;
using OSType = std::uint32_t;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kAudio_ParamError = -50;
