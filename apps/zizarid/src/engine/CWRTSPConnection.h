#pragma once
/// One RTSP session over one TCP connection to one AirPlay receiver. The remote speaker makes it,
/// gives it the receiver's address and calls its requests one after another on its command
/// thread; each blocks until the reply has come or failed and answers none or an error
/// (CWRTSPError's kinds, or a plain error in "CWZizaridErrorDomain").
///
/// The audio path writes the last sequence number and RTP timestamp from its own queue; the
/// connection sequence number is read and changed under its own lock. Everything else belongs to
/// the command thread.

#include "engine/CWRTPStartState.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPReplyReader.h"
#include "engine/CWRTSPRequest.h"
#include "engine/CWRTSPResponse.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class CWRTSPConnection;
class CWRemoteSpeakerPersonality;

inline const QString CWRTSPConnectionDidCloseNotification = QStringLiteral("CWRTSPConnectionDidCloseNotification");
inline const QString CWRTSPConnectionDidCloseSequenceNumberUserInfoKey =
    QStringLiteral("CWRTSPConnectionDidCloseSequenceNumberUserInfoKey");

/// The keys of an AirPlay 2 pairing token dictionary: our identity (a 32-byte Ed25519 seed and a
/// pairing identifier) and, once a lasting pairing exists, the receiver's identifier and long-term
/// public key.
inline const QString kCWAP2CredentialSecretSeed = QStringLiteral("secretSeed");
inline const QString kCWAP2CredentialPairingID = QStringLiteral("hkPairingID");
inline const QString kCWAP2CredentialAccessoryID = QStringLiteral("hkAccessoryID");
inline const QString kCWAP2CredentialAccessoryLTPK = QStringLiteral("hkAccessoryLTPK");

/// Answers the password to use with a receiver that asks for one.
class CWRTSPConnectionPasswordDelegate
{
public:
    virtual ~CWRTSPConnectionPasswordDelegate() = default;
    /// The password, or a null string for none. Command thread.
    virtual QString rtspConnectionNeedsPassword(CWRTSPConnection &connection) = 0;
};

/// The encrypted control channel of an AirPlay 2 session: seals every request and opens every
/// reply of the connection once it is set.
class CWRTSPChannelCipher
{
public:
    virtual ~CWRTSPChannelCipher() = default;
    /// The sealed form of a whole request; none on failure.
    virtual std::optional<QByteArray> encryptWithData(const QByteArray &data) = 0;
    /// Opens what can be opened of `bytes` (frames may arrive split across reads) and appends the
    /// plain text to `into`; false when a frame fails authentication.
    virtual bool decryptBytes(const char *bytes, qsizetype length, QByteArray &into) = 0;
};

class CWRTSPConnection
{
public:
    /// How long the blocking steps may take, in seconds.
    struct Timeouts
    {
        double connect = 15.0;
        /// For the whole request to be written.
        double write = 30.0;
        /// For the first byte of the reply, and for each further read.
        double reply = 45.0;
        /// The same once RECORD has been answered (the session plays): a receiver that answered
        /// that has nothing slow left to do, and one that stops answering must be let go of
        /// within seconds, not after the time a connect step may take.
        double sessionReply = 4.0;
        /// For the whole reply, from the end of the write: a receiver that trickles bytes can
        /// hold the command thread no longer than this.
        double replyTotal = 90.0;
        /// For the audio path to tell the first RTP timestamp (metadata, artwork, progress).
        double rtpTimestamp = 2.0;
        /// After a failed RECORD, for the receiver's late timing requests.
        double recordFailurePause = 0.25;
    };

    /// The biggest reply head and body read; a receiver that sends more is refused.
    static constexpr qsizetype kMaximumReplyHeadLength = 64 * 1024;
    static constexpr qsizetype kMaximumReplyBodyLength = 4 * 1024 * 1024;
    /// `mRTPTimestamp` before the audio path has told one.
    static constexpr uint32_t kUnknownRTPTimestamp = 0xFFFFFFFF;

    /// `personality` is not owned: it belongs to the speaker, which outlives the connection. The
    /// password delegate is not kept alive. Empty strings stand for none; a port of 0 or less is
    /// none.
    CWRTSPConnection(CWRemoteSpeakerPersonality *personality, std::weak_ptr<CWRTSPConnectionPasswordDelegate> passwordDelegate,
                     const QString &dodovevazuRemoteAuthToken, const QString &DACPIdentifier,
                     const QString &instanceIdentifier, int32_t dodovevazuRemotePort, const QString &speakerName);
    ~CWRTSPConnection();
    CWRTSPConnection(const CWRTSPConnection &) = delete;
    CWRTSPConnection &operator=(const CWRTSPConnection &) = delete;

    // Accessors.
    /// Another address (socket address bytes) replaces the old one and closes the socket; the
    /// address already held changes nothing.
    void setAddress(const QByteArray &address);
    const QByteArray &address() const { return mSocketAddress; }
    const QString &name() const { return mSpeakerName; }
    const QString &activeRemoteID() const { return mDACPActiveRemoteIdentifier; }
    const QString &DACPIdentifier() const { return mDACPIdentifier; }
    const QString &clientIdentifier() const { return mClientIdentifier; }
    /// -1 unknown, 0 disconnected, 1 connected (analog), 2 connected digital.
    int32_t audioJackStatus() const { return mRAOPJackStatus; }
    uint16_t controlPort() const { return mRTPStartState.controlPort; }
    uint16_t timingPort() const { return mRTPStartState.timingPort; }
    /// The timing requests the receiver sent while the last RECORD was answered.
    uint32_t timingRequestsDuringRecord() const { return mTimingRequestsDuringRecord.load(); }
    CWRTPStartState rtpInitialState() const { return mRTPStartState; }
    void setRTPLastSeqNum(uint32_t sequenceNumber) { mRTPLastSeqNum.store(sequenceNumber, std::memory_order_seq_cst); }
    void setRTPTimestamp(uint32_t timestamp) { mRTPTimestamp.store(timestamp, std::memory_order_seq_cst); }
    void incrementConnectionSequenceNumber();
    uint32_t connectionSequenceNumber() const;
    /// Posts "CWRTSPConnectionDidCloseNotification".
    void connectionDidCloseWithSequenceNumber(uint32_t sequenceNumber);

    /// The texts that ANNOUNCE gives an encrypted-ALAC receiver: the wrapped audio key and the IV
    /// of the packetizer run whose packets the receiver will get.
    void setAudioKey(const QString &rsaAESKey, const QString &aesIV);

    const QString &localIPAddress() const { return mLocalIPAddress; }
    const QString &remoteIPAddress() const { return mRemoteIPAddress; }
    uint64_t clientSessionID() const { return mRTSPClientSessionID; }
    const QString &serverSessionID() const { return mRTSPServerSessionID; }
    const QString &userAgent() const { return mRTSPUserAgent; }

    // The session.
    ErrorOr connect();
    ErrorOr rtspOptions();
    ErrorOr rtspAnnounce();
    ErrorOr rtspSetup();
    ErrorOr rtspRecord(const CWRTPTimeSignature &timeSignature);
    ErrorOr rtspFlush();
    ErrorOr rtspSetVolume(const QString &volume);
    ErrorOr rtspGetVolume(QString *volume);
    ErrorOr rtspSetImageData(const QByteArray &imageData);
    ErrorOr rtspSetDAAPMetadata(const QByteArray &metadata);
    ErrorOr rtspSetIndeterminateProgress();
    ErrorOr rtspTeardown();
    ErrorOr rtspPoll();
    void close();
    /// Any thread: shuts the socket down, so that a request waiting on it fails at once and every
    /// later one fails without waiting. For a receiver that stopped answering; `close` still
    /// releases the socket.
    void abort();

    // For the pairing and AirPlay 2 requests on the same connection.
    /// Sends with the 401 retries and maps the status to an error; `response` gets the last reply
    /// (none when no reply was read).
    ErrorOr _sendRequest(CWRTSPRequest &request, std::optional<CWRTSPResponse> *response);
    /// Sends and reads the reply, without status handling. The reply is the one whose CSeq is
    /// the request's: a late reply to an earlier request is passed over, one to a later request
    /// is a protocol error, and one without a CSeq is taken as it comes.
    ErrorOr _basicSendRequest(CWRTSPRequest &request, std::optional<CWRTSPResponse> *response);
    QString _sessionURI() const;
    ErrorOr _openSocket();
    void _closeSocket();
    bool isOpen() const { return mSocket >= 0; }

    // The AirPlay 2 session (CWRTSPConnectionAP2.cpp).
    /// Asks the receiver how it pairs, pairs, encrypts the connection and sets up the audio
    /// session. `credentials` is the speaker's pairing token dictionary: our identity is filled in
    /// when missing, the receiver's is added by a new pairing and dropped when it no longer
    /// verifies. With none and `needsPasscode`, the receiver shows a PIN and the session waits for
    /// `rtspAP2ContinueWithPasscode`.
    ErrorOr rtspAP2Begin(QVariantMap &credentials, bool &needsPasscode);
    /// Pairs with the PIN the user typed, verifies the new pairing and sets up the session.
    ErrorOr rtspAP2ContinueWithPasscode(const QString &passcode, QVariantMap &credentials);

    /// How this computer names itself to receivers (the session's "deviceID", the AirPlay 1
    /// pairing's user): its primary hardware address as "%02X:%02X:…", or DE:AD:BE:EE:EE:EF when
    /// no address can be read.
    static QString deviceIdentifier();
    /// Reads the shared listeners' ports with `read` until both are known, up to 20 times 50 ms
    /// apart, and logs how many readings it took when it needed more than one. False when the
    /// ports never came.
    static bool _ap2ReadListenerPorts(const std::function<std::pair<uint16_t, uint16_t>()> &read, uint16_t &controlPort,
                                      uint16_t &timingPort);

    // The AirPlay 2 session's state.
    bool isAP2() const { return mIsAP2; }
    void setIsAP2(bool isAP2) { mIsAP2 = isAP2; }
    const std::shared_ptr<CWRTSPChannelCipher> &ap2Cipher() const { return mAP2Cipher; }
    void setAP2Cipher(std::shared_ptr<CWRTSPChannelCipher> cipher) { mAP2Cipher = std::move(cipher); }
    const QByteArray &ap2SharedKey() const { return mAP2SharedKey; }
    void setAP2SharedKey(const QByteArray &key) { mAP2SharedKey = key; }
    int ap2EventSocket() const { return mAP2EventSocket; }
    /// Takes the socket over: the connection closes it.
    void setAP2EventSocket(int socket) { mAP2EventSocket = socket; }
    CWRemoteSpeakerPersonality &personality() const { return *mPersonality; }

    const Timeouts &timeouts() const { return mTimeouts; }
    void _setTimeouts(const Timeouts &timeouts) { mTimeouts = timeouts; }

private:
    CWRTSPRequest _request(const QString &method, const QString &uri) const;
    CWRTSPRequest _recordRequest(const CWRTPTimeSignature &timeSignature) const;

    // The AirPlay 2 steps, in the order of the chain.
    ErrorOr _ap2GetInfo(QVariantMap &info);
    ErrorOr _ap2PairSetupTransient(bool &wantsNormalPairing);
    ErrorOr _ap2PairVerifyWithCredentials(const QVariantMap &credentials);
    void _ap2ForgetStoredPairing(QVariantMap &credentials, const Error &cause);
    ErrorOr _ap2PairPinStart();
    ErrorOr _ap2PairSetupNormal(const QString &password, QVariantMap &credentials);
    /// Posts one pairing message; the reply body when it holds TLV8 records. `status` is the
    /// reply's status, 0 without a reply.
    std::optional<QByteArray> _ap2PostTLV(const QByteArray &body, const QString &path, const QString &hkp,
                                          const QString &stage, int &status, ErrorOr &error);
    void _ap2InstallChannel(const QByteArray &key, const QByteArray &audioKey);
    ErrorOr _ap2StartSession();
    bool _ap2StartListeners(uint16_t &controlPort, uint16_t &timingPort);
    std::optional<QVariantMap> _ap2Setup(const QVariantMap &body, const QString &name, ErrorOr &error);
    void _ap2OpenEventSocket(uint16_t port);
    /// A protocol error of the AirPlay 2 path, naming the speaker.
    Error _ap2Error(const QString &text, CWRTSPErrorSubject handling = nullptr) const;

    QString _password();
    QString _localAirplayName() const;
    /// The RTP timestamp once the audio path has told it, waiting for it at most the time-out.
    std::optional<uint32_t> _knownRTPTimestamp() const;
    /// The next whole reply on the socket, read until `deadline` (on the `au_now` clock).
    ErrorOr _readReply(const CWRTSPRequest &request, double deadline, QByteArray &reply);
    /// What a request on an aborted socket failed of.
    Error _stoppedAnsweringError(const CWRTSPRequest &request) const;
    /// How long a reply's first byte, and each further read, may take now.
    double _replyTimeout() const;

    QByteArray mSocketAddress;
    // Written on the command thread under mSocketLock, so that `abort` from another thread never
    // shuts down a descriptor number that was closed and handed out again.
    int mSocket = -1;
    std::mutex mSocketLock;
    // Set by `abort` (under mSocketLock) until the next socket: what fails on this one then failed
    // because we gave up on a receiver that stopped answering, not because it closed anything.
    std::atomic<bool> mAborted{false};
    CWRemoteSpeakerPersonality *mPersonality;
    std::weak_ptr<CWRTSPConnectionPasswordDelegate> mPasswordDelegate;
    QString mLocalIPAddress;
    QString mRemoteIPAddress;
    QString mRTSPUserAgent;
    QString mClientIdentifier;
    QString mDACPIdentifier;
    QString mInstanceIdentifier;
    QString mDACPActiveRemoteIdentifier;
    int32_t mRTSPNextSequenceID = 0;
    uint64_t mRTSPClientSessionID = 0;
    QString mRTSPServerSessionID;
    std::optional<CWRTSPResponse> mRTSPCachedAuthInfo;
    std::atomic<uint32_t> mRTPLastSeqNum{0};
    std::atomic<uint32_t> mRTPTimestamp{kUnknownRTPTimestamp};
    mutable std::mutex mConnectionSeqNumLock;
    uint32_t mConnectionSeqNum = 0;
    int32_t mRAOPJackStatus = -1;
    CWRTPStartState mRTPStartState;
    std::atomic<uint32_t> mTimingRequestsDuringRecord{0};
    QString mDodovevazuRemoteAuthToken;
    QString mDodovevazuRemotePort;
    QString mSpeakerName;
    bool mIsAP2 = false;
    std::shared_ptr<CWRTSPChannelCipher> mAP2Cipher;
    QByteArray mAP2SharedKey;
    int mAP2EventSocket = -1;

    // The bytes read from the socket that are not yet a whole reply, or already the next one.
    CWRTSPReplyReader mReplyReader{kMaximumReplyHeadLength, kMaximumReplyBodyLength};

    QString mRSAAESKey;
    QString mAESIV;
    Timeouts mTimeouts;
    // RECORD was answered on this socket: replies from then on wait `sessionReply` at most.
    // Command thread only.
    bool mSessionPlays = false;
};
