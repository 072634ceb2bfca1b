// What an AirPlay 2 receiver answers a session, read the way the session reads it: the GET /info
// description (a binary property list), a pair-verify of a stored pairing that really takes place
// (the receiver's end is the pairing accessory of the engine's tests), then the replies to the
// session SETUP, RECORD and stream SETUP, sealed on the encrypted channel in frames of the sizes
// the input says, with a byte of the sealed stream flipped where it says. Every session returns,
// and one that comes up has its channel, its audio key and the receiver's stream ports.
//
// Input: a byte of options (bit 0: the /info body comes from the input, 2 bytes of length and
// the body; else a description asking for a stored pairing), then up to four encrypted replies:
// 2 bytes of frame size (0: the largest we write), 2 of the position of a flipped byte (0: none,
// else the position + 1), 2 of length, and the reply's text.

#include "FuzzSupport.h"

#include "engine/CWAP2Encryption.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "engine/CWTLVRecord.h"
#include "engine/tests/AP2TestAccessory.h"
#include "engine/tests/NetworkTestSupport.h"
#include "foundation/PropertyListSerialization.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 5000;

struct SealedReply
{
    uint16_t frameSize = 0;
    uint16_t flip = 0;
    QByteArray text;
};

struct Script
{
    QByteArray infoBody;
    std::vector<SealedReply> replies;
};

AP2TestAccessory *gAccessory = nullptr;
QVariantMap gCredentials;
int gListener = -1;
uint16_t gPort = 0;

bool readable(int socket)
{
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
}

/// Some bytes from the sender; false at the end of its stream or when it says nothing for long.
bool readSome(int socket, QByteArray &into)
{
    char chunk[4096];
    for (;;) {
        if (!readable(socket))
            return false;
        const ssize_t count = ::recv(socket, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        into.append(chunk, qsizetype(count));
        return true;
    }
}

/// One plain request: its head and the body its Content-Length announces.
std::optional<std::pair<QByteArray, QByteArray>> readRequest(int socket, QByteArray &buffer)
{
    for (;;) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray head = buffer.left(end + 4);
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer.size() >= head.size() + length) {
                const QByteArray body = buffer.mid(head.size(), length);
                buffer.remove(0, head.size() + length);
                return std::pair(head, body);
            }
        }
        if (!readSome(socket, buffer))
            return std::nullopt;
    }
}

void sendAll(int socket, const QByteArray &bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(socket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        sent += count;
    }
}

QByteArray reply(const QByteArray &body, const char *type)
{
    return QByteArrayLiteral("RTSP/1.0 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray controlKey(const QByteArray &secret, const char *info)
{
    return CWAP2PairSetup::deriveKeyWithKey(secret, QStringLiteral("Control-Salt"), QString::fromLatin1(info), 32).value();
}

/// The text in frames of `frameSize` plaintext bytes, counted on from `counter`, as the receiver
/// seals its replies.
QByteArray seal(const QByteArray &text, int frameSize, const QByteArray &key, uint64_t &counter)
{
    QByteArray sealed;
    for (qsizetype offset = 0; offset < text.size(); offset += frameSize) {
        const QByteArray plain = text.mid(offset, frameSize);
        const char lengthBytes[2] = {char(plain.size() & 0xFF), char(plain.size() >> 8)};
        const QByteArray length(lengthBytes, 2);
        uint8_t nonce[12];
        CWAP2CounterNonce(counter++, nonce);
        sealed += length
            + CWAP2Encryption::sealPlaintext(plain, key, QByteArray(reinterpret_cast<const char *>(nonce), 12), length).value();
    }
    return sealed;
}

/// The receiver: the description, the pair-verify, then the scripted replies on the channel once
/// the first sealed request has come.
void answer(int socket, const Script &script)
{
    QByteArray buffer;
    if (!readRequest(socket, buffer))
        return;
    sendAll(socket, reply(script.infoBody, "application/x-apple-binary-plist"));

    // The description asked for a stored pairing: anything else is not this receiver's business.
    auto request = readRequest(socket, buffer);
    if (!request || !request->first.contains("/pair-verify"))
        return;
    const auto m1 = CWTLVEncoder().decodeTLVRecordData(request->second);
    if (!m1 || CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, *m1).value_or(QByteArray()).size() != 32)
        return;
    sendAll(socket, reply(gAccessory->pairVerifyM2(request->second), "application/octet-stream"));
    request = readRequest(socket, buffer);
    if (!request)
        return;
    sendAll(socket, reply(CWTLVEncoder().encodeTLVRecords({{kCWTLVTypeState, QByteArray(1, 4)}}), "application/octet-stream"));
    const QByteArray secret = gAccessory->verifySharedSecret();
    const QByteArray readKey = controlKey(secret, "Control-Write-Encryption-Key");
    const QByteArray writeKey = controlKey(secret, "Control-Read-Encryption-Key");

    // The first sealed request opens with the key the sender writes with.
    if (buffer.isEmpty() && !readSome(socket, buffer))
        return;
    CWAP2Encryption channel;
    channel.setKeys(writeKey, readKey);
    QByteArray plain;
    FUZZ_CHECK(channel.decryptBytes(buffer.constData(), buffer.size(), plain)); // the sender's own channel opens

    uint64_t counter = 0;
    QByteArray sealed;
    for (const SealedReply &sealedReply : script.replies) {
        QByteArray bytes = seal(sealedReply.text, sealedReply.frameSize ? sealedReply.frameSize : 1024, writeKey, counter);
        if (sealedReply.flip && sealedReply.flip - 1 < bytes.size())
            bytes[sealedReply.flip - 1] = char(bytes[sealedReply.flip - 1] ^ 0x20);
        sealed += bytes;
    }
    sendAll(socket, sealed);
}

/// The receiver answers as far as the script goes, then ends its stream: the session never waits
/// for a reply that is not coming.
void serve(int socket, const Script &script)
{
    answer(socket, script);
    ::shutdown(socket, SHUT_WR);
    QByteArray rest;
    while (readSome(socket, rest))
        rest.clear();
}

/// Connections the session opened to the receiver's "event port" when a reply named ours.
void dropWaitingConnections()
{
    for (;;) {
        const int socket = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            return;
        ::close(socket);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    gAccessory = new AP2TestAccessory(QStringLiteral("3939"));
    gCredentials = {{kCWAP2CredentialSecretSeed, QByteArray(32, '\x5A')},
                    {kCWAP2CredentialPairingID, QStringLiteral("0B4A2A43-6A1C-4E4C-8D1F-6F3F2B1A9C10")},
                    {kCWAP2CredentialAccessoryID, gAccessory->identifier()},
                    {kCWAP2CredentialAccessoryLTPK, gAccessory->publicKey()}};
    gListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(gListener >= 0);
    gPort = enginetest::bindToLoopback(gListener);
    FUZZ_CHECK(gPort != 0 && ::listen(gListener, 16) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    Script script;
    const uint8_t options = input.byte();
    if (options & 1) {
        script.infoBody = input.bytes(input.bigEndian16());
    } else {
        // Verification wanted (0x200), and a stored pairing is at hand.
        script.infoBody = PropertyListSerialization::dataWithPropertyList(
            QVariantMap{{QStringLiteral("statusFlags"), qint64(0x200)}, {QStringLiteral("name"), QStringLiteral("Fuzz")}},
            PropertyListFormat::Binary);
    }
    while (input.remaining() > 0 && script.replies.size() < 4) {
        SealedReply sealedReply;
        sealedReply.frameSize = input.bigEndian16();
        sealedReply.flip = input.bigEndian16();
        sealedReply.text = input.bytes(input.bigEndian16());
        script.replies.push_back(std::move(sealedReply));
    }

    CWRemoteSpeakerPersonality personality;
    CWRTSPConnection connection(&personality, {}, QString(), QString(), QString(), 0, QStringLiteral("Fuzz speaker"));
    CWRTSPConnection::Timeouts timeouts;
    timeouts.connect = timeouts.write = timeouts.reply = timeouts.replyTotal = 10.0;
    timeouts.recordFailurePause = 0.0;
    connection._setTimeouts(timeouts);
    connection.setAddress(enginetest::loopbackAddress(gPort));
    FUZZ_CHECK(!connection.connect());
    pollfd entry{gListener, POLLIN, 0};
    FUZZ_CHECK(::poll(&entry, 1, kWaitMs) == 1);
    const int receiver = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
    FUZZ_CHECK(receiver >= 0);
    std::thread serving(serve, receiver, std::cref(script));

    QVariantMap credentials = gCredentials;
    bool needsPasscode = false;
    const ErrorOr error = connection.rtspAP2Begin(credentials, needsPasscode);
    if (!error && !needsPasscode) {
        FUZZ_CHECK(connection.ap2Cipher());
        FUZZ_CHECK(connection.ap2SharedKey().size() == 32);
        const CWRTPStartState state = connection.rtpInitialState();
        FUZZ_CHECK(state.networkPort != 0 && state.controlPort != 0);
    }
    connection.close();
    serving.join();
    ::close(receiver);
    dropWaitingConnections();
    return 0;
}
