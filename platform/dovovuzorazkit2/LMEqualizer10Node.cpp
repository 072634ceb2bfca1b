/*
 * Filters the first two channels through a chain of biquads, one for each band in use. The setters
 * store gains atomically and raise a change counter. processAudio compares that counter and the
 * sample rate with those the coefficients were built for, and rebuilds them on the render thread
 * when either differs, so the filters need no lock. The filter state carries over from buffer to
 * buffer until prepareForRendering clears it.
 */
#include "dovovuzorazkit2/LMEqualizer10Node.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
constexpr double kFrequencies[LMEqualizer10Node::kBandCount] = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// One octave per band.
constexpr double kQ = 1.41421356;

struct Preset {
    const char *name;
    float bands[LMEqualizer10Node::kBandCount];
};

// Our own voicings, gentle enough not to clip ordinary material.
constexpr Preset kPresets[] = {
    {"Flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Acoustic", {3.5f, 3.5f, 2.5f, 0.5f, 1.0f, 1.0f, 2.5f, 3.0f, 2.5f, 1.5f}},
    {"Bass Boost", {5.5f, 4.5f, 3.5f, 2.0f, 0.5f, 0, 0, 0, 0, 0}},
    {"Bass Cut", {-5.5f, -4.5f, -3.5f, -2.0f, -0.5f, 0, 0, 0, 0, 0}},
    {"Classical", {4.0f, 3.0f, 2.5f, 2.0f, -1.0f, -1.0f, 0, 2.0f, 3.0f, 3.5f}},
    {"Dance", {3.5f, 6.0f, 4.5f, 0, 1.5f, 3.0f, 4.5f, 4.0f, 3.0f, 0}},
    {"Electronic", {4.0f, 3.5f, 1.0f, 0, -2.0f, 2.0f, 1.0f, 1.5f, 4.0f, 4.5f}},
    {"Hip-Hop", {4.5f, 4.0f, 1.5f, 3.0f, -1.0f, -1.0f, 1.5f, -0.5f, 2.0f, 3.0f}},
    {"Jazz", {3.5f, 2.5f, 1.5f, 2.0f, -1.5f, -1.5f, 0, 1.5f, 3.0f, 3.5f}},
    {"Loudness", {5.5f, 4.0f, 0, 0, -2.0f, 0, -1.0f, -5.0f, 5.0f, 1.0f}},
    {"Lounge", {-3.0f, -1.5f, -0.5f, 1.5f, 4.0f, 2.5f, 0, -1.5f, 2.0f, 1.0f}},
    {"Piano", {2.5f, 1.5f, 0, 2.5f, 3.0f, 1.5f, 3.5f, 4.5f, 3.0f, 3.5f}},
    {"Pop", {-1.5f, -1.0f, 0, 2.0f, 4.0f, 4.0f, 2.0f, 0, -1.0f, -1.5f}},
    {"Rock", {5.0f, 4.0f, 3.0f, 1.5f, -0.5f, -1.0f, 0.5f, 2.5f, 3.5f, 4.5f}},
    {"Small Speakers", {5.5f, 4.0f, 3.5f, 2.5f, 1.5f, 0, -1.5f, -2.5f, -3.5f, -4.0f}},
    {"Spoken Word", {-3.5f, -0.5f, 0, 0.5f, 3.5f, 4.5f, 4.5f, 4.0f, 2.0f, 0}},
    {"Treble Boost", {0, 0, 0, 0, 0, 1.0f, 2.0f, 3.5f, 4.5f, 5.5f}},
    {"Treble Cut", {0, 0, 0, 0, 0, -1.0f, -2.0f, -3.5f, -4.5f, -5.5f}},
    {"Vocal", {-1.5f, -3.0f, -3.0f, 1.5f, 3.5f, 3.5f, 3.0f, 1.5f, 0, -1.5f}},
};
} // namespace

double LMEqualizer10Node::frequencyForBand(int band)
{
    return band >= 0 && band < kBandCount ? kFrequencies[band] : 0;
}

LMEqualizer10Node::LMEqualizer10Node()
{
    for (auto &gain : m_gains)
        gain.store(0.0f, std::memory_order_relaxed);
}

void LMEqualizer10Node::setGain(float gain, int band)
{
    if (band < 0 || band >= kBandCount || !std::isfinite(gain))
        return;
    m_gains[band].store(std::clamp(gain, -kMaxGain, kMaxGain), std::memory_order_relaxed);
    // Raised after the gain is stored: the release here pairs with the acquire in processAudio, so
    // a render thread that sees the new count also sees the new gain. Loading a preset raises it
    // once per band, so a buffer rendered in between can use a partly loaded preset until the next
    // one catches up.
    m_changes.fetch_add(1, std::memory_order_release);
}

float LMEqualizer10Node::gainForBand(int band) const
{
    if (band < 0 || band >= kBandCount)
        return 0;
    return m_gains[band].load(std::memory_order_relaxed);
}

// The tolerance applies to this answer only: a band at 0.03 dB counts as flat here but is still
// filtered, since updateCoefficients switches a band off only at exactly 0.
bool LMEqualizer10Node::isFlat() const
{
    for (const auto &gain : m_gains)
        if (std::fabs(gain.load(std::memory_order_relaxed)) >= 0.05f)
            return false;
    return true;
}

QStringList LMEqualizer10Node::allPresetNames()
{
    QStringList names;
    for (const Preset &preset : kPresets)
        names.append(QString::fromUtf8(preset.name));
    return names;
}

bool LMEqualizer10Node::loadPresetNamed(const QString &name)
{
    for (const Preset &preset : kPresets) {
        if (name == QLatin1String(preset.name)) {
            for (int band = 0; band < kBandCount; ++band)
                setGain(preset.bands[band], band);
            return true;
        }
    }
    return false;
}

QVariant LMEqualizer10Node::ksSaveToPlist() const
{
    QVariantList bands;
    for (int band = 0; band < kBandCount; ++band)
        bands.append(double(gainForBand(band)));
    return QVariantMap{{QStringLiteral("bands"), bands}};
}

bool LMEqualizer10Node::ksUpdateFromPlist(const QVariant &plist)
{
    QVariant value = plist;
    // A map without the "bands" key yields an invalid variant, which the list check below turns
    // away.
    if (plist.typeId() == QMetaType::QVariantMap)
        value = plist.toMap().value(QStringLiteral("bands"));
    if (value.typeId() != QMetaType::QVariantList)
        return false;
    const QVariantList bands = value.toList();
    if (bands.size() != kBandCount)
        return false;
    // All values are converted into a local array before the first setGain, so a bad last entry
    // leaves the present gains untouched. Finite gains outside the range are not refused: 30 is
    // stored as 24.
    float gains[kBandCount];
    for (int band = 0; band < kBandCount; ++band) {
        bool ok = false;
        const double gain = bands[band].toDouble(&ok);
        if (!ok || !std::isfinite(gain))
            return false;
        gains[band] = float(gain);
    }
    for (int band = 0; band < kBandCount; ++band)
        setGain(gains[band], band);
    return true;
}

void LMEqualizer10Node::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    LMInOutAudioNode::prepareForRendering(rate, framesPerCycle);
    std::memset(m_state, 0, sizeof m_state);
    // The change counter starts at 1 and a real sample rate is above 0, so clearing both marks
    // makes the next buffer rebuild the coefficients.
    m_appliedChanges = 0;
    m_coefficientRate = 0;
}

void LMEqualizer10Node::updateCoefficients(double rate)
{
    for (int band = 0; band < kBandCount; ++band) {
        Biquad &f = m_filters[band];
        const double gain = m_gains[band].load(std::memory_order_relaxed);
        const bool wasActive = f.active;
        // A band at 0 dB is the identity; a band too close to Nyquist cannot be placed.
        f.active = gain != 0.0 && kFrequencies[band] < 0.45 * rate;
        // At 32000 Hz the limit is 14400 Hz and the 16 kHz band drops out; at 44100 Hz it is 19845
        // Hz and the band stays.
        if (!f.active) {
            f = Biquad{};
            continue;
        }
        // A band coming back into use would otherwise start from whatever it held when it last
        // ran. A band that was already active keeps its state, so a gain change does not interrupt
        // its signal.
        if (!wasActive)
            for (auto &channel : m_state)
                channel[band][0] = channel[band][1] = 0;
        // This is the square root of the linear gain, because it acts twice, once in the numerator
        // and once in the denominator. For 6 dB it is about 1.413, and its square, about 1.995, is
        // the level change at the centre. A negative gain swaps numerator and denominator, so a
        // cut of 6 dB undoes a boost of 6 dB.
        const double a = std::pow(10.0, gain / 40.0);
        const double w0 = 2.0 * M_PI * kFrequencies[band] / rate;
        const double alpha = std::sin(w0) / (2.0 * kQ);
        const double cosw = std::cos(w0);
        // Dividing the other coefficients by a0 here spares the sample loops a division.
        const double a0 = 1.0 + alpha / a;
        f.b0 = (1.0 + alpha * a) / a0;
        f.b1 = (-2.0 * cosw) / a0;
        f.b2 = (1.0 - alpha * a) / a0;
        f.a1 = (-2.0 * cosw) / a0;
        f.a2 = (1.0 - alpha / a) / a0;
    }
}

void LMEqualizer10Node::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    // The buffer's own rate wins; the node's render rate stands in when the buffer carries none.
    const double rate = buffer->rate() > 0 ? buffer->rate() : renderRate();
    const uint32_t changes = m_changes.load(std::memory_order_acquire);
    if (changes != m_appliedChanges || rate != m_coefficientRate) {
        updateCoefficients(rate);
        m_appliedChanges = changes;
        m_coefficientRate = rate;
    }
    bool any = false;
    for (const Biquad &f : m_filters)
        any = any || f.active;
    // With no band in use the incoming buffer goes on as it is, with no copy made.
    if (!any) {
        writeAudio(buffer);
        return;
    }
    const uint32_t frames = buffer->frames();
    const uint32_t channels = buffer->channels();
    auto out = outputBuffer(channels, frames, buffer->sampleTime());
    // The filters below work in place, and the incoming buffer may also be going to other nodes,
    // so they need a copy. Channels beyond the second are copied too and leave unfiltered.
    for (uint32_t c = 0; c < channels; ++c)
        std::memcpy(out->channel(c), buffer->channel(c), frames * sizeof(float));
    const uint32_t filtered = std::min(channels, kChannels);
    // Each band reads what the band before it wrote, so the gains of overlapping bands add up in
    // decibels.
    for (int band = 0; band < kBandCount; ++band) {
        const Biquad &f = m_filters[band];
        if (!f.active)
            continue;
        // Transposed direct form II, in double: the low bands sit close to the unit circle. The
        // two channels run side by side so that their chains overlap in the processor.
        double z1[kChannels], z2[kChannels];
        for (uint32_t c = 0; c < filtered; ++c) {
            z1[c] = m_state[c][band][0];
            z2[c] = m_state[c][band][1];
        }
        if (filtered == 2) {
            float *l = out->channel(0);
            float *r = out->channel(1);
            for (uint32_t i = 0; i < frames; ++i) {
                const double xl = l[i], xr = r[i];
                const double yl = f.b0 * xl + z1[0];
                const double yr = f.b0 * xr + z1[1];
                // The order matters: the output uses the old z1, z1 then takes the old z2, and
                // only after that is z2 replaced.
                z1[0] = f.b1 * xl - f.a1 * yl + z2[0];
                z1[1] = f.b1 * xr - f.a1 * yr + z2[1];
                z2[0] = f.b2 * xl - f.a2 * yl;
                z2[1] = f.b2 * xr - f.a2 * yr;
                l[i] = float(yl);
                r[i] = float(yr);
            }
        } else {
            float *o = out->channel(0);
            for (uint32_t i = 0; i < frames; ++i) {
                const double x = o[i];
                const double y = f.b0 * x + z1[0];
                z1[0] = f.b1 * x - f.a1 * y + z2[0];
                z2[0] = f.b2 * x - f.a2 * y;
                o[i] = float(y);
            }
        }
        for (uint32_t c = 0; c < filtered; ++c) {
            // A sample that is not a number would stay in the state for good: start afresh.
            const bool finite = std::isfinite(z1[c]) && std::isfinite(z2[c]);
            // Both values are cleared together, since one bad value would soon spread to the other
            // through the feedback. The test runs once per buffer, outside the sample loops.
            m_state[c][band][0] = finite ? z1[c] : 0.0;
            m_state[c][band][1] = finite ? z2[c] : 0.0;
        }
    }
    writeAudio(out);
}
