// The AirPlay 2 path of the RTSP connection: the receiver's description, its four ways of pairing,
// the encrypted control channel, and the session and stream setup that leave the RTP start state.
#include "engine/CWRTSPConnection.h"

#include "engine/CWAP2Encryption.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWAP2PairVerify.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPSocket.h"
#include "engine/CWRTSPTimingListener.h"
#include "foundation/PropertyListSerialization.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"
#include "zirorez/RTPFramesPerPacket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The receiver's status flags that choose how it pairs.
constexpr uint64_t kStatusPinEveryTime = 0x8;
// Tested before the other two flags in `rtspAP2Begin`, so a receiver that sets it along with them
// pairs with the password and never shows a PIN.
constexpr uint64_t kStatusPassword = 0x80;
// Rules out a transient pairing but still lets a stored one be verified, whereas
// `kStatusPinEveryTime` rules out both. Flags of 0x200 with a stored pairing go to pair-verify;
// 0x208 goes straight to the PIN.
constexpr uint64_t kStatusDeviceVerification = 0x200;

// "X-Apple-HKP": 4 for a transient pairing, 3 for everything that lasts.
const QString kHKPTransient = QStringLiteral("4");
// Sent with pair-setup M1, M3 and M5 of a lasting pairing, with pair-verify and with the PIN
// request.
const QString kHKPLasting = QStringLiteral("3");

const QString kPairSetup = QStringLiteral("/pair-setup");
const QString kPairVerify = QStringLiteral("/pair-verify");
const QString kBinaryPlist = QStringLiteral("application/x-apple-binary-plist");

// The listeners start on their own threads: their ports are read this many times, this far apart.
constexpr int kListenerPortReadings = 20;
// No wait follows the last reading, so 20 readings sleep 19 times: 950 ms at most before the
// listeners count as failed.
constexpr auto kListenerPortWait = std::chrono::milliseconds(50);
// In seconds, unlike the wait above. It bounds how long an unreachable event port can hold up the
// session setup.
constexpr double kEventConnectTimeout = 5.0;

/// The encrypted channel as the connection's cipher.
class CWAP2ChannelCipher final : public CWRTSPChannelCipher
{
public:
    // Both keys have the same type, so swapping them would compile. The first seals what we send,
    // the second opens what the receiver sends.
    CWAP2ChannelCipher(const QByteArray &writeKey, const QByteArray &readKey) { m_channel.setKeys(writeKey, readKey); }
    std::optional<QByteArray> encryptWithData(const QByteArray &data) override { return m_channel.encryptWithData(data); }
    bool decryptBytes(const char *bytes, qsizetype length, QByteArray &into) override
    {
        return m_channel.decryptBytes(bytes, length, into);
    }

private:
    CWAP2Encryption m_channel;
};

// The reply's status, or 0 when no reply was read. The 0 matches none of the statuses the pairing
// steps test for (401, 403, 470), so a lost connection is not taken for a refusal.
int statusOf(const std::optional<CWRTSPResponse> &response)
{
    return response ? response->statusCode() : 0;
}

/// A dictionary property list from the reply body; none for anything else.
std::optional<QVariantMap> dictionaryOf(const std::optional<CWRTSPResponse> &response)
{
    if (!response || !response->body() || response->body()->isEmpty())
        return std::nullopt;
    const QVariant value = PropertyListSerialization::propertyListWithData(*response->body());
    // A body that parses to a list, a string or a number is turned down here too, because callers
    // look their answers up by key.
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

// A port from a reply, with 0 standing for missing, not a number or out of range. The range is
// checked before the cast, since 70000 would otherwise be cut to 4464 and look like a real port.
uint16_t portIn(const QVariantMap &map, const QString &key)
{
    bool ok = false;
    const qlonglong port = map.value(key).toLongLong(&ok);
    return ok && port > 0 && port <= 65535 ? uint16_t(port) : 0;
}

/// The body as the logs show it: the audio key of the first stream replaced by its length.
QVariantMap withoutAudioKey(QVariantMap body)
{
    // `body` came by value, so the dictionary that is sent keeps its key. Only the first stream is
    // masked, which is enough while `_ap2StartSession` sends a list of one; a second stream with a
    // key would need the same treatment.
    QVariantList streams = body.value(QStringLiteral("streams")).toList();
    if (!streams.isEmpty()) {
        QVariantMap first = streams.first().toMap();
        if (first.contains(QStringLiteral("shk"))) {
            first.insert(QStringLiteral("shk"),
                         QStringLiteral("<%1 bytes>").arg(first.value(QStringLiteral("shk")).toByteArray().size()));
            // `first` and `streams` are copies taken out of their variants, so the masked entry
            // has to be put back at both levels or the body would still hold the key.
            streams[0] = first;
            body.insert(QStringLiteral("streams"), streams);
        }
    }
    return body;
}

// Compact JSON keeps a whole property list on one log line.
QString textOf(const QVariantMap &plist)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(plist)).toJson(QJsonDocument::Compact));
}

} // namespace

QString CWRTSPConnection::deviceIdentifier()
{
    uint8_t bytes[6];
    // The buffer is uninitialised until this call has filled it, so it may be read only after a
    // true answer.
    if (!FNPrimaryMACAddressGetBytes(bytes))
        return QStringLiteral("DE:AD:BE:EE:EE:EF");
    return QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

// Logs the text and builds the error in one go, so callers need no log line of their own. The log
// gets the bare text; the error also gets the "AirPlay 2" prefix and the speaker's name.
Error CWRTSPConnection::_ap2Error(const QString &text, CWRTSPErrorSubject handling) const
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: FAILED: %s", qUtf8Printable(text));
    return CWRTSPError::protocolError(QStringLiteral("AirPlay 2: %1 (speaker \"%2\")").arg(text, mSpeakerName), handling);
}

// ---- begin and continue

ErrorOr CWRTSPConnection::rtspAP2Begin(QVariantMap &credentials, bool &needsPasscode)
{
    // Cleared first, so that it is true on one way out only: the last one, after the receiver has
    // accepted the PIN request.
    needsPasscode = false;
    mIsAP2 = true;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: starting AirPlay 2 real-time session with %s", qUtf8Printable(mSpeakerName));

    QVariantMap info;
    // Comes before any pairing because the status flags in this reply choose the way of pairing.
    if (ErrorOr error = _ap2GetInfo(info))
        return error;

    // A missing entry reads as an empty array, so the size check covers both an absent seed and
    // one of the wrong length. The caller's dictionary is changed at once, and the new identity
    // stays in it even if a later step fails.
    if (credentials.value(kCWAP2CredentialSecretSeed).toByteArray().size() != 32)
        credentials.insert(kCWAP2CredentialSecretSeed, ks_randomDataOfLength(32));
    // An identifier that is already there is kept, so that the receiver meets us under the same
    // name at the next pairing.
    if (!credentials.contains(kCWAP2CredentialPairingID))
        credentials.insert(kCWAP2CredentialPairingID, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());

    // Without a "statusFlags" entry this is 0, which leads to a transient pairing first.
    const uint64_t flags = info.value(QStringLiteral("statusFlags")).toULongLong();
    // Read once, before a failed verification can remove the key. Only the long-term key is looked
    // at; a missing receiver identifier shows up later, when pair-verify builds its first message.
    const bool storedPairing = credentials.contains(kCWAP2CredentialAccessoryLTPK);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: statusFlags 0x%llx: pinEveryTime=%d deviceVerification=%d password=%d storedPairing=%d",
                 static_cast<unsigned long long>(flags), int((flags & kStatusPinEveryTime) != 0),
                 int((flags & kStatusDeviceVerification) != 0), int((flags & kStatusPassword) != 0), int(storedPairing));

    // Tries the stored pairing and answers whether the channel is now encrypted. On failure the
    // receiver's entries are dropped and the error goes to the log only, because the caller
    // carries on with a new pairing instead of giving up.
    const auto verifyStoredPairing = [&]() -> bool {
        const ErrorOr error = _ap2PairVerifyWithCredentials(credentials);
        if (error)
            _ap2ForgetStoredPairing(credentials, *error);
        return !error;
    };

    if (flags & kStatusPassword) {
        const QString password = _password();
        if (password.isEmpty())
            return CWRTSPError::authorizationError(QStringLiteral("The remote speaker requires a password."));
        // The flag is tested first, so no pair-verify request goes out without a stored pairing.
        if (storedPairing && verifyStoredPairing())
            return _ap2StartSession();
        ErrorOr error = _ap2PairSetupNormal(password, credentials);
        // The pairing step speaks of a passcode or password, since the PIN path shares it. Here no
        // PIN was typed, so the error becomes the authorization kind, like the one for a missing
        // password.
        if (error && error->is(CWZizaridErrorDomain, CWRTSPIncorrectPasscodeErrorCode))
            return CWRTSPError::authorizationError(QStringLiteral("The remote speaker rejected the password."));
        // A lasting pair-setup only leaves keys in `credentials` and encrypts nothing. The
        // verification that follows installs the channel and the audio key, so the session cannot
        // start without it.
        if (!error)
            error = _ap2PairVerifyWithCredentials(credentials);
        return error ? error : _ap2StartSession();
    }

    // A transient pairing needs neither a PIN nor stored keys, and is tried only when neither flag
    // is set. If the receiver refuses it, control falls through to the stored pairing and then to
    // the PIN: flags of 0 with a 470 reply and no stored pairing end at `_ap2PairPinStart`.
    if (!(flags & (kStatusDeviceVerification | kStatusPinEveryTime))) {
        bool wantsNormalPairing = false;
        if (ErrorOr error = _ap2PairSetupTransient(wantsNormalPairing))
            return error;
        if (!wantsNormalPairing)
            return _ap2StartSession();
    }
    // A receiver that wants a PIN every time is not offered the stored pairing, even when there is
    // one.
    if (!(flags & kStatusPinEveryTime) && storedPairing && verifyStoredPairing())
        return _ap2StartSession();
    if (ErrorOr error = _ap2PairPinStart())
        return error;
    // Answering none here does not mean that a session is up. The caller has to look at
    // `needsPasscode` and go on with `rtspAP2ContinueWithPasscode` on this same connection.
    needsPasscode = true;
    return std::nullopt;
}

// Needs the dictionary that `rtspAP2Begin` filled in: the seed and the pairing identifier in it
// are the identity the receiver will store. The order is fixed, as pair-setup yields the
// receiver's key, pair-verify uses it to encrypt the channel, and the session setup needs the
// audio key from that.
ErrorOr CWRTSPConnection::rtspAP2ContinueWithPasscode(const QString &passcode, QVariantMap &credentials)
{
    if (ErrorOr error = _ap2PairSetupNormal(passcode, credentials))
        return error;
    if (ErrorOr error = _ap2PairVerifyWithCredentials(credentials))
        return error;
    return _ap2StartSession();
}

// ---- the steps

ErrorOr CWRTSPConnection::_ap2GetInfo(QVariantMap &info)
{
    CWRTSPRequest request = _request(QStringLiteral("GET"), QStringLiteral("/info"));
    std::optional<CWRTSPResponse> response;
    const ErrorOr error = _sendRequest(request, &response);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: GET /info -> %d", statusOf(response));
    // A status of 403 implies that there is a response, so it can be dereferenced here.
    if (error)
        return statusOf(response) == 403 ? CWRTSPError::homeKitAccessError(*response) : error;
    const std::optional<QVariantMap> description = dictionaryOf(response);
    if (!description)
        return _ap2Error(QStringLiteral("the /info reply is not a plist dictionary"), *response);
    // Assigned only once the reply has proved to be a dictionary; on an error the caller's map is
    // left as it was.
    info = *description;
    const auto text = [&](const char *key) { return info.value(QLatin1String(key)).toString(); };
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: receiver is %s / %s / sourceVersion %s / features %s / statusFlags %s",
                 qUtf8Printable(text("name")), qUtf8Printable(text("model")), qUtf8Printable(text("sourceVersion")),
                 qUtf8Printable(text("features")), qUtf8Printable(text("statusFlags")));
    return std::nullopt;
}

std::optional<QByteArray> CWRTSPConnection::_ap2PostTLV(const QByteArray &body, const QString &path, const QString &hkp,
                                                        const QString &stage, int &status, ErrorOr &error)
{
    CWRTSPRequest request = _request(QStringLiteral("POST"), path);
    // `setHeader` takes the value first and the header's name second.
    request.setHeader(hkp, QStringLiteral("X-Apple-HKP"));
    request.setContentBody(body, CWAP2PairSetup::contentType());
    std::optional<CWRTSPResponse> response;
    error = _sendRequest(request, &response);
    // Set before the error is looked at, because callers read it after a failure to tell a refusal
    // (401, 403, 470) from a broken connection.
    status = statusOf(response);
    if (error) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: FAILED: %s %s -> status %d", qUtf8Printable(path), qUtf8Printable(stage), status);
        return std::nullopt;
    }
    const QByteArray reply = response->body().value_or(QByteArray());
    // Decoded only to check the form; the raw bytes are returned and the pairing objects decode
    // them again. A well-formed reply that carries an error record passes here and is caught by
    // the step that reads it.
    if (!CWTLVEncoder().decodeTLVRecordData(reply)) {
        error = _ap2Error(QStringLiteral("%1 %2 reply is not valid TLV").arg(path, stage), *response);
        return std::nullopt;
    }
    return reply;
}

// Pairs with a fixed code and leaves nothing to store. `wantsNormalPairing` together with no error
// means that the receiver refused this way of pairing, and the caller must go on to another.
ErrorOr CWRTSPConnection::_ap2PairSetupTransient(bool &wantsNormalPairing)
{
    wantsNormalPairing = false;
    // The identifier and seed are empty because a transient pairing does not involve our lasting
    // identity. The same object has to serve the whole exchange, since each later message builds
    // on the earlier ones.
    CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, QString(), QByteArray());
    int status = 0;
    ErrorOr error;
    const std::optional<QByteArray> m2 = _ap2PostTLV(setup.m1Data(), kPairSetup, kHKPTransient, QStringLiteral("M1"), status, error);
    if (!m2) {
        // These two statuses at M1 are a refusal of the method, not a failure, so `error` is
        // dropped and none is returned.
        if (status == 470 || status == 401) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: receiver refused transient pairing (%d); switching to PIN pairing", status);
            wantsNormalPairing = true;
            return std::nullopt;
        }
        return status == 403 ? CWRTSPError::homeKitAccessError() : error;
    }
    const std::optional<QByteArray> m3 = setup.m3DataFromM2(*m2, error);
    if (!m3) {
        // `m3DataFromM2` can fail for several reasons, so M2 is decoded again to see whether the
        // receiver itself sent an error code. Only then is another way of pairing worth trying;
        // otherwise the error stands.
        const auto records = CWTLVEncoder().decodeTLVRecordData(*m2);
        if (records && CWTLVEncoder::errorCodeInRecords(*records, nullptr) != 0) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: receiver answered transient M1 with a TLV error; switching to PIN pairing");
            wantsNormalPairing = true;
            return std::nullopt;
        }
        return error;
    }
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-setup M2 OK");
    // From here on a refusal no longer leads to the PIN: 401 or 470 in answer to M3 is returned as
    // an error.
    const std::optional<QByteArray> m4 = _ap2PostTLV(*m3, kPairSetup, kHKPTransient, QStringLiteral("M3"), status, error);
    if (!m4)
        return status == 403 ? CWRTSPError::homeKitAccessError() : error;
    // The receiver's proof must hold before the session key is put to use in the channel.
    if (!setup.verifyM4(*m4, error))
        return error;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-setup M4: server proof OK");
    // The whole session key feeds the derivation of the channel keys, while only its first 32
    // bytes serve as the audio key.
    _ap2InstallChannel(setup.sessionKey(), setup.sessionKey().left(32));
    return std::nullopt;
}

// Makes a lasting pairing from a PIN or a password in six messages: M1 to M4 prove that both sides
// know the code, M5 and M6 exchange the long-term identities. It does not encrypt the connection;
// `_ap2PairVerifyWithCredentials` has to follow.
ErrorOr CWRTSPConnection::_ap2PairSetupNormal(const QString &password, QVariantMap &credentials)
{
    CWAP2PairSetup setup(password, false, credentials.value(kCWAP2CredentialPairingID).toString(),
                         credentials.value(kCWAP2CredentialSecretSeed).toByteArray());
    int status = 0;
    ErrorOr error;
    const std::optional<QByteArray> m2 = _ap2PostTLV(setup.m1Data(), kPairSetup, kHKPLasting, QStringLiteral("M1"), status, error);
    if (!m2)
        return status == 403 ? CWRTSPError::homeKitAccessError() : error;
    const std::optional<QByteArray> m3 = setup.m3DataFromM2(*m2, error);
    if (!m3)
        return error;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-setup M2 OK");
    const std::optional<QByteArray> m4 = _ap2PostTLV(*m3, kPairSetup, kHKPLasting, QStringLiteral("M3"), status, error);
    if (!m4) {
        // M3 is the first message to carry proof of the typed code, so a refusal here is reported
        // as a wrong one. The same statuses in answer to M1 or M5 are passed on unchanged.
        if (status == 470 || status == 401)
            return CWRTSPError::incorrectPasscodeError(QStringLiteral("The remote speaker rejected the passcode or password."));
        return error;
    }
    if (!setup.verifyM4(*m4, error))
        return error;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-setup M4: server proof OK");
    // None when the seed or the identifier is missing from `credentials`, which `rtspAP2Begin`
    // fills in beforehand.
    const std::optional<QByteArray> m5 = setup.m5Data();
    if (!m5)
        return CWRTSPError::internalError(
            QStringLiteral("Could not build the pair-setup M5 request; our pairing identity is missing."));
    const std::optional<QByteArray> m6 = _ap2PostTLV(*m5, kPairSetup, kHKPLasting, QStringLiteral("M5"), status, error);
    if (!m6)
        return error;
    if (!setup.processM6(*m6, error))
        return error;
    // Stored only after M6 has been checked, so a failure at any earlier step leaves the
    // dictionary as it was.
    credentials.insert(kCWAP2CredentialAccessoryID, setup.accessoryIdentifier());
    credentials.insert(kCWAP2CredentialAccessoryLTPK, setup.accessoryLTPK());
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-setup M6 OK; stored the accessory's long-term key");
    return std::nullopt;
}

// Proves a lasting pairing in four messages and encrypts the connection with the outcome. It reads
// all four credential entries and changes none; what to do with a pairing that fails is up to the
// caller.
ErrorOr CWRTSPConnection::_ap2PairVerifyWithCredentials(const QVariantMap &credentials)
{
    CWAP2PairVerify verify(credentials.value(kCWAP2CredentialPairingID).toString(),
                           credentials.value(kCWAP2CredentialSecretSeed).toByteArray(),
                           credentials.value(kCWAP2CredentialAccessoryID).toString(),
                           credentials.value(kCWAP2CredentialAccessoryLTPK).toByteArray());
    // None when an entry is missing or unusable, in which case nothing is sent.
    const std::optional<QByteArray> m1 = verify.m1Data();
    if (!m1)
        return CWRTSPError::internalError(
            QStringLiteral("Could not build the pair-verify M1 request; the stored pairing is incomplete."));
    int status = 0;
    ErrorOr error;
    const std::optional<QByteArray> m2 = _ap2PostTLV(*m1, kPairVerify, kHKPLasting, QStringLiteral("M1"), status, error);
    if (!m2)
        return error;
    const std::optional<QByteArray> m3 = verify.m3DataFromM2(*m2, error);
    if (!m3)
        return error;
    const std::optional<QByteArray> m4 = _ap2PostTLV(*m3, kPairVerify, kHKPLasting, QStringLiteral("M3"), status, error);
    if (!m4)
        return error;
    // The channel is installed only after this check. A failure leaves the cipher unset, so a new
    // pair-setup can still run in plain text on the same connection.
    if (!verify.verifyM4(*m4, error))
        return error;
    const std::optional<QByteArray> secret = verify.sharedSecret();
    if (!secret)
        return CWRTSPError::internalError(QStringLiteral("The pair-verify gave no shared secret."));
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-verify OK");
    // Here the secret serves whole in both roles, unlike the transient pairing's session key,
    // which is cut to 32 bytes for the audio.
    _ap2InstallChannel(*secret, *secret);
    return std::nullopt;
}

void CWRTSPConnection::_ap2ForgetStoredPairing(QVariantMap &credentials, const Error &cause)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: pair-verify with stored credentials failed (%s); pairing again",
                 qUtf8Printable(cause.debugDescription()));
    // Only the receiver's half goes; our seed and identifier stay for the next pairing. Removing
    // the long-term key is what makes the next `rtspAP2Begin` see no stored pairing.
    credentials.remove(kCWAP2CredentialAccessoryID);
    credentials.remove(kCWAP2CredentialAccessoryLTPK);
}

ErrorOr CWRTSPConnection::_ap2PairPinStart()
{
    CWRTSPRequest request = _request(QStringLiteral("POST"), QStringLiteral("/pair-pin-start"));
    request.setHeader(kHKPLasting, QStringLiteral("X-Apple-HKP"));
    std::optional<CWRTSPResponse> response;
    const ErrorOr error = _sendRequest(request, &response);
    const int status = statusOf(response);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: POST /pair-pin-start -> %d", status);
    // A 401 counts as accepted, so the session still goes on to ask the user for the PIN.
    if (!error || status == 401)
        return std::nullopt;
    return status == 403 ? CWRTSPError::homeKitAccessError(*response) : error;
}

// Must run only after the last pairing reply has been read: once the cipher is set, every request
// is sealed and every reply opened with it, and a plain pairing reply could no longer be read.
void CWRTSPConnection::_ap2InstallChannel(const QByteArray &key, const QByteArray &audioKey)
{
    // Both keys come from the same secret and salt; the differing info text alone makes them two
    // separate 32-byte keys.
    const auto derive = [&](const char *info) {
        return CWAP2PairSetup::deriveKeyWithKey(key, QStringLiteral("Control-Salt"), QString::fromLatin1(info), 32)
            .value_or(QByteArray());
    };
    mAP2Cipher = std::make_shared<CWAP2ChannelCipher>(derive("Control-Write-Encryption-Key"),
                                                      derive("Control-Read-Encryption-Key"));
    // Kept for the stream setup, which hands it to the receiver as "shk".
    mAP2SharedKey = audioKey;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: control channel encrypted");
}

// ---- the session and stream setup

bool CWRTSPConnection::_ap2StartListeners(uint16_t &controlPort, uint16_t &timingPort)
{
    CWRTSPControlConnection &control = CWRTSPControlConnection::sharedListener();
    CWRTSPTimingListener &timing = CWRTSPTimingListener::sharedListener();
    // The listeners are shared between connections, so this one registers with both before their
    // ports are read.
    control.addUDPConnection(this);
    timing.addUDPConnection(this);
    return _ap2ReadListenerPorts([&] { return std::pair(control.listenPort(), timing.listenPort()); }, controlPort,
                                 timingPort);
}

bool CWRTSPConnection::_ap2ReadListenerPorts(const std::function<std::pair<uint16_t, uint16_t>()> &read,
                                             uint16_t &controlPort, uint16_t &timingPort)
{
    for (int reading = 1; reading <= kListenerPortReadings; ++reading) {
        // Both ports are read afresh each time and must be known together: a control port with a
        // timing port still 0 does not end the wait. After a failure the two arguments hold the
        // last reading.
        std::tie(controlPort, timingPort) = read();
        if (controlPort != 0 && timingPort != 0) {
            if (reading > 1)
                FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: UDP listeners took %d attempts to report their ports", reading);
            return true;
        }
        if (reading < kListenerPortReadings)
            std::this_thread::sleep_for(kListenerPortWait);
    }
    return false;
}

// Sends one SETUP with a property list and returns the dictionary that came back; `name` serves
// only the logs and error texts. A reply with a good status but no dictionary is an error, because
// the ports the session needs are inside it.
std::optional<QVariantMap> CWRTSPConnection::_ap2Setup(const QVariantMap &body, const QString &name, ErrorOr &error)
{
    Error serialisation;
    const QByteArray data = PropertyListSerialization::dataWithPropertyList(body, PropertyListFormat::Binary, &serialisation);
    // Empty data is the sign of failure here, with the reason in `serialisation`.
    if (data.isEmpty()) {
        error = _ap2Error(QStringLiteral("could not serialise SETUP (%1): %2").arg(name, serialisation.localizedDescription()));
        return std::nullopt;
    }
    CWRTSPRequest request = _request(QStringLiteral("SETUP"), _sessionURI());
    request.setContentBody(data, kBinaryPlist);
    // The text is built only when the channel is being logged, which spares the conversion to JSON
    // otherwise.
    const bool logging = FNDebugCenter::sharedCenter().isDebuggerActive(FNNetworkActivityChannel);
    const QString shown = logging ? textOf(withoutAudioKey(body)) : QString();
    // The audio key never reaches a log, not even in the dump of the bytes sent.
    request.setBodyShownInLogs(shown.toUtf8());
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: SETUP (%s) -> %s", qUtf8Printable(name), qUtf8Printable(shown));
    std::optional<CWRTSPResponse> response;
    // The assignment inside the condition is meant: it hands the outcome to the caller's `error`
    // and tests it at once.
    if ((error = _sendRequest(request, &response))) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: FAILED: SETUP (%s) -> status %d", qUtf8Printable(name), statusOf(response));
        return std::nullopt;
    }
    const std::optional<QVariantMap> reply = dictionaryOf(response);
    if (!reply) {
        error = _ap2Error(QStringLiteral("SETUP (%1) reply is not a plist dictionary").arg(name), *response);
        return std::nullopt;
    }
    if (logging)
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: SETUP (%s) <- %s", qUtf8Printable(name), qUtf8Printable(textOf(*reply)));
    return reply;
}

void CWRTSPConnection::_ap2OpenEventSocket(uint16_t port)
{
    // The event port is on the same host, so only the port of the receiver's address is replaced.
    const QByteArray address = FNAddressWithPort(mSocketAddress, port);
    const int socket = ConnectSocketWithTimeout(reinterpret_cast<const sockaddr *>(address.constData()),
                                                socklen_t(address.size()), kEventConnectTimeout);
    if (socket < 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: could not open the events connection to port %u (errno %d); continuing without it",
                     unsigned(port), errno);
        // A failure here is not passed on: the session goes ahead without the events connection,
        // and -1 marks that there is no socket to close.
        mAP2EventSocket = -1;
        return;
    }
    // Nothing is ever written to it (writes elsewhere use MSG_NOSIGNAL), so it raises no SIGPIPE.
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: events socket connected to port %u (fd %d); it is only held open, never read",
                 unsigned(port), socket);
    mAP2EventSocket = socket;
}

// Runs on a channel that pairing has already encrypted and with the audio key it left. The order
// is listeners, session SETUP, events connection, RECORD, stream SETUP: the first SETUP needs our
// timing port, and the last one our control port.
ErrorOr CWRTSPConnection::_ap2StartSession()
{
    uint16_t controlPort = 0;
    uint16_t timingPort = 0;
    if (!_ap2StartListeners(controlPort, timingPort))
        return _ap2Error(QStringLiteral("the UDP control/timing listeners did not come up"));
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: our control port %u, our timing port %u", unsigned(controlPort), unsigned(timingPort));

    ErrorOr error;
    const QVariantMap session{{QStringLiteral("deviceID"), deviceIdentifier()},
                              {QStringLiteral("sessionUUID"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                              {QStringLiteral("timingPort"), qint64(timingPort)},
                              {QStringLiteral("timingProtocol"), QStringLiteral("NTP")}};
    const std::optional<QVariantMap> sessionReply = _ap2Setup(session, QStringLiteral("session"), error);
    if (!sessionReply)
        return error;
    // Optional, unlike the stream's ports further down.
    const uint16_t eventPort = portIn(*sessionReply, QStringLiteral("eventPort"));
    if (eventPort != 0)
        _ap2OpenEventSocket(eventPort);
    else
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: session SETUP reply has no eventPort; continuing");

    const QByteArray random = ks_randomDataOfLength(2);
    CWRTPTimeSignature signature;
    // The casts to `uint8_t` keep a byte of 0x80 or more from being sign-extended and flooding the
    // upper bits. The remainder keeps the first sequence number between 0 and 8191: bytes AB CD
    // give 43981, which becomes 3021.
    signature.sequence = uint16_t((uint8_t(random.at(0)) << 8 | uint8_t(random.at(1))) % 8192);
    // The start state and the RECORD request get the same signature, so that the packets begin
    // where the receiver was told they would.
    mRTPStartState.timeSignature = signature;
    CWRTSPRequest record = _recordRequest(signature);
    std::optional<CWRTSPResponse> recordResponse;
    if ((error = _sendRequest(record, &recordResponse))) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: FAILED: RECORD -> status %d", statusOf(recordResponse));
        return error;
    }

    // "controlPort" is ours here; the reply uses the same key for the receiver's. "shk" carries
    // the raw audio key, which `withoutAudioKey` masks for the logs. The session ID is cast to a
    // signed number, so one of 2^63 or more goes out negative with the same bits.
    const QVariantMap stream{{QStringLiteral("type"), 96},
                             {QStringLiteral("ct"), 2},
                             {QStringLiteral("spf"), qint64(RTPFramesPerPacket)},
                             {QStringLiteral("sr"), 44100},
                             {QStringLiteral("audioFormat"), 0x40000},
                             {QStringLiteral("audioMode"), QStringLiteral("default")},
                             {QStringLiteral("controlPort"), qint64(controlPort)},
                             {QStringLiteral("isMedia"), true},
                             {QStringLiteral("latencyMin"), 11025},
                             {QStringLiteral("latencyMax"), 88200},
                             {QStringLiteral("shk"), mAP2SharedKey},
                             {QStringLiteral("supportsDynamicStreamID"), false},
                             {QStringLiteral("streamConnectionID"), qint64(mRTSPClientSessionID)}};
    const std::optional<QVariantMap> streamReply =
        _ap2Setup({{QStringLiteral("streams"), QVariantList{stream}}}, QStringLiteral("stream"), error);
    if (!streamReply)
        return error;
    // Each step gives an empty value when something is missing, so a reply without "streams", or
    // with an empty list, ends as ports of 0 and is refused below.
    const QVariantMap first = streamReply->value(QStringLiteral("streams")).toList().value(0).toMap();
    const uint16_t dataPort = portIn(first, QStringLiteral("dataPort"));
    const uint16_t receiverControlPort = portIn(first, QStringLiteral("controlPort"));
    if (dataPort == 0 || receiverControlPort == 0)
        return _ap2Error(QStringLiteral("stream SETUP reply has no dataPort/controlPort"));
    // The ports are written only once both are known, so a refused stream setup does not leave
    // half of a new pair behind.
    mRTPStartState.networkPort = dataPort;
    mRTPStartState.controlPort = receiverControlPort;
    // This setup yields no timing port of the receiver, so the field is cleared instead of keeping
    // an older value.
    mRTPStartState.timingPort = 0;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "AP2: session up. receiver dataPort %u controlPort %u eventPort %u arrivalToRenderLatencyMs %s",
                 unsigned(dataPort), unsigned(receiverControlPort), unsigned(eventPort),
                 qUtf8Printable(first.value(QStringLiteral("arrivalToRenderLatencyMs")).toString()));
    return std::nullopt;
}
