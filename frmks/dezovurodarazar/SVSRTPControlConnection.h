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

    /// SETUP: the sender's control port. Its syncs and retransmissions are the sender's, and
    /// resend requests always go there.
    void setRemoteAddress(int controlPort);
    /// Another port of the sender's host speaks for it only while the named port is gone: quiet
    /// since the sender's audio moved to another socket (a NAT that bound the sender's sockets
    /// anew: followed at once), or quiet for `kNamedQuietSeconds`. A sender syncs once a second,
    /// and a sender that answers resends from its audio socket says nothing else there, so that
    /// is longer than loss explains: four syncs lost in a row (at 5 % loss, once in 160,000
    /// syncs), or three and the next held up half a second. Two in a row, once in 400 syncs, once
    /// sent requests elsewhere. What it costs a control socket bound anew alone: its requests
    /// reach it that much later, and of what was lost meanwhile only what the sender still
    /// holds is asked for again. Then the port whose last sync, within `kNamedQuietSeconds`, lay
    /// within `kSyncTimelineSlack` frames of where the sender's timeline has run to since its last
    /// sync taken is heard: its syncs that keep that timeline and its retransmissions are taken,
    /// and resend requests go there as well (everything still missing asked for again at once).
    static constexpr double kNamedQuietSeconds = 4.5;
    static constexpr int32_t kSyncTimelineSlack = 4410;
    /// From the audio thread (through the session): the sender's audio now comes from another
    /// socket.
    void senderAudioDidMove();
    /// From the audio thread: asks the sender for one packet.
    void askForPacket(uint16_t sequenceNumber);
    /// From the audio thread (through the session): a packet after the newest so far, and the
    /// numbers skipped before it; asks for what is missing.
    void receivedNewSequenceNumber(uint16_t sequenceNumber, SVSRTPSequenceRange missingSequenceRange);
    /// From the audio thread: a resent or late packet arrived.
    void receivedOldSequenceNumber(uint16_t sequenceNumber);

    const SVSRTPResendManager &resendManager() const { return *mResendManager; }

protected:
    bool acceptsPayloadType(uint8_t payloadType) const override;
    bool admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source) override;
    void handlePacket(std::span<const uint8_t> data, uint8_t payloadType) override;
    QString className() const override { return QStringLiteral("SVSRTPControlConnection"); }

private:
    SVSRTPControlConnection(SVSRTPConnectionOwner *owner, int preferredPort);
    void _handleSync(std::span<const uint8_t> data);
    void _resendRanges(std::span<const SVSRTPSequenceRange> ranges, int followedPort);
    bool _namedPortIsGone(double now) const;
    /// The port heard besides the named one now (0: none).
    int _followedPort(double now) const;

    std::unique_ptr<SVSRTPResendManager> mResendManager;
    SVSRTPTimestampFixer mTimestampFixer;
    std::atomic<int> mRemoteControlPort{-1};
    // When the named port was last heard from, and the sender's audio last moved (steady clock).
    std::atomic<double> mNamedHeardAt{-1e9};
    std::atomic<double> mAudioMovedAt{-1e9};
    // The last other port whose sync kept the sender's timeline, and when.
    std::atomic<int> mCandidatePort{0};
    std::atomic<double> mCandidateHeardAt{-1e9};
    // Where requests went besides the named port (the audio thread).
    int mRequestedFollowedPort = 0;
    int mLoggedFollowedPort = 0; // the control thread
    /// The sender's timeline as its last sync gave it (control thread): the timestamp playing
    /// and when that sync came, on the steady clock.
    bool mHasSyncTimeline = false;
    uint32_t mSyncTimestamp = 0;
    double mSyncArrival = 0;
};
