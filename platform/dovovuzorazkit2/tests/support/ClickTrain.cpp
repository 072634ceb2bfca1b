/*
 * Writes clicks at chosen frames into stereo samples and finds them again by their height on the
 * left channel.
 */
#include "ClickTrain.h"

#include <cmath>
#include <cstdlib>

namespace audiotest {

namespace {
constexpr double kTrainRate = 44100.0;
}

std::vector<int16_t> clickTrain(const ClickTrainShape &shape, double rate, std::vector<size_t> *starts)
{
    std::vector<int16_t> train(size_t(shape.seconds * rate) * 2, 0);
    const size_t length = rate == kTrainRate ? 1 : size_t(rate / 1000.0);
    size_t at = shape.firstFrame;
    for (int i = 0; i < shape.clicks; ++i) {
        // Positions are kept at 44.1 kHz and converted one by one, so rounding does not add up:
        // frame 2205 becomes 2400 at 48 kHz.
        const auto first = size_t(std::llround(double(at) * rate / kTrainRate));
        for (size_t f = first; f < first + length && f * 2 + 1 < train.size(); ++f)
            train[f * 2] = train[f * 2 + 1] = kClickHeight;
        if (starts)
            starts->push_back(first);
        at += shape.firstGap + size_t(i) * shape.gapGrowth;
    }
    return train;
}

std::vector<size_t> clickFrames(std::span<const int16_t> samples)
{
    std::vector<size_t> found;
    for (size_t f = 0; f * 2 < samples.size(); ++f) {
        if (std::abs(int(samples[f * 2])) > kClickHeight / 2) {
            found.push_back(f);
            // The search resumes 4411 frames on, so a click several frames long counts once.
            f += 4410;
        }
    }
    return found;
}

} // namespace audiotest
