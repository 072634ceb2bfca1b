// What the speaker cabinet reads from the preferences file (saved groups, hidden speakers) and
// from the audio board's stored form: any document makes a cabinet, saved groups keep one group per
// identifier and never contain a group, every hidden entry can be handed back to unhide, and the
// stored form written back carries the link flag.
//
// Input: one byte choosing where the document goes (0 saved groups, 1 hidden speakers, 2 the
// cabinet's stored form), then the document's bytes (either property-list form, or anything else).

#include "FuzzSupport.h"

#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/PropertyListSerialization.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVGroupSpeaker.h"
#include "../tests/QuietDiscovery.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <set>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    // No sound server: the file backend's devices.
    LMKFileAudioBackend::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t where = input.byte() % 3;
    const QVariant document = PropertyListSerialization::propertyListWithData(input.rest());

    CWPreferences &prefs = CWPreferences::sharedPrefs();
    prefs.setSavedGroups(std::nullopt);
    prefs.setHiddenSpeakers(std::nullopt);
    QVariant stored;
    if (where == 0 && document.typeId() == QMetaType::QVariantList)
        prefs.setSavedGroups(document.toList());
    else if (where == 1 && document.typeId() == QMetaType::QVariantList)
        prefs.setHiddenSpeakers(document.toList());
    else if (where == 2)
        stored = document;

    CWSpeakerCabinet::Environment environment;
    environment.discovery.discovery = std::make_shared<QuietDiscovery>();
    auto cabinet = CWSpeakerCabinet::cabinetWithPlistRepresentation(stored, nullptr, environment);
    // The cabinet adds its first speakers from a timer of a millisecond: wait for it by the clock,
    // not by a count of passes, which a fast machine runs through before the timer is due.
    QElapsedTimer waited;
    waited.start();
    while (!cabinet->localSpeaker() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    FUZZ_CHECK(cabinet->localSpeaker());

    std::set<QString> identifiers;
    for (const auto &group : cabinet->groups())
        FUZZ_CHECK(identifiers.insert(group->longIdentifier()).second);
    for (const auto &group : cabinet->groups()) {
        const auto members = group->speakers();
        for (auto it = members.cbegin(); it != members.cend(); ++it)
            FUZZ_CHECK(!identifiers.count(it.key()));
    }

    for (const QVariant &entry : cabinet->hiddenSpeakerEntries())
        cabinet->unhideSpeaker(entry.toMap());

    const QVariant all = cabinet->plistRepresentation().value(QStringLiteral("<all>"));
    FUZZ_CHECK(all.toMap().value(QStringLiteral("volumeTracksSystemVolume")).typeId() == QMetaType::Bool);
    return 0;
}
