#pragma once
/// The sample ports' lines on the hosting framework's debug channel. A line is built only while
/// the channel is on, so the audio paths that may log pay nothing otherwise.

#include "virirez/FNDebugCenter.h"

#define KSAU_PORT_LOG(...) FN_DEBUG_LOG(QStringLiteral("Audio Unit"), __VA_ARGS__)
