// The remote speaker's AirPlay 1 pairing steps of the connect chain: PIN start and the PIN prompt,
// PIN pair-setup, pair-verify with the stored pairing, and auth-setup; and the offer to pair again
// when a receiver cannot prove it is the one paired with.
#include "engine/CWRemoteSpeaker.h"

#include "engine/CWRTSPError.h"
#include "engine/CWRTSPPairingSteps.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNErrorWindow.h"

namespace {

/// "Pair Again" on the pairing-not-verified error: forgets the receiver's stored key and connects,
/// which asks for a new PIN.
class CWRemoteSpeakerPairAgainAttempter final : public FNErrorRecoveryAttempter
{
public:
    explicit CWRemoteSpeakerPairAgainAttempter(std::weak_ptr<CWRemoteSpeaker> speaker) : m_speaker(std::move(speaker)) {}

    bool attemptRecoveryFromError(const Error &, int optionIndex) override
    {
        const std::shared_ptr<CWRemoteSpeaker> speaker = m_speaker.lock();
        if (optionIndex != 0 || !speaker)
            return false;
        speaker->forgetAirPlay1Pairing();
        speaker->connect();
        return true;
    }

private:
    std::weak_ptr<CWRemoteSpeaker> m_speaker;
};

} // namespace

bool CWRemoteSpeaker::_hasStoredAirPlay1Pairing() const
{
    return _storedLTPKTokens().contains(kPairingTokenLTPK);
}

void CWRemoteSpeaker::forgetAirPlay1Pairing()
{
    QVariantMap tokens = _storedLTPKTokens();
    if (!tokens.contains(kPairingTokenLTPK))
        return;
    // Our own identity (the seed) stays: the receiver may still know it.
    tokens.remove(kPairingTokenLTPK);
    _storeLTPKTokens(tokens);
}

void CWRemoteSpeaker::_connectPairPinStart()
{
    // A receiver that refuses us again right after a pairing it accepted would ask for PINs
    // without end.
    if (mPairedThisAttempt) {
        _checkConnectionError(CWRTSPError::authorizationError(
                                  QStringLiteral("The remote speaker \"%1\" refused Zizarid although it just paired with it.")
                                      .arg(name())),
                              Step(nullptr));
        return;
    }
    const ErrorOr error = CWRTSPPairPinStart(*rtspConnection());
    if (error && !error->is(CWZizaridErrorDomain, CWRTSPAuthorizationErrorCode)) {
        _checkConnectionError(error, Step(nullptr));
        return;
    }
    const bool usesPassword = authorizationType() == CWAuthorizationTypePassword;
    const QString held = heldPassword();
    _continueWithAnswer(usesPassword && !held.isEmpty()
                            ? std::optional<QString>(held)
                            : _requestAuthorizationWaiting(usesPassword ? CWRemoteSpeakerAuthorizationPassword
                                                                        : CWRemoteSpeakerAuthorizationPasscode),
                        &CWRemoteSpeaker::_connectPairPinWithPasscode);
}

void CWRemoteSpeaker::_connectPairPinWithPasscode(QString passcode)
{
    QVariantMap tokens = _storedLTPKTokens();
    ErrorOr error = CWRTSPPairPinSetup(*rtspConnection(), passcode, tokens);
    if (!error) {
        _storeLTPKTokens(tokens);
        mPairedThisAttempt = true;
    } else if (httpStatusOf(*error) == 500) {
        QVariantMap userInfo = error->userInfo();
        userInfo.insert(FNErrorTitleKey, QStringLiteral("RTSP Password Authorization Error"));
        userInfo.insert(NSLocalizedDescriptionKey, QStringLiteral("The passcode entered for the remote speaker was incorrect."));
        error = Error(CWZizaridErrorDomain, CWRTSPIncorrectPasscodeErrorCode, userInfo);
    }
    _checkConnectionError(error, &CWRemoteSpeaker::_connectPairVerify);
}

void CWRemoteSpeaker::_connectPairVerify()
{
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    if (ErrorOr error = CWRTSPPairVerify(*rtsp, _storedLTPKTokens())) {
        const int status = httpStatusOf(*error);
        if (status == 500 || status == 511) {
            _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectPairPinStart);
            return;
        }
        if (error->is(CWZizaridErrorDomain, -1403)) {
            // Not the receiver we paired with, or it lost our pairing: the user decides whether
            // to pair with it anew.
            QVariantMap &info = error->userInfo();
            info.insert(NSLocalizedRecoverySuggestionErrorKey,
                        QStringLiteral("Choose Pair Again to forget the stored pairing and enter the PIN the speaker "
                                       "shows."));
            info.insert(NSLocalizedRecoveryOptionsErrorKey,
                        QStringList{QStringLiteral("Pair Again"), QStringLiteral("Cancel")});
            info.insert(NSRecoveryAttempterErrorKey,
                        QVariant::fromValue(std::shared_ptr<FNErrorRecoveryAttempter>(
                            std::make_shared<CWRemoteSpeakerPairAgainAttempter>(weakSelf()))));
            _checkConnectionError(error, Step(nullptr));
            return;
        }
        if (error->is(CWZizaridErrorDomain, -1300)) {
            // The connection failed or the receiver stopped answering: OPTIONS would only wait
            // out the same time again.
            _checkConnectionError(error, Step(nullptr));
            return;
        }
        // Other receivers answer pair-verify without needing it: go on as an AirPlay 1 session.
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s pair verify failed, going on: %s", qUtf8Printable(description()),
                     qUtf8Printable(error->debugDescription()));
    }
    const ErrorOr options = rtsp->rtspOptions();
    if (options && options->is(CWZizaridErrorDomain, CWRTSPAuthorizationErrorCode)) {
        _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectPairPinStart);
        return;
    }
    _checkConnectionError(options, &CWRemoteSpeaker::_connectAnnounce);
}

void CWRemoteSpeaker::_connectAuthSetup()
{
    _checkConnectionError(CWRTSPAuthSetup(*rtspConnection()), &CWRemoteSpeaker::_connectOptions);
}
