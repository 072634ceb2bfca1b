#pragma once
/// A session's control connection: takes the sender's sync packets and its retransmitted audio
/// packets, and asks the sender again for the audio packets that did not arrive.

#include "dezovurodarazar/SVSRTPConnection.h"
#include "dezovurodarazar/SVSRTPResendManager.h"
#include "dezovurodarazar/SVSRTPTimestampFixer.h"

#include <atomic>
#include <cstdint>
#include <memory>

class SVSRTPControlConnection final : public SVSRTPConnection
{
public:
    static constexpr int kPreferredPort = 6001;
    static constexpr uint8_t kSyncPayloadType = 84;
    /// A retransmitted audio packet: the original packet behind a 4-byte header.
    static constexpr uint8_t kResentAudioPayloadType = 86;

    /// Null when no socket can be made.
    static std::unique_ptr<SVSRTPControlConnection> connectionWithOwner(SVSRTPConnectionOwner *owner,
                                                                        int preferredPort = kPreferredPort);

    /// SETUP: the sender's control port, where resend requests go (until the sender's syncs come
    /// from another socket of its own, which they then follow).
    void setRemoteAddress(int controlPort);
    /// How far (frames) a sync from another socket on the sender's host may lie from the
    /// timeline of the sender's syncs and still prove it is the sender's.
    static constexpr int32_t kSyncTimelineSlack = 4410;
    /// From the audio thread (through the session): a packet after the newest so far, and the
    /// numbers skipped before it; asks for what is missing.
    void receivedNewSequenceNumber(uint16_t sequenceNumber, SVSRTPSequenceRange missingSequenceRange);
    /// From the audio thread: a resent or late packet arrived.
    void receivedOldSequenceNumber(uint16_t sequenceNumber);

    const SVSRTPResendManager &resendManager() const { return *mResendManager; }

protected:
    bool acceptsPayloadType(uint8_t payloadType) const override;
    bool isSenderSocket(const sockaddr_storage &source) const override;
    bool provesStream(std::span<const uint8_t> data, const sockaddr_storage &source) override;
    void handlePacket(std::span<const uint8_t> data, uint8_t payloadType) override;
    QString className() const override { return QStringLiteral("SVSRTPControlConnection"); }

private:
    SVSRTPControlConnection(SVSRTPConnectionOwner *owner, int preferredPort);
    void _handleSync(std::span<const uint8_t> data);
    void _resendRanges(std::span<const SVSRTPSequenceRange> ranges);

    std::unique_ptr<SVSRTPResendManager> mResendManager;
    SVSRTPTimestampFixer mTimestampFixer;
    std::atomic<int> mRemoteControlPort{-1};
    /// The port the sender's syncs last proved to come from, when not the one it named (0).
    std::atomic<int> mFollowedControlPort{0};
    /// The sender's timeline as its last sync gave it (control thread): the timestamp playing
    /// and when that sync came, on the steady clock.
    bool mHasSyncTimeline = false;
    uint32_t mSyncTimestamp = 0;
    double mSyncArrival = 0;
};
