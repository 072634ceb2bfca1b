#pragma once
// A session stand-in for the RTSP connection's tests: it records every call the connection makes
// on its owner, answers with values a test sets, and can play the timing side for real (a UDP
// socket that asks the sender for the time and notes its replies) or pretend.

#include "dezovurodarazar/SVSRTSPClient.h"
#include "dezovurodarazar/SVSRTSPConnection.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "dezovurodarazar/SVSUDPSocket.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace receivertest {

/// One request as the connection logged it, and the response it sent.
struct Exchange
{
    QString method;
    QString uri;
    QString appleChallenge; // the request's header, empty without one
    int status = 0;
    QString appleResponse; // the response's header, empty without one
};

class RecordingOwner : public SVSRTSPConnectionOwner
{
public:
    enum class Timing {
        Immediate, // timing data counts as there as soon as the pings are asked for
        Never,     // no timing data ever arrives
        Real,      // a timing request goes to the sender; its replies count
    };

    explicit RecordingOwner(Timing timing = Timing::Immediate);
    ~RecordingOwner() override;

    std::shared_ptr<SVSSocketCloseSignaler> signaler() const { return mSignaler; }

    // What the owner answers.
    bool setControlPortResult = true;
    bool getServerPortResult = true;
    QString authToken;
    QMap<QString, QString> parameterValues;

    // What it was told.
    mutable std::mutex lock;
    QStringList calls;
    QString activeRemoteID, dacpID;
    int controlPort = -1, timingPort = -1, dodovevazuRemotePort = -1;
    std::shared_ptr<SVSRTSPClient> client;
    QByteArray audioKey, audioIV;
    QList<int> states;
    std::shared_ptr<SVSTrackInfo> trackInfo;
    QList<QImage> images;
    QList<QPair<QString, QString>> parameters;
    int flushes = 0;
    int packets = 0;
    QList<Error> errors;
    QStringList logLines;
    std::atomic<int> timingReplies{0};
    std::atomic<int> audioPackets{0};

    /// The request/response pairs read from the log, in order.
    QList<Exchange> exchanges() const;
    QStringList callsCopy() const;

    // SVSConnectionComponentOwner
    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &) override { return mSignaler; }
    void connectionComponentReceivedPacket(SVSConnectionComponent &) override;
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &message) override;
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return true; }
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error) override;
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &component) override;
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override;
    QString dodovevazuRemoteAuthToken() override { return authToken; }

    // SVSRTSPConnectionOwner
    void rtspConnectionSetActiveRemoteID(SVSRTSPConnection &, const QString &activeRemoteID, const QString &dacpID) override;
    bool rtspConnectionSetControlPort(SVSRTSPConnection &, int controlPort, int timingPort) override;
    void rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &, int port) override;
    bool rtspConnectionGetServerPort(SVSRTSPConnection &, int *serverPort, int *controlPort, int *timingPort) override;
    void rtspConnectionSetClient(SVSRTSPConnection &, const std::shared_ptr<SVSRTSPClient> &client) override;
    void rtspConnectionSetAudioAESKey(SVSRTSPConnection &, const QByteArray &key) override;
    void rtspConnectionSetAudioAESIV(SVSRTSPConnection &, const QByteArray &iv) override;
    void rtspConnectionStateDidChange(SVSRTSPConnection &, int state) override;
    void rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &, const std::shared_ptr<SVSTrackInfo> &trackInfo) override;
    void rtspConnectionSetMetadataImage(SVSRTSPConnection &, const QImage &image) override;
    void rtspConnectionSetParameter(SVSRTSPConnection &, const QString &name, const QString &value) override;
    QString rtspConnectionValueForParameter(SVSRTSPConnection &, const QString &name) override;
    void rtspConnectionRequestFlush(SVSRTSPConnection &) override;

    /// Timing data arrived (for Timing::Never: a test plays the timing connection).
    void deliverTimingData()
    {
        mTimingArrived = true;
        mSignaler->wakeWaiters();
    }

    /// The connection whose sender the real timing pings go to (its peer address).
    void setConnection(SVSRTSPConnection *connection) { mConnection = connection; }
    SVSRTSPConnection *connection() const { return mConnection; }

private:
    void note(const QString &call);
    void readLoop(SVSUDPSocket *socket, bool timing);

    Timing mTiming;
    std::shared_ptr<SVSSocketCloseSignaler> mSignaler;
    std::atomic<bool> mTimingArrived{false};
    SVSRTSPConnection *mConnection = nullptr;
    std::unique_ptr<SVSUDPSocket> mAudio, mControl, mTimingSocket;
    std::thread mAudioThread, mTimingThread;
    int mSenderTimingPort = -1;
};

} // namespace receivertest
