#pragma once
/// One kind of transmission statistics of a speaker, fed with numbered events. Events arrive on
/// the producers' threads (command threads, UDP listeners, the RTP sending queue) while the user
/// interface reads descriptions on the main thread: `postEvent` never allocates, locks or waits
/// on a reader, and a description is never torn by an update.

#include <QString>

#include <cstdint>

/// Events posted by the network objects of a speaker.
enum CWStatisticsEvent : std::uint32_t {
    CWStatisticsEventRequestSent = 0,      ///< an RTSP request was written
    CWStatisticsEventReplyReceived = 1,    ///< its reply was read
    CWStatisticsEventPacketSent = 2,       ///< an audio packet was sent
    CWStatisticsEventReceivedAndSent = 3,  ///< a request was received and answered, or a recovery attempted
    CWStatisticsEventRecoveryRefused = 4,  ///< a resend request beyond the receiver's budget was dropped
};

class CWStatisticsStorage
{
public:
    virtual ~CWStatisticsStorage();

    virtual void postEvent(std::uint32_t event) = 0;
    /// The one-line text the speaker options window shows and copies.
    virtual QString viewableDescription() const = 0;
    /// Starts afresh, as a new storage would.
    virtual void reset() = 0;
};
