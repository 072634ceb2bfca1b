// Datagrams on the control port, and the sequence numbers the audio side reports between them:
// a sync is taken only when it is exactly 20 bytes, a retransmission reaches the audio path as
// the datagram without its 4-byte header, and the missing numbers never outgrow the number
// space, whatever ranges come in.
//
// Input: a control datagram (its length in the first byte), then groups of 5 bytes: a flag
// (new or old), a 16-bit sequence number and a 16-bit count of numbers missing before it.

#include "FuzzSupport.h"
#include "RTPFuzzOwner.h"

#include "dezovurodarazar/SVSRTPControlConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::RTPFuzzOwner owner;
    static const auto connection = SVSRTPControlConnection::connectionWithOwner(&owner, 0);
    FUZZ_CHECK(connection);
    owner.reset();
    fuzz::Input input(data, size);
    const QByteArray datagram = input.bytes(input.byte());
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(datagram.constData()), size_t(datagram.size()));
    // As the reading thread hands it over (the base class checks length and type).
    static_cast<SVSRTPConnection &>(*connection).handlePacket(bytes);
    const uint8_t type = datagram.size() >= 2 ? uint8_t(datagram[1]) & 0x7F : 0;
    FUZZ_CHECK(owner.syncs == (datagram.size() == 20 && type == SVSRTPControlConnection::kSyncPayloadType ? 1 : 0));
    if (datagram.size() >= 4 && type == SVSRTPControlConnection::kResentAudioPayloadType) {
        FUZZ_CHECK(owner.resent.size() == 1 && owner.resent[0] == datagram.mid(4));
    } else {
        FUZZ_CHECK(owner.resent.empty());
    }
    // The sender's control port is never set here: requests are worked out but not sent.
    while (input.remaining() > 0) {
        const bool isNew = input.flag();
        const uint16_t number = input.bigEndian16();
        const uint16_t missing = input.bigEndian16();
        if (isNew) {
            connection->receivedNewSequenceNumber(number, {uint16_t(number - missing), missing});
            FUZZ_CHECK(!connection->resendManager().containsSequenceNumber(number));
        } else {
            connection->receivedOldSequenceNumber(number);
            FUZZ_CHECK(!connection->resendManager().containsSequenceNumber(number));
        }
        FUZZ_CHECK(connection->resendManager().count() <= 65536);
    }
    return 0;
}
