#include "dezovurodarazar/SVSALACWrapper.h"

#include <algorithm>
#include <bit>
#include <cstring>

const std::array<uint8_t, 24> SVSALACWrapper::kConfig = {
    0x00, 0x00, 0x01, 0x60, // frame length 352
    0,                      // compatible version
    16,                     // bit depth
    40,                     // rice history mult (pb)
    10,                     // rice initial history (mb)
    14,                     // rice parameter limit (kb)
    2,                      // channels
    0x00, 0xFF,             // maximum run 255
    0x00, 0x00, 0x00, 0x00, // maximum frame bytes
    0x00, 0x00, 0x00, 0x00, // average bit rate
    0x00, 0x00, 0xAC, 0x44, // sample rate 44100
};
static_assert(RTPFramesPerPacket == 0x160, "the configuration's frame length is the packet's");

/// Reads a frame most significant bit first. Past the end it reads zeros and counts on, so that
/// `left()` goes negative and the decoder can tell a frame that ran out. `readable` bytes may be
/// loaded, at least `length`: those past it are zeros.
class SVSALACWrapper::BitReader
{
public:
    BitReader(const uint8_t *bytes, size_t length, size_t readable) : mBytes(bytes), mLength(length), mReadable(readable) {}
    size_t position() const { return mPosition; }

    int64_t left() const { return int64_t(mLength) * 8 - int64_t(mPosition); }
    /// The next `count` (1–32) bits, not consumed.
    uint32_t peek(int count) const { return uint32_t((window() << (mPosition % 8)) >> (64 - count)); }
    void skip(int count) { mPosition += size_t(count); }
    /// The next `count` (0–32) bits.
    uint32_t read(int count)
    {
        if (count == 0)
            return 0;
        const uint32_t value = peek(count);
        skip(count);
        return value;
    }
    /// The count of 1 bits before the next 0, at most 9; the 0 is consumed when it came first.
    uint32_t ones()
    {
        const uint32_t zeros = ~peek(9) & 0x1FF;
        if (zeros == 0) {
            skip(9);
            return 9;
        }
        const uint32_t count = 9 - uint32_t(std::bit_width(zeros));
        skip(int(count) + 1);
        return count;
    }
    /// One adaptive-Golomb value: up to 8 ones and then k bits, or 9 ones and the value in
    /// `escapeBits` bits.
    uint32_t scalar(int k, int escapeBits)
    {
        uint32_t value = ones();
        if (value > 8)
            return read(escapeBits);
        if (k != 1) {
            const uint32_t low = peek(k);
            value = (value << k) - value;
            if (low > 1) {
                value += low - 1;
                skip(k);
            } else {
                skip(k - 1);
            }
        }
        return value;
    }

private:
    /// Eight bytes from the current one on, zeros past the end.
    uint64_t window() const
    {
        const size_t byte = mPosition / 8;
        uint64_t value = 0;
        if (byte + 8 <= mReadable) {
            std::memcpy(&value, mBytes + byte, 8);
            if constexpr (std::endian::native == std::endian::little)
                value = __builtin_bswap64(value);
            return value;
        }
        for (size_t i = 0; i < 8; ++i)
            value = (value << 8) | (byte + i < mLength ? mBytes[byte + i] : 0);
        return value;
    }

    const uint8_t *mBytes;
    size_t mLength;
    size_t mReadable;
    size_t mPosition = 0;
};

namespace {

enum ElementType : uint32_t { kSingleChannel = 0, kChannelPair = 1, kLowFrequency = 3, kEnd = 7 };
constexpr int kHistoryShift = 9;
constexpr uint32_t kRunHistoryLimit = 128;

int log2Floor(uint32_t value) { return value == 0 ? 0 : int(std::bit_width(value)) - 1; }

int32_t signExtend(uint32_t value, int bits)
{
    const int shift = 32 - bits;
    return int32_t(value << shift) >> shift;
}

int signOf(int32_t value) { return (value > 0) - (value < 0); }

/// The adaptive predictor: rebuilds `count` samples from their residuals with `order`
/// coefficients (adapted as it goes) and a quantisation shift. Order 31 is the first-order
/// predictor with no coefficients; order 0 copies. `residuals` and `samples` may be one buffer
/// for order 31.
void predict(const int32_t *residuals, int32_t *samples, int count, int sampleBits, int16_t *coefficients, int order,
             int shift)
{
    samples[0] = residuals[0];
    if (count <= 1)
        return;
    if (order == 0) {
        std::memmove(samples + 1, residuals + 1, size_t(count - 1) * sizeof(int32_t));
        return;
    }
    if (order == 31) {
        for (int i = 1; i < count; ++i)
            samples[i] = signExtend(uint32_t(samples[i - 1]) + uint32_t(residuals[i]), sampleBits);
        return;
    }
    int i = 1;
    for (; i <= order && i < count; ++i)
        samples[i] = signExtend(uint32_t(samples[i - 1]) + uint32_t(residuals[i]), sampleBits);
    // Each sample is predicted from the `order` before it, relative to the one before those.
    for (; i < count; ++i) {
        const int32_t *past = samples + i - order - 1;
        const uint32_t base = uint32_t(past[0]);
        uint32_t sum = 0;
        for (int j = 0; j < order; ++j)
            sum += (uint32_t(past[j + 1]) - base) * uint32_t(int32_t(coefficients[j]));
        const int32_t prediction = int32_t((int64_t(int32_t(sum)) + (int64_t(1) << (shift - 1))) >> shift);
        uint32_t residual = uint32_t(residuals[i]);
        samples[i] = signExtend(uint32_t(prediction) + base + residual, sampleBits);
        // Move the coefficients towards the sign of the residual, oldest sample first, until
        // what they account for has used the residual up.
        const int residualSign = signOf(int32_t(residual));
        if (residualSign == 0)
            continue;
        for (int j = 0; j < order && int32_t(residual * uint32_t(residualSign)) > 0; ++j) {
            int32_t difference = int32_t(base - uint32_t(past[j + 1]));
            const int step = signOf(difference) * residualSign;
            coefficients[j] = int16_t(coefficients[j] - step);
            difference = int32_t(uint32_t(difference) * uint32_t(step));
            residual -= uint32_t(difference >> shift) * uint32_t(j + 1);
        }
    }
}

} // namespace

SVSALACWrapper::SVSALACWrapper() : mInput(new uint8_t[kMaxPacketLength + kPadding]())
{
    const auto &c = kConfig;
    mFrameLength = int(uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3]);
    mSampleSize = c[5];
    mHistoryMult = c[6];
    mInitialHistory = c[7];
    mRiceLimit = c[8];
}

SVSALACWrapper::~SVSALACWrapper() = default;

std::unique_ptr<SVSALACWrapper> SVSALACWrapper::wrapper()
{
    std::unique_ptr<SVSALACWrapper> wrapper(new SVSALACWrapper);
    if (wrapper->mFrameLength != int(RTPFramesPerPacket) || wrapper->mSampleSize != 16 || wrapper->mRiceLimit == 0
        || kConfig[9] != kChannels)
        return nullptr;
    return wrapper;
}

int SVSALACWrapper::_decodeResiduals(BitReader &bits, int32_t *residuals, int sampleBits, int historyMult) const
{
    uint32_t history = uint32_t(mInitialHistory);
    uint32_t signModifier = 0;
    for (int i = 0; i < mFrames;) {
        if (bits.left() <= 0)
            return kInvalidData;
        const int k = std::min(log2Floor((history >> kHistoryShift) + 3), mRiceLimit);
        const uint32_t value = bits.scalar(k, sampleBits) + signModifier;
        signModifier = 0;
        residuals[i] = int32_t((value >> 1) ^ (0u - (value & 1)));
        if (value > 0xFFFF)
            history = 0xFFFF;
        else
            history += value * uint32_t(historyMult) - ((history * uint32_t(historyMult)) >> kHistoryShift);
        // A quiet stretch: a run of zero residuals may follow.
        if (history < kRunHistoryLimit && i + 1 < mFrames) {
            const int runK = std::min(7 - log2Floor(history) + int((history + 16) >> 6), mRiceLimit);
            uint32_t run = bits.scalar(runK, 16);
            if (run > 0) {
                if (run >= uint32_t(mFrames - i))
                    run = uint32_t(mFrames - i - 1);
                std::fill_n(residuals + i + 1, run, 0);
                i += int(run);
            }
            if (run <= 0xFFFF)
                signModifier = 1;
            history = 0;
        }
        ++i;
    }
    return 0;
}

int SVSALACWrapper::_decodeElement(BitReader &bits, int channels, int firstChannel)
{
    bits.skip(4); // element instance
    // Unused, and zero in every encoder's frames: bits that are not are noise (a payload
    // decrypted with another key than it was encrypted with), not a frame.
    if (bits.read(12) != 0)
        return kInvalidData;
    const bool hasSize = bits.read(1) != 0;
    int lowBits = int(bits.read(2)) * 8;
    // The side channel of a pair carries one bit more.
    const int sampleBits = mSampleSize - lowBits + channels - 1;
    const bool compressed = bits.read(1) == 0;
    const uint32_t frames = hasSize ? bits.read(32) : uint32_t(mFrameLength);
    if (frames == 0 || frames > uint32_t(mFrameLength))
        return kInvalidData;
    if (mFrames == 0)
        mFrames = int(frames);
    else if (int(frames) != mFrames)
        return kInvalidData;

    int32_t *samples[2] = {mSamples[size_t(firstChannel)].data(), channels == 2 ? mSamples[size_t(firstChannel) + 1].data() : nullptr};
    uint32_t mixShift = 0, mixWeight = 0;
    if (compressed) {
        if (lowBits >= mSampleSize)
            return kInvalidData;
        mixShift = bits.read(8);
        mixWeight = bits.read(8);
        if (channels == 2 && mixWeight != 0 && mixShift > 31)
            return kInvalidData;
        struct Predictor
        {
            uint32_t mode, shift, historyFactor, order;
            std::array<int16_t, 32> coefficients;
        } predictors[2];
        for (int ch = 0; ch < channels; ++ch) {
            Predictor &p = predictors[ch];
            p.mode = bits.read(4);
            p.shift = bits.read(4);
            p.historyFactor = bits.read(3);
            p.order = bits.read(5);
            if (p.order >= uint32_t(mFrameLength) || p.shift == 0)
                return kInvalidData;
            for (int j = int(p.order) - 1; j >= 0; --j)
                p.coefficients[size_t(j)] = int16_t(bits.read(16));
        }
        if (lowBits != 0) {
            for (int i = 0; i < mFrames; ++i) {
                if (bits.left() <= 0)
                    return kInvalidData;
                for (int ch = 0; ch < channels; ++ch)
                    mLowBits[size_t(firstChannel + ch)][size_t(i)] = bits.read(lowBits);
            }
        }
        for (int ch = 0; ch < channels; ++ch) {
            Predictor &p = predictors[ch];
            int32_t *residuals = mResiduals[size_t(ch)].data();
            if (_decodeResiduals(bits, residuals, sampleBits, int(p.historyFactor) * mHistoryMult / 4) != 0)
                return kInvalidData;
            // Mode 15 runs a first-order pass before the coefficients' one; other modes are
            // decoded as mode 0.
            if (p.mode == 15)
                predict(residuals, residuals, mFrames, sampleBits, nullptr, 31, 0);
            predict(residuals, samples[ch], mFrames, sampleBits, p.coefficients.data(), int(p.order), int(p.shift));
        }
    } else if (mSampleSize == 16 && bits.left() >= int64_t(mFrames) * channels * 16) {
        // Uncompressed and whole: what most senders send, read straight from the bytes.
        const uint8_t *bytes = mInput.get();
        size_t bit = bits.position();
        for (int i = 0; i < mFrames; ++i) {
            for (int ch = 0; ch < channels; ++ch, bit += 16) {
                const uint8_t *b = bytes + bit / 8;
                const uint32_t three = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
                samples[ch][i] = int16_t(uint16_t(three >> (8 - bit % 8)));
            }
        }
        bits.skip(int(bit - bits.position()));
        lowBits = 0;
    } else {
        for (int i = 0; i < mFrames; ++i) {
            if (bits.left() <= 0)
                return kInvalidData;
            for (int ch = 0; ch < channels; ++ch)
                samples[ch][i] = signExtend(bits.read(mSampleSize), mSampleSize);
        }
        lowBits = 0;
    }

    if (channels == 2 && mixWeight != 0) {
        // The pair was sent as a weighted mid and a side channel.
        for (int i = 0; i < mFrames; ++i) {
            int32_t a = samples[0][i];
            const int32_t b = samples[1][i];
            a -= int32_t(uint32_t(b) * mixWeight) >> mixShift;
            samples[0][i] = int32_t(uint32_t(b) + uint32_t(a));
            samples[1][i] = a;
        }
    }
    if (lowBits != 0) {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < mFrames; ++i)
                samples[ch][i] = int32_t(uint32_t(samples[ch][i]) << lowBits | mLowBits[size_t(firstChannel + ch)][size_t(i)]);
    }
    return 0;
}

int SVSALACWrapper::_decodeFrame(size_t length, size_t readable)
{
    BitReader bits(mInput.get(), length, readable);
    mFrames = 0;
    int channel = 0;
    bool ended = false;
    while (bits.left() >= 3) {
        const uint32_t type = bits.read(3);
        if (type == kEnd) {
            ended = true;
            break;
        }
        if (type != kSingleChannel && type != kChannelPair && type != kLowFrequency)
            return kInvalidData;
        const int channels = type == kChannelPair ? 2 : 1;
        if (channel + channels > int(kChannels) || _decodeElement(bits, channels, channel) != 0)
            return kInvalidData;
        channel += channels;
    }
    if (!ended || channel != int(kChannels) || mFrames == 0)
        return kInvalidData;
    return 0;
}

namespace {
uint32_t readBits(const uint8_t *bytes, size_t bit, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit)
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
    return value;
}

/// Some senders (PulseAudio's and PipeWire's RAOP sinks) end an uncompressed frame without its
/// end element. For a frame that is one uncompressed stereo element of at most one packet's
/// frames, the end element is written behind it (into the zeroed padding when the payload stops
/// there); the new length is returned. Such an element whose samples run past the payload is no
/// frame at all: 0, the packet is dropped. Anything else is left for the decoder to judge.
size_t terminateVerbatimFrame(uint8_t *bytes, size_t length, size_t capacity)
{
    if (length < 3 || readBits(bytes, 0, 3) != kChannelPair)
        return length;
    const bool hasSize = readBits(bytes, 19, 1) != 0;
    const uint32_t extraBytes = readBits(bytes, 20, 2);
    const bool uncompressed = readBits(bytes, 22, 1) != 0;
    if (!uncompressed || extraBytes != 0 || (hasSize && length < 7))
        return length;
    const uint32_t frames = hasSize ? readBits(bytes, 23, 32) : RTPFramesPerPacket;
    if (frames == 0 || frames > RTPFramesPerPacket)
        return length;
    const size_t endBit = 23 + (hasSize ? 32 : 0) + size_t(frames) * SVSALACWrapper::kChannels * 16;
    if ((endBit + 7) / 8 > length)
        return 0;
    const size_t needed = (endBit + 3 + 7) / 8;
    if (needed > capacity || needed + 1 < length)
        return length; // more follows the element than padding: not a frame of this kind
    if (needed <= length && readBits(bytes, endBit, 3) == kEnd)
        return length;
    for (size_t bit = endBit; bit < endBit + 3; ++bit)
        bytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    return std::max(length, needed);
}
} // namespace

int SVSALACWrapper::decodePacket(size_t length, std::span<int16_t, RTPFramesPerPacket * kChannels> buffer, int *frames)
{
    *frames = 0;
    if (length == 0 || length > kMaxPacketLength)
        return kInvalidData;
    std::memset(mInput.get() + length, 0, kPadding);
    const size_t readable = length + kPadding;
    length = terminateVerbatimFrame(mInput.get(), length, kMaxPacketLength + kPadding);
    if (length == 0 || _decodeFrame(length, readable) != 0)
        return kInvalidData;
    for (size_t i = 0; i < size_t(mFrames); ++i)
        for (size_t ch = 0; ch < kChannels; ++ch)
            buffer[i * kChannels + ch] = int16_t(mSamples[ch][i]);
    *frames = mFrames;
    return 0;
}
