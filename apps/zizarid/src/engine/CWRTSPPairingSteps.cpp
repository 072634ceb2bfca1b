// The AirPlay 1 pairing requests on the RTSP connection: PIN start, PIN pair-setup in three
// round trips, pair-verify in two, and auth-setup.
#include "engine/CWRTSPPairingSteps.h"

#include "crypto/CommonRandom.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/raop_Pair_Setup.h"
#include "engine/raop_Pair_Verify.h"

#include <cstdint>

namespace {

/// The public value auth-setup presents: an X25519 public key, that of the scalar made of the
/// first 32 bytes of SHA-512("Zizarid auth-setup"), clamped. The receiver learns nothing secret
/// from it; it only has to be a key of the curve.
constexpr uint8_t kAuthSetupPublicKey[32] = {
    0x07, 0x1b, 0x21, 0xe6, 0xb6, 0xf2, 0xe1, 0xb2, 0x39, 0xa1, 0x18, 0x90, 0x48, 0x30, 0xfd, 0x3f,
    0x99, 0x22, 0xb6, 0xf9, 0x6e, 0xdb, 0xb6, 0x0c, 0x2e, 0x10, 0xa4, 0xe5, 0xb8, 0xee, 0x86, 0x26,
};

/// POSTs `body` to `uri` and hands back the reply's body.
ErrorOr post(CWRTSPConnection &connection, const QString &uri, const QByteArray &body, const QString &contentType,
             QByteArray *replyBody = nullptr)
{
    CWRTSPRequest request = CWRTSPRequest::request();
    request.setMethod(QStringLiteral("POST"));
    request.setRequestURI(uri);
    if (!contentType.isEmpty())
        request.setContentBody(body, contentType);
    std::optional<CWRTSPResponse> response;
    if (ErrorOr error = connection._sendRequest(request, &response))
        return error;
    if (replyBody)
        *replyBody = response && response->body() ? *response->body() : QByteArray();
    return std::nullopt;
}

} // namespace

ErrorOr CWRTSPPairPinStart(CWRTSPConnection &connection)
{
    return post(connection, QStringLiteral("/pair-pin-start"), {}, {});
}

ErrorOr CWRTSPPairPinSetup(CWRTSPConnection &connection, const QString &pin, QVariantMap &ltpkTokens)
{
    QByteArray seed = ltpkTokens.value(kPairingTokenSecretSeed).toByteArray();
    // A seed of another size (the AirPlay 2 side replaces those as well) could never pair.
    if (seed.size() != 32) {
        seed = QByteArray(32, '\0');
        if (CCRandomGenerateBytes(seed.data(), size_t(seed.size())) != kCCSuccess)
            return CWRTSPError::internalError(QStringLiteral("No random bytes for pairing with the remote speaker \"%1\".")
                                                  .arg(connection.name()));
        ltpkTokens.insert(kPairingTokenSecretSeed, seed);
    }
    raop_Pair_Setup setup(CWRTSPConnection::deviceIdentifier(), pin, seed);
    const QString uri = raop_Pair_Setup::uri();
    const QString type = raop_Pair_Setup::contentType();
    QByteArray reply;
    if (ErrorOr error = post(connection, uri, setup.stage1Data(), type, &reply))
        return error;
    if (ErrorOr error = post(connection, uri, setup.stage2Data(reply), type, &reply))
        return error;
    if (ErrorOr error = post(connection, uri, setup.stage3Data(reply), type, &reply))
        return error;
    const std::optional<QByteArray> serverKey = setup.stage4Key(reply);
    if (!serverKey)
        return Error(CWZizaridErrorDomain, -2700);
    ltpkTokens.insert(kPairingTokenLTPK, *serverKey);
    return std::nullopt;
}

ErrorOr CWRTSPPairVerify(CWRTSPConnection &connection, const QVariantMap &ltpkTokens)
{
    const auto notVerified = [&connection] {
        return CWRTSPError::pairingNotVerifiedError(
            QStringLiteral("The remote speaker \"%1\" could not prove that it is the speaker Zizarid paired with.")
                .arg(connection.name()));
    };
    const raop_Pair_Verify verify(ltpkTokens.value(kPairingTokenLTPK).toByteArray(), ltpkTokens.value(kPairingTokenSecretSeed).toByteArray());
    if (!verify.isValid())
        return notVerified();
    const QString uri = raop_Pair_Verify::uri();
    const QString type = raop_Pair_Verify::contentType();
    QByteArray reply;
    if (ErrorOr error = post(connection, uri, verify.stage1Data(), type, &reply))
        return error;
    // A receiver whose signature does not verify is not the one we paired with: nothing more is
    // said to it.
    const std::optional<QByteArray> body = verify.stage2Data(reply);
    if (!body)
        return notVerified();
    return post(connection, uri, *body, type);
}

ErrorOr CWRTSPAuthSetup(CWRTSPConnection &connection)
{
    QByteArray body(1, '\x01');
    body.append(reinterpret_cast<const char *>(kAuthSetupPublicKey), sizeof kAuthSetupPublicKey);
    return post(connection, QStringLiteral("/auth-setup"), body, QStringLiteral("application/octet-stream"));
}
