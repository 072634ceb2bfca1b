#pragma once
/// The parts of a receiver session (its RTSP connection and its RTP connections) and what they
/// ask of the session that owns them. A component reports everything it learns, and asks for
/// everything it needs, through its owner.

#include "foundation/Error.h"

#include <QString>

#include <memory>

class SVSSocketCloseSignaler;

class SVSConnectionComponent
{
public:
    virtual ~SVSConnectionComponent() = default;
    /// For log lines: "<Class 0x…>".
    virtual QString componentDescription() const = 0;
};

class SVSConnectionComponentOwner
{
public:
    virtual ~SVSConnectionComponentOwner() = default;

    /// The session's one close signaler; every blocking read of the component waits on it.
    virtual std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &component) = 0;
    /// A request or packet arrived (the session's health watch counts them).
    virtual void connectionComponentReceivedPacket(SVSConnectionComponent &component) = 0;
    virtual void connectionComponentLogMessage(SVSConnectionComponent &component, const QString &message) = 0;
    /// Whether log lines are wanted now: a component on a packet thread builds one only then (a
    /// line costs an allocation, and a lossy network brings one with every loss).
    virtual bool connectionComponentIsLogging(SVSConnectionComponent &component) = 0;
    /// A read failed for a reason other than the session closing; the owner ends the session.
    virtual void connectionComponentEncounteredError(SVSConnectionComponent &component, const Error &error) = 0;

    /// RECORD: ask the sender for the time now.
    virtual void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &component) = 0;
    /// Whether a timing reply has arrived. Called under the close signaler's wait lock: it must
    /// not block, and whoever records timing data calls the signaler's `wakeWaiters` after it.
    virtual bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &component) = 0;

    /// The token with which the system's own sending application may skip the password; an empty
    /// token admits nobody.
    virtual QString dodovevazuRemoteAuthToken() = 0;
};
