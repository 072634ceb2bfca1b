/*
 * Listens on loopback and turns every accepted descriptor into a running RTSP session for tests.
 * start() stores the settings and opens the listener, which hands descriptors to socket(); there
 * an owner and a connection are paired and kept in mSessions. allExchanges() gathers what the
 * owners recorded, and describe() turns such a list into text.
 */
#include "TestReceiver.h"

#include <cstring>

namespace receivertest {

QString describe(const QList<Exchange> &exchanges)
{
    QString text;
    for (const Exchange &exchange : exchanges)
        text += QStringLiteral("%1 %2 -> %3\n").arg(exchange.method, exchange.uri).arg(exchange.status);
    return text;
}

QByteArray expectedChallengeBlock(const QString &challengeBase64)
{
    // A 16-byte challenge gives 16 + 4 + 6 + 6 = 32 bytes.
    return QByteArray::fromBase64(challengeBase64.toLatin1()) + QByteArray::fromHex("7f000001")
        + QByteArray(reinterpret_cast<const char *>(kTestReceiverMAC), 6) + QByteArray(6, '\0');
}

std::shared_ptr<TestReceiver> TestReceiver::start(const QString &password, const QVariantMap &rsaKey, int port, OwnerFactory makeOwner)
{
    std::shared_ptr<TestReceiver> receiver(new TestReceiver);
    receiver->mPassword = password;
    receiver->mRSAKey = rsaKey;
    receiver->mMakeOwner = std::move(makeOwner);
    // Opened last, so that password, key and factory are in place before socket() needs them.
    receiver->mListener = SVSTCPSocket::socketWithCloseSignaler(nullptr, receiver, port, FNBindAddress::Loopback);
    return receiver->mListener ? receiver : nullptr;
}

TestReceiver::~TestReceiver()
{
    // The listener goes first, so that no session is added while the loop closes the existing
    // ones.
    mListener.reset();
    for (Session &session : mSessions) {
        session.owner->signaler()->signalClose();
        session.connection->stop();
    }
}

void TestReceiver::socket(SVSTCPSocket &, int descriptor)
{
    Session session;
    session.owner = mMakeOwner ? mMakeOwner() : std::make_unique<RecordingOwner>(RecordingOwner::Timing::Real);
    session.connection = std::make_unique<SVSRTSPConnection>(descriptor, session.owner.get());
    session.owner->setConnection(session.connection.get());
    session.connection->setPassword(mPassword);
    session.connection->setRSAKey(mRSAKey);
    session.connection->setMACAddressSource([](uint8_t bytes[6]) {
        std::memcpy(bytes, kTestReceiverMAC, 6);
        return true;
    });
    session.connection->run();
    // The move transfers only the pointers: owner and connection stay at the addresses handed out
    // above.
    mSessions.push_back(std::move(session));
}

QList<Exchange> TestReceiver::allExchanges() const
{
    QList<Exchange> all;
    for (const Session &session : mSessions)
        all += session.owner->exchanges();
    return all;
}

} // namespace receivertest
