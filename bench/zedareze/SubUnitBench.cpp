// What a sub-unit adds around a plugin's run: one 512-frame block through the sub-unit (formats
// checked, input pulled through the render callback, host clock advanced) beside the same
// plugin run bare through lilv with its ports connected once.

#include "Instance/KSAUInstanceConfig.h"
#include "Instance/KSAUSubUnit.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <lilv/lilv.h>

#include <vector>

namespace {

const char *const kAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr std::uint32_t kFrames = 512;

// Creates the application once, unless one exists already. The arguments are static because
// QCoreApplication keeps referring to argc and argv for as long as it lives.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_zedareze_sub_unit";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// Walks the registered components, handing each one back to get the next, until one carries the
// amplifier's URI. A component whose URI cannot be read is passed over, and null means that none
// matched.
AudioComponent ampComponent()
{
    AudioComponentDescription any;
    for (AudioComponent c = AudioComponentFindNext(nullptr, &any); c; c = AudioComponentFindNext(c, &any)) {
        QString uri;
        if (AudioComponentCopyPluginURI(c, &uri) == noErr && uri == QLatin1String(kAmp))
            return c;
    }
    return nullptr;
}

void BM_SubUnitProcessSamples(benchmark::State &state)
{
    ensureApplication();
    AudioComponent component = ampComponent();
    if (!component) {
        state.SkipWithError("the amplifier plugin is not installed");
        return;
    }
    const KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithComponent(component);
    descriptor->setEnabled(true);
    auto subUnit = KSAUSubUnit::initWithConfig(KSAUInstanceConfig::initWithDescriptor(descriptor), false);
    // Stays a failure unless the completion reports otherwise. It is checked directly after the
    // call, so the completion must have run by the time that call returns.
    OSStatus status = -1;
    subUnit->initializeWithRate(44100, 1, {}, true, [&](AudioUnit, OSStatus s) { status = s; });
    if (status != noErr || !subUnit->initialized()) {
        state.SkipWithError("the sub-unit did not load");
        return;
    }
    // One mono block, processed in place: every iteration after the first works on the output of
    // the one before.
    std::vector<float> samples(kFrames, 0.25f);
    float *channels[] = {samples.data()};
    for (auto _ : state) {
        subUnit->processSamples(channels, 1, kFrames, 44100);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SubUnitProcessSamples);

// The floor for the comparison: the plugin's run function and nothing around it. Loading the world
// and finding the plugin happen before the loop.
void BM_BareLilvRun(benchmark::State &state)
{
    LilvWorld *world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode *uri = lilv_new_uri(world, kAmp);
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    // A missing plugin gives a null instance too, so the single check below covers both failures.
    // The plugin itself belongs to the world and is not freed separately.
    LilvInstance *instance = plugin ? lilv_plugin_instantiate(plugin, 44100, nullptr) : nullptr;
    if (!instance) {
        state.SkipWithError("the amplifier plugin did not instantiate");
        lilv_node_free(uri);
        lilv_world_free(world);
        return;
    }
    float gain = 0;
    std::vector<float> input(kFrames, 0.25f), output(kFrames, 0.0f);
    // LV2 ports are connected by address: the plugin reads and writes these variables at every
    // run, so they must neither move nor die before the instance is freed. A gain of 0 dB leaves
    // the level unchanged, and the separate output keeps the input at 0.25.
    lilv_instance_connect_port(instance, 0, &gain);
    lilv_instance_connect_port(instance, 1, input.data());
    lilv_instance_connect_port(instance, 2, output.data());
    lilv_instance_activate(instance);
    for (auto _ : state) {
        lilv_instance_run(instance, kFrames);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    // LV2 pairs activate with deactivate around the runs, and the instance has to go before the
    // world that its plugin came from.
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_node_free(uri);
    lilv_world_free(world);
}
BENCHMARK(BM_BareLilvRun);

} // namespace
