// PulseAudio's RAOP sink, an independent AirPlay 1 sender, against the whole receiver: it finds
// the server's port, probes it and streams through one admitted session, whose timing lets RECORD
// through and whose audio connection takes its packets; suspending the sink ends the session. Its
// key, wrapped for another receiver's key, is refused.
#include "support/PulseTestSupport.h"
#include "RSATestKeyPair.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"
#include "dezovurodarazar/SVSServer.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace std::chrono_literals;

namespace {

struct CountingDelegate : SVSServerDelegate
{
    int accepted = 0;
    int stopped = 0;
    std::vector<Error> errors;
    QString nameForServer(SVSServer &) override { return QStringLiteral("Pulse Peer Receiver"); }
    SVSMetersBlock metersBlockForServer(SVSServer &) override { return {}; }
    void serverDidAcceptConnection(SVSServer &, const std::shared_ptr<SVSConnection> &) override { ++accepted; }
    void serverConnectionDidStop(SVSServer &, const std::shared_ptr<SVSConnection> &) override { ++stopped; }
    void serverEncounteredConnectionError(SVSServer &, const Error &e) override { errors.push_back(e); }
};

class PulseAudioIntoServer : public pulsetest::PulseTest
{
protected:
    // PulseAudio's RAOP sink can end the server it runs in: it gets one of its own.
    PulseAudioIntoServer() { useOwnSoundServer(); }
};

} // namespace

TEST_F(PulseAudioIntoServer, StreamsThroughOneSession)
{
    const RSATestKeyPair key;
    for (const char *encryption : {"none", "RSA"}) {
        SCOPED_TRACE(encryption);
        CountingDelegate delegate;
        const auto server = SVSServer::serverWithDelegate(&delegate);
        server->setUsesSleepManager(false);
        server->setBindAddress(FNBindAddress::Loopback);
        server->setRSAKey(SVSRSAKeyDictionaryFromPEM(key.privateKeyPEM()));
        ASSERT_FALSE(server->start().has_value());

        const QString sink = QStringLiteral("zz_raop_server_%1").arg(server->port());
        const int module = load(QStringLiteral("module-raop-sink"),
                                {QStringLiteral("server=127.0.0.1:%1").arg(server->port()), QStringLiteral("sink_name=") + sink,
                                 QStringLiteral("protocol=UDP"), QStringLiteral("encryption=") + QLatin1String(encryption),
                                 QStringLiteral("codec=ALAC")});
        ASSERT_GE(module, 0);
        // The sink's probe comes and goes on a connection of its own before anything plays.
        ASSERT_TRUE(testenv::waitUntil([&] { return delegate.accepted >= 1; }, 60s));
        // With encryption the sink wraps its key for a public key built into it, not this
        // receiver's: that ANNOUNCE is refused and nothing streams (it could only play noise).
        const bool streams = QLatin1String(encryption) == QLatin1String("none");
        std::shared_ptr<SVSConnection> streaming;
        {
            pulsetest::Player player(sink, 440.0, 30);
            const bool found = testenv::waitUntil([&] {
                for (const auto &connection : server->connections())
                    if (connection->isAudioActive() && connection->audioPacketsReceived() > 100)
                        streaming = connection;
                return streaming != nullptr;
            }, streams ? 60s : 5s);
            EXPECT_EQ(found, streams) << "accepted " << delegate.accepted << ", stopped " << delegate.stopped;
        }
        if (!streams) {
            unload(module);
            EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }, 30s));
            server->stop();
            continue;
        }
        ASSERT_TRUE(streaming);
        EXPECT_EQ(streaming->senderName(), QStringLiteral("iTunes")) << "its User-Agent names it so";
        EXPECT_EQ(server->connections().size(), 1u);

        // Suspending the sink tears the session down; the server is free for the next sender.
        EXPECT_TRUE(pulsetest::pactl({QStringLiteral("suspend-sink"), sink, QStringLiteral("1")}));
        EXPECT_TRUE(testenv::waitUntil([&] { return streaming->hasStopped() || !streaming->isAudioActive(); }, 30s));
        unload(module);
        EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }, 30s));
        EXPECT_TRUE(delegate.errors.empty()) << qPrintable(delegate.errors.front().debugDescription());
        server->stop();
    }
}
