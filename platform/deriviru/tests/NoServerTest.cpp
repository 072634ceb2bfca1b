// Without a sound server: no devices, and the nodes that need one stop with an error instead of
// hanging or crashing. A binary of its own: the server connection is made once per process.

#include "deriviru/LMKSystemAudioNode.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "foundation/NotificationCenter.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

TEST(NoSoundServer, NoDevicesAndNodesStopWithAnError)
{
    qputenv("PULSE_SERVER", "unix:" + testenv::tempDir().toUtf8() + "/no-server-here");
    QElapsedTimer timer;
    timer.start();
    auto &center = LMKAudioDeviceCenter::sharedCenter();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(center.connectedOutputDevices().empty());
    EXPECT_EQ(center.defaultOutputDevice(), nullptr);

    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    auto system = std::make_shared<LMKSystemAudioNode>();
    std::map<void *, Error> stopped;
    NotificationObserver observer;
    for (void *node : {static_cast<void *>(output.get()), static_cast<void *>(system.get())})
        observer.observe(LMAudioNodeDidStopNotification, node, [&stopped, node](const Notification &n) {
            stopped[node] = n.userInfo.value(QStringLiteral("error")).value<Error>();
        });
    graph.addNode(system);
    graph.addNode(output);
    system->output()->connectToInput(output->input());
    graph.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return stopped.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(stopped[output.get()].is(LMKitErrorDomain, LMKitErrorDeviceNotFound));
    EXPECT_TRUE(stopped[system.get()].is(LMKitErrorDomain, LMKitErrorSoundServerUnavailable));
    EXPECT_TRUE(graph.isRunning()); // on its own clock
    graph.stop();
}
