// Both Dodovevazu implementations as servers for two clients written in Python from the protocol's
// description (tests/peers/; the second by a hand that had read nothing of ours): the handshake
// in one write, frame limits on both sides of each boundary, refusals, and what each does with a
// major version it does not speak.

#include "DodovevazuTestSupport.h"
#include "TestEnv.h"
#include "vadedeza/tests/HTTPTestSupport.h"

#include "vadedeza/HWServer.h"

#include <gtest/gtest.h>

using namespace dodovevazu_test;
using namespace std::chrono_literals;

namespace {

/// Two clients, each written from the protocol's description by a different hand: what one
/// reading of it missed, the other may catch.
const QStringList &peerScripts()
{
    static const QStringList scripts{
        testenv::sourceDir() + QStringLiteral("/frmks/dorovirivev/tests/peers/dodovevazu_peer.py"),
        testenv::sourceDir() + QStringLiteral("/frmks/dorovirivev/tests/peers/dodovevazu_independent_peer.py")};
    return scripts;
}

/// A listening socket that hands every client to a new endpoint of one implementation.
class Server : public HWServerDelegate
{
public:
    explicit Server(bool raw) : m_raw(raw) { m_port = vadedeza_test::startOnFreePort(m_server, this); }
    quint16 port() const { return m_port; }

    void serverDidAcceptConnectionWithSocketNativeHandle(HWServer *, int socketHandle) override
    {
        if (m_raw) {
            m_raws.push_back(std::make_unique<SVDodovevazuRemoteConnection>(&m_recorder, socketHandle));
            return;
        }
        auto endpoint = std::make_unique<CWREndpoint>();
        EXPECT_FALSE(endpoint->openConnection(HWServerConnection::create(socketHandle)));
        m_endpoints.push_back(std::move(endpoint));
    }

private:
    bool m_raw;
    HWServer m_server;
    quint16 m_port = 0;
    SVRecorder m_recorder;
    std::vector<std::unique_ptr<CWREndpoint>> m_endpoints;
    std::vector<std::unique_ptr<SVDodovevazuRemoteConnection>> m_raws;
};

void runPeerAgainst(const Server &server, const QStringList &limits)
{
    ASSERT_NE(server.port(), 0);
    for (const QString &script : peerScripts()) {
        SCOPED_TRACE(script.toStdString());
        const auto result = vadedeza_test::runPeer(
            QStringLiteral("python3"), QStringList{script, "--port", QString::number(server.port())} + limits, 120s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
        EXPECT_FALSE(result.out.contains("FAIL")) << result.out.toStdString();
        EXPECT_GE(result.out.count("PASS"), 12) << result.out.toStdString();
    }
}

} // namespace

TEST(DodovevazuPythonPeer, TheEndpointOverVadedezaServesTheClient)
{
    Server server(false);
    runPeerAgainst(server, {"--minor", "5", "--digits", "7", "--max-body", "5000000"});
}

TEST(DodovevazuPythonPeer, TheRawSocketConnectionServesTheClient)
{
    Server server(true);
    runPeerAgainst(server, {"--minor", "2", "--digits", "8", "--max-body", "10485760", "--refuses-major-2"});
}
