// A session's audio path after the packets are read, as it runs in the receiver: the audio and
// control connections on their own threads, wired as the session wires them, fed over loopback
// with audio packets (any sequence numbers and timestamps, lost ones held back), syncs, resent
// packets, stray datagrams, clock deltas, flushes and volumes, into the packet player on a WAV
// output paced by a virtual clock. The sender's control port answers resend requests with the
// packets it held back. Whatever comes, no connection gives up, every resend request has the
// form senders answer and asks for at least one packet, and everything played is a finite sample
// within full scale.
//
// Input: operations, each a byte choosing it and the values it takes (see `Operation`).

#include "FuzzSupport.h"
#include "RTPFuzzOwner.h"

#include "dezovurodarazar/SVSAudioOutputOptions.h"
#include "dezovurodarazar/SVSRTPAudioConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSRTPControlConnection.h"
#include "foundation/Error.h"
#include "dovovuzorazkit2/LMVirtualClock.h"

#include <QtEndian>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum Operation : uint8_t
{
    AudioPacket,  // seq 2, timestamp 4, flags 1 (bit 0 ALAC type, 1 marker, 2 payload from the
                  // input: a length byte and the bytes, else a whole L16 packet from a pattern
                  // byte; bit 3 held back as lost)
    Sync,         // first byte 1, timestamp 4, NTP time 8, next timestamp 4
    ResentPacket, // as AudioPacket, sent on the control port behind its 4-byte header
    Stray,        // port flag 1, length 1, bytes: any datagram on either port
    ClockDelta,   // 4: seconds x 65536, signed
    Render,       // 1: output cycles of 512 frames
    Flush,
    AnswerResends, // the sender answers what was asked for with the packets it held back
    Volume,        // 2: playback and monitor volume, x 1/100 (values beyond 1 included)
    OperationCount
};

constexpr double kOrigin = 1000.0;
constexpr int kWaitMs = 1000;
constexpr size_t kMaxAnswered = 64;

/// The session as the receiver wires it, with a count of the datagrams each connection read.
class SessionOwner : public fuzz::RTPFuzzOwner
{
public:
    SVSRTPAudioConnection *audio = nullptr;
    SVSRTPControlConnection *control = nullptr;
    std::atomic<int> audioDatagrams{0};
    std::atomic<int> controlDatagrams{0};

    void connectionComponentReceivedPacket(SVSConnectionComponent &component) override
    {
        (&component == static_cast<SVSConnectionComponent *>(audio) ? audioDatagrams : controlDatagrams)++;
    }
    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t timestamp, double time) override
    {
        audio->setNowPlayingTimestamp(timestamp, time);
    }
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t> packet, bool fromSenderSocket) override
    {
        audio->handleResentPacket(packet, fromSenderSocket);
    }
    void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t number, SVSRTPSequenceRange missing) override
    {
        control->receivedNewSequenceNumber(number, missing);
    }
    void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t number) override
    {
        control->receivedOldSequenceNumber(number);
    }
    void audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &) override { control->senderAudioDidMove(); }
    void audioConnectionAsksForPacket(SVSRTPAudioConnection &, uint16_t number) override { control->askForPacket(number); }
    /// A connection that stops reading ends the session: nothing a sender sends may do that.
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error) override
    {
        std::fprintf(stderr, "%s\n", qUtf8Printable(error.debugDescription()));
        FUZZ_CHECK(!"a connection reported an error");
    }
};

struct HeldPacket
{
    uint32_t timestamp;
    uint8_t flags;
    QByteArray payload;
};

QByteArray rtpPacket(uint16_t number, uint32_t timestamp, uint8_t flags, const QByteArray &payload)
{
    QByteArray packet(12, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(packet.data());
    bytes[0] = 0x80;
    bytes[1] = uint8_t((flags & 1 ? SVSRTPAudioPacket::kALACPayloadType : SVSRTPAudioPacket::kL16PayloadType) | (flags & 2 ? 0x80 : 0));
    qToBigEndian<uint16_t>(number, bytes + 2);
    qToBigEndian<uint32_t>(timestamp, bytes + 4);
    qToBigEndian<uint32_t>(0x5A5A5A5A, bytes + 8);
    return packet + payload;
}

/// A whole 16-bit stereo packet whose samples follow from `pattern`, full scale included.
QByteArray patternPayload(uint8_t pattern)
{
    QByteArray payload(qsizetype(RTPFramesPerPacket) * 4, '\0');
    for (qsizetype i = 0; i < payload.size(); i += 2) {
        const auto value = uint16_t(pattern == 0xFF ? (i & 2 ? 0x8000 : 0x7FFF) : (i * 257 + pattern * 31));
        qToBigEndian<uint16_t>(value, payload.data() + i);
    }
    return payload;
}

class Sender
{
public:
    Sender()
    {
        mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(mSocket >= 0 && ::bind(mSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        socklen_t length = sizeof address;
        FUZZ_CHECK(::getsockname(mSocket, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        mPort = ntohs(address.sin_port);
    }
    ~Sender() { ::close(mSocket); }

    uint16_t port() const { return mPort; }

    void send(const QByteArray &datagram, int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        (void)::sendto(mSocket, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&address),
                       sizeof address);
    }

    /// The resend requests that came, each checked: the form senders answer, at least one packet.
    std::vector<SVSRTPSequenceRange> takeRequests()
    {
        std::vector<SVSRTPSequenceRange> requests;
        uint8_t request[64];
        for (;;) {
            const ssize_t count = ::recv(mSocket, request, sizeof request, 0);
            if (count < 0)
                return requests;
            FUZZ_CHECK(count == 8 && request[0] == 0x80 && request[1] == 0xD5);
            const uint16_t location = qFromBigEndian<uint16_t>(request + 4);
            const uint16_t length = qFromBigEndian<uint16_t>(request + 6);
            FUZZ_CHECK(length > 0);
            requests.push_back({location, length});
        }
    }

private:
    int mSocket = -1;
    uint16_t mPort = 0;
};

/// Waits (a little) until the connection's thread has read the datagram just sent.
void waitForDatagram(const std::atomic<int> &counter, int before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (counter.load() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

/// Sends a datagram that every connection drops (no payload type of theirs) and waits until it is
/// read: whatever came before it on that port has then been handled.
void settle(Sender &sender, const std::atomic<int> &counter, int port)
{
    const int before = counter.load();
    sender.send(QByteArray(4, '\0'), port);
    waitForDatagram(counter, before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    SessionOwner owner;
    const auto clock = std::make_shared<LMVirtualClock>();
    const auto player = SVSRTPAudioPacketPlayer::playerWithOutput(
        SVSAudioOutputOptions::waveFile({}, 30).withVirtualClock(clock, kOrigin));
    FUZZ_CHECK(player);
    auto audio = SVSRTPAudioConnection::connectionWithOwner(&owner, player, -1);
    auto control = SVSRTPControlConnection::connectionWithOwner(&owner, -1);
    FUZZ_CHECK(audio && control);
    owner.audio = audio.get();
    owner.control = control.get();
    Sender sender;
    control->setRemoteAddress(sender.port());
    audio->run();
    control->run();

    // The sender's first sync and packet, the packet resent when the session asks for it: that
    // makes its socket the one the audio connection takes packets from, whatever the input sends
    // after them.
    {
        QByteArray sync = QByteArray::fromHex("80d40007") + QByteArray(16, '\0');
        sync[19] = char(0x60);
        const int syncsBefore = owner.controlDatagrams.load();
        sender.send(sync, control->port());
        waitForDatagram(owner.controlDatagrams, syncsBefore);
        const int before = owner.audioDatagrams.load();
        const QByteArray first = rtpPacket(0, 0, 0, patternPayload(0));
        sender.send(first, audio->port());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (sender.takeRequests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        sender.send(QByteArray::fromHex("80d60001") + first, control->port());
        waitForDatagram(owner.audioDatagrams, before);
    }
    std::map<uint16_t, HeldPacket> held; // lost on the way, until asked for
    // The control thread hands resent packets to the audio thread: the audio port is settled
    // twice, so that a wake behind the first probe is handled too.
    const auto settleAll = [&] {
        settle(sender, owner.controlDatagrams, control->port());
        settle(sender, owner.audioDatagrams, audio->port());
        settle(sender, owner.audioDatagrams, audio->port());
    };
    const auto sendPacket = [&](bool resent) {
        const uint16_t number = input.bigEndian16();
        const uint32_t timestamp = input.bigEndian32();
        const uint8_t flags = input.byte();
        const QByteArray payload = flags & 4 ? input.bytes(input.byte()) : patternPayload(input.byte());
        if (flags & 8 && !resent) {
            held[number] = {timestamp, flags, payload};
            return;
        }
        const QByteArray packet = rtpPacket(number, timestamp, flags, payload);
        if (resent) {
            const int before = owner.controlDatagrams.load();
            sender.send(QByteArray("\x80\xD6\x00\x01", 4) + packet, control->port());
            waitForDatagram(owner.controlDatagrams, before);
        } else {
            const int before = owner.audioDatagrams.load();
            sender.send(packet, audio->port());
            waitForDatagram(owner.audioDatagrams, before);
        }
    };

    for (int operations = 0; input.remaining() > 0 && operations < 256; ++operations) {
        switch (input.byte() % OperationCount) {
        case AudioPacket:
            sendPacket(false);
            break;
        case ResentPacket:
            sendPacket(true);
            break;
        case Sync: {
            QByteArray sync(20, '\0');
            auto *bytes = reinterpret_cast<uint8_t *>(sync.data());
            bytes[0] = input.flag() ? 0x90 : 0x80;
            bytes[1] = 0xD4;
            bytes[3] = 0x07;
            qToBigEndian<uint32_t>(input.bigEndian32(), bytes + 4);
            qToBigEndian<uint32_t>(input.bigEndian32(), bytes + 8);
            qToBigEndian<uint32_t>(input.bigEndian32(), bytes + 12);
            qToBigEndian<uint32_t>(input.bigEndian32(), bytes + 16);
            const int before = owner.controlDatagrams.load();
            sender.send(sync, control->port());
            waitForDatagram(owner.controlDatagrams, before);
            break;
        }
        case Stray: {
            // An empty datagram is passed over unseen: the probe behind it says when it went by.
            const bool toAudio = input.flag();
            const int port = toAudio ? audio->port() : control->port();
            sender.send(input.bytes(input.byte()), port);
            settle(sender, toAudio ? owner.audioDatagrams : owner.controlDatagrams, port);
            break;
        }
        case ClockDelta:
            audio->setClockDelta(double(int32_t(input.bigEndian32())) / 65536.0);
            break;
        case Render:
            settleAll();
            FUZZ_CHECK(clock->advance(input.byte() % 128));
            break;
        case Flush:
            audio->flush();
            break;
        case AnswerResends: {
            settleAll();
            size_t answered = 0;
            for (const SVSRTPSequenceRange &range : sender.takeRequests())
                for (uint32_t i = 0; i < range.length && answered < kMaxAnswered; ++i) {
                    const uint16_t number = uint16_t(range.location + i);
                    const auto packet = held.find(number);
                    if (packet == held.end())
                        continue;
                    ++answered;
                    const int before = owner.controlDatagrams.load();
                    sender.send(QByteArray("\x80\xD6\x00\x01", 4)
                                    + rtpPacket(number, packet->second.timestamp, packet->second.flags, packet->second.payload),
                                control->port());
                    waitForDatagram(owner.controlDatagrams, before);
                    held.erase(packet);
                }
            break;
        }
        case Volume:
            audio->setPlaybackVolume(float(input.byte()) / 100.0f);
            audio->setMonitorVolume(float(input.byte()) / 100.0f);
            break;
        }
    }
    settleAll();
    FUZZ_CHECK(clock->advance(4));

    owner.closeSignalerForConnectionComponent(*audio)->signalClose();
    audio->stop();
    control->stop();
    (void)sender.takeRequests();
    for (const float sample : player->waveRecording())
        FUZZ_CHECK(std::isfinite(sample) && std::fabs(sample) <= 1.0f);
    return 0;
}
