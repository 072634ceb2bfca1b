/*
 * Stands in for the session: callbacks from the connection store their arguments under one lock,
 * mostly after adding their name to the call list, and answers come from values a test sets. Three
 * loopback UDP sockets share a single close signaler, which also ends the reader threads. With
 * real timing, the control port callback and setConnection must come before the pings are asked
 * for, since the ping goes to the connection's peer at the port the sender named. Requests and
 * responses are paired up afterwards from the logged text.
 */
#include "RecordingOwner.h"

#include "dezovurodarazar/SVSConnectionError.h"

#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace receivertest {

RecordingOwner::RecordingOwner(Timing timing) : mTiming(timing), mSignaler(SVSSocketCloseSignaler::signaler())
{
    // Port 0 lets the system pick a free port, so tests don't collide; rtspConnectionGetServerPort
    // reports the number that was picked.
    mAudio = SVSUDPSocket::socketWithCloseSignaler(mSignaler, 0, FNBindAddress::Loopback);
    mControl = SVSUDPSocket::socketWithCloseSignaler(mSignaler, 0, FNBindAddress::Loopback);
    mTimingSocket = SVSUDPSocket::socketWithCloseSignaler(mSignaler, 0, FNBindAddress::Loopback);
    if (mTiming == Timing::Real) {
        mAudioThread = std::thread(&RecordingOwner::readLoop, this, mAudio.get(), false);
        // The timing socket is read from once it is connected to the sender (the first pings):
        // connecting a socket another thread is reading is a race on its descriptor.
    }
}

RecordingOwner::~RecordingOwner()
{
    // The signal comes first, because a reader thread leaves its loop only on the closed error and
    // the joins would otherwise never return. The sockets are members and are destroyed after this
    // body, when no thread uses them any more.
    mSignaler->signalClose();
    if (mAudioThread.joinable())
        mAudioThread.join();
    // This thread exists only if a real ping was sent, so it may not be joinable.
    if (mTimingThread.joinable())
        mTimingThread.join();
}

// Runs on a reader thread until the signaler closes the socket; other read errors are skipped and
// reading goes on. The counters are atomic, so they can be read without the lock.
void RecordingOwner::readLoop(SVSUDPSocket *socket, bool timing)
{
    uint8_t buffer[2048];
    for (;;) {
        Error error;
        const qsizetype count = socket->readPacket(buffer, &error);
        if (count < 0) {
            if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed))
                return;
            continue;
        }
        // On the timing socket the top bit of the second byte is masked off, so 0xD3 and 0x53 both
        // count as replies. Packets shorter than two bytes are ignored.
        if (!timing) {
            ++audioPackets;
        } else if (count >= 2 && (buffer[1] & 0x7F) == 0x53) {
            // A timing reply (type 0x53), asked for or not.
            ++timingReplies;
            mTimingArrived = true;
            // The flag is set before the wake, so a waiter that checks again finds it true.
            mSignaler->wakeWaiters();
        }
    }
}

// Takes the lock itself, and std::mutex can't be locked twice by one thread. Callers must
// therefore call this before they take their own guard, as the callbacks below do.
void RecordingOwner::note(const QString &call)
{
    std::lock_guard guard(lock);
    calls.append(call);
}

QStringList RecordingOwner::callsCopy() const
{
    // Returns a copy made under the lock, so a test can look at the calls while the connection is
    // still adding to them.
    std::lock_guard guard(lock);
    return calls;
}

// Walks the log in order: a request line opens an exchange and the next response line fills it in.
// A request that got no response keeps status 0.
QList<Exchange> RecordingOwner::exchanges() const
{
    // Captures the method, the URI and the text between the braces. The header part is matched as
    // short as possible, so it stops at the first "} body:", and the dot also matches line ends
    // because the headers may span several lines.
    static const QRegularExpression request(QStringLiteral("^Processing request: <SVSRTSPRequest:[0-9a-f]+ (\\S+) (\\S+) \\{(.*?)\\} body:"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression response(QStringLiteral("^Sending response data: RTSP/1.0 (\\d+) "));
    static const QRegularExpression challenge(QStringLiteral("apple-challenge = ([^;]*)"));
    static const QRegularExpression appleResponse(QStringLiteral("\r\nApple-Response: ([^\r]*)\r\n"));
    QList<Exchange> list;
    std::lock_guard guard(lock);
    for (const QString &line : logLines) {
        if (const auto m = request.match(line); m.hasMatch()) {
            Exchange exchange;
            exchange.method = m.captured(1);
            exchange.uri = m.captured(2);
            if (const auto c = challenge.match(m.captured(3)); c.hasMatch())
                exchange.appleChallenge = c.captured(1);
            list.append(exchange);
        } else if (const auto r = response.match(line); r.hasMatch() && !list.isEmpty()) {
            // A response goes to the latest request; one logged before any request is dropped by
            // the check above. A second response would overwrite the status of the first.
            list.last().status = r.captured(1).toInt();
            if (const auto a = appleResponse.match(line); a.hasMatch())
                list.last().appleResponse = a.captured(1);
        }
    }
    return list;
}

void RecordingOwner::connectionComponentReceivedPacket(SVSConnectionComponent &)
{
    std::lock_guard guard(lock);
    ++packets;
}

void RecordingOwner::connectionComponentLogMessage(SVSConnectionComponent &, const QString &message)
{
    std::lock_guard guard(lock);
    logLines.append(message);
}

void RecordingOwner::connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error)
{
    {
        // The inner block releases the lock before the close is signalled, so a thread woken by
        // the signal can call back into this object without waiting for it.
        std::lock_guard guard(lock);
        errors.append(error);
    }
    // As the session does: an error ends the session.
    mSignaler->signalClose();
}

void RecordingOwner::sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &)
{
    note(QStringLiteral("sendInitialTimingPings"));
    // No packet is sent here: the flag alone makes the next query for timing data answer yes.
    if (mTiming == Timing::Immediate) {
        mTimingArrived = true;
        return;
    }
    // With Timing::Never, without a connection or before the sender's timing port is known,
    // nothing is sent and the flag stays as it is.
    if (mTiming != Timing::Real || !mConnection || mSenderTimingPort < 0)
        return;
    // The sender's address is taken from the RTSP connection itself and only the port is replaced.
    // An address that isn't IPv4 is handled as IPv6.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(mConnection->fd(), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return;
    if (peer.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&peer)->sin_port = htons(uint16_t(mSenderTimingPort));
    else
        reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port = htons(uint16_t(mSenderTimingPort));
    // A timing request: marker and type 0xD2, sequence 7, three 64-bit times (only the send time
    // matters to the sender, which echoes it).
    QByteArray packet(32, '\0');
    // Eight header bytes are followed by three times of eight bytes each, so the send time starts
    // at byte 24. Its first byte is set so that it isn't zero.
    packet[0] = char(0x80);
    packet[1] = char(0xD2);
    packet[3] = 0x07;
    packet[24] = 0x12;
    if (!mTimingSocket->connectToAddress(QByteArray(reinterpret_cast<const char *>(&peer), qsizetype(length))))
        return;
    // A repeated request for pings keeps the running thread, since assigning to a joinable
    // std::thread would terminate the program.
    if (!mTimingThread.joinable())
        mTimingThread = std::thread(&RecordingOwner::readLoop, this, mTimingSocket.get(), true);
    mTimingSocket->sendData(packet);
}

bool RecordingOwner::didReceiveTimingDataConnectionComponent(SVSConnectionComponent &)
{
    // Nothing resets the flag, so once timing data has arrived the answer stays true.
    return mTimingArrived.load();
}

void RecordingOwner::rtspConnectionSetActiveRemoteID(SVSRTSPConnection &, const QString &activeRemote, const QString &dacp)
{
    note(QStringLiteral("setActiveRemoteID"));
    std::lock_guard guard(lock);
    activeRemoteID = activeRemote;
    dacpID = dacp;
}

// The ports are stored even when the test has set the answer to false. The timing port is also
// kept as the target of the real pings.
bool RecordingOwner::rtspConnectionSetControlPort(SVSRTSPConnection &, int control, int timing)
{
    note(QStringLiteral("setControlPort"));
    std::lock_guard guard(lock);
    controlPort = control;
    timingPort = timing;
    mSenderTimingPort = timing;
    return setControlPortResult;
}

void RecordingOwner::rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &, int port)
{
    note(QStringLiteral("setDodovevazuRemotePort"));
    std::lock_guard guard(lock);
    dodovevazuRemotePort = port;
}

// Reports the ports of sockets that are really bound, with 0 for one that couldn't be made. They
// are filled in whatever result the test has chosen.
bool RecordingOwner::rtspConnectionGetServerPort(SVSRTSPConnection &, int *serverPort, int *control, int *timing)
{
    note(QStringLiteral("getServerPort"));
    *serverPort = mAudio ? mAudio->port() : 0;
    *control = mControl ? mControl->port() : 0;
    *timing = mTimingSocket ? mTimingSocket->port() : 0;
    return getServerPortResult;
}

void RecordingOwner::rtspConnectionSetClient(SVSRTSPConnection &, const std::shared_ptr<SVSRTSPClient> &c)
{
    note(QStringLiteral("setClient"));
    std::lock_guard guard(lock);
    client = c;
}

void RecordingOwner::rtspConnectionSetAudioAESKey(SVSRTSPConnection &, const QByteArray &key)
{
    note(QStringLiteral("setAudioAESKey"));
    std::lock_guard guard(lock);
    audioKey = key;
}

void RecordingOwner::rtspConnectionSetAudioAESIV(SVSRTSPConnection &, const QByteArray &iv)
{
    note(QStringLiteral("setAudioAESIV"));
    std::lock_guard guard(lock);
    audioIV = iv;
}

void RecordingOwner::rtspConnectionStateDidChange(SVSRTSPConnection &, int state)
{
    // The number goes into the call text too, so a test can check where a state change falls among
    // the other calls.
    note(QStringLiteral("stateDidChange %1").arg(state));
    std::lock_guard guard(lock);
    states.append(state);
}

void RecordingOwner::rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &, const std::shared_ptr<SVSTrackInfo> &track)
{
    note(QStringLiteral("setDAAPTrackInfo"));
    std::lock_guard guard(lock);
    trackInfo = track;
}

void RecordingOwner::rtspConnectionSetMetadataImage(SVSRTSPConnection &, const QImage &image)
{
    note(QStringLiteral("setMetadataImage"));
    std::lock_guard guard(lock);
    images.append(image);
}

void RecordingOwner::rtspConnectionSetParameter(SVSRTSPConnection &, const QString &name, const QString &value)
{
    note(QStringLiteral("setParameter"));
    std::lock_guard guard(lock);
    // Kept as a list of pairs and not a map, so repeated names and their order survive.
    parameters.append({name, value});
}

QString RecordingOwner::rtspConnectionValueForParameter(SVSRTSPConnection &, const QString &name)
{
    // A name the test hasn't set gives a null string. This query isn't noted and reads the map
    // without the lock, so a test should fill it before the connection starts asking.
    return parameterValues.value(name);
}

void RecordingOwner::rtspConnectionRequestFlush(SVSRTSPConnection &)
{
    note(QStringLiteral("requestFlush"));
    std::lock_guard guard(lock);
    ++flushes;
}

} // namespace receivertest
