#include "zirorez/ausampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {
// soxr holds back a varying part of its output while it fills its transform blocks (up to about
// 450 frames at 44.1 <-> 48 kHz with small transforms). Starting the output with this much
// silence lets every call hand out its full count from what soxr has given so far.
uint32_t prerollFrames(double rateIn, double rateOut)
{
    return uint32_t(std::ceil(720.0 * std::max(1.0, rateOut / rateIn))) + 16;
}

bool isWhole(double v)
{
    return v == std::floor(v) && v < 1e9;
}
} // namespace

struct ausampler
{
    explicit ausampler(uint32_t c) : channels(c) {}
    ~ausampler() { closeSoxr(); }

    void closeSoxr()
    {
        if (soxr)
            soxr_delete(soxr);
        soxr = nullptr;
    }

    const uint32_t channels;
    double rateIn = 0;
    double rateOut = 0;
    soxr_t soxr = nullptr;
    uint64_t totalIn = 0;  // since the rates were set
    uint64_t totalOut = 0; // always floor(totalIn x rateOut / rateIn)
    uint32_t preroll = 0;
    // Output frames between an input frame's place at the output rate and where it comes out.
    double delay = 0;
    // The count promised by the last ausampler_write_frames_out.
    bool promised = false;
    uint32_t promisedIn = 0;
    uint32_t promisedOut = 0;
    // Converted frames not yet handed out: data[head * channels ...] for `queued` frames.
    std::vector<float> fifo;
    size_t head = 0;
    size_t queued = 0;
    // Frames handed out as silence because soxr had not caught up; dropped again later.
    uint64_t debt = 0;
    std::vector<float> scratchIn;     // non-interleaved input, interleaved
    std::vector<float> scratchOut;    // what soxr gives per call
    std::vector<float> scratchResult; // interleaved output for non-interleaved callers

    uint64_t outputAfter(uint64_t inputFrames) const
    {
        if (isWhole(rateIn) && isWhole(rateOut)) {
            const unsigned __int128 product = (unsigned __int128)inputFrames * (unsigned __int128)uint64_t(rateOut);
            return uint64_t(product / uint64_t(rateIn));
        }
        return uint64_t(std::floor((long double)inputFrames * (long double)rateOut / (long double)rateIn));
    }

    void configure(double in, double out)
    {
        if (in == rateIn && out == rateOut)
            return;
        closeSoxr();
        rateIn = in;
        rateOut = out;
        totalIn = totalOut = 0;
        head = queued = 0;
        debt = 0;
        promised = false;
        preroll = 0;
        delay = 0;
        if (in == out)
            return;
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // Small transforms: less output held back (so less delay) for a little more work.
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 10;
        soxr = soxr_create(in, out, channels, &error, &io, &quality, &runtime);
        if (error) {
            closeSoxr();
            return;
        }
        preroll = prerollFrames(in, out);
        delay = preroll;
        reserveFifo(preroll + 8192);
        std::fill_n(fifo.begin(), size_t(preroll) * channels, 0.0f);
        queued = preroll;
    }

    /// A fresh signal at these rates whose blocks of up to `largestBlock` frames allocate nothing.
    bool prepare(double in, double out, uint32_t largestBlock)
    {
        if (!(in > 0) || !(out > 0) || !std::isfinite(in) || !std::isfinite(out))
            return false;
        rateIn = rateOut = 0;
        configure(in, out);
        if (in == out || !soxr)
            return in == out;
        // soxr grows its buffers to what the blocks it is given need, a little at a time over
        // the first hundred or so; blocks several times larger than any to come grow them once,
        // past what those will need. The silence they make is handed out and forgotten and the
        // counts start again from zero. With whole rates the silence is a whole number of output
        // frames long, so the delay stays what a fresh sampler has.
        const uint32_t piece = std::max<uint32_t>(largestBlock, 256) * 8;
        uint64_t total = uint64_t(piece) * 4;
        if (isWhole(in) && isWhole(out)) {
            const uint64_t period = uint64_t(in) / std::gcd(uint64_t(in), uint64_t(out));
            total = (total + period - 1) / period * period;
        }
        std::vector<float> silence(size_t(std::max<uint64_t>(piece, total - uint64_t(piece) * 4)) * channels, 0.0f);
        std::vector<float> discarded;
        for (uint64_t done = 0; done < total;) {
            const auto block = uint32_t(std::min<uint64_t>(piece, total - done));
            discarded.resize(size_t(framesOut(block, in, out) + 1) * channels);
            convert(silence.data(), block, discarded.data());
            done += block;
        }
        const long double exact = (long double)totalIn * (long double)out / (long double)in;
        delay = double((long double)preroll + exact - (long double)totalOut);
        totalIn = totalOut = 0;
        promised = false;
        // Room for what a block can bring with what is queued, as `append` would grow to.
        reserveFifo(2 * (queued + size_t(outputAfter(largestBlock)) + 2048));
        return true;
    }

    void reserveFifo(size_t frames)
    {
        if (fifo.size() < frames * channels)
            fifo.resize(frames * channels);
    }

    void append(const float *frames, size_t count)
    {
        if ((head + queued + count) * channels > fifo.size()) {
            // Move what is left to the front; grow only when that is not enough.
            std::memmove(fifo.data(), fifo.data() + head * channels, queued * channels * sizeof(float));
            head = 0;
            reserveFifo(2 * (queued + count));
        }
        std::memcpy(fifo.data() + (head + queued) * channels, frames, count * channels * sizeof(float));
        queued += count;
    }

    uint32_t framesOut(uint32_t framesIn, double in, double out)
    {
        if (!(in > 0) || !(out > 0) || !std::isfinite(in) || !std::isfinite(out))
            return 0;
        configure(in, out);
        promised = true;
        promisedIn = framesIn;
        promisedOut = uint32_t(outputAfter(totalIn + framesIn) - totalOut);
        return promisedOut;
    }

    /// Feeds interleaved input and hands out the promised count into interleaved `out`.
    uint32_t convert(const float *in, uint32_t framesIn, float *out)
    {
        if (!(rateIn > 0))
            return 0;
        if (!promised || promisedIn != framesIn)
            framesOut(framesIn, rateIn, rateOut);
        promised = false;
        const uint32_t count = promisedOut;
        totalIn += framesIn;
        totalOut += count;
        if (rateIn == rateOut) {
            std::memcpy(out, in, size_t(count) * channels * sizeof(float));
            return count;
        }
        if (!soxr) {
            std::memset(out, 0, size_t(count) * channels * sizeof(float));
            return count;
        }
        // Everything soxr gives for this input goes into the queue.
        const size_t room = size_t(double(framesIn) * rateOut / rateIn) + 2048;
        if (scratchOut.size() < room * channels)
            scratchOut.resize(room * channels);
        size_t consumed = 0;
        for (;;) {
            size_t used = 0, made = 0;
            soxr_process(soxr, in + consumed * channels, framesIn - consumed, &used, scratchOut.data(), room, &made);
            consumed += used;
            if (made)
                append(scratchOut.data(), made);
            if (consumed >= framesIn && made < room)
                break;
            if (!used && !made)
                break;
        }
        // Pay back silence handed out earlier, when there is more than the promise needs.
        if (debt && queued > count) {
            const size_t drop = size_t(std::min<uint64_t>(debt, queued - count));
            head += drop;
            queued -= drop;
            debt -= drop;
        }
        const size_t take = std::min<size_t>(count, queued);
        std::memcpy(out, fifo.data() + head * channels, take * channels * sizeof(float));
        head += take;
        queued -= take;
        if (queued == 0)
            head = 0;
        if (take < count) {
            std::memset(out + take * channels, 0, (count - take) * channels * sizeof(float));
            debt += count - take;
        }
        return count;
    }
};

ausampler *ausampler_create(uint32_t channels)
{
    if (channels == 0 || channels > 32)
        return nullptr;
    return new ausampler(channels);
}

void ausampler_destroy(ausampler *sampler)
{
    delete sampler;
}

void ausampler_reset(ausampler *sampler)
{
    if (!sampler)
        return;
    const double in = sampler->rateIn, out = sampler->rateOut;
    sampler->rateIn = sampler->rateOut = 0;
    sampler->closeSoxr();
    if (in > 0)
        sampler->configure(in, out);
}

bool ausampler_prepare(ausampler *sampler, double rateIn, double rateOut, uint32_t largestBlock)
{
    return sampler && sampler->prepare(rateIn, rateOut, largestBlock);
}

double ausampler_delay(const ausampler *sampler)
{
    return sampler ? sampler->delay : 0.0;
}

double ausampler_delay_for_rates(double rateIn, double rateOut)
{
    if (!(rateIn > 0) || !(rateOut > 0) || !std::isfinite(rateIn) || !std::isfinite(rateOut) || rateIn == rateOut)
        return 0.0;
    return prerollFrames(rateIn, rateOut);
}

uint32_t ausampler_write_frames_out(ausampler *sampler, uint32_t framesIn, double rateIn, double rateOut)
{
    return sampler ? sampler->framesOut(framesIn, rateIn, rateOut) : 0;
}

uint32_t ausampler_write_interleaved(ausampler *sampler, const float *in, uint32_t framesIn, float *out)
{
    return sampler ? sampler->convert(in, framesIn, out) : 0;
}

uint32_t ausampler_write_noninterleaved(ausampler *sampler, const float *const *in, uint32_t framesIn, float *const *out)
{
    if (!sampler || !(sampler->rateIn > 0))
        return 0;
    const uint32_t channels = sampler->channels;
    if (!sampler->promised || sampler->promisedIn != framesIn)
        sampler->framesOut(framesIn, sampler->rateIn, sampler->rateOut);
    const uint32_t count = sampler->promisedOut;
    // Both scratches grow to the largest block seen and then stay.
    if (sampler->scratchIn.size() < size_t(framesIn) * channels)
        sampler->scratchIn.resize(size_t(framesIn) * channels);
    if (sampler->scratchResult.size() < size_t(count) * channels)
        sampler->scratchResult.resize(size_t(count) * channels);
    for (uint32_t i = 0; i < framesIn; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            sampler->scratchIn[size_t(i) * channels + c] = in[c][i];
    const uint32_t written = sampler->convert(sampler->scratchIn.data(), framesIn, sampler->scratchResult.data());
    for (uint32_t i = 0; i < written; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            out[c][i] = sampler->scratchResult[size_t(i) * channels + c];
    return written;
}
