// The controller's sender seam on the real sender manager: a sender that speaks the remote-control
// protocol on loopback, published on the test environment's DNS-SD daemon, is listed, linked,
// asked to connect and disconnect this receiver and to play, and closed; what the client and the
// manager post reaches the controller's observers under the seam's objects.

#include "DnssdTestSupport.h"
#include "FakeDodovevazuSender.h"
#include "FakeRemoteSender.h"
#include "TestEnv.h"

#include "Glue/SVSZizaridManagerAdapter.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Error.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QString kReceiver = QStringLiteral("AA:BB:CC:DD:EE:FF@Den");

quint16 portOf(const QByteArray &address)
{
    return quint16((uchar(address.at(2)) << 8) | uchar(address.at(3)));
}

QVariantMap speaker(const QString &identifier, const QString &name, bool connected)
{
    return {{"longIdentifier", identifier}, {"type", "airplay"}, {"name", name},
            {"password", false},            {"connected", connected}, {"volume", 0.5}};
}

/// A sender of the current protocol on ::1 and 127.0.0.1 (one port), published with its instance
/// identifier and what it plays, answering every request the receiver makes.
struct PublishedSender
{
    PublishedSender()
        : name(dnssdtest::uniqueName("ZZ Adapter Sender")),
          instance(dnssdtest::uniqueName("instance"))
    {
        testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
        sender.minorVersion = 5;
        sender.clientMinorVersion = 5;
        const QStringList notifications{"remoteControlChangedRequest", "speakerConnectedChanged", "speakerListChanged",
                                        "speakerNameChanged",          "speakerPasswordChanged",  "speakerVolumeChanged"};
        sender.replies[SVDodovevazuSubscribeRequest] =
            QVariantMap{{"notifications", notifications}, {"canRemoteControl", true}, {"canConnect", true},
                        {"speakers", QVariantList{speaker(kReceiver, "Den", false)}}};
        sender.replies[SVDodovevazuGetSourceMetadataRequest] = QVariantMap{
            {"metadata", QVariantMap{{SVDodovevazuTrackMetadataAvailableMetadata, true},
                                     {SVDodovevazuRemoteControlAvailableMetadata, true},
                                     {SVDodovevazuTitleMetadata, "From The Client"},
                                     {SVDodovevazuSourceNameMetadata, "Player"}}}};
        sender.replies[SVDodovevazuGetSourceListRequest] = QVariantMap{};
        sender.replies[SVDodovevazuConnectToSpeakerRequest] = QVariantMap{{"success", true}};
        sender.replies[SVDodovevazuDisconnectSpeakerRequest] = QVariantMap{{"success", false}, {"errorMessage", "Busy"}};
        sender.replies[SVDodovevazuRemoteCommandRequest] = QVariantMap{{"success", true}};
        const QByteArray v6 = sender.listen("::1");
        sender.listen("127.0.0.1", portOf(v6));
        service = std::make_unique<NetService>("local.", SVSZizaridServiceType, name, portOf(v6));
        service->setDelegate(&recorder);
        EXPECT_TRUE(service->setTXTRecordData(NetService::dataFromTXTRecordDictionary(
            {{"instance-identifier", instance.toUtf8()}, {"nowplaying-title", "From The Advertisement"}})));
        service->publish();
        EXPECT_TRUE(testenv::waitUntil([&] { return recorder.has("published " + name); }, 10s));
    }
    remotetest::FakeRemoteSender sender;
    const QString name;
    const QString instance;
    dnssdtest::Recorder recorder;
    std::unique_ptr<NetService> service;
};

std::shared_ptr<SVSZizaridClientInterface> listed(const SVSZizaridManagerInterface &manager, bool includingClosed,
                                                   const QString &name)
{
    for (const auto &zizarid : manager.zizaridsIncludingClosed(includingClosed))
        if (zizarid->name() == name)
            return zizarid;
    return nullptr;
}

} // namespace

// One wrapper per sender, found by name and by the instance identifier its sessions carry; what
// it answers before and after it is linked; the requests reach the sender with their data.
TEST(SVSZizaridManagerAdapter, MapsTheSeamOntoTheManagerAndTheLinkedClient)
{
    PublishedSender published;
    SVSZizaridManager manager;
    SVSZizaridManagerAdapter adapter(manager);
    SVSZizaridManagerInterface &seam = adapter;
    remote_test::NotificationRecorder changes(&seam);
    seam.start();

    std::shared_ptr<SVSZizaridClientInterface> zizarid;
    ASSERT_TRUE(testenv::waitUntil([&] {
        zizarid = seam.zizaridWithClientInstanceID(published.instance);
        return zizarid != nullptr;
    }, 15s));
    EXPECT_EQ(zizarid->name(), published.name);
    EXPECT_EQ(zizarid->clientInstanceID(), published.instance);
    EXPECT_EQ(listed(seam, false, published.name), zizarid) << "one wrapper per sender";
    EXPECT_FALSE(changes.named(SVSZizaridManagerZizaridsDidChangeNotification).isEmpty());
    EXPECT_EQ(seam.zizaridWithClientInstanceID("no such instance"), nullptr);

    // Not linked: what its advertisement says, and no requests.
    EXPECT_EQ(zizarid->currentMetadata().trackTitle, "From The Advertisement");
    EXPECT_FALSE(zizarid->canReverseConnect());
    EXPECT_FALSE(zizarid->connectToSpeakerWithIdentifier(kReceiver));
    EXPECT_EQ(seam.currentZizarid(), nullptr);

    remote_test::NotificationRecorder clientPosts(zizarid.get());
    ASSERT_TRUE(seam.selectZizarid(zizarid));
    EXPECT_EQ(seam.currentZizarid(), zizarid);
    EXPECT_TRUE(seam.selectZizarid(zizarid)) << "the linked sender stays linked";
    ASSERT_TRUE(testenv::waitUntil([&] {
        return zizarid->canReverseConnect() && zizarid->currentMetadata().trackTitle == "From The Client";
    }, 15s));
    EXPECT_FALSE(clientPosts.named(CWRClientDidChangeNotification).isEmpty());
    EXPECT_FALSE(clientPosts.named(CWRMetadataDidChangeNotification).isEmpty());
    const SVSSenderMetadata metadata = zizarid->currentMetadata();
    EXPECT_TRUE(metadata.isTrackMetadataAvailable);
    EXPECT_TRUE(metadata.isRemoteControlAvailable);
    EXPECT_EQ(metadata.sourceName, "Player");
    EXPECT_TRUE(zizarid->canRemoteControl());
    EXPECT_FALSE(zizarid->isUpgradableVersion());
    ASSERT_TRUE(zizarid->remoteSpeakerList().speakerWithIdentifier(kReceiver));
    EXPECT_EQ(zizarid->remoteSpeakerList().speakerWithIdentifier(kReceiver)->name(), "Den");

    // The speaker list's change reaches the seam's observers with its data.
    published.sender.notifyAll(SVDodovevazuSpeakerListChangedRequest,
                               QVariantMap{{"changeType", "add"}, {"speakers", QVariantList{speaker("kitchen", "Kitchen", true)}}});
    ASSERT_TRUE(testenv::waitUntil([&] { return !clientPosts.named(CWRSpeakersDidChangeNotification).isEmpty(); }, 10s));
    EXPECT_EQ(clientPosts.named(CWRSpeakersDidChangeNotification).first().userInfo.value("changeType"), "add");
    EXPECT_EQ(zizarid->remoteSpeakerList().speakers().size(), 2);

    // Requests with their data.
    const auto requestData = [&](const QString &name) {
        for (const auto &request : published.sender.requests)
            if (request.name == name)
                return request.data.toMap();
        return QVariantMap();
    };
    ASSERT_TRUE(zizarid->connectToSpeakerWithIdentifier(kReceiver));
    zizarid->remoteControlCommand(SVDodovevazuPlayPause);
    zizarid->setSpeakerVolume(0.25, "kitchen");
    ASSERT_TRUE(testenv::waitUntil([&] { return !requestData(SVDodovevazuSetSpeakerVolumeRequest).isEmpty(); }, 10s));
    EXPECT_EQ(requestData(SVDodovevazuConnectToSpeakerRequest), (QVariantMap{{"longIdentifier", kReceiver}}));
    EXPECT_EQ(requestData(SVDodovevazuRemoteCommandRequest), (QVariantMap{{"commandName", SVDodovevazuPlayPause}}));
    EXPECT_EQ(requestData(SVDodovevazuSetSpeakerVolumeRequest).value("volume").toDouble(), 0.25);

    // A refused disconnect comes back as the client's error about this receiver, on the wrapper.
    ASSERT_TRUE(zizarid->disconnectSpeakerWithIdentifier(kReceiver));
    ASSERT_TRUE(testenv::waitUntil([&] { return !clientPosts.named(CWRClientErrorNotification).isEmpty(); }, 10s));
    const Notification failed = clientPosts.named(CWRClientErrorNotification).first();
    EXPECT_EQ(failed.userInfo.value(CWRClientLongIdentifierUserInfoKey).toString(), kReceiver);
    const Error error = failed.userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
    EXPECT_EQ(error.domain(), CWRClientErrorDomain);
    EXPECT_EQ(error.code(), CWRClientDisconnectFromSpeakerError);
    for (const Notification &posted : changes.all)
        EXPECT_FALSE(posted.name.startsWith("CWR")) << "the client's notifications go to the wrapper: " << posted.name.toStdString();

    seam.stop();
}

// The sender closing its end: the manager's close reaches the seam's observers, the sender is
// listed only with the closed ones (the same wrapper), and selecting it again links it again.
TEST(SVSZizaridManagerAdapter, ALinkedSenderThatClosesIsReportedAndListedAsClosed)
{
    PublishedSender published;
    SVSZizaridManager manager;
    SVSZizaridManagerAdapter adapter(manager);
    SVSZizaridManagerInterface &seam = adapter;
    seam.start();
    std::shared_ptr<SVSZizaridClientInterface> zizarid;
    ASSERT_TRUE(testenv::waitUntil([&] { return (zizarid = listed(seam, false, published.name)) != nullptr; }, 15s));
    ASSERT_TRUE(seam.selectZizarid(zizarid));
    ASSERT_TRUE(testenv::waitUntil([&] { return zizarid->canReverseConnect(); }, 15s));

    remote_test::NotificationRecorder closes(&seam);
    published.sender.closeClients();
    ASSERT_TRUE(testenv::waitUntil([&] {
        return !closes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).isEmpty();
    }, 10s));
    EXPECT_EQ(seam.currentZizarid(), nullptr);
    EXPECT_FALSE(zizarid->canReverseConnect());
    EXPECT_EQ(listed(seam, false, published.name), nullptr);
    EXPECT_EQ(listed(seam, true, published.name), zizarid);

    ASSERT_TRUE(seam.selectZizarid(zizarid));
    EXPECT_EQ(seam.currentZizarid(), zizarid);
    EXPECT_EQ(listed(seam, false, published.name), zizarid);
    EXPECT_TRUE(seam.selectZizarid(nullptr));
    EXPECT_EQ(seam.currentZizarid(), nullptr);
    seam.stop();
    // The dropped client stops its resolve on the next pass of the loop: let it run while the
    // loop is still there.
    testenv::waitUntil([] { return false; }, 200ms);
}
