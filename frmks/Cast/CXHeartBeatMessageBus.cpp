/*
 * Checks that the device still answers by sending a PING each period and closing the connection
 * when no PONG has come for longer than checkinTimeout. schedule starts a timer that re-arms
 * itself on the channel's queue, tick sends or gives up, and message records each PONG and answers
 * the device's own PINGs. The close comes back through the channel as cancel, which ends the
 * timer.
 */
#include "Cast/CXHeartBeatMessageBus.h"

#include "Cast/CXCastError.h"
#include "Cast/CXDeviceChannel.h"
#include "Cast/CXDispatch.h"
#include "Cast/CXKeyPath.h"

#include <chrono>

namespace {

// The channel matches a message's destination with this id, so PONGs addressed to it arrive here.
const QString kHeartBeatSourceID = QStringLiteral("ammo");

double now()
{
    // A steady clock, so setting the system time neither triggers nor delays the timeout.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::shared_ptr<CXHeartBeatMessageBus> CXHeartBeatMessageBus::init()
{
    return std::shared_ptr<CXHeartBeatMessageBus>(new CXHeartBeatMessageBus);
}

CXHeartBeatMessageBus::CXHeartBeatMessageBus()
{
    setSourceID(kHeartBeatSourceID);
    setDestinationID(CXCastReceiverID);
    setNamespaces({CXCastMessage_Namespace_TP_HEARTBEAT});
}

void CXHeartBeatMessageBus::schedule(const std::shared_ptr<CXDeviceChannel> &channel)
{
    CXMessageBus::schedule(channel);
    _queue = channel->queue();
    // Counts as a first answer, so the timeout runs from the start of this connection and not from
    // an earlier one.
    _checkin = now();
    // A new number for each scheduling makes older timers stale. A waiting block with generation 3
    // finds 0 after cancel, or 4 after the next schedule, and stops.
    _timer = ++_timerGenerations;
    startTimer(_timer);
}

void CXHeartBeatMessageBus::startTimer(quint64 generation)
{
    std::weak_ptr<CXHeartBeatMessageBus> weak = std::static_pointer_cast<CXHeartBeatMessageBus>(shared_from_this());
    dispatch_after_recursive(CXHeartBeatPeriod, *_queue, [weak, generation] {
        const std::shared_ptr<CXHeartBeatMessageBus> self = weak.lock();
        // Cancelled, or another scheduling runs a timer of its own.
        if (!self || self->_timer != generation)
            return;
        // Re-armed before tick, because tick may close the connection and so cancel this bus. The
        // new block then finds _timer at 0 and ends.
        self->startTimer(generation);
        self->tick();
    });
}

void CXHeartBeatMessageBus::tick()
{
    const std::shared_ptr<CXDeviceChannel> channel = this->channel();
    if (!channel)
        return;
    // Silence is noticed only at a tick, so the close can come later than the timeout itself.
    if (now() - _checkin > checkinTimeout) {
        channel->connection()->closeWithError(CXCastError::connectionError(QStringLiteral("Ping Timeout Error")));
        return;
    }
    CXCastMessage ping;
    ping.setSourceID(sourceID());
    ping.setDestinationID(destinationID());
    ping.setNamespaceProtocol(CXCastMessage_Namespace_TP_HEARTBEAT);
    ping.setPayloadJSON({{QStringLiteral("type"), QStringLiteral("PING")}});
    sendMessage(ping);
}

bool CXHeartBeatMessageBus::message(const std::shared_ptr<CXCastMessage> &message)
{
    const QString type = ks_objectForKeyPath(message->payloadJSON(), QStringLiteral("type")).toString();
    if (type == QLatin1String("PONG")) {
        // Only a PONG moves the check-in time; a PING from the device is answered but does not
        // count.
        _checkin = now();
        return true;
    }
    if (type == QLatin1String("PING")) {
        // A device that checks on us closes the connection when its PING goes unanswered.
        CXCastMessage pong;
        pong.setSourceID(sourceID());
        // The answer goes to whoever sent the PING, which need not be this bus's usual
        // destination.
        pong.setDestinationID(message->sourceID());
        pong.setNamespaceProtocol(CXCastMessage_Namespace_TP_HEARTBEAT);
        pong.setPayloadJSON({{QStringLiteral("type"), QStringLiteral("PONG")}});
        sendMessage(pong);
        return true;
    }
    // Other types stay unhandled, so the channel can still act on a CLOSE.
    return false;
}

void CXHeartBeatMessageBus::cancel(const std::optional<Error> &error)
{
    _timer = 0;
    CXMessageBus::cancel(error);
}
