// Unit classes of this process open through the same handle calls as plugins: found under their
// component description, shaped, rendered in place, and asked for parameters, state and presets.

#include "audiotoolbox/AUAudioUnit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <vector>

namespace {

// Drives a small in-process gain unit through the same C-style handle calls a host uses for
// plugins, and checks what arrives on either side. The fixture registers the unit's class, opens
// it as mono with a ramp as input, and disposes of it afterwards. Tests look at the rendered
// samples and, through a shared raw pointer to the last unit made, at what the unit itself was
// told. The ramp and gains are chosen so that results can be compared exactly: sample 100 is 0.1,
// and gains of 0.5 and 2 only shift a float's exponent.
const AudioComponentDescription kGainDescription{fourCharCode("aufx"), fourCharCode("Gain"), fourCharCode("Zzar"), 0, 0};
// Neither 0 nor the parameter's index, so a mix-up of address and index in the handle calls would
// show.
constexpr AUParameterAddress kGainAddress = 7;

/// Multiplies its input by a gain parameter, in place; keeps the gain as its state.
class GainUnit : public AUAudioUnit
{
public:
    // The parameter is held twice: the tree offers it to the handle calls, and m_gain gives
    // rendering direct access to the same object. It starts at 1, which leaves the input
    // unchanged.
    explicit GainUnit(const AudioComponentDescription &description) : AUAudioUnit(description)
    {
        AUParameterDescription gain;
        gain.identifier = QStringLiteral("gain");
        gain.name = QStringLiteral("Gain");
        gain.address = kGainAddress;
        gain.maxValue = 4;
        gain.flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
        m_gain = std::make_shared<AUParameter>(gain, 1.0f);
        m_tree = AUParameterTree::createTreeWithChildren({m_gain});
    }

    // Notes the shape in force at this moment, so a test can check that the formats and frame
    // limit set through the handle were in place before allocation.
    OSStatus allocateRenderResources() override
    {
        allocatedRate = outputFormat().mSampleRate;
        allocatedChannels = outputFormat().mChannelsPerFrame;
        allocatedFrames = maximumFramesToRender();
        return AUAudioUnit::allocateRenderResources();
    }
    OSStatus internalRender(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp, std::uint32_t frames,
                            std::int64_t, AudioBufferList *output, const PullInputBlock &pullInput) override
    {
        if (!pullInput)
            return kAudioUnitErr_NoConnection;
        // The input is pulled straight into the output buffers and then scaled there, so no second
        // buffer is needed. An error from the pull is passed on before any sample is scaled.
        if (OSStatus status = pullInput(flags, stamp, frames, 0, output); status != noErr)
            return status;
        // Read once per block, so every sample of the block gets the same gain even if the
        // parameter is set meanwhile.
        const float gain = m_gain->storedValue();
        for (std::uint32_t c = 0; c < output->mNumberBuffers; ++c) {
            auto *samples = static_cast<float *>(output->mBuffers[c].mData);
            for (std::uint32_t f = 0; f < frames; ++f)
                samples[f] *= gain;
        }
        return noErr;
    }
    bool canProcessInPlace() const override { return true; }
    void reset() override { ++resets; }
    double latency() const override { return 0.005; }
    QVariantMap fullState() const override { return {{QStringLiteral("gain"), double(m_gain->storedValue())}}; }
    void setFullState(const QVariantMap &state) override
    {
        m_gain->setValue(float(state.value(QStringLiteral("gain")).toDouble()));
        announce(kAudioUnitProperty_ClassInfo);
    }
    QList<AUAudioUnitPreset> factoryPresets() const override { return {{0, QStringLiteral("Half")}, {1, QStringLiteral("Double")}}; }
    std::optional<AUAudioUnitPreset> currentPreset() const override { return m_preset; }
    // Preset 0 sets the gain to 0.5 and any other number sets it to 2. Clearing the preset leaves
    // the gain as it is.
    void setCurrentPreset(const std::optional<AUAudioUnitPreset> &preset) override
    {
        m_preset = preset;
        if (preset)
            m_gain->setValue(preset->number == 0 ? 0.5f : 2.0f);
    }
    std::shared_ptr<AUParameterTree> parameterTree() const override { return m_tree; }

    double allocatedRate = 0;
    std::uint32_t allocatedChannels = 0, allocatedFrames = 0;
    int resets = 0;

private:
    std::shared_ptr<AUParameter> m_gain;
    std::shared_ptr<AUParameterTree> m_tree;
    std::optional<AUAudioUnitPreset> m_preset;
};

// Does not own the unit; it may be read only while the handle that opened it has not been disposed
// of.
GainUnit *lastMade = nullptr;

/// The registry reads no installed plugin: an empty plugin folder keeps each test quick.
class AUAudioUnitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("LV2_PATH", QFile::encodeName(m_plugins.path()));
        // Registering before each test also puts back the name, version and factory, which the
        // first test replaces for the same component.
        component = AUAudioUnit::registerSubclass(
            [](const AudioComponentDescription &d) {
                // The raw pointer is taken before ownership leaves with the returned unique_ptr.
                auto unit = std::make_unique<GainUnit>(d);
                lastMade = unit.get();
                return unit;
            },
            kGainDescription, QStringLiteral("Zizarid: Gain"), 3);
        ASSERT_NE(component, nullptr);
    }
    // Runs even when an assertion ended the test early. The handle is still null in a test that
    // never opened the unit.
    void TearDown() override
    {
        if (unit)
            AudioComponentInstanceDispose(unit);
    }

    /// Opens the unit as 48 kHz mono in and out, fed by a ramp.
    void openMono()
    {
        ASSERT_EQ(AudioComponentInstanceNew(component, &unit), noErr);
        // Formats have to be set before the unit is initialised; afterwards a change is refused
        // with kAudioUnitErr_Initialized.
        const AudioStreamBasicDescription mono = floatNonInterleavedFormat(48000, 1);
        ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono, sizeof mono), noErr);
        ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &mono, sizeof mono), noErr);
        // The largest block a render may ask for: 1024 frames pass and 1025 are refused.
        const std::uint32_t frames = 1024;
        ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                       sizeof frames),
                  noErr);
        AURenderCallbackStruct callback{&ramp, nullptr};
        ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                       sizeof callback),
                  noErr);
    }

    // Renders as many frames as the vector holds, into the vector's own memory. One mono buffer of
    // 4-byte floats means 256 frames are passed as 1024 bytes.
    OSStatus render(std::vector<float> &out)
    {
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0] = AudioBuffer{1, std::uint32_t(out.size() * 4), out.data()};
        AudioTimeStamp stamp;
        return AudioUnitRender(unit, nullptr, &stamp, 0, std::uint32_t(out.size()), &list);
    }

    // Starts again from 0 at each pull and ignores the time stamp, so every render sees the same
    // input whatever came before. Frame 100 is 100 / 1000 = 0.1.
    static OSStatus ramp(void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t, std::uint32_t frames,
                         AudioBufferList *data)
    {
        for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
            for (std::uint32_t f = 0; f < frames; ++f)
                static_cast<float *>(data->mBuffers[c].mData)[f] = float(f) / 1000.0f;
        return noErr;
    }

    QTemporaryDir m_plugins;
    AudioComponent component = nullptr;
    AudioUnit unit = nullptr;
};

} // namespace

TEST_F(AUAudioUnitTest, IsFoundUnderItsDescriptionAndStaysListedAcrossReloads)
{
    // The fields left at 0 match anything, so type and subtype alone have to find the unit.
    AudioComponentDescription want{kAudioUnitType_Effect, fourCharCode("Gain"), 0, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &want), component);
    QString name;
    std::uint32_t version = 0;
    ASSERT_EQ(AudioComponentCopyName(component, &name), noErr);
    ASSERT_EQ(AudioComponentGetVersion(component, &version), noErr);
    EXPECT_EQ(name, QStringLiteral("Zizarid: Gain"));
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(AudioComponentClassEntry(component) != nullptr, true);

    // A reload must give back the very same handle, since callers may still be holding it.
    AudioComponentRegistryReload();
    EXPECT_EQ(AudioComponentFindNext(nullptr, &want), component);
    // Registered again, the same component answers with the new name.
    EXPECT_EQ(AUAudioUnit::registerSubclass([](const AudioComponentDescription &d) { return std::make_unique<GainUnit>(d); },
                                            kGainDescription, QStringLiteral("Zizarid: Gain 2"), 4),
              component);
    ASSERT_EQ(AudioComponentCopyName(component, &name), noErr);
    EXPECT_EQ(name, QStringLiteral("Zizarid: Gain 2"));
}

TEST_F(AUAudioUnitTest, RendersInPlaceWithTheHandlesShapeAndParameters)
{
    openMono();
    // The value 9 marks samples nobody wrote: the refused render has to leave the buffer as it
    // was.
    std::vector<float> out(256, 9.0f);
    EXPECT_EQ(render(out), kAudioUnitErr_Uninitialized);
    EXPECT_EQ(out[10], 9.0f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(lastMade->allocatedRate, 48000.0);
    EXPECT_EQ(lastMade->allocatedChannels, 1u);
    EXPECT_EQ(lastMade->allocatedFrames, 1024u);

    ASSERT_EQ(render(out), noErr);
    // With the initial gain of 1 the ramp comes through unchanged.
    EXPECT_EQ(out[100], 0.1f);
    ASSERT_EQ(AudioUnitSetParameter(unit, 7, kAudioUnitScope_Global, 0, 0.5f, 0), noErr);
    ASSERT_EQ(render(out), noErr);
    // 0.1 times the gain of 0.5 that was just set, so the new value has reached the unit by the
    // next render.
    EXPECT_EQ(out[100], 0.05f);
    AudioUnitParameterValue value = 0;
    ASSERT_EQ(AudioUnitGetParameter(unit, 7, kAudioUnitScope_Global, 0, &value), noErr);
    EXPECT_EQ(value, 0.5f);

    std::uint32_t size = 0;
    // The size is asked for first, as hosts do to make room for the list. One parameter means the
    // size of exactly one ID.
    ASSERT_EQ(AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, nullptr), noErr);
    ASSERT_EQ(size, sizeof(AudioUnitParameterID));
    AudioUnitParameterID ids[1] = {0};
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, ids, &size), noErr);
    EXPECT_EQ(ids[0], 7u);
    AudioUnitParameterInfo info;
    size = sizeof info;
    // For this property the element argument carries the parameter's ID, here 7, and not a bus
    // number.
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 7, &info, &size), noErr);
    EXPECT_EQ(info.name, QStringLiteral("Gain"));
    EXPECT_EQ(info.maxValue, 4.0f);
    EXPECT_TRUE(info.flags & kAudioUnitParameterFlag_IsWritable);
}

TEST_F(AUAudioUnitTest, StatePresetsLatencyResetAndClockReachTheUnit)
{
    openMono();
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // Properties of this kind pass a Qt object by address, with the size of the object itself and
    // not of its contents.
    QVariant state;
    std::uint32_t size = sizeof state;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size), noErr);
    EXPECT_EQ(state.toMap().value("gain").toDouble(), 1.0);
    const QVariant twice = QVariantMap{{"gain", 2.0}};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &twice, sizeof twice), noErr);
    std::vector<float> out(256, 0.0f);
    ASSERT_EQ(render(out), noErr);
    // The state's gain of 2 doubles the ramp's 0.1.
    EXPECT_EQ(out[100], 0.2f);
    const QVariant notAMap = QStringLiteral("gain=3");
    // State has to be a map; a plain string is turned down with an error.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &notAMap, sizeof notAMap),
              kAudioUnitErr_InvalidPropertyValue);

    QList<AUPreset> presets;
    size = sizeof presets;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global, 0, &presets, &size), noErr);
    ASSERT_EQ(presets.size(), 2);
    EXPECT_EQ(presets[0].presetName, QStringLiteral("Half"));
    const AUPreset half = presets[0];
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &half, sizeof half), noErr);
    AUPreset present;
    size = sizeof present;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &present, &size), noErr);
    EXPECT_EQ(present.presetName, QStringLiteral("Half"));
    ASSERT_EQ(render(out), noErr);
    // Choosing the preset replaced the gain of 2 from the restored state with 0.5. The earlier
    // output does not matter, because the ramp overwrites the buffer on each pull.
    EXPECT_EQ(out[100], 0.05f);

    double latency = 0;
    size = sizeof latency;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency, &size), noErr);
    EXPECT_EQ(latency, 0.005);
    ASSERT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    // The count starts at 0, so exactly 1 also shows that neither initialising nor the renders
    // above reset the unit.
    EXPECT_EQ(lastMade->resets, 1);

    HostCallbackInfo clock;
    // The fixture's address serves only as a recognisable value; finding it again in the unit
    // shows that the callbacks structure was handed through.
    clock.hostUserData = this;
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, &clock, sizeof clock), noErr);
    EXPECT_EQ(lastMade->musicalContext().hostUserData, this);
}

TEST_F(AUAudioUnitTest, RefusesWhatItCannotTake)
{
    openMono();
    // Tried before initialising, so the refusal is about the 17 channels and not about the unit's
    // state.
    const AudioStreamBasicDescription tooWide = floatNonInterleavedFormat(48000, 17);
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &tooWide, sizeof tooWide),
              kAudioUnitErr_FormatNotSupported);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // Two channels are refused here only because the unit is already initialised, as the error
    // code tells.
    const AudioStreamBasicDescription stereo = floatNonInterleavedFormat(48000, 2);
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &stereo, sizeof stereo),
              kAudioUnitErr_Initialized);
    // One frame above the limit of 1024 that openMono set.
    std::vector<float> big(1025, 0.0f);
    EXPECT_EQ(render(big), kAudioUnitErr_TooManyFramesToProcess);
    AudioUnitParameterValue value = 0;
    // Address 8 is next to the only one that exists, 7.
    EXPECT_EQ(AudioUnitGetParameter(unit, 8, kAudioUnitScope_Global, 0, &value), kAudioUnitErr_InvalidParameter);
    // A NaN gain would turn every sample it multiplies into NaN, so it is stopped at the handle
    // call.
    EXPECT_EQ(AudioUnitSetParameter(unit, 7, kAudioUnitScope_Global, 0, NAN, 0), kAudioUnitErr_InvalidPropertyValue);

    // Without a render callback the unit is given no way to pull its input.
    AURenderCallbackStruct none;
    // Taken while the unit is initialised, and in force at the next render without initialising
    // again.
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &none, sizeof none), noErr);
    std::vector<float> out(64, 0.0f);
    EXPECT_EQ(render(out), kAudioUnitErr_NoConnection);

    // A class whose factory makes nothing does not open.
    AudioComponent broken = AUAudioUnit::registerSubclass([](const AudioComponentDescription &) { return nullptr; },
                                                          {kAudioUnitType_Effect, fourCharCode("Brkn"), fourCharCode("Zzar"), 0, 0},
                                                          QStringLiteral("Broken"), 1);
    // The handle has to stay null after the failed open, which leaves nothing to dispose of.
    AudioUnit nothing = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(broken, &nothing), kAudioUnitErr_FailedInitialization);
    EXPECT_EQ(nothing, nullptr);
}
