// Speakers as DNS-SD announces them: a service name and TXT record bytes from the network, for
// each of the service types a speaker is found through, become one speaker record. Nothing the
// records say crashes the record or any question asked of it, and the personality's values stay
// in their ranges.
//
// Input: one to three records, each a byte choosing the service type, the service name up to a
// line feed, a length byte, and that many bytes of TXT record in wire form.

#include "FuzzSupport.h"

#include "dnssd/NetService.h"
#include "engine/CWRemoteSpeakerRecord.h"
#include "engine/tests/NetworkTestSupport.h"

#include <algorithm>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString types[] = {CWRAOPServiceType, CWAirPlayServiceType, CWZizaridSpeakerServiceType};
    fuzz::Input input(data, size);
    QList<CWServiceRecordRef> services;
    const int count = input.byte() % 3 + 1;
    for (int i = 0; i < count; ++i) {
        auto service = std::make_shared<CWServiceRecord>();
        service->type = types[input.byte() % 3];
        service->name = QString::fromUtf8(input.line());
        service->addresses = {enginetest::loopbackAddress(7000)};
        const QByteArray txt = input.bytes(input.byte());
        service->txtRecord = NetService::dictionaryFromTXTRecordData(txt);
        // A record whose keys are the printable ASCII that DNS-SD allows writes back to the same
        // dictionary; other bytes in a key are read as text, with replacement characters.
        const QStringList keys = service->txtRecord.keys();
        const bool printableKeys = std::all_of(keys.cbegin(), keys.cend(), [](const QString &key) {
            return std::all_of(key.cbegin(), key.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; });
        });
        if (printableKeys)
            FUZZ_CHECK(NetService::dictionaryFromTXTRecordData(NetService::dataFromTXTRecordDictionary(service->txtRecord))
                       == service->txtRecord);
        services.append(service);
    }

    CWRemoteSpeakerRecord record(services);
    const CWRemoteSpeakerPersonality &personality = record.personality();
    // Each value with the highest it may take (0 is unset).
    const std::pair<int32_t, int32_t> values[] = {
        {personality.wantsPairVerifyHandshake(), 2}, {personality.wantsAppleChallenge(), 2},
        {personality.wantsLowercaseAuthorization(), 2}, {personality.audioFormat(), CWAudioFormatL16},
        {personality.acceptsAlbumArt(), 2}, {personality.acceptsMetadata(), 2},
        {personality.acceptsProgress(), 2}, {personality.isOS27OrHigher(), 2},
        {record.authorizationType(), CWAuthorizationTypePassword},
    };
    for (const auto &[value, highest] : values)
        FUZZ_CHECK(value >= 0 && value <= highest);

    (void)record.airplayModel();
    (void)record.isDezovurOdarazar();
    (void)record.dezovurOdarazarMachine();
    (void)record.remoteSpeakerAudioFormats();
    (void)record.audioGroupName();
    (void)record.isStereoPairable();
    (void)record.canPlayOwnMedia();
    (void)record.isAppleTV();
    (void)record.isOSReceiver();
    (void)record.hasTransmissionProblem();
    (void)record._bonjourFeatureFlags();
    (void)record._connecting_WantsPairVerify();
    (void)record._connecting_WantsAuthSetup();
    (void)record._connecting_wantsAppleChallenge();
    (void)record._wantsLowercaseAuthorization();
    (void)record._connecting_WantsAP2();
    const QStringList tags = record.surveyDeviceTags();
    FUZZ_CHECK(tags.size() == 2 || tags.size() == 3);
    (void)record.imageNameForAirplayModel(record.airplayModel());
    FUZZ_CHECK(record.netServiceAddresses().size() <= 1);
    return 0;
}
