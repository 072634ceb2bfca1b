#pragma once
/// A ten-band graphic equaliser: one peaking filter per octave band, centred on 32, 64, 125, 250,
/// 500 Hz, 1, 2, 4, 8 and 16 kHz, each with a gain in decibels (-24..24; 0 leaves the band alone).
/// At its centre frequency a band changes the level by exactly its gain. Built-in presets set all
/// ten bands at once; the node's settings have a property-list form.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <QStringList>
#include <QVariant>

#include <array>
#include <atomic>

class LMEqualizer10Node : public LMInOutAudioNode
{
public:
    static constexpr int kBandCount = 10;
    static constexpr float kMaxGain = 24.0f;
    /// The centre frequency of a band, in Hz.
    static double frequencyForBand(int band);

    LMEqualizer10Node();

    /// Band 0..9; the gain in dB is clamped to -24..24, a value that is not finite is ignored.
    void setGain(float gain, int band);
    float gainForBand(int band) const;
    /// Every band within 0.05 dB of 0.
    bool isFlat() const;

    /// The names of the built-in presets, in menu order ("Flat" first).
    static QStringList allPresetNames();
    /// Sets the bands from a built-in preset; false (nothing changed) for an unknown name.
    bool loadPresetNamed(const QString &name);

    /// {"bands": [ten gains in dB]}.
    QVariant ksSaveToPlist() const;
    /// Takes the form above (or a bare array of ten numbers); false (nothing changed) for
    /// anything else.
    bool ksUpdateFromPlist(const QVariant &plist);

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

protected:
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;

private:
    struct Biquad {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        bool active = false;
    };
    static constexpr uint32_t kChannels = 2;
    void updateCoefficients(double rate);

    std::array<std::atomic<float>, kBandCount> m_gains;
    std::atomic<uint32_t> m_changes{1};
    // Render thread.
    uint32_t m_appliedChanges = 0;
    double m_coefficientRate = 0;
    std::array<Biquad, kBandCount> m_filters;
    double m_state[kChannels][kBandCount][2] = {};
};
