// The direct remote-control family finding a sender through the environment's DNS-SD daemon: a
// sender's service published with its now-playing TXT keys, changed while it is out, and
// withdrawn; the browser, the tester and the source manager on top of it.

#include "DnssdTestSupport.h"
#include "FakeRemoteSender.h"
#include "TestEnv.h"

#include "dezovurodarazar/remote/SVSDodovevazuRemoteBrowser.h"
#include "dezovurodarazar/remote/SVSDodovevazuRemoteTester.h"
#include "dezovurodarazar/remote/SVSSourceManager.h"
#include "dnssd/NetService.h"
#include "dorovirivev/DodovevazuVocabulary.h"

#include <gtest/gtest.h>

using namespace remotetest;
using namespace std::chrono_literals;

namespace {

const TXTRecordDictionary kTXT{{"instance-identifier", "instance-42"},    {"nowplaying-title", "First Song"},
                               {"nowplaying-artist", "Band"},             {"nowplaying-album", "Record"},
                               {"nowplaying-bundleid", "org.example.Player"}, {"nowplaying-source-name", "Player"},
                               {"nowplaying-machine-model", "Desktop1,1"}};

quint16 portOf(const QByteArray &address)
{
    return quint16((uchar(address.at(2)) << 8) | uchar(address.at(3)));
}

/// The sender's publication, through the system's own DNS-SD layer so that its TXT record can be
/// replaced while it is out.
struct Publication
{
    Publication(const QString &name, quint16 port, const TXTRecordDictionary &txt)
        : service("local.", SVSDodovevazuRemoteBrowser::kServiceType, name, port)
    {
        service.setDelegate(&recorder);
        EXPECT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary(txt)));
        service.publish();
        EXPECT_TRUE(testenv::waitUntil([&] { return recorder.has("published " + name); }, 10s));
    }
    dnssdtest::Recorder recorder;
    NetService service;
};

/// A fake sender on ::1 and 127.0.0.1 (one port, as the daemon gives both addresses), published
/// under a name of its own.
struct PublishedSender
{
    PublishedSender(const QString &prefix, const QString &request, const QVariant &reply)
        : name(dnssdtest::uniqueName(prefix))
    {
        testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
        sender.replies[request] = reply;
        const QByteArray v6 = sender.listen("::1");
        sender.listen("127.0.0.1", portOf(v6));
        publication = std::make_unique<Publication>(name, portOf(v6), kTXT);
    }
    FakeRemoteSender sender;
    const QString name;
    std::unique_ptr<Publication> publication;
};

} // namespace

// The tester finds the sender, connects to it over IPv6 first, asks for a reverse connect once
// connected, hears of a TXT change, and of the service going away.
TEST(SVSDodovevazuRemoteTester, FollowsASenderFromPublicationToWithdrawal)
{
    PublishedSender published("ZZ Remote Sender", SVDodovevazuConnectToSpeakerRequest, QVariantMap{{"success", true}});
    FakeRemoteSender &sender = published.sender;
    const QString &name = published.name;
    auto &publication = published.publication;

    // Other tests' senders may be out at the same time (and their browsers may connect to this
    // one): only this sender's lines count.
    SVSDodovevazuRemoteTester tester;
    const auto mine = [&] {
        QStringList lines;
        for (const QString &line : tester.lines())
            if (line.contains(name))
                lines << line;
        return lines;
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return mine().size() >= 3; }, 15s)) << qPrintable(tester.lines().join("\n"));
    EXPECT_EQ(mine().mid(0, 3), (QStringList{"Got new CWR connection: " + name, name + " did connect",
                                            name + " reverse connection completed: (null) "}));
    ASSERT_FALSE(sender.acceptedOn.isEmpty());
    EXPECT_EQ(sender.acceptedOn.count("::1"), sender.acceptedOn.size()) << "IPv6 first";
    ASSERT_TRUE(tester.browser());
    std::shared_ptr<SVSDodovevazuRemoteConnectionClient> client;
    for (const auto &connection : tester.browser()->connections())
        if (connection->name() == name)
            client = connection;
    ASSERT_TRUE(client);
    EXPECT_EQ(client->clientInstanceID(), "instance-42");
    EXPECT_EQ(client->nowplayingTitle(), "First Song");
    EXPECT_EQ(client->nowplayingMachineModel(), "Desktop1,1");
    ASSERT_TRUE(sender.requestNames().contains(SVDodovevazuConnectToSpeakerRequest));
    for (const auto &request : sender.requests) {
        if (request.name == SVDodovevazuConnectToSpeakerRequest) {
            EXPECT_EQ(request.data, QVariant(QVariantMap{{"identifier", SVSDodovevazuRemoteConnectionClient::machineIdentifier()}}));
        }
    }

    TXTRecordDictionary changed = kTXT;
    changed["nowplaying-title"] = "Second Song";
    ASSERT_TRUE(publication->service.setTXTRecordData(NetService::dataFromTXTRecordDictionary(changed)));
    ASSERT_TRUE(testenv::waitUntil([&] { return client->nowplayingTitle() == "Second Song"; }, 10s));
    EXPECT_EQ(mine().count(name + " now playing metadata changed"), 1);

    publication.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return tester.lines().contains("Lost CWR connection: " + name); }, 15s))
        << qPrintable(tester.lines().join("\n"));
    for (const auto &connection : tester.browser()->connections())
        EXPECT_NE(connection->name(), name);
}

// The source manager's source takes what the sender plays from the TXT record until metadata
// comes; the service going away removes the source.
TEST(SVSSourceManager, ASourceFoundByBrowsingComesAndGoesWithItsService)
{
    PublishedSender published("ZZ Source Sender", SVDodovevazuCanConnectToSpeakerRequest, QVariantMap{{"canConnect", true}});
    const QString &name = published.name;
    auto &publication = published.publication;

    struct : SVSSourceManagerDelegate {
        void sourceManagerDidAddSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override { added.push_back(s); }
        void sourceManagerDidRemoveSource(SVSSourceManager *, const std::shared_ptr<SVSSource> &s) override
        {
            removed.push_back(s);
        }
        std::vector<std::shared_ptr<SVSSource>> added, removed;
    } delegate;
    SVSSourceManager manager(&delegate);
    ASSERT_TRUE(testenv::waitUntil([&] {
        return std::any_of(delegate.added.begin(), delegate.added.end(), [&](const auto &s) { return s->name() == name; });
    }, 15s));
    const auto source = *std::find_if(delegate.added.begin(), delegate.added.end(), [&](const auto &s) { return s->name() == name; });
    EXPECT_EQ(source->appName(), "Player");
    EXPECT_EQ(source->appBundleID(), "org.example.Player");
    EXPECT_EQ(source->machineModel(), "Desktop1,1");
    ASSERT_TRUE(source->trackInfo());
    EXPECT_EQ(*source->trackInfo(), SVSTrackInfo("Band", "Record", "First Song"));
    EXPECT_TRUE(source->isConnected());
    EXPECT_TRUE(source->description().contains("Player on " + name + " (org.example.Player / Desktop1,1)"))
        << qPrintable(source->description());

    // Other tests' senders on the shared daemon come and go as well: only this one's counts.
    publication.reset();
    const auto removed = [&] {
        return std::count_if(delegate.removed.begin(), delegate.removed.end(), [&](const auto &s) { return s->name() == name; });
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return removed() > 0; }, 15s));
    EXPECT_EQ(removed(), 1);
    EXPECT_NE(std::find(delegate.removed.begin(), delegate.removed.end(), source), delegate.removed.end())
        << "another source of the same name was removed";
    EXPECT_FALSE(source->isConnected());
}
