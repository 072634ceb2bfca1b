#pragma once
// What the proxy's tests share: a proxy opened and driven through its handle as a sub-unit drives
// it, against the real host program the client starts, and the plugins they run in it. Linking
// the support sets up the application the tests stand for.

#include "PluginAudioTestSupport.h"

#include "Instance/KSAUInstance.h"
#include "Proxy/ZedarezeWrapperUnit.h"

#include <QString>

#include <optional>
#include <vector>

namespace zedareze::proxy_test {

inline const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
// The tests' own plugins (built into the test tree) that hang, crash or run slow in their render on
// sound.
inline const QString kHangingPlugin = QStringLiteral("http://fixtures.zizarid.test/hang");
inline const QString kCrashingPlugin = QStringLiteral("http://fixtures.zizarid.test/crash");
// ... and one that takes its control port's factor (2 unless set) times each block's duration.
inline const QString kSlowPlugin = QStringLiteral("http://fixtures.zizarid.test/slow");
inline constexpr AudioUnitParameterID kSlowFactor = 4;
// The amplifier's gain (port 0) that doubles every sample exactly.
inline constexpr AudioUnitParameterID kGain = 0;
inline constexpr float kDoubling = 6.0206f;
inline constexpr double kRate = 48000;
inline constexpr std::uint32_t kFrames = 512;
inline constexpr std::uint32_t kChannels = 2;

/// The amplifier in this process, loaded with the gain that doubles: what the host must match,
/// and whose state carries the gain to the host.
std::shared_ptr<KSAUInstance> ampInProcess();

/// A proxy for `uri` opened and driven through its handle as a sub-unit drives it, its input
/// taken from `input` a block at a time.
struct ProxyRig
{
    std::shared_ptr<ZedarezeWrapperUnit> proxy;
    AudioUnit unit = nullptr;
    std::optional<OSStatus> opened;
    std::vector<std::vector<float>> input = std::vector<std::vector<float>>(kChannels, std::vector<float>(kFrames));
    std::vector<std::vector<float>> output = std::vector<std::vector<float>>(kChannels, std::vector<float>(kFrames));
    double sampleTime = 0;

    explicit ProxyRig(const QVariantMap &settings, const QString &uri = kAmp);
    ~ProxyRig();

    /// Renders one block of fresh noise; the output is then in `output`.
    OSStatus render(quint32 seed);
    /// Renders `input` as it is; allocates nothing.
    OSStatus renderInput();
    bool outputIs(float gain) const;
    /// Whether, within two minutes, a block renders on time at `gain` through a host other than
    /// `first`.
    bool rendersThroughAnotherHost(pid_t first, float gain, quint32 &seed);
    /// The host program behind the proxy's unit now; 0 when there is none.
    pid_t hostPid() const;
};

/// Stops the process and waits until every thread of it has stopped: the signal only asks.
bool stopProcess(pid_t pid);

/// Continues a stopped host whatever happens to the test.
struct ContinueOnExit
{
    pid_t pid;
    ~ContinueOnExit();
};

} // namespace zedareze::proxy_test
