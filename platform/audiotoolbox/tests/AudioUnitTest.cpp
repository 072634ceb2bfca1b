// Opened plugins render as lilv's own host does, and keep their settings, presets and parameters.
#include "audiotoolbox/AudioUnit.h"

#include "PluginTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Drives real plugins through the AudioUnit calls and checks rendering, properties, presets, saved
// settings, latency and transport. OpenUnit owns a unit for the length of a test, and renderAll
// pulls a whole signal through it in blocks, with pullFromSource feeding the input and Source
// remembering how far it has read. Stream formats and the sample rate are set before
// AudioUnitInitialize, because the unit refuses shape changes while it runs. For the transport
// test, FakeTransport answers the host callbacks and the probe plugin's parameters show what it
// was told.
const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
const QString kDetune = QStringLiteral("http://drobilla.net/plugins/mda/Detune");
const QString kLimiter = QStringLiteral("http://plugin.org.uk/swh-plugins/fastLookaheadLimiter");

/// An opened unit, disposed at the end of the test.
struct OpenUnit
{
    explicit OpenUnit(const QString &uri)
    {
        AudioComponent component = componentOfPlugin(uri);
        // A fatal assertion cannot be used in a constructor, so a missing plugin is only noted
        // here and each test asserts on status before it uses the unit.
        EXPECT_NE(component, nullptr) << qPrintable(uri);
        if (component)
            status = AudioComponentInstanceNew(component, &unit);
    }
    ~OpenUnit()
    {
        if (unit)
            AudioComponentInstanceDispose(unit);
    }
    AudioUnit unit = nullptr;
    // Starts as a failure, so a component that was not found is caught by the same check as one
    // that did not open.
    OSStatus status = -1;
};

// Input channels and the next frame to hand out. The samples are borrowed, so they must outlive
// each render that pulls from them.
struct Source
{
    const std::vector<std::vector<float>> *channels = nullptr;
    std::uint32_t cursor = 0;
};

OSStatus pullFromSource(void *refCon, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t,
                        std::uint32_t frames, AudioBufferList *data)
{
    auto *source = static_cast<Source *>(refCon);
    // A buffer count that does not match the channels is answered with an error before anything is
    // copied or the cursor moves.
    if (data->mNumberBuffers != source->channels->size())
        return 10878;
    for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
        std::memcpy(data->mBuffers[c].mData, (*source->channels)[c].data() + source->cursor, frames * sizeof(float));
    // Moved once per pull, after all channels are copied, so they stay in step. There is no check
    // against the end of the input: the caller must not render more frames than it supplied.
    source->cursor += frames;
    return noErr;
}

/// Renders the whole input through the unit in blocks; answers the output channels.
std::vector<std::vector<float>> renderAll(AudioUnit unit, const std::vector<std::vector<float>> &input,
                                          std::uint32_t outputs, std::uint32_t block)
{
    // Lives only for this call, which is why each call installs the callback anew and starts
    // reading at frame 0.
    Source source{&input, 0};
    AURenderCallbackStruct callback{&pullFromSource, &source};
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                   sizeof callback),
              noErr);
    // The first channel sets the length, so there must be at least one and the others must be as
    // long.
    const std::size_t frames = input.front().size();
    std::vector<std::vector<float>> output(outputs, std::vector<float>(frames, 0.0f));
    AudioTimeStamp stamp;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    for (std::size_t at = 0; at < frames; at += block) {
        // The last block takes what is left: 10000 frames in blocks of 512 make 19 full blocks and
        // one of 272.
        const std::uint32_t n = std::uint32_t(std::min<std::size_t>(block, frames - at));
        AudioBufferList list;
        list.mNumberBuffers = outputs;
        // The buffers point straight into the output vectors at the current frame, so the unit
        // writes its result in place. The byte size is n times 4 for one float channel.
        for (std::uint32_t c = 0; c < outputs; ++c)
            list.mBuffers[c] = AudioBuffer{1, n * 4, output[c].data() + at};
        EXPECT_EQ(AudioUnitRender(unit, nullptr, &stamp, 0, n, &list), noErr);
        // Each block's time starts where the last one ended, so the unit sees one unbroken stream.
        stamp.mSampleTime += n;
    }
    return output;
}

// Writes a mono file with the shortest header that describes 32-bit floats. Numbers go out in the
// machine's own byte order, which has to be little-endian for a RIFF file.
void writeFloatWav(const QString &path, const std::vector<float> &samples, std::uint32_t rate)
{
    QByteArray data;
    auto put32 = [&](std::uint32_t v) { data.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { data.append(reinterpret_cast<const char *>(&v), 2); };
    const std::uint32_t bytes = std::uint32_t(samples.size() * 4);
    data.append("RIFF");
    // Counts what follows this field: the WAVE tag, the format chunk's header and body, the data
    // chunk's header and the samples. For 10000 samples that is 36 + 40000 = 40036.
    put32(4 + 8 + 16 + 8 + bytes);
    data.append("WAVEfmt ");
    put32(16);
    put16(3); // IEEE float
    put16(1);
    put32(rate);
    // Bytes per second, at 4 bytes a frame: 44100 frames give 176400. The next two fields are the
    // bytes per frame and the bits per sample.
    put32(rate * 4);
    put16(4);
    put16(32);
    data.append("data");
    put32(bytes);
    data.append(reinterpret_cast<const char *>(samples.data()), qsizetype(bytes));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file is flushed and closed when it goes out of scope, so it is complete by the time
    // another process opens it.
    file.write(data);
}

/// The float samples of a mono 32-bit float WAV file, whatever chunks it carries.
std::vector<float> readFloatWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    std::vector<float> samples;
    // Skips the RIFF tag, the file size and the WAVE tag, 4 bytes each, to reach the first chunk.
    qsizetype at = 12;
    bool isFloat32 = false;
    while (at + 8 <= data.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, data.constData() + at + 4, 4);
        const QByteArray id = data.mid(at, 4);
        if (id == "fmt ") {
            std::uint16_t tag = 0, bits = 0;
            std::memcpy(&tag, data.constData() + at + 8, 2);
            std::memcpy(&bits, data.constData() + at + 8 + 14, 2);
            // Tag 3 is plain float and 0xFFFE the extensible form, whose subformat is not looked
            // at. A data chunk is read only after a format chunk has passed this test; otherwise
            // the result stays empty.
            isFloat32 = (tag == 3 || tag == 0xFFFE) && bits == 32;
        } else if (id == "data" && isFloat32) {
            // The stated size is capped at what the file really holds, so a cut-off file gives
            // fewer samples and no read past the end.
            samples.resize(std::min<qsizetype>(size, data.size() - at - 8) / 4);
            std::memcpy(samples.data(), data.constData() + at + 8, samples.size() * 4);
        }
        // Chunks are padded to an even length that their size field leaves out: a chunk of 5 bytes
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

} // namespace

TEST(AudioUnit, AmplifierMatchesLilvsOwnHostBitForBit)
{
    std::vector<float> signal(10000);
    // A fixed seed gives the same signal on every run, so a mismatch can be repeated.
    QRandomGenerator random(7);
    for (float &s : signal)
        s = float(random.generateDouble() * 1.6 - 0.8);
    const QString dir = testenv::tempDir();
    writeFloatWav(dir + "/in.wav", signal, 44100);
    const testenv::ProcessResult applied = testenv::run(
        "lv2apply", {"-i", dir + "/in.wav", "-o", dir + "/out.wav", "-c", "gain", "6.0206", kAmp});
    ASSERT_EQ(applied.exitCode, 0) << applied.err.constData();
    const std::vector<float> reference = readFloatWav(dir + "/out.wav");
    // A file that could not be read comes back empty. This has to stop the test before memcmp
    // reads the reference over the signal's full length.
    ASSERT_EQ(reference.size(), signal.size());

    OpenUnit amp(kAmp);
    ASSERT_EQ(amp.status, noErr);
    const AudioStreamBasicDescription mono = floatNonInterleavedFormat(44100, 1);
    ASSERT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono, sizeof mono), noErr);
    ASSERT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &mono, sizeof mono), noErr);
    // Parameter 0 is the port that lv2apply was given as gain, and both get the same decibel
    // value.
    ASSERT_EQ(AudioUnitSetParameter(amp.unit, 0, kAudioUnitScope_Global, 0, 6.0206f, 0), noErr);
    ASSERT_EQ(AudioUnitInitialize(amp.unit), noErr);
    const auto output = renderAll(amp.unit, {signal}, 1, 512);
    // Compares bytes and allows no rounding difference; unlike ==, it would even tell 0.0 from
    // -0.0.
    EXPECT_EQ(std::memcmp(output[0].data(), reference.data(), signal.size() * 4), 0);
    EXPECT_EQ(output[0][100], signal[100] * 2); // +6.0206 dB doubles exactly
}

TEST(AudioUnit, RendersOnlyWhenInitialisedAndWithinTheMaximumFrames)
{
    OpenUnit amp(kAmp);
    ASSERT_EQ(amp.status, noErr);
    // Filled with ones so that a refused render that still wrote something would show.
    std::vector<float> out(5000, 1.0f);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = AudioBuffer{1, 4 * 5000, out.data()};
    AudioTimeStamp stamp;
    EXPECT_EQ(AudioUnitRender(amp.unit, nullptr, &stamp, 0, 64, &list), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(AudioUnitInitialize(amp.unit), noErr);
    // Initialising is not enough: until a render callback is set, the unit has nowhere to pull its
    // input from.
    EXPECT_EQ(AudioUnitRender(amp.unit, nullptr, &stamp, 0, 64, &list), kAudioUnitErr_NoConnection);
    std::vector<std::vector<float>> input{std::vector<float>(5000, 0.25f)};
    Source source{&input, 0};
    AURenderCallbackStruct callback{&pullFromSource, &source};
    ASSERT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                   sizeof callback),
              noErr);
    // The list has room for 5000 frames, so the refusal comes from the unit's own maximum and not
    // from the buffers. The next check shows that the output was left alone.
    EXPECT_EQ(AudioUnitRender(amp.unit, nullptr, &stamp, 0, 4097, &list), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(out[0], 1.0f);
    // Shape properties are fixed while the unit runs.
    const double rate = 48000;
    EXPECT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &rate, sizeof rate),
              kAudioUnitErr_Initialized);
}

TEST(AudioUnit, PropertiesAnswerTheStatusesCallersTellApart)
{
    OpenUnit amp(kAmp);
    ASSERT_EQ(amp.status, noErr);
    std::uint32_t size = 0;
    bool writable = true;
    struct Case { AudioUnitPropertyID property; AudioUnitScope scope; AudioUnitElement element; OSStatus status; };
    // Each case breaks one part of the request, so each status can be told from the others. For
    // ParameterInfo the element carries the parameter id: 0 is the gain, while 1 is no parameter
    // and is reported as such, not as a bad element.
    for (const Case &c : {Case{kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty},
                          Case{kAudioUnitProperty_RequestViewController, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty},
                          Case{kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 3, kAudioUnitErr_InvalidElement},
                          Case{kAudioUnitProperty_StreamFormat, 7, 0, kAudioUnitErr_InvalidScope},
                          Case{kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 1, kAudioUnitErr_InvalidParameter},
                          Case{kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 0, noErr},
                          Case{kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, noErr}})
        EXPECT_EQ(AudioUnitGetPropertyInfo(amp.unit, c.property, c.scope, c.element, &size, &writable), c.status)
            << c.property;
    // Latency can be read but not set, and the refusal has its own status, different from that for
    // an unknown property.
    const double latency = 1;
    EXPECT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency, sizeof latency),
              kAudioUnitErr_PropertyNotWritable);

    AudioUnitParameterInfo info;
    size = sizeof info;
    ASSERT_EQ(AudioUnitGetProperty(amp.unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 0, &info, &size), noErr);
    EXPECT_EQ(info.minValue, -70.0f);
    EXPECT_EQ(info.maxValue, 70.0f);
    EXPECT_TRUE(info.flags & kAudioUnitParameterFlag_IsWritable);

    AUHostVersionIdentifier host{QStringLiteral("Host"), 0x01020300};
    ASSERT_EQ(AudioUnitSetProperty(amp.unit, kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, &host, sizeof host), noErr);
    // The property carries a struct with a QString in it, so the caller must pass a constructed
    // object for the unit to fill, not raw bytes.
    AUHostVersionIdentifier read;
    size = sizeof read;
    ASSERT_EQ(AudioUnitGetProperty(amp.unit, kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, &read, &size), noErr);
    EXPECT_EQ(read.hostName, host.hostName);
    EXPECT_EQ(read.hostVersion, host.hostVersion);
}

TEST(AudioUnit, FactoryPresetsSetTheirValues)
{
    OpenUnit detune(kDetune);
    ASSERT_EQ(detune.status, noErr);
    QList<AUPreset> presets;
    // The value is the QList object itself, so the size is that of the list object and does not
    // grow with the number of presets.
    std::uint32_t size = sizeof presets;
    ASSERT_EQ(AudioUnitGetProperty(detune.unit, kAudioUnitProperty_FactoryPresets, kAudioUnitScope_Global, 0, &presets, &size), noErr);
    QStringList names;
    for (const AUPreset &p : presets)
        names << p.presetName;
    ASSERT_EQ(presets.size(), 3);
    EXPECT_TRUE(names.contains("Stereo Detune") && names.contains("Out Of Tune") && names.contains("Symphonic")) << qPrintable(names.join(','));

    // Two presets leave the detune amount at different values, each the one its file states.
    QList<float> amounts;
    // Applies each preset in turn, checks that the unit names it as the present one, and keeps the
    // value it left in parameter 0.
    for (const AUPreset &preset : presets) {
        ASSERT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset, sizeof preset), noErr);
        AUPreset present;
        size = sizeof present;
        ASSERT_EQ(AudioUnitGetProperty(detune.unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &present, &size), noErr);
        EXPECT_EQ(present.presetNumber, preset.presetNumber);
        EXPECT_EQ(present.presetName, preset.presetName);
        float amount = -1;
        ASSERT_EQ(AudioUnitGetParameter(detune.unit, 0, kAudioUnitScope_Global, 0, &amount), noErr);
        amounts << amount;
    }
    // Equal amounts would mean that selecting a preset changed only its name and not the
    // parameters.
    EXPECT_NE(amounts[0], amounts[1]);
    EXPECT_NE(amounts[0], 0.2f); // the plugin's default is not a preset's value
    // Not one of the presets listed above, so it is refused as a bad value, not as an unknown
    // property.
    AUPreset outside{7, QStringLiteral("none")};
    EXPECT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &outside, sizeof outside),
              kAudioUnitErr_InvalidPropertyValue);
}

TEST(AudioUnit, SettingsSurviveARateChangeAndComeBackFromClassInformation)
{
    OpenUnit detune(kDetune);
    ASSERT_EQ(detune.status, noErr);
    // 0.125 is exact in binary, so it can be compared with == after the trip through the saved
    // state.
    ASSERT_EQ(AudioUnitSetParameter(detune.unit, 1, kAudioUnitScope_Global, 0, 0.125f, 0), noErr);
    ASSERT_EQ(AudioUnitInitialize(detune.unit), noErr);
    QVariant saved;
    std::uint32_t size = sizeof saved;
    ASSERT_EQ(AudioUnitGetProperty(detune.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &size), noErr);
    ASSERT_EQ(saved.typeId(), QMetaType::QVariantMap);

    // The rate can only change while the unit is uninitialised, so it is taken down and brought up
    // again around the change.
    ASSERT_EQ(AudioUnitUninitialize(detune.unit), noErr);
    const double rate = 48000;
    ASSERT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &rate, sizeof rate), noErr);
    ASSERT_EQ(AudioUnitInitialize(detune.unit), noErr);
    float mix = 0;
    ASSERT_EQ(AudioUnitGetParameter(detune.unit, 1, kAudioUnitScope_Global, 0, &mix), noErr);
    EXPECT_EQ(mix, 0.125f);

    // Moves the value away first, so that finding 0.125 afterwards can only come from the saved
    // settings. They are restored here while the unit is initialised.
    ASSERT_EQ(AudioUnitSetParameter(detune.unit, 1, kAudioUnitScope_Global, 0, 0.75f, 0), noErr);
    ASSERT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, sizeof saved), noErr);
    ASSERT_EQ(AudioUnitGetParameter(detune.unit, 1, kAudioUnitScope_Global, 0, &mix), noErr);
    EXPECT_EQ(mix, 0.125f);

    // Another plugin's settings, and text that is no state, are refused and change nothing.
    QVariantMap foreign = saved.toMap();
    // Only the plugin's name differs from a good state, so the refusal can come from nothing else.
    foreign["plugin"] = kAmp;
    const QVariant foreignValue = foreign;
    EXPECT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &foreignValue, sizeof foreignValue),
              kAudioUnitErr_InvalidPropertyValue);
    QVariantMap garbage = saved.toMap();
    // The plugin's name is right this time, so the refusal has to come from reading the state
    // text.
    garbage["state"] = QStringLiteral("@prefix : <x");
    const QVariant garbageValue = garbage;
    EXPECT_EQ(AudioUnitSetProperty(detune.unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &garbageValue, sizeof garbageValue),
              kAudioUnitErr_InvalidPropertyValue);
    // Read after both refusals: a state applied halfway before it was rejected would show here.
    ASSERT_EQ(AudioUnitGetParameter(detune.unit, 1, kAudioUnitScope_Global, 0, &mix), noErr);
    EXPECT_EQ(mix, 0.125f);
}

TEST(AudioUnit, ParametersAreControlPortsAndRefuseWhatTheyCannotTake)
{
    OpenUnit limiter(kLimiter);
    ASSERT_EQ(limiter.status, noErr);
    std::uint32_t size = 0;
    ASSERT_EQ(AudioUnitGetPropertyInfo(limiter.unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, nullptr), noErr);
    // The size comes back in bytes, with 4 to each id, so the list is asked for its size first and
    // then fetched into a vector that fits.
    std::vector<AudioUnitParameterID> ids(size / 4);
    ASSERT_EQ(AudioUnitGetProperty(limiter.unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, ids.data(), &size), noErr);
    // Ids are the plugin's port numbers, not positions in this list. The gap from 4 to 7 is its
    // audio ports, which are not parameters.
    EXPECT_EQ(ids, (std::vector<AudioUnitParameterID>{0, 1, 2, 3, 8}));
    ASSERT_EQ(AudioUnitSetParameter(limiter.unit, 1, kAudioUnitScope_Global, 0, -3.5f, 0), noErr);
    float value = 0;
    ASSERT_EQ(AudioUnitGetParameter(limiter.unit, 1, kAudioUnitScope_Global, 0, &value), noErr);
    EXPECT_EQ(value, -3.5f);
    // Port 3 is listed but is an output, so it can be read and not set. Port 4 is not a parameter
    // at all; both get the same status.
    EXPECT_EQ(AudioUnitSetParameter(limiter.unit, 3, kAudioUnitScope_Global, 0, 1, 0), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitSetParameter(limiter.unit, 4, kAudioUnitScope_Global, 0, 1, 0), kAudioUnitErr_InvalidParameter);
    // The parameter is fine and only the value is not, hence a different status from the two
    // above.
    EXPECT_EQ(AudioUnitSetParameter(limiter.unit, 1, kAudioUnitScope_Global, 0, std::nanf(""), 0),
              kAudioUnitErr_InvalidPropertyValue);
}

TEST(AudioUnit, LatencyIsReportedInSecondsAndAnnounced)
{
    OpenUnit limiter(kLimiter);
    ASSERT_EQ(limiter.status, noErr);
    double latency = -1;
    std::uint32_t size = sizeof latency;
    bool heard = false;
    AUEventListenerRef listener;
    ASSERT_EQ(AUEventListenerCreate([&](const AudioUnitEvent &, AudioUnitParameterValue) { heard = true; }, RunLoop::current(), 0, 0,
                                    &listener),
              noErr);
    AudioUnitEvent event;
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mProperty = AudioUnitProperty{limiter.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0};
    // Registered before the unit is initialised or rendered, so the announcement cannot be missed.
    ASSERT_EQ(AUEventListenerAddEventType(listener, event), noErr);

    const AudioStreamBasicDescription stereo = floatNonInterleavedFormat(48000, 2);
    ASSERT_EQ(AudioUnitSetProperty(limiter.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &stereo, sizeof stereo), noErr);
    ASSERT_EQ(AudioUnitSetProperty(limiter.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &stereo, sizeof stereo), noErr);
    ASSERT_EQ(AudioUnitInitialize(limiter.unit), noErr);
    // The plugin works out its latency while it runs, so some audio, here four blocks of 256
    // frames, has to pass before there is a figure to read.
    renderAll(limiter.unit, {std::vector<float>(1024, 0.1f), std::vector<float>(1024, 0.1f)}, 2, 256);
    // Port 8 is where the plugin reports its latency in frames. The property gives the same in
    // seconds: at 48000, 240 frames would be 0.005.
    float frames = 0;
    ASSERT_EQ(AudioUnitGetParameter(limiter.unit, 8, kAudioUnitScope_Global, 0, &frames), noErr);
    ASSERT_GT(frames, 0);
    ASSERT_EQ(AudioUnitGetProperty(limiter.unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &latency, &size), noErr);
    EXPECT_DOUBLE_EQ(latency, double(frames) / 48000);
    // The announcement arrives through the run loop, so it may come well after the render that
    // caused it.
    EXPECT_TRUE(testenv::waitUntil([&] { return heard; }, std::chrono::seconds(20)));
    // The block refers to a local variable, so the listener has to go before the test returns.
    AUListenerDispose(listener);
}

TEST(AudioUnit, InstantiatesAsynchronouslyOnTheMainThread)
{
    AudioComponent component = componentOfPlugin(kAmp);
    ASSERT_NE(component, nullptr);
    AudioUnit opened = nullptr;
    // Doubles as the sign that the callback has not run yet, which the wait below relies on.
    OSStatus status = -1;
    bool onMain = false;
    AudioComponentInstantiate(component, kAudioComponentInstantiation_LoadOutOfProcess, [&](AudioUnit unit, OSStatus s) {
        opened = unit;
        status = s;
        onMain = RunLoop::main().isCurrent();
    });
    EXPECT_EQ(opened, nullptr); // never before the call returns
    // The callback runs inside this wait, on the same thread, so all three variables are set by
    // the time the condition is looked at again.
    ASSERT_TRUE(testenv::waitUntil([&] { return status != -1; }, std::chrono::seconds(20)));
    EXPECT_EQ(status, noErr);
    EXPECT_TRUE(onMain);
    ASSERT_NE(opened, nullptr);
    // No OpenUnit holds this one, so it is disposed by hand.
    EXPECT_EQ(AudioComponentInstanceDispose(opened), noErr);
}

namespace {

/// A transport a test sets by hand, answered through the host callbacks.
struct FakeTransport
{
    double beat = 0, tempo = 120, sampleTime = 0, downBeat = 0;
    float numerator = 4;
    std::uint32_t denominator = 4;
    bool playing = true, changed = false;

    // Static, because the host callbacks are plain function pointers; the object comes back
    // through the user pointer.
    static OSStatus beatAndTempo(void *user, double *beat, double *tempo)
    {
        auto *t = static_cast<FakeTransport *>(user);
        *beat = t->beat, *tempo = t->tempo;
        return noErr;
    }
    static OSStatus location(void *user, std::uint32_t *toNextBeat, float *numerator, std::uint32_t *denominator,
                             double *downBeat)
    {
        auto *t = static_cast<FakeTransport *>(user);
        *toNextBeat = 0, *numerator = t->numerator, *denominator = t->denominator, *downBeat = t->downBeat;
        return noErr;
    }
    static OSStatus state2(void *user, bool *playing, bool *recording, bool *changed, double *sampleTime, bool *cycling,
                           double *start, double *end)
    {
        auto *t = static_cast<FakeTransport *>(user);
        *playing = t->playing, *recording = false, *changed = t->changed, *sampleTime = t->sampleTime;
        *cycling = false, *start = 0, *end = 0;
        return noErr;
    }
    // Hands out this object's address, so it must stay where it is for as long as the unit may
    // render. Later changes to its fields are seen at the next callback without setting the
    // property again. The unused third callback is null.
    HostCallbackInfo callbacks() { return {this, &beatAndTempo, &location, nullptr, &state2}; }
};

/// The probe plugin's ports: what it read of the last position, and how many it has had.
enum ProbePort : AudioUnitParameterID { Positions = 6, Frame, Speed, Bpm, Beat, Bar, BarBeat, BeatsPerBar, BeatUnit };

float probeValue(AudioUnit unit, ProbePort port)
{
    // A value no test expects, so a failed read cannot pass for a real one. The ports count on
    // from Positions, which makes Frame 7 and BeatUnit 14.
    AudioUnitParameterValue value = -100;
    EXPECT_EQ(AudioUnitGetParameter(unit, port, kAudioUnitScope_Global, 0, &value), noErr);
    return value;
}

} // namespace

TEST(AudioUnit, AnAtomInputThatAsksForTheTransportIsToldWhereItIsWhenThePlayerCouldNotKnow)
{
    // Has to come before the unit is opened, or the probe would not be among the plugins to look
    // up.
    useTestPluginsBesideInstalledOnes();
    OpenUnit probe(kProbePlugin);
    ASSERT_EQ(probe.status, noErr);
    const AudioStreamBasicDescription mono = floatNonInterleavedFormat(48000, 1), four = floatNonInterleavedFormat(48000, 4);
    ASSERT_EQ(AudioUnitSetProperty(probe.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &mono, sizeof mono), noErr);
    ASSERT_EQ(AudioUnitSetProperty(probe.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &four, sizeof four), noErr);
    ASSERT_EQ(AudioUnitInitialize(probe.unit), noErr);

    // Without host callbacks the plugin hears of no transport at all.
    const std::vector<std::vector<float>> input{std::vector<float>(512, 0.25f)};
    const auto copied = renderAll(probe.unit, input, 4, 512);
    // The probe passes its input on to the fourth output, so the last sample of the block shows
    // that it ran to the end. A count of 0 positions then means it was told nothing, not that it
    // did not run.
    EXPECT_EQ(copied[3][511], 0.25f);
    EXPECT_EQ(probeValue(probe.unit, Positions), 0.0f);

    FakeTransport transport;
    transport.beat = 9.5, transport.downBeat = 8, transport.sampleTime = 114000, transport.tempo = 100;
    transport.numerator = 3, transport.denominator = 8;
    const HostCallbackInfo callbacks = transport.callbacks();
    ASSERT_EQ(AudioUnitSetProperty(probe.unit, kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, &callbacks,
                                   sizeof callbacks),
              noErr);
    // Renders one block and then moves the transport on as a player would: 512 frames at tempo 100
    // add 512 / 48000 * 100 / 60, about 0.018 beats. renderAll starts its own time stamps afresh
    // at each call, so the running timeline comes only from the callbacks.
    auto renderBlock = [&](std::uint32_t frames) {
        renderAll(probe.unit, {std::vector<float>(frames, 0.0f)}, 4, frames);
        if (transport.playing) {
            transport.sampleTime += frames;
            transport.beat += frames / 48000.0 * transport.tempo / 60;
        }
    };
    renderBlock(512);
    EXPECT_EQ(probeValue(probe.unit, Positions), 1.0f);
    EXPECT_EQ(probeValue(probe.unit, Frame), 114000.0f);
    EXPECT_EQ(probeValue(probe.unit, Speed), 1.0f);
    EXPECT_EQ(probeValue(probe.unit, Bpm), 100.0f);
    EXPECT_EQ(probeValue(probe.unit, Beat), 9.5f);
    EXPECT_EQ(probeValue(probe.unit, Bar), 2.0f); // bars 0 and 1 hold beats 0-5
    // The beat less the downbeat: 9.5 - 8 = 1.5.
    EXPECT_EQ(probeValue(probe.unit, BarBeat), 1.5f);
    EXPECT_EQ(probeValue(probe.unit, BeatsPerBar), 3.0f);
    EXPECT_EQ(probeValue(probe.unit, BeatUnit), 8.0f);

    // A timeline running on as the last block left it: the plugin carries the position on itself.
    for (int i = 0; i < 4; ++i)
        renderBlock(256);
    // Still the one position from the first block, after four more blocks that each began exactly
    // where the one before had ended.
    EXPECT_EQ(probeValue(probe.unit, Positions), 1.0f);

    // Each of these leaves the plugin unable to know where it is, so each sends one position.
    struct Case
    {
        const char *what;
        std::function<void()> change;
    };
    // The cases run in order and build on each other. The third clears the changed flag that the
    // second set, so its position can come only from the tempo, and stopping is last because the
    // timeline stands still from then on.
    const Case cases[] = {
        {"a jump in the timeline", [&] { transport.sampleTime += 10000; }},
        {"the transport saying it changed", [&] { transport.changed = true; }},
        {"a new tempo", [&] { transport.changed = false, transport.tempo = 90; }},
        {"a new meter", [&] { transport.numerator = 4; }},
        {"stopping", [&] { transport.playing = false; }},
    };
    float expected = 1;
    for (const Case &c : cases) {
        // The jump is added to a time that renderBlock has already moved on, so the next block
        // starts 10000 frames later than the plugin would work out for itself.
        c.change();
        renderBlock(128);
        // Counts up by exactly one a case, from 1 to 6 over the five, so a position sent twice
        // fails as surely as one not sent.
        EXPECT_EQ(probeValue(probe.unit, Positions), ++expected) << c.what;
        // Compares the pointers, which is enough because c refers to an element of cases. If the
        // extra block sent a position too, the next case's count would be one too high.
        if (c.what == cases[0].what)
            renderBlock(128); // the next block continues the jump's timeline
    }
    // The position sent on stopping carries speed 0, which tells the plugin not to count on by
    // itself.
    EXPECT_EQ(probeValue(probe.unit, Speed), 0.0f);
    EXPECT_EQ(probeValue(probe.unit, Positions), expected);
    // A stopped transport stays where it is, which is no jump.
    renderBlock(128);
    EXPECT_EQ(probeValue(probe.unit, Positions), expected);

    // A reset starts the plugin afresh, so it is told again.
    ASSERT_EQ(AudioUnitReset(probe.unit, kAudioUnitScope_Global, 0), noErr);
    renderAll(probe.unit, {std::vector<float>(128, 0.0f)}, 4, 128);
    // The transport has not moved since the last block, so the one extra position is due to the
    // reset alone.
    EXPECT_EQ(probeValue(probe.unit, Positions), expected + 1);
}
