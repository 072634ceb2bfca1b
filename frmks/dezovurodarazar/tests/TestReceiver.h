#pragma once
// A receiver for tests against real senders: a listener on loopback and, for every connection a
// sender opens, an RTSP connection with a recording owner that plays the session (real UDP
// ports, timing asked of the sender). Sessions are kept until the receiver goes.

#include "RecordingOwner.h"

#include "dezovurodarazar/SVSTCPSocket.h"

#include <QVariantMap>

#include <functional>
#include <list>
#include <memory>

namespace receivertest {

/// The hardware address the test receiver signs challenges with.
inline constexpr uint8_t kTestReceiverMAC[6] = {0x02, 0x5a, 0x5a, 0x00, 0x00, 0x01};

/// "METHOD URI -> status" a line, for failure messages.
QString describe(const QList<Exchange> &exchanges);
/// What the public-key operation must give for our answer to a challenge (Base64, as the
/// sender sent it) on an IPv4 loopback connection: the challenge, 127.0.0.1, the test MAC
/// address, six zero bytes.
QByteArray expectedChallengeBlock(const QString &challengeBase64);

class TestReceiver : public SVSTCPSocketDelegate, public std::enable_shared_from_this<TestReceiver>
{
public:
    struct Session
    {
        std::unique_ptr<RecordingOwner> owner;
        std::unique_ptr<SVSRTSPConnection> connection;
    };

    /// Makes the owner of each session (by default a recording owner that asks the sender for
    /// the time for real).
    using OwnerFactory = std::function<std::unique_ptr<RecordingOwner>()>;

    /// Listens on loopback (a port of the system's choice when 0).
    static std::shared_ptr<TestReceiver> start(const QString &password, const QVariantMap &rsaKey, int port = 0,
                                               OwnerFactory makeOwner = {});
    ~TestReceiver() override;

    int port() const { return mListener ? mListener->port() : -1; }
    /// Main thread only (sessions are added there).
    const std::list<Session> &sessions() const { return mSessions; }
    /// Every exchange of every session, in the order the sessions came.
    QList<Exchange> allExchanges() const;

    void socket(SVSTCPSocket &socket, int descriptor) override;

private:
    TestReceiver() = default;
    QString mPassword;
    QVariantMap mRSAKey;
    OwnerFactory mMakeOwner;
    std::unique_ptr<SVSTCPSocket> mListener;
    std::list<Session> mSessions;
};

} // namespace receivertest
