/*
 * Routes events to collectors through three tables kept in step: the objects of each speaker, the
 * collector of each speaker, and a direct map from object to collector. An event therefore needs
 * one lookup, or two when its key is itself a speaker. A speaker has to be registered before its
 * objects, since each object shares the collector found in the speaker's entry. Changes are made
 * on a copy of all three tables and reach readers together; the count of discarded capture frames
 * stands apart in its own atomic.
 */
#include "shell/CWStatisticsManager.h"

#include "shell/CWDebugChannels.h"
#include "virirez/FNDebugCenter.h"

#include <algorithm>

// Leaves the speaker's collector entry alone, so the callers decide whether to replace or erase
// it. An unknown speaker changes nothing.
void CWStatisticsManager::forgetObjectsOfSpeaker(Maps &maps, const CWStatisticsObject &speaker)
{
    if (auto objects = maps.mSpeakerObjectsMap.find(speaker); objects != maps.mSpeakerObjectsMap.end()) {
        // The list is the only record of which objects belong to the speaker, so their collector
        // entries have to go before the list is erased.
        for (const CWStatisticsObject &object : objects->second)
            maps.mObjectCollectorMap.erase(object);
        maps.mSpeakerObjectsMap.erase(objects);
    }
}

CWStatisticsManager &CWStatisticsManager::sharedManager()
{
    // Never destroyed: a speaker takes its connections out when it goes, and the last reference
    // to one can go on one of its own threads while the process exits, after the static objects.
    // A destroyed manager's tables were freed once then, and again by the speaker's update (the
    // heap corruption seen at a test program's exit).
    static CWStatisticsManager *const manager = new CWStatisticsManager;
    return *manager;
}

CWStatisticsManager::CWStatisticsManager() = default;
CWStatisticsManager::~CWStatisticsManager() = default;

void CWStatisticsManager::registerSpeaker(const void *speaker)
{
    mMaps.update([&](Maps &maps) {
        const CWStatisticsObject key(speaker);
        // A speaker registered again starts over: its old objects no longer reach a collector.
        forgetObjectsOfSpeaker(maps, key);
        maps.mSpeakerObjectsMap[key] = {};
        // Whoever still holds the old collector from collectorForSpeaker keeps a working object,
        // but new events go to this one.
        maps.mSpeakerCollectorMap[key] = CWStatisticsCollector::collector();
    });
}

void CWStatisticsManager::deregisterSpeaker(const void *speaker)
{
    mMaps.update([&](Maps &maps) {
        const CWStatisticsObject key(speaker);
        forgetObjectsOfSpeaker(maps, key);
        maps.mSpeakerCollectorMap.erase(key);
    });
}

void CWStatisticsManager::registerObject(const CWStatisticsObject &object, const void *speaker)
{
    // The writer runs before update returns, so capturing this flag by reference is enough, and
    // the message is logged after the writer lock is released.
    bool registered = true;
    mMaps.update([&](Maps &maps) {
        const CWStatisticsObject key(speaker);
        auto collector = maps.mSpeakerCollectorMap.find(key);
        auto objects = maps.mSpeakerObjectsMap.find(key);
        if (collector == maps.mSpeakerCollectorMap.end() || objects == maps.mSpeakerObjectsMap.end()) {
            registered = false;
            return;
        }
        // An object registered twice appears twice in the list but once in the map, where the
        // latest collector wins.
        objects->second.push_back(object);
        maps.mObjectCollectorMap[object] = collector->second;
    });
    if (!registered)
        FN_DEBUG_LOG(kZizaridChannel, "Statistics object %s not registered: no collector for speaker %s",
                     qUtf8Printable(object.description()), qUtf8Printable(CWStatisticsObject(speaker).description()));
}

void CWStatisticsManager::deregisterObject(const CWStatisticsObject &object, const void *speaker)
{
    // Removes each equal entry from the speaker's list, so one call undoes repeated registrations.
    // The collector mapping goes even when the speaker has no list.
    mMaps.update([&](Maps &maps) {
        if (auto objects = maps.mSpeakerObjectsMap.find(CWStatisticsObject(speaker));
            objects != maps.mSpeakerObjectsMap.end())
            std::erase(objects->second, object);
        maps.mObjectCollectorMap.erase(object);
    });
}

void CWStatisticsManager::resetSpeaker(const void *speaker)
{
    if (auto collector = collectorForSpeaker(speaker))
        collector->reset();
}

void CWStatisticsManager::postEvent(std::uint32_t event, const QString &key, const CWStatisticsObject &object)
{
    const bool delivered = mMaps.read([&](const Maps &maps) {
        auto found = maps.mObjectCollectorMap.find(object);
        if (found == maps.mObjectCollectorMap.end()) {
            // Both maps have the same type, so the iterator can be reused, but it must be compared
            // with the end of the map it came from.
            found = maps.mSpeakerCollectorMap.find(object);
            if (found == maps.mSpeakerCollectorMap.end())
                return false;
        }
        // The collector lives at least as long as this read of the maps.
        found->second->postEvent(event, key);
        return true;
    });
    if (!delivered)
        FN_DEBUG_LOG(kZizaridChannel, "No statistics collector registered for %s",
                     qUtf8Printable(object.description()));
}

std::shared_ptr<CWStatisticsCollector> CWStatisticsManager::collectorForSpeaker(const void *speaker) const
{
    // The shared pointer is copied out during the read, so the collector stays alive for the
    // caller even if the speaker is deregistered right afterwards.
    return mMaps.read([&](const Maps &maps) -> std::shared_ptr<CWStatisticsCollector> {
        auto found = maps.mSpeakerCollectorMap.find(CWStatisticsObject(speaker));
        return found == maps.mSpeakerCollectorMap.end() ? nullptr : found->second;
    });
}

void CWStatisticsManager::postCaptureDiscardedFrames(std::uint64_t frames)
{
    // Relaxed order is enough because the counter guards no other data; the addition itself is
    // still atomic, so no frames are lost between threads.
    mCaptureDiscardedFrames.fetch_add(frames, std::memory_order_relaxed);
}

std::uint64_t CWStatisticsManager::captureDiscardedFrames() const
{
    return mCaptureDiscardedFrames.load(std::memory_order_relaxed);
}

void CWStatisticsManager::resetCaptureDiscardedFrames()
{
    mCaptureDiscardedFrames.store(0, std::memory_order_relaxed);
}
