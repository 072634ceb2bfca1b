#pragma once
/// Click trains for the tests that compare when two outputs play the same audio: one-frame clicks
/// at gaps that never repeat, so that no two can be mistaken, and where they start in a recording.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audiotest {

/// A click's height (half full scale): found again above half of it.
inline constexpr int16_t kClickHeight = 16384;

/// Where the clicks of a train lie, in frames at 44.1 kHz: the first at `firstFrame`, the next
/// `firstGap` later, each gap `gapGrowth` longer than the one before; the train lasts `seconds`.
struct ClickTrainShape
{
    int clicks = 10;
    size_t firstFrame = 2205;
    size_t firstGap = 13230;
    size_t gapGrowth = 441;
    double seconds = 4.0;
};

/// Interleaved stereo samples of the train at `rate`. At 44.1 kHz a click is one frame; at other
/// rates 1 ms long, so that resampled it keeps its height and a sharp leading edge. `starts`
/// receives the frames where the clicks begin.
std::vector<int16_t> clickTrain(const ClickTrainShape &shape = {}, double rate = 44100.0, std::vector<size_t> *starts = nullptr);

/// The frames at which clicks start in interleaved stereo samples (left channel): a sample above
/// half a click's height, then nothing for 100 ms.
std::vector<size_t> clickFrames(std::span<const int16_t> samples);

} // namespace audiotest
