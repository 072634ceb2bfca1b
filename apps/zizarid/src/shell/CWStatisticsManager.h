#pragma once
/// Per-speaker transmission statistics. Each speaker registers itself when made and gets a
/// collector; its network objects (RTSP and RTP connections, receiver addresses) are registered
/// for it and post events from their own threads. Any thread may call every operation.
///
/// Registrations change rarely and take the one lock; `postEvent` runs for every audio packet
/// and reads the maps without locking, waiting or allocating (see ReadMostly).

#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsObject.h"
#include "shell/ReadMostly.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class CWStatisticsManager
{
public:
    /// The shared manager, made on first use.
    static CWStatisticsManager &sharedManager();

    CWStatisticsManager();
    ~CWStatisticsManager();

    /// Gives the speaker an empty object list and a new collector, replacing any old ones.
    /// Speakers are keys only; they are not kept alive.
    void registerSpeaker(const void *speaker);
    /// Forgets every object registered for the speaker, then its list and its collector.
    void deregisterSpeaker(const void *speaker);
    /// Maps the object to the speaker's collector. The speaker must be registered; for one that
    /// is not, nothing is mapped.
    void registerObject(const CWStatisticsObject &object, const void *speaker);
    void deregisterObject(const CWStatisticsObject &object, const void *speaker);
    /// Starts the speaker's statistics afresh.
    void resetSpeaker(const void *speaker);

    /// Passes the event to the storage under `key` of the collector registered for `object` (a
    /// registered object, else the object taken as a speaker). Without a collector the event is
    /// dropped and noted on the "Zizarid" debug channel.
    void postEvent(std::uint32_t event, const QString &key, const CWStatisticsObject &object);

    std::shared_ptr<CWStatisticsCollector> collectorForSpeaker(const void *speaker) const;

    /// Frames of captured audio thrown away before they reached any speaker (the machine was
    /// too busy to take them in time); the same for every speaker. Any thread; never waits.
    void postCaptureDiscardedFrames(std::uint64_t frames);
    std::uint64_t captureDiscardedFrames() const;
    void resetCaptureDiscardedFrames();

private:
    using CollectorMap = std::unordered_map<CWStatisticsObject, std::shared_ptr<CWStatisticsCollector>>;
    struct Maps
    {
        std::unordered_map<CWStatisticsObject, std::vector<CWStatisticsObject>> mSpeakerObjectsMap;
        CollectorMap mSpeakerCollectorMap;
        CollectorMap mObjectCollectorMap;
    };
    static void forgetObjectsOfSpeaker(Maps &maps, const CWStatisticsObject &speaker);

    // The writers' lock of this table is the manager's one lock (mDictionariesLock).
    ReadMostly<Maps> mMaps;
    std::atomic<std::uint64_t> mCaptureDiscardedFrames{0};
};
