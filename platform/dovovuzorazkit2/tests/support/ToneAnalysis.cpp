/*
 * Measures how strongly one frequency is present in a signal, builds sine test signals, and finds
 * the delay between two recordings. The level functions build on one another, from linear
 * amplitude through decibels to one channel of interleaved data, and the onset search slides the
 * last of these along the signal.
 */
#include "ToneAnalysis.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tones {

double amplitude(const float *samples, size_t count, size_t stride, double frequency, double rate)
{
    // The window divides by count - 1, which a single sample would make zero.
    if (count < 2)
        return 0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(count - 1));
        windowSum += hann;
        const double s = double(samples[i * stride]) * hann + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double real = s1 - s2 * std::cos(w);
    const double imag = s2 * std::sin(w);
    // A sine of amplitude A gives a magnitude of about A * windowSum / 2, so doubling and dividing
    // by the window's sum gives back A.
    return 2.0 * std::sqrt(real * real + imag * imag) / windowSum;
}

double levelDb(const float *samples, size_t count, size_t stride, double frequency, double rate)
{
    const double a = amplitude(samples, count, stride, frequency, rate);
    return a > 1e-10 ? 20.0 * std::log10(a) : -200.0;
}

double channelLevelDb(const std::vector<float> &interleaved, uint32_t channels, uint32_t channel, size_t first,
                      size_t count, double frequency, double rate)
{
    const size_t frames = interleaved.size() / channels;
    if (first >= frames)
        return -200.0;
    // A range running past the end is shortened; the check above keeps this subtraction from
    // wrapping.
    count = std::min(count, frames - first);
    return levelDb(interleaved.data() + first * channels + channel, count, channels, frequency, rate);
}

LMKFileAudioBackend::Generator toneGenerator(std::vector<std::vector<Tone>> perChannel)
{
    auto tones = std::make_shared<std::vector<std::vector<Tone>>>(std::move(perChannel));
    return [tones](float *const *channels, uint32_t channelCount, uint32_t frames, int64_t start, double rate) {
        for (uint32_t c = 0; c < channelCount; ++c) {
            // Channels beyond the list use its last entry, so perChannel must hold at least one
            // entry.
            const auto &list = (*tones)[std::min<size_t>(c, tones->size() - 1)];
            for (uint32_t i = 0; i < frames; ++i) {
                // Time is taken from the absolute frame number, so a block continues where the
                // previous one ended. Dropping whole turns before the sine keeps its argument
                // small and precise late in a long signal.
                const double t = double(start + i) / rate;
                double v = 0;
                for (const Tone &tone : list)
                    v += tone.amplitude * std::sin(2.0 * M_PI * std::fmod(tone.frequency * t, 1.0));
                channels[c][i] = float(v);
            }
        }
    };
}

std::vector<float> stereoTone(double frequency, double amplitude, size_t frames, double rate)
{
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float v = float(amplitude * std::sin(2.0 * M_PI * std::fmod(frequency * double(i) / rate, 1.0)));
        out[2 * i] = out[2 * i + 1] = v;
    }
    return out;
}

int64_t toneOnset(const std::vector<float> &interleaved, uint32_t channels, uint32_t channel, double frequency,
                  double rate, double thresholdDb, size_t window, size_t hop)
{
    const size_t frames = interleaved.size() / channels;
    // Starts are tried at 0, hop, 2 * hop and so on, so hop must be above zero. A window only
    // partly filled by the tone can already reach the threshold, which puts the answer before the
    // true onset.
    for (size_t first = 0; first + window <= frames; first += hop) {
        if (channelLevelDb(interleaved, channels, channel, first, window, frequency, rate) >= thresholdDb)
            return int64_t(first);
    }
    return -1;
}

int64_t bestLag(const std::vector<float> &a, const std::vector<float> &b, uint32_t channels, size_t from, size_t length,
                size_t maxLag, double *correlation)
{
    const size_t framesA = a.size() / channels;
    const size_t framesB = b.size() / channels;
    double best = -2;
    int64_t bestLag = -1;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        // Larger lags need still more of b, so the search ends here. If not even lag 0 fits, the
        // result is -1 and the correlation -2.
        if (from + length > framesA || from + lag + length > framesB)
            break;
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < length; ++i) {
            const double x = a[(from + i) * channels];
            const double y = b[(from + lag + i) * channels];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double r = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        // The strict comparison keeps the smallest lag among equals.
        if (r > best) {
            best = r;
            bestLag = int64_t(lag);
        }
    }
    if (correlation)
        *correlation = best;
    return bestLag;
}

} // namespace tones
