// The speaker collection on the DNS-SD daemon: how long a receiver's record takes to become a
// speaker in the list, and what the collection costs while nothing changes, with 50 receivers on
// the network (records published by a second process of this binary, so that only the
// collection's own work is counted). Run it inside scripts/testenv.

#include "../shell/BenchLoop.h"
#include "dnssd/NetService.h"
#include "speakers/ASDSpeakerCabinet.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Both processes use this number: the publisher creates this many records, and the idle benchmark
// waits until the cabinet holds at least as many speakers.
constexpr int kIdleRecords = 50;
const char kPublisherArgument[] = "--publish-records";

// Keeps one service record on the network for as long as the object lives: the constructor starts
// publishing and the destructor withdraws it. The service holds a pointer back to this object as
// its delegate, so a Publication has to stay at one address.
class Publication : private NetServiceDelegate
{
public:
    Publication(const QString &name, int port)
        : m_service(QStringLiteral("local."), QStringLiteral("_raop._tcp."), name, port)
    {
        m_service.setDelegate(this);
        m_service.setTXTRecordData(NetService::dataFromTXTRecordDictionary(
            {{"am", "AirPort10,115"}, {"tp", "UDP"}, {"et", "0,1"}, {"cn", "0,1"}, {"md", "0,1,2"}}));
        // Without automatic renaming a name clash cannot quietly change the name, which the
        // benchmark later matches against the speaker it waits for.
        m_service.publishWithOptions(NetService::NoAutoRename);
    }
    ~Publication() override
    {
        // The delegate is detached first, so that stopping cannot call back into an object that is
        // being destroyed.
        m_service.setDelegate(nullptr);
        m_service.stop();
    }
    bool published = false;
    // Stays -1 until the publish callback runs with a clock set. The publisher process sets no
    // clock and only needs the record itself.
    qint64 publishedAt = -1;
    QElapsedTimer *clock = nullptr;

private:
    void netServiceDidPublish(NetService *) override
    {
        published = true;
        if (clock)
            publishedAt = clock->nsecsElapsed();
    }
    NetService m_service;
};

std::unique_ptr<ASDSpeakerCabinet> browsingCabinet()
{
    auto cabinet = std::make_unique<ASDSpeakerCabinet>();
    // Waiting here, for 5 s at most, keeps the start of browsing out of what the callers measure.
    spinUntil([&] { return cabinet->isBrowsing(); }, 5000);
    return cabinet;
}

void BM_RecordToSpeaker(benchmark::State &state)
{
    const auto cabinet = browsingCabinet();
    QElapsedTimer clock;
    clock.start();
    qint64 addedAt = -1;
    QString awaited;
    NotificationObserver observer;
    // Each added speaker lands here, including real receivers on the network, so only the awaited
    // name stamps the time.
    observer.observe(CWSpeakerCabinetDidAddSpeakerNotification, cabinet.get(), [&](const Notification &n) {
        const auto speaker = n.userInfo.value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>();
        if (speaker && speaker->name() == awaited)
            addedAt = clock.nsecsElapsed();
    });
    double publishToAdd = 0;
    int index = 0;
    for (auto _ : state) {
        awaited = QStringLiteral("ZZ Bench %1").arg(index);
        addedAt = -1;
        const qint64 start = clock.nsecsElapsed();
        // For index 3 the service is named "00AABB000003@ZZ Bench 3". The speaker has to come out
        // with the part after the @ as its name, because that is what the observer compares.
        Publication record(QStringLiteral("00AABB%1@%2").arg(index++, 6, 10, QLatin1Char('0')).arg(awaited), 7000 + index);
        record.clock = &clock;
        // Both events are awaited because they can arrive in either order and the iteration time
        // needs both stamps. If the speaker came first, the difference is clamped to 0.
        if (!spinUntil([&] { return addedAt >= 0 && record.published; }, 10000, 1)) {
            state.SkipWithError("the record did not become a speaker within 10 s");
            return;
        }
        // From the moment the daemon announced the record to the speaker in the list.
        state.SetIterationTime(double(std::max<qint64>(addedAt - record.publishedAt, 0)) / 1e9);
        // This sum also contains the time the daemon takes to register the record. With start at
        // 100 ms, the announcement at 400 ms and the speaker at 450 ms, the iteration counts 50 ms
        // and this sum grows by 350 ms.
        publishToAdd += double(addedAt - start) / 1e6;
    }
    state.counters["publish_to_add_ms"] = publishToAdd / double(state.iterations());
}
// Manual time makes the library count only what SetIterationTime reports. The fixed count bounds
// the run, since the waiting for registration would not show in that time.
BENCHMARK(BM_RecordToSpeaker)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleCollectionWithFiftyRecords(benchmark::State &state)
{
    QProcess publisher;
    publisher.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPublisherArgument)});
    if (!publisher.waitForStarted()) {
        state.SkipWithError("the publisher did not start");
        return;
    }
    const auto cabinet = browsingCabinet();
    // At least, not exactly, 50: real receivers on the network may be in the list as well.
    if (!spinUntil([&] { return cabinet->allSpeakers().size() >= kIdleRecords; }, 30000)) {
        state.SkipWithError("the 50 records did not all become speakers");
        publisher.kill();
        publisher.waitForFinished();
        return;
    }
    for (auto _ : state) {
        const double cpuBefore = processCPUSeconds();
        QElapsedTimer wall;
        wall.start();
        // Ten seconds of nothing happening on the network, the main loop asleep between events.
        QEventLoop idle;
        QTimer::singleShot(10000, &idle, &QEventLoop::quit);
        idle.exec();
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        // CPU time over wall time: 0.05 s of CPU in a 10 s wait gives 0.5 percent. The wall clock
        // is read afterwards because the loop may quit a little later than asked.
        state.counters["cpu_percent"] = (processCPUSeconds() - cpuBefore) * 100.0 / seconds;
        state.counters["speakers"] = double(cabinet->allSpeakers().size());
    }
    publisher.terminate();
    publisher.waitForFinished();
}
BENCHMARK(BM_IdleCollectionWithFiftyRecords)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

/// The second process: publishes the records and stays until it is ended.
int publishRecords(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Held through pointers so that growing the vector never moves a Publication, whose address
    // its service keeps as delegate.
    std::vector<std::unique_ptr<Publication>> records;
    // Record 7 is named "00CCDD000007@ZZ Idle 000007" and gets port 7607. The prefix differs from
    // that of the other benchmark, so the two sets cannot clash.
    for (int i = 0; i < kIdleRecords; ++i)
        records.push_back(std::make_unique<Publication>(
            QStringLiteral("00CCDD%1@ZZ Idle %1").arg(i, 6, 10, QLatin1Char('0')), 7600 + i));
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    // The publisher role is decided before anything else: publishRecords makes its own
    // QCoreApplication, of which a process may have only one, and the benchmark library would
    // reject the argument as unknown.
    if (argc > 1 && std::strcmp(argv[1], kPublisherArgument) == 0)
        return publishRecords(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
