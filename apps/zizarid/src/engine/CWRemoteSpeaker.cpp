/*
 * Takes one remote speaker from idle through connecting and connected back to idle. `connect`
 * checks on the main thread whether an attempt makes sense; then steps on the command thread each
 * queue the next through `_checkConnectionError`, until `_connectFinishOnMainThread` opens the
 * audio path and starts the timers. Volume, metadata and poll requests share that command thread,
 * while audio batches go straight to the RTP connection under `mPacketPathLock`. `disconnect`
 * drops what is queued and queues a teardown, whose end makes the speaker idle again. Generation
 * numbers let work of an abandoned attempt recognise itself and stop.
 */
#include "engine/CWRemoteSpeaker.h"

#include "zirorez/au_time.h"
#include "engine/CWAP2AudioSealer.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPMetadataSerializer.h"
#include "engine/CWRTSPPairingSteps.h"
#include "engine/CWRTSPTimingListener.h"
#include "engine/CWRealtimeLock.h"
#include "engine/CWRemoteSpeakerKeychain.h"
#include "engine/CWRemoteSpeakerVolume.h"
#include "virirez/FNError.h"
#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"
#include "shell/CWPreferences.h"
#include "shell/CWStatisticsManager.h"
#include "shell/SVPasswordPromptService.h"
#include "shell/SVPasswordWindowController.h"
#include "speakers/SVImages.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNError.h"
#include "virirez/FNGuiCategories.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"
#include "virirez/FNStackTrace.h"
#include "virirez/FNThreads.h"

#include <chrono>
#include <cmath>
#include <thread>

// Threads of the fields: the record, the state, the timer, the volume bookkeeping, the password
// prompt flag and the partner belong to the main thread. mAddress and mControlAddress are written
// by the chain on the command thread before the connect finishes, and read after that on the
// main thread and the command thread (teardown). The connections are swapped atomically: the
// packet path, the resend path and queued requests each take the one that is current.

namespace {

const QString kSeqNoKey = QStringLiteral("seqno");
const QString kVolKey = QStringLiteral("vol");

// One lock for all speakers: it guards `lastConnectSlot`, which the command threads of several
// speakers may want at the same time.
std::mutex &connectSlotLock()
{
    static std::mutex lock;
    return lock;
}

double &lastConnectSlot()
{
    // Far in the past, so that the first speaker to connect gets the present moment as its slot
    // and does not wait.
    static double slot = -1.0e9;
    return slot;
}

QString stateText(uint32_t state)
{
    return QString::number(state, 16).toUpper();
}

QString addressesText(const QList<QByteArray> &addresses)
{
    QStringList texts;
    for (const QByteArray &address : addresses)
        texts.append(FNStringForIPAddress(address));
    return QLatin1Char('(') + texts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

CWStatisticsObject addressObject(const QByteArray &address)
{
    return CWStatisticsObject::address(address.constData(), std::size_t(address.size()));
}

Error titledError(const QString &domain, qint64 code, const QString &title, const QString &description,
                  QVariantMap userInfo = {})
{
    // The description goes in as an argument of "%@" and not as the format itself, so a percent
    // sign in it is not taken for a placeholder.
    return errorWithDomain(domain, code, userInfo, title, QStringLiteral("%@"), description);
}

// The connection of a session that was up broke, or the receiver stopped answering on it: the
// receiver was lost, not unreachable, and the user is told so.
Error lostConnectionError(const Error &connectionError)
{
    // The cause is kept twice: its text is put into the message for the user, and the error itself
    // travels along under NSUnderlyingErrorKey.
    return errorWithDomain(CWZizaridErrorDomain, -1600, {{NSUnderlyingErrorKey, QVariant::fromValue(connectionError)}},
                           QStringLiteral("RTSP Connection Lost"),
                           QStringLiteral("The connection to the remote speaker was lost (%@). Check the remote speaker and try again."),
                           connectionError.localizedDescription());
}

} // namespace

QByteArray CWRemoteSpeakerArtworkPNGData(const QImage &image)
{
    return ks_PNGDataWithoutProfile(ks_squareBitmapWithDimension(image, 512, 1.0));
}

// Construction.

std::shared_ptr<CWRemoteSpeaker> CWRemoteSpeaker::speakerWithNetServices(
    const QList<CWServiceRecordRef> &services, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
    CWRemoteSpeakerRTSPDelegate *rtspDelegate)
{
    // Callbacks all through this class take `self()` or `weakSelf()`, which need the speaker to be
    // owned by a shared_ptr from the start.
    return std::make_shared<CWRemoteSpeaker>(Private{}, services, std::move(metadataProvider), rtspDelegate);
}

CWRemoteSpeaker::CWRemoteSpeaker(Private, const QList<CWServiceRecordRef> &services,
                                 std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
                                 CWRemoteSpeakerRTSPDelegate *rtspDelegate)
    : CWRemoteSpeakerRecord(services),
      mMetadataProvider(std::move(metadataProvider)),
      mThread(std::make_unique<CWCommandThread>()),
      _rtspDelegate(rtspDelegate)
{
    mThread->addBlock([threadName = QStringLiteral("com.rizudoza.CWRemoteSpeaker.commandThread.%1").arg(name())] {
        ks_setThreadName(threadName);
    });
    // An offset is taken over only when it is finite and between -1 and 1. Any other is logged and
    // the speaker keeps the offset it was built with.
    const float offset = CWPreferences::sharedPrefs().syncOffsetForSpeaker(longIdentifier());
    // A value from the preferences file that is no number must not reach the latency either.
    if (!std::isfinite(offset) || std::fabs(offset) > 1.0f)
        FNLogError(QString::asprintf("Bad sync offset %f %s", double(offset), qUtf8Printable(longIdentifier())));
    else
        _setOwnSyncOffset(offset);
}

CWRemoteSpeaker::~CWRemoteSpeaker()
{
    // Observers, timers and the control registration go first so that nothing calls in any more.
    // The command thread goes next, before the connections are closed, because its commands use
    // them.
    mCloseObserver.removeAll();
    mMetadataObserver.removeAll();
    _stopPolling();
    _deregisterControlAddress();
    mThread.reset();
    // The exchange takes the pointer out of the member, so that whoever loads it from here on
    // finds none. The statistics let go of the object before it is closed.
    if (const auto rtp = mRTPConnection.exchange(nullptr)) {
        CWStatisticsManager::sharedManager().deregisterObject(rtp.get(), statisticsKey());
        rtp->close();
    }
    if (const auto rtsp = mRTSPConnection.exchange(nullptr)) {
        CWStatisticsManager::sharedManager().deregisterObject(rtsp.get(), statisticsKey());
        rtsp->close();
    }
    _pairedSpeaker.reset();
}

QString CWRemoteSpeaker::description() const
{
    return QStringLiteral("<%1: %2: %3 %4>")
        .arg(QStringLiteral("CWRemoteSpeaker"), QString::asprintf("%p", static_cast<const void *>(this)), name(),
             addressesText(netServiceAddresses()));
}

QString CWRemoteSpeaker::displayName() const
{
    const QString group = audioGroupName();
    return isStereoPaired() && !group.isNull() ? group : name();
}

QString CWRemoteSpeaker::scriptingIdentifier() const
{
    const QString group = audioGroupName();
    // A stereo pair is addressed as one target, by its tight sync ID and group name joined with
    // "@"; a speaker on its own, or a pair whose group has no name, goes by its long identifier.
    if (isStereoPaired() && !group.isNull())
        return QStringLiteral("%1@%2").arg(tightSyncID(), group);
    return longIdentifier();
}

QIcon CWRemoteSpeaker::icon() const
{
    if (isDezovurOdarazar())
        return SVImageNamed(imageNameForMachine(dezovurOdarazarMachine()));
    return SVImageNamed(imageNameForAirplayModel(airplayModel()));
}

const CWRemoteSpeakerRecord *CWRemoteSpeaker::stereoPartnerRecord() const
{
    // The cabinet keeps the partner alive while it is paired.
    return _pairedSpeaker.lock().get();
}

void CWRemoteSpeaker::setPairedSpeaker(const std::shared_ptr<CWRemoteSpeaker> &speaker)
{
    _pairedSpeaker = speaker;
    // A new partner takes over this speaker's volume at once. A null `speaker` only ends the link
    // on this side; the former partner's own link is not touched.
    if (speaker)
        speaker->setVolume(volume());
}

void CWRemoteSpeaker::setSyncOffset(float syncOffset)
{
    _setOwnSyncOffset(syncOffset);
    if (isStereoPaired()) {
        if (const auto partner = pairedSpeaker())
            partner->_setOwnSyncOffset(syncOffset);
    }
}

void CWRemoteSpeaker::_setOwnSyncOffset(float syncOffset)
{
    // Kept twice: the base class holds the value for the main thread, and the atomic copy is what
    // `controlConnectionLatencyAdjustment` returns.
    CWSpeaker::setSyncOffset(syncOffset);
    mLatencyAdjustment.store(syncOffset);
}

void CWRemoteSpeaker::setDodovevazuRemoteAuthToken(const QString &token)
{
    mDodovevazuRemoteAuthToken = token;
}

QString CWRemoteSpeaker::activeRemoteID() const
{
    const auto rtsp = rtspConnection();
    return rtsp ? rtsp->activeRemoteID() : QString();
}

void CWRemoteSpeaker::willTerminate()
{
    disconnect();
}

void CWRemoteSpeaker::handleScriptConnectToSpeakers(const QVariantMap &arguments)
{
    const QVariant password = arguments.value(QStringLiteral("password"));
    // Only a string with something in it counts as given; an empty one or another type is treated
    // like no password at all.
    const bool given = password.typeId() == QMetaType::QString && !password.toString().isEmpty();
    if (given)
        setPassword(password.toString(), false);
    // A script that gives no password is not asked for one in a window that nobody may be there
    // to answer: it uses the stored password, and without one the connect fails at once with the
    // error that says a password is needed.
    connectWithAutoStart(false, !given);
}

// Connecting.

ErrorOr CWRemoteSpeaker::_verifyNetServiceRecord() const
{
    // A record without a "tp" entry passes; one that has the entry must name UDP in it, since the
    // audio is sent over RTP datagrams.
    const auto tp = txtRecord().constFind(QStringLiteral("tp"));
    if (tp != txtRecord().cend() && !tp.value().contains("UDP"))
        return titledError(CWZizaridErrorDomain, -1800, QString(), QString());
    if (personality().audioFormat() == CWAudioFormatNone)
        return titledError(CWZizaridErrorDomain, -1900, QString(), QString());
    return std::nullopt;
}

void CWRemoteSpeaker::connect()
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s %s: %s", qUtf8Printable(description()), __func__,
                 qUtf8Printable(stateText(mState)));
    // While the password prompt is open the state is still idle, so the flag is needed beside it:
    // otherwise a second call would open a second prompt.
    if (mState != CWSpeakerStateIdle || mAwaitingPassword)
        return;

    // This check and those that follow come before any change of state, so a refusal leaves the
    // speaker idle and a later connect starts from the beginning.
    if (const ErrorOr error = _verifyNetServiceRecord()) {
        reportErrorToDelegate(*error);
        return;
    }
    if (FNIsFirewallGoingToCauseProblems()) {
        reportErrorToDelegate(titledError(
            CWZizaridErrorDomain, -2000, QStringLiteral("Firewall Error"),
            QStringLiteral("It appears that a firewall is preventing Zizarid from connecting to the speaker. Please "
                           "check your firewall settings and try again.")));
        return;
    }
    if (isStereoPaired() && isBadHomepodVersionForPairing()) {
        reportErrorToDelegate(titledError(
            CWZizaridErrorDomain, -2800, QStringLiteral("Incompatible Speaker Firmware"),
            QStringLiteral("In order to send audio to stereo paired Homepod speakers, those speakers must have firmat "
                           "15.4 or higher installed. Please update the Homepod firmware version using the Apple Home "
                           "app and try again.")));
        return;
    }

    // A password is looked for only if the speaker wants one, none is held and no remote auth
    // token is set. The order is keychain, then an error if nobody may be asked, then the prompt.
    if (heldPassword().isEmpty() && authorizationType() == CWAuthorizationTypePassword && mDodovevazuRemoteAuthToken.isEmpty()) {
        const std::optional<QString> stored = CWRemoteSpeakerKeychain::passwordForSpeaker(*this);
        if (stored && !stored->isEmpty()) {
            // Marked as coming from the keychain, so that `_checkConnectionError` removes the
            // stored password if the receiver refuses it.
            setPassword(*stored, true);
        } else if (isNonInteractive()) {
            reportErrorToDelegate(titledError(
                NSCocoaErrorDomain, 3072, QStringLiteral("Connect to Speaker Error"),
                QStringLiteral("This speaker requires a password. Please connect to the speaker directly from Zizarid "
                               "once to save the password.")));
            return;
        } else {
            // The prompt answers later, on the main thread; the connect goes on from there. A
            // switch-off meanwhile withdraws it, and it answers none.
            mAwaitingPassword = true;
            const std::uint64_t prompt = speakerRequestsAuthorization(
                CWRemoteSpeakerAuthorizationPassword, [weak = weakSelf()](const std::optional<QString> &answer) {
                    // The prompt may outlast the speaker, so the callback holds it weakly and does
                    // nothing once it is gone.
                    const auto self = weak.lock();
                    if (!self)
                        return;
                    self->mAwaitingPassword = false;
                    self->mPasswordPrompt = 0;
                    // The state is checked again because the answer may come much later. No answer
                    // leaves the speaker idle without an error.
                    if (!answer || self->mState != CWSpeakerStateIdle)
                        return;
                    self->setPassword(*answer, false);
                    self->_connectWithCheckedPassword();
                });
            // A prompt that answered at once has already cleared the flag.
            if (mAwaitingPassword)
                mPasswordPrompt = prompt;
            return;
        }
    }
    _connectWithCheckedPassword();
}

void CWRemoteSpeaker::_connectWithCheckedPassword()
{
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    // Done before the old connection is taken out, so that a late close of the last session is no
    // longer heard.
    mCloseObserver.removeAll();
    if (const auto old = mRTSPConnection.exchange(nullptr))
        statistics.deregisterObject(old.get(), statisticsKey());

    // Without a delegate the two identifiers stay null and the port stays 0, and the connection is
    // made with those.
    QString dacpIdentifier;
    QString instanceIdentifier;
    int32_t remotePort = 0;
    if (_rtspDelegate) {
        dacpIdentifier = _rtspDelegate->speakerRequestsDACPIdentifier(*this);
        instanceIdentifier = _rtspDelegate->speakerRequestsInstanceIdentifier(*this);
        remotePort = _rtspDelegate->speakerDodovevazuRemotePortNumber(*this);
    }
    auto rtsp = std::make_shared<CWRTSPConnection>(&personality(), as<CWRTSPConnectionPasswordDelegate>(),
                                                   mDodovevazuRemoteAuthToken, dacpIdentifier, instanceIdentifier,
                                                   remotePort, name());
    if (mRTSPTimeouts)
        rtsp->_setTimeouts(*mRTSPTimeouts);
    // Observes this one connection object and holds the speaker weakly, so the observer does not
    // keep it alive.
    mCloseObserver.observe(CWRTSPConnectionDidCloseNotification, rtsp.get(),
                           [weak = weakSelf()](const Notification &notification) {
                               if (const auto self = weak.lock())
                                   self->rtspConnectionDidClose(notification);
                           });
    statistics.registerObject(rtsp.get(), statisticsKey());
    statistics.resetSpeaker(statisticsKey());
    // Stored before `_connectInitiate` is queued: the steps take the connection from the member
    // and use it without testing for null.
    mRTSPConnection.store(std::move(rtsp));

    setSpeakerState(CWSpeakerStateConnecting);
    mThread->addCommandWithTarget(self(), &CWRemoteSpeaker::_connectInitiate);

    // The partner follows an eighth of a second later with the same sync offset, and is held
    // weakly until then. If it schedules this speaker in turn, `connect` finds the state no longer
    // idle and returns.
    if (isStereoPaired()) {
        if (const auto partner = pairedSpeaker()) {
            const float offset = syncOffset();
            RunLoop::main().performAfterDelay(0.125, std::weak_ptr<CWRemoteSpeaker>(partner),
                                              std::function<void(CWRemoteSpeaker &)>([offset](CWRemoteSpeaker &speaker) {
                                                  speaker._setOwnSyncOffset(offset);
                                                  speaker.connect();
                                              }));
        }
    }
}

double CWRemoteSpeaker::_nextConnectSlot(double now, double &lastSlot)
{
    // Slots lie half a second apart and at most ten seconds ahead. With the last slot at 100.0, a
    // speaker coming at 100.1 gets 100.5 and one at 100.2 gets 101.0. With the last slot at 112.0
    // and the time 100.0, the cap gives 110.0, so speakers past the cap can share a moment.
    const double slot = std::min(std::max(lastSlot + 0.5, now), now + 10.0);
    lastSlot = slot;
    return slot;
}

void CWRemoteSpeaker::_delayMultipleSimultaneousSpeakers()
{
    double slot = 0.0;
    {
        // Held only while the slot is taken, not during the wait, so that other speakers can take
        // theirs meanwhile.
        std::lock_guard lock(connectSlotLock());
        slot = _nextConnectSlot(au_now(), lastConnectSlot());
    }
    // Short sleeps, so that a disconnect meanwhile ends the wait.
    for (double now = au_now(); now < slot && !_isStaleStep(); now = au_now())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(slot - now, 0.05)));
}

bool CWRemoteSpeaker::_isStaleStep() const
{
    // Asks about the command that is running now, so it has a meaning only on the command thread.
    // Work that moves to another thread has to take the generation along, as `_connectFinish`
    // does.
    return mThread->isStale(mThread->runningGeneration());
}

void CWRemoteSpeaker::_connectInitiate()
{
    _delayMultipleSimultaneousSpeakers();
    // The wait above also ends when the attempt is given up, so the reason it ended has to be
    // checked before anything is sent.
    if (_isStaleStep())
        return;
    mPairedThisAttempt = false;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s initiating RTSP connection", qUtf8Printable(description()));
    if (FNDebugCenter::sharedCenter().isDebuggerActive(FNNetworkActivityChannel)) {
        QString lines;
        for (auto it = txtRecord().cbegin(); it != txtRecord().cend(); ++it)
            lines += QStringLiteral("\t%1 = %2\n").arg(it.key(), QString::fromUtf8(it.value()));
        FNLogDebuggerMessage(FNNetworkActivityChannel, QStringLiteral("%1 TXTRecord:\n%2").arg(description(), lines));
    }

    // Held for the whole loop: the member may be swapped by the main thread, but this attempt
    // stays with the connection it began on.
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    const QList<QByteArray> addresses = netServiceAddresses();
    ErrorOr lastError;
    if (addresses.isEmpty()) {
        // Nothing to connect to: say so, instead of waiting in the connecting state for ever.
        lastError = CWRTSPError::connectionError(
            QStringLiteral("Zizarid could not find a network address for the remote speaker \"%1\".").arg(name()));
    }
    // Addresses are tried in their order until one connects. An error is kept only until the next
    // try, so the user hears about the last address.
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        if (_isStaleStep())
            return;
        // Raised for each address, so that `rtspConnectionDidClose` can tell a late close from an
        // earlier address from one that concerns the present connection.
        rtsp->incrementConnectionSequenceNumber();
        _setAddress(addresses[i]);
        lastError = rtsp->connect();
        if (!lastError)
            break;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s error from address (%ld): %s", qUtf8Printable(description()), long(i),
                     qUtf8Printable(lastError->debugDescription()));
        // One second between two addresses, in 20 slices of 50 ms so that a disconnect need not
        // wait it out. After the last address there is no pause.
        if (i + 1 < addresses.size()) {
            for (int slice = 0; slice < 20 && !_isStaleStep(); ++slice)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (lastError) {
        // No step follows a failure; the typed null only picks the overload for steps without an
        // argument.
        _checkConnectionError(lastError, Step(nullptr));
        return;
    }

    // The first that applies wins: AirPlay 2, then pair verify, then auth-setup, then plain
    // OPTIONS. Each branch only queues its first step, so this command ends before the handshake
    // begins.
    if (_connecting_WantsAP2()) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s doing AirPlay 2 connect", qUtf8Printable(description()));
        _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectAP2);
    } else if (_connecting_WantsPairVerify()) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s doing pair verify handshake", qUtf8Printable(description()));
        // With a stored pairing the keys are verified straight away; without one the PIN exchange
        // has to come first.
        _checkConnectionError(std::nullopt, _hasStoredAirPlay1Pairing() ? &CWRemoteSpeaker::_connectPairVerify
                                                                        : &CWRemoteSpeaker::_connectPairPinStart);
    } else if (_connecting_WantsAuthSetup()) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s doing auth-setup connect", qUtf8Printable(description()));
        _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectAuthSetup);
    } else {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s doing OPTIONS connect", qUtf8Printable(description()));
        _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectOptions);
    }
}

QVariantMap CWRemoteSpeaker::_storedLTPKTokens() const
{
    return CWPreferences::sharedPrefs().ltpkTokensForSpeaker(longIdentifier()).value_or(QVariantMap());
}

void CWRemoteSpeaker::_storeLTPKTokens(const QVariantMap &tokens)
{
    CWPreferences::sharedPrefs().setLTPKTokens(tokens, longIdentifier());
}

void CWRemoteSpeaker::_connectAP2()
{
    // A copy of the stored tokens goes in and is saved only after success, so a failed handshake
    // leaves the stored ones as they were.
    QVariantMap tokens = _storedLTPKTokens();
    bool needsPasscode = false;
    const ErrorOr error = rtspConnection()->rtspAP2Begin(tokens, needsPasscode);
    if (error) {
        _checkConnectionError(error, Step(nullptr));
        return;
    }
    _storeLTPKTokens(tokens);
    if (!needsPasscode) {
        _checkConnectionError(std::nullopt, &CWRemoteSpeaker::_connectOpenRTP);
        return;
    }
    // Waits for the user here, on the command thread, so nothing else queued for this speaker runs
    // until the passcode is there or the prompt is closed.
    _continueWithAnswer(_requestAuthorizationWaiting(CWRemoteSpeakerAuthorizationPasscode),
                        &CWRemoteSpeaker::_connectAP2WithPasscode);
}

void CWRemoteSpeaker::_continueWithAnswer(const std::optional<QString> &answer, StringStep next)
{
    // No answer means that the user declined or the attempt was given up: the speaker goes off
    // without an error message.
    if (!answer) {
        _disconnectOnMainThread();
        return;
    }
    setPassword(*answer, false);
    _checkConnectionError(std::nullopt, next, *answer);
}

void CWRemoteSpeaker::_connectAP2WithPasscode(QString passcode)
{
    QVariantMap tokens = _storedLTPKTokens();
    // The receiver's old identity and key are taken out before the passcode exchange, so that it
    // does not start from a pairing being replaced. The stored tokens still have them until the
    // exchange succeeds.
    tokens.remove(kCWAP2CredentialAccessoryID);
    tokens.remove(kCWAP2CredentialAccessoryLTPK);
    const ErrorOr error = rtspConnection()->rtspAP2ContinueWithPasscode(passcode, tokens);
    if (!error)
        _storeLTPKTokens(tokens);
    _checkConnectionError(error, &CWRemoteSpeaker::_connectOpenRTP);
}

void CWRemoteSpeaker::_connectOptions()
{
    // The request is made first, here on the command thread; its result then decides whether the
    // next step is queued or the error reported.
    _checkConnectionError(rtspConnection()->rtspOptions(), &CWRemoteSpeaker::_connectAnnounce);
}

void CWRemoteSpeaker::_connectAnnounce()
{
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    // The receiver must decrypt with the key the shared packets are really encrypted with.
    if (const auto fanOut = CWSpeakerAudioFanOut::sharedFanOut()) {
        rtsp->setAudioKey(fanOut->rsaAESKey(), fanOut->aesIV());
        // Our own receiver names its key. When that is not the key the audio key is wrapped for,
        // it could not unwrap it: this session goes in the clear, which every receiver takes.
        const QByteArray theirs = dezovurOdarazarKeyFingerprint();
        if (personality().audioFormat() == CWAudioFormatEncryptedALAC && isDezovurOdarazar() && !theirs.isEmpty()
            && theirs != fanOut->receiverKeyFingerprint()) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s holds another key than the one the audio key is wrapped for: unencrypted",
                         qUtf8Printable(description()));
            // Must happen before `rtspAnnounce`: the connection was given a pointer to this
            // personality, and the announce has to go out under the format that is then used.
            personality().setAudioFormat(CWAudioFormatALAC);
        }
    }
    ErrorOr error = rtsp->rtspAnnounce();
    // A 400 to the announce is told as the HomeKit access error, which replaces the general one;
    // other failures are passed on unchanged.
    if (error && error->is(CWZizaridErrorDomain, -1500) && httpStatusOf(*error) == 400) {
        error = CWRTSPError::homeKitAccessError();
    }
    _checkConnectionError(error, &CWRemoteSpeaker::_connectSetup);
}

void CWRemoteSpeaker::_connectSetup()
{
    _checkConnectionError(rtspConnection()->rtspSetup(), &CWRemoteSpeaker::_connectTimeSig);
}

void CWRemoteSpeaker::_connectTimeSig()
{
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    CWRTPTimeSignature signature;
    signature.normalPlayTime = 0.0f;
    const QByteArray random = ks_randomDataOfLength(2);
    // Two random bytes give a start between 0 and 8191, far below the 16-bit wrap: 0xAB and 0xCD
    // make 43981, and 43981 % 8192 is 3021. The casts to uint8_t keep bytes from 0x80 up from
    // being extended as negative numbers.
    signature.sequence = uint16_t((uint8_t(random.at(0)) << 8 | uint8_t(random.at(1))) % 8192);
    signature.timestamp = 0;
    const ErrorOr error = rtsp->rtspRecord(signature);
    // Read once the record request has been answered; a 0 here makes the connect finish warn that
    // no speakers are attached.
    mOutputType.store(rtsp->audioJackStatus());
    _checkConnectionError(error, &CWRemoteSpeaker::_connectOpenRTP);
}

void CWRemoteSpeaker::_connectOpenRTP()
{
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    // The teardown closes the last session's RTP connection but leaves it in the member, so it is
    // taken out and deregistered here.
    if (const auto old = mRTPConnection.exchange(nullptr)) {
        statistics.deregisterObject(old.get(), statisticsKey());
        old->close();
    }
    auto rtp = std::make_shared<CWRTPConnection>(mAddress, &personality(), as<CWRTPConnectionDelegate>(),
                                                 &CWAP2PacketSealerWithKey);
    // The key has to be set before `openWithState`, so that the connection is ready to seal
    // packets from its first one.
    if (!rtsp->ap2SharedKey().isEmpty())
        rtp->setAP2SharedKey(rtsp->ap2SharedKey());
    statistics.registerObject(rtp.get(), statisticsKey());
    const CWRTPStartState state = rtsp->rtpInitialState();
    // Registered with the control listener when the session opens (main thread).
    mControlAddress = _addressWithPortNumber(state.controlPort);
    const ErrorOr error = rtp->openWithState(state);
    // Stored even if opening failed: the error leads to a disconnect, and its teardown finds the
    // connection here and closes it.
    mRTPConnection.store(std::move(rtp));
    _checkConnectionError(error, &CWRemoteSpeaker::_connectFinish);
}

void CWRemoteSpeaker::_connectFinish()
{
    // The generation is read here, while the command runs, and carried to the main thread, which
    // cannot ask for it itself.
    DispatchQueue::main().async([self = self(), generation = mThread->runningGeneration()] {
        self->_connectFinishOnMainThread(generation);
    });
}

void CWRemoteSpeaker::_checkConnectionError(const ErrorOr &error, Step next)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s %s %s", __func__, qUtf8Printable(description()),
                 error ? qUtf8Printable(error->debugDescription()) : "(no error)");
    // The joint between two steps. Success queues the next step under the same generation, so a
    // disconnect in between drops it; a failure is logged and goes to the main thread. A null
    // `next` without an error just ends the chain.
    const uint32_t generation = mThread->runningGeneration();
    if (!error) {
        if (next)
            mThread->addBlockForGeneration(generation, [self = self(), next] { ((*self).*next)(); });
        return;
    }
    // An attempt that was disconnected meanwhile has nothing more to say.
    if (mThread->isStale(generation))
        return;
    FNLogError(*error);
    bool passwordFromKeychain = false;
    {
        // Only the flag is copied under the lock; the keychain work below waits for the main
        // thread, which may want this lock itself.
        std::lock_guard lock(mPasswordLock);
        passwordFromKeychain = mPasswordIsKeychain;
    }
    // Waits for the main thread, so the main thread must not in turn wait for this command, or
    // both would stand still.
    if (error->is(CWZizaridErrorDomain, CWRTSPAuthorizationErrorCode) && passwordFromKeychain)
        DispatchQueue::main().sync([this] { CWRemoteSpeakerKeychain::removePasswordForSpeaker(*this); });
    DispatchQueue::main().async([self = self(), error = *error, generation] {
        // Asked once more on the main thread, because a disconnect may have run there while this
        // block was waiting.
        if (!self->mThread->isStale(generation))
            self->reportConnectionError(error);
    });
}

void CWRemoteSpeaker::_checkConnectionError(const ErrorOr &error, StringStep next, const QString &argument)
{
    if (error) {
        _checkConnectionError(error, Step(nullptr));
        return;
    }
    // The block keeps its own copy of the argument, since the caller's string may be gone when the
    // step runs.
    mThread->addBlockForGeneration(mThread->runningGeneration(),
                                   [self = self(), next, argument] { ((*self).*next)(argument); });
}

void CWRemoteSpeaker::_connectFinishOnMainThread(uint32_t generation)
{
    // A disconnect may have come between the last step and this block; then nothing of the session
    // may be opened.
    if (mState != CWSpeakerStateConnecting || mThread->isStale(generation))
        return;
    setSpeakerState(CWSpeakerStateConnected);
    // An observer may have switched the speaker off already.
    if (mState != CWSpeakerStateConnected)
        return;
    // A null text stands for the present volume and mute, so the receiver starts from what is
    // shown here.
    _setVolumeOnThread(QString());
    RunLoop::main().performAfterDelay(
        kVolumeConfirmDelay, weakSelf(),
        std::function<void(CWRemoteSpeaker &)>([session = std::weak_ptr<CWRTSPConnection>(rtspConnection())](CWRemoteSpeaker &speaker) {
            // Only the session that opened: a later one sends its own.
            if (speaker.mState == CWSpeakerStateConnected && speaker.rtspConnection() == session.lock())
                speaker._setVolumeOnThread(QString());
        }));
    _registerControlAddress();
    // The path is opened before the speaker joins the fan-out; the other way round, the first
    // batches would be thrown away by `processPacketList`.
    queue().sync([this] {
        setConnected(true);
        std::lock_guard lock(mPacketPathLock);
        mPacketPathOpen = true;
    });
    if (const auto fanOut = CWSpeakerAudioFanOut::sharedFanOut())
        fanOut->addSpeaker(as<CWSpeakerAudioProcessorProtocol>());
    _queueRTSPRequest([](CWRTSPConnection &rtsp) { return rtsp.rtspSetIndeterminateProgress(); });
    // What is playing now is sent at once, and the observer then sends each later change.
    if (mMetadataProvider) {
        _sendMetadata();
        mMetadataObserver.observe(CWSpeakerMetadataProviderDidUpdateNotification, mMetadataProvider->notificationObject(),
                                  [weak = weakSelf()](const Notification &notification) {
                                      if (const auto self = weak.lock())
                                          self->_metadataChanged(notification);
                                  });
    }
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Starting RTSP poller...");
    // A poll of the last session that the disconnect dropped before it ran never cleared this.
    mPollQueued = false;
    const auto rtsp = rtspConnection();
    mRTSPPollTimer = Timer::scheduledTimerWithNonretainedTarget(
        self(), std::function<void(CWRemoteSpeaker &, Timer &)>([](CWRemoteSpeaker &speaker, Timer &timer) {
            speaker.pollRTSP(&timer);
        }),
        rtsp && rtsp->isAP2() ? 2.0 : kAirPlay1PollInterval);
    // Watching needs the receiver's timing port, so without one the silence check does not run and
    // the polls alone notice a loss.
    if (rtsp && rtsp->timingPort() != 0) {
        mWatchedTimingAddress = CWSocketAddress::fromBytes(rtsp->address()).withPort(rtsp->timingPort());
        CWRTSPTimingListener::sharedListener().watchAddress(mWatchedTimingAddress);
        // Stands in for the last request until the first one arrives, so the silence is measured
        // from here.
        mWatchStartTime = au_now();
        mSilenceTimer = Timer::scheduledTimerWithNonretainedTarget(
            self(), std::function<void(CWRemoteSpeaker &, Timer &)>([](CWRemoteSpeaker &speaker, Timer &timer) {
                speaker.checkReceiverTakesAudio(&timer);
            }),
            1.0);
    }
    if (mOutputType.load() == 0)
        // A warning: the speaker stays connected and plays as soon as the receiver has speakers.
        reportErrorToDelegate(titledError(CWZizaridErrorDomain, -1305, QStringLiteral("RAOP No Speakers Attached Warning"),
                                          QString(), {{FNErrorIsWarning, true}}));
}

// Disconnecting.

void CWRemoteSpeaker::disconnect()
{
    // May be called in any state. An open prompt is closed whatever the state; the audio path,
    // timers and observers are undone only for a connected speaker; and unless it was connecting
    // or connected, nothing is torn down.
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Remote speaker %s disconnecting, called from %s", qUtf8Printable(description()),
                 qUtf8Printable(FNStackTrace::fromCurrentStack().description()));
    {
        // A command waiting for the user's answer gives up now.
        std::lock_guard lock(mPromptLock);
        // The window lives on the stack of `_requestAuthorizationWaiting`, which clears this
        // pointer under the same lock, so it cannot vanish during the call.
        if (mOpenPrompt)
            mOpenPrompt->close();
    }
    if (mAwaitingPassword) {
        // Switched off while asking for the password to connect with: the prompt goes, and the
        // answer it gives for that (none) connects nothing.
        SVPasswordPromptService::sharedService().cancelPrompt(std::exchange(mPasswordPrompt, 0));
        mAwaitingPassword = false;
    }
    // Kept from before the change of state: the teardown has to know whether a session was really
    // up.
    const uint32_t state = mState;
    if (state == CWSpeakerStateConnected) {
        // Once this returns, the batch in progress has been sent and later ones are turned away,
        // even though the fan-out still knows the speaker for a moment.
        queue().sync([this] {
            setConnected(false);
            std::lock_guard lock(mPacketPathLock);
            mPacketPathOpen = false;
        });
        _deregisterControlAddress();
        _stopPolling();
        mMetadataObserver.removeAll();
        if (const auto fanOut = CWSpeakerAudioFanOut::sharedFanOut())
            fanOut->removeSpeaker(as<CWSpeakerAudioProcessorProtocol>());
        if (const auto rtsp = rtspConnection())
            rtsp->setRTPTimestamp(0);
    }
    if (state != CWSpeakerStateConnected && state != CWSpeakerStateConnecting)
        return;
    // Removed first, so that the close at the end of the teardown does not come back as another
    // disconnect.
    mCloseObserver.removeAll();
    // Has to come before the teardown is queued, or it would drop that as well and the speaker
    // would stay in the disconnecting state.
    mThread->removeAllPendingCommands();
    setSpeakerState(CWSpeakerStateDisconnecting);
    mThread->addCommandWithTarget(self(), &CWRemoteSpeaker::_disconnectWithTeardown, state == CWSpeakerStateConnected);
    // The teardown runs after the command in flight, and a receiver that stopped answering
    // would hold both for their whole reply time-outs: past the grace, the session's socket is
    // shut and both end at once. The connection is never used again once it is being torn down.
    if (const auto rtsp = rtspConnection())
        RunLoop::main().performAfterDelay(kTeardownGrace, [weak = std::weak_ptr<CWRTSPConnection>(rtsp)] {
            if (const auto connection = weak.lock())
                connection->abort();
        });

    // Only a disconnect that started here reaches the partner: the partner's own disconnect then
    // finds this speaker no longer active, so the two do not tell each other for ever.
    if (isStereoPaired()) {
        if (const auto partner = pairedSpeaker())
            RunLoop::main().performAfterDelay(0.125, std::weak_ptr<CWRemoteSpeaker>(partner),
                                              std::function<void(CWRemoteSpeaker &)>(
                                                  [](CWRemoteSpeaker &speaker) { speaker.disconnect(); }));
    }
}

void CWRemoteSpeaker::_disconnectOnMainThread()
{
    DispatchQueue::main().async([self = self(), generation = mThread->runningGeneration()] {
        // The generation was taken when the block was queued, so a session begun since then is not
        // switched off by it.
        if (!self->mThread->isStale(generation))
            self->disconnect();
    });
}

void CWRemoteSpeaker::_disconnectWithTeardown(bool wasConnected)
{
    const std::shared_ptr<CWRTSPConnection> rtsp = rtspConnection();
    // The teardown request needs the RTSP connection, so that is closed last. An attempt that
    // never finished connecting sends no such request.
    if (wasConnected && rtsp)
        rtsp->rtspTeardown();
    if (const auto rtp = rtpConnection())
        rtp->close();
    if (rtsp)
        rtsp->close();
    // Idle comes last, since from then on `connect` is accepted again and an observer may call it
    // at once; the service record has been reloaded by then.
    DispatchQueue::main().async([self = self()] {
        self->reloadNetService();
        self->setSpeakerState(CWSpeakerStateIdle);
    });
}

void CWRemoteSpeaker::reportConnectionError(const Error &error)
{
    // The cause is reported while the speaker is still in the state where it failed; the
    // disconnect after it would otherwise hide what happened.
    reportErrorToDelegate(error);
    disconnect();
}

void CWRemoteSpeaker::reportErrorToDelegate(const Error &error)
{
    if (error.domain() == CWZizaridErrorDomain) {
        if (error.code() == -1300) {
            noteSpeakerDeserted();
        } else if (error.code() == CWRTSPAuthorizationErrorCode) {
            // A refused password is forgotten in the keychain and in memory, so that the next
            // connect looks for a new one instead of failing with the same.
            CWRemoteSpeakerKeychain::removePasswordForSpeaker(*this);
            setPassword(QString(), false);
        }
    }
    CWSpeaker::reportErrorToDelegate(error);
}

void CWRemoteSpeaker::noteSpeakerDeserted()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidDesertNotification, notificationObject());
}

void CWRemoteSpeaker::rtpConnection(CWRTPConnection &connection, const Error &stoppedSendingWithError)
{
    // An error from the connection of an earlier session, or one that arrives after the
    // switch-off, says nothing about the present session.
    if (mState != CWSpeakerStateConnected || rtpConnection().get() != &connection)
        return;
    FNLogError(QStringLiteral("RTP connection to %1 stopped sending with error %2")
                   .arg(description(), stoppedSendingWithError.debugDescription()));
    reportErrorToDelegate(stoppedSendingWithError);
    noteSpeakerDeserted();
}

void CWRemoteSpeaker::rtspConnectionDidClose(const Notification &notification)
{
    const auto rtsp = rtspConnection();
    if (!rtsp || notification.object != rtsp.get())
        return;
    const qulonglong sequenceNumber =
        notification.userInfo.value(CWRTSPConnectionDidCloseSequenceNumberUserInfoKey).toULongLong();
    // If the first address failed under number 1 and the second is being tried under number 2, the
    // late close that carries 1 does not match and the attempt goes on.
    if (sequenceNumber == rtsp->connectionSequenceNumber())
        disconnect();
}

void CWRemoteSpeaker::_setAddress(const QByteArray &address)
{
    FN_PARAMETER_ASSERT(!address.isEmpty());
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    if (!mAddress.isEmpty()) {
        // Worked out before `mAddress` is overwritten, since the helper reads that member. With
        // port 0 the statistics know the receiver by its host alone.
        const QByteArray old = _addressWithPortNumber(0);
        statistics.deregisterObject(addressObject(old), statisticsKey());
    }
    mAddress = address;
    const QByteArray bare = _addressWithPortNumber(0);
    statistics.registerObject(addressObject(bare), statisticsKey());
    if (const auto rtsp = rtspConnection())
        rtsp->setAddress(mAddress);
}

QByteArray CWRemoteSpeaker::_addressWithPortNumber(uint16_t port) const
{
    return FNAddressWithPort(mAddress, port);
}

// Passwords.

QString CWRemoteSpeaker::rtspConnectionNeedsPassword(CWRTSPConnection &)
{
    // Answers from the password already held and asks nobody, so the handshake does not stop here;
    // an empty password goes back as a null string.
    const QString password = heldPassword();
    return password.isEmpty() ? QString() : password;
}

QString CWRemoteSpeaker::heldPassword() const
{
    std::lock_guard lock(mPasswordLock);
    return mPassword;
}

void CWRemoteSpeaker::setPassword(const QString &password, bool isKeychain)
{
    std::lock_guard lock(mPasswordLock);
    // Password and origin change under one lock, so that a new password is never seen with the
    // flag of the old one.
    mPassword = password;
    mPasswordIsKeychain = isKeychain;
}

std::uint64_t CWRemoteSpeaker::speakerRequestsAuthorization(int type,
                                                            std::function<void(const std::optional<QString> &)> completion)
{
    const SVPasswordPromptKind kind =
        type == CWRemoteSpeakerAuthorizationPasscode ? SVPasswordPromptKind::Passcode : SVPasswordPromptKind::Password;
    // Shared because two places may need it: the service's callback, and the branch below for a
    // service that cannot ask.
    auto shared = std::make_shared<std::function<void(const std::optional<QString> &)>>(std::move(completion));
    const std::uint64_t prompt = SVPasswordPromptService::sharedService().requestPrompt(
        kind, name(), [weak = weakSelf(), kind, shared](const SVPasswordPromptAnswer &answer) {
            // Only storing the password needs the speaker; the completion is called even if it is
            // gone. A passcode is not stored, whatever the answer says.
            if (const auto self = weak.lock()) {
                if (answer.text && kind == SVPasswordPromptKind::Password && answer.rememberPassword)
                    CWRemoteSpeakerKeychain::setPassword(*answer.text, *self);
            }
            (*shared)(answer.text);
        });
    if (prompt == 0)
        (*shared)(std::nullopt); // nothing can ask the user
    return prompt;
}

std::optional<QString> CWRemoteSpeaker::_requestAuthorizationWaiting(int type)
{
    SVPasswordWindowController window;
    {
        // The pointer to this local window is published under the lock that `disconnect` holds
        // while it closes the window.
        std::lock_guard lock(mPromptLock);
        if (_isStaleStep())
            return std::nullopt;
        mOpenPrompt = &window;
    }
    const std::optional<QString> answer = type == CWRemoteSpeakerAuthorizationPasscode
                                              ? window.passcodeForSpeakerName(name())
                                              : window.passwordForSpeakerName(name());
    {
        // Cleared as soon as the answer is there, well before the window goes out of scope, so
        // that `disconnect` cannot reach a destroyed one.
        std::lock_guard lock(mPromptLock);
        mOpenPrompt = nullptr;
    }
    // Done synchronously, because the block refers to local variables of this call.
    if (answer && type == CWRemoteSpeakerAuthorizationPassword && window.rememberPassword())
        DispatchQueue::main().sync([this, &answer] { CWRemoteSpeakerKeychain::setPassword(*answer, *this); });
    window.close();
    // The attempt may have been given up while the window was open; its answer must not carry the
    // handshake on.
    if (_isStaleStep())
        return std::nullopt;
    return answer;
}

// Volume.

void CWRemoteSpeaker::noteVolumeChanged()
{
    // Counted before anything is sent, so that a volume read already under way is recognised as
    // outdated when it returns.
    ++mVolumeSeqNo;
    // Set while a value that came from the receiver is being applied; sending it back would only
    // echo it.
    if (!_suspendRTSPSetVolume)
        _setVolumeOnThread(QString());
    CWSpeaker::noteVolumeChanged();
}

void CWRemoteSpeaker::_setVolumeOnThread(const QString &volumeText)
{
    if (mState != CWSpeakerStateConnected)
        return;
    // A null text asks for the present volume and mute; the last argument is true only when the
    // record's "ov" entry is exactly "11.3".
    const QString text = volumeText.isNull()
                             ? CWRemoteSpeakerVolumeText(volume(), muted(),
                                                         txtRecord().value(QStringLiteral("ov")) == "11.3")
                             : volumeText;
    _queueVolumeText(text);
}

void CWRemoteSpeaker::_queueVolumeText(const QString &volumeText)
{
    _queueRTSPRequest([volumeText](CWRTSPConnection &rtsp) { return rtsp.rtspSetVolume(volumeText); });
}

void CWRemoteSpeaker::_queueRTSPRequest(std::function<ErrorOr(CWRTSPConnection &)> request)
{
    // Taken when the request is queued and not when it runs, so a request meant for one session
    // cannot end up in the next.
    const auto rtsp = rtspConnection();
    if (!rtsp)
        return;
    // The speaker stays alive until the request is done, so that it is never destroyed waiting
    // for a receiver's reply.
    mThread->addBlock([self = self(), rtsp, request = std::move(request)] {
        const ErrorOr error = request(*rtsp);
        if (!error)
            return;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s request failed: %s", qUtf8Printable(self->description()),
                     qUtf8Printable(error->debugDescription()));
        // A receiver that did not answer in time, or whose connection broke, cannot go on with
        // this session: what is queued behind would only wait on it in turn. A refusal is its
        // answer to that one request.
        if (error->is(CWZizaridErrorDomain, -1300))
            self->_endSessionWithError(rtsp, *error);
    });
}

void CWRemoteSpeaker::_endSessionWithError(const std::shared_ptr<CWRTSPConnection> &rtsp, const Error &error)
{
    // The user asked to keep speakers whose session has trouble: the audio may still arrive.
    if (CWPreferences::sharedPrefs().ignoreNetworkPollingErrors())
        return;
    // Only -1300 counts as a lost receiver; it is aborted right here, before the hop to the main
    // thread, so that requests queued behind it fail quickly.
    const bool lost = error.is(CWZizaridErrorDomain, -1300);
    if (lost)
        rtsp->abort();
    DispatchQueue::main().async([self = self(), rtsp, error, lost, generation = mThread->runningGeneration()] {
        // Only the first failure of the session that is still current says anything: the
        // switch-off it causes makes every later one stale.
        if (self->mThread->isStale(generation) || self->rtspConnection() != rtsp || self->mState != CWSpeakerStateConnected)
            return;
        FNLogError(QStringLiteral("RTSP session with %1 failed: %2").arg(self->description(), error.debugDescription()));
        // Other errors are reported as they are; a loss is wrapped as -1600 so that the user reads
        // that the connection was lost.
        if (!lost) {
            self->reportConnectionError(error);
            return;
        }
        self->_reportLostSession(error);
    });
}

void CWRemoteSpeaker::_reportLostSession(const Error &cause)
{
    reportErrorToDelegate(lostConnectionError(cause));
    // Has to be said explicitly: the wrapped error has code -1600, and `reportErrorToDelegate`
    // posts the notification only for -1300.
    noteSpeakerDeserted();
    disconnect();
}

void CWRemoteSpeaker::remoteGetVolume()
{
    // The number is taken now, on the main thread, and comes back with the answer for
    // `_finishGetVolume` to compare.
    mThread->addCommandWithTarget(self(), &CWRemoteSpeaker::_getVolume, mVolumeSeqNo);
}

void CWRemoteSpeaker::_getVolume(uint32_t sequenceNumber)
{
    const auto rtsp = rtspConnection();
    if (!rtsp)
        return;
    QString text;
    if (const ErrorOr error = rtsp->rtspGetVolume(&text)) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s volume read failed: %s", qUtf8Printable(description()),
                     qUtf8Printable(error->debugDescription()));
        // As with queued requests, only a receiver that is gone ends the session; one that merely
        // refuses to tell its volume stays connected.
        if (error->is(CWZizaridErrorDomain, -1300))
            _endSessionWithError(rtsp, *error);
        return;
    }
    // The text comes from the network, so only a number from -144 to 0 is used; anything else is
    // logged, cut to 40 characters, and the volume stays.
    const std::optional<double> decibels = CWParseReceiverNumber(text, -144.0, 0.0);
    if (!decibels) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s ignores the volume it read: \"%s\"", qUtf8Printable(description()),
                     qUtf8Printable(text.left(40)));
        return;
    }
    const float volume = CWRemoteSpeakerVolumeForDecibels(float(*decibels));
    DispatchQueue::main().async([self = self(), sequenceNumber, volume] { self->_finishGetVolume(sequenceNumber, volume); });
}

void CWRemoteSpeaker::_finishGetVolume(uint32_t sequenceNumber, float volume)
{
    // A local change since the read makes the receiver's answer stale.
    if (mVolumeSeqNo != sequenceNumber)
        return;
    // A muted speaker reads back as zero; taking that over would lose the volume it is to return
    // to when unmuted.
    if (volume == 0.0f && muted())
        return;
    _setVolumeFromReceiver(volume);
}

void CWRemoteSpeaker::_setVolumeFromReceiver(float volume)
{
    // Holds only while `setVolume` runs: `noteVolumeChanged` sees it, still counts the change, but
    // sends no request.
    _suspendRTSPSetVolume = true;
    setVolume(volume);
    _suspendRTSPSetVolume = false;
}

bool CWRemoteSpeaker::setDMCPDeviceVolume(const QString &decibels)
{
    const std::optional<double> value = CWParseReceiverNumber(decibels, double(CWRemoteSpeakerSilenceDecibels), 0.0);
    if (!value)
        return false;
    // This sends nothing, so for a speaker on its own the exact decibel value is sent below,
    // instead of one converted to a volume and back. "-20" goes out as "-20.000000".
    _setVolumeFromReceiver(CWRemoteSpeakerVolumeForDecibels(float(*value)));
    // The number, not the text that came in: nothing from the request reaches our request body.
    if (!isStereoPaired())
        _setVolumeOnThread(QString::asprintf("%f", *value));
    return true;
}

bool CWRemoteSpeaker::setHomePodVolume(const QString &volume)
{
    const std::optional<double> value = CWParseReceiverNumber(volume, 0.0, 100.0);
    if (!value)
        return false;
    // The request counts from 0 to 100 and the volume from 0 to 1, so "35" becomes 0.35. Nothing
    // is sent back to the receiver.
    _setVolumeFromReceiver(float(*value / 100.0));
    return true;
}

void CWRemoteSpeaker::flush()
{
    if (mState != CWSpeakerStateConnected)
        return;
    _queueRTSPRequest([](CWRTSPConnection &rtsp) { return rtsp.rtspFlush(); });
}

// Polling.

void CWRemoteSpeaker::pollRTSP(Timer *)
{
    // One poll waiting is enough: a receiver that answers slowly must not collect a queue of them.
    if (mPollQueued.exchange(true))
        return;
    mThread->addCommandWithTarget(self(), &CWRemoteSpeaker::_pollRTSP);
}

void CWRemoteSpeaker::_pollRTSP()
{
    // Cleared as the poll starts, not when it ends, so during a slow poll the timer can queue one
    // more but not a whole row of them.
    mPollQueued = false;
    const auto rtsp = rtspConnection();
    if (!rtsp)
        return;
    const ErrorOr error = rtsp->rtspPoll();
    if (!error || CWPreferences::sharedPrefs().ignoreNetworkPollingErrors())
        return;
    // One line in the terminal and the journal; where it was called from only for whoever follows
    // the network channel.
    FNLogError(QStringLiteral("RTSP poll to %1 failed %2.").arg(FNStringForIPAddress(mAddress), error->debugDescription()));
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTSP poll failure called from %s",
                 qUtf8Printable(FNStackTrace::fromCurrentStack().description()));
    // Whatever went wrong (no answer, a broken connection, an answer that is no RTSP reply), the
    // user is told why the speaker went off.
    _endSessionWithError(rtsp, *error);
}

void CWRemoteSpeaker::checkReceiverTakesAudio(Timer *)
{
    if (mState != CWSpeakerStateConnected || !mWatchedTimingAddress.isValid())
        return;
    const auto rtsp = rtspConnection();
    const auto activity = CWRTSPTimingListener::sharedListener().activityForAddress(mWatchedTimingAddress);
    // A receiver that keeps its timeline by asking us for the time asks from the start of the
    // session on, every few seconds: one that asked while its session was set up, or more than
    // once since, is missed when it stops. One that keeps time another way is left to the polls.
    const bool asksForTime = activity.requests >= 2 || (rtsp && rtsp->timingRequestsDuringRecord() > 0);
    // A receiver that asked during the set-up and never since is measured from the start of the
    // watch, since it has no request time yet.
    const double lastSign = activity.requests > 0 ? activity.lastRequestTime : mWatchStartTime;
    if (!asksForTime || au_now() - lastSign < kSilentReceiverTimeout)
        return;
    FNLogError(QStringLiteral("%1 has not asked for the time for %2 s: its session is taken as lost.")
                   .arg(description())
                   .arg(au_now() - lastSign, 0, 'f', 1));
    // Stops this timer too, so that the check does not fire again while the loss is being
    // reported.
    _stopPolling();
    if (rtsp)
        rtsp->abort(); // a request waiting for the receiver's answer ends now
    // Told as any session that was up and lost its receiver: -1600 over the connection error.
    _reportLostSession(errorWithDomain(CWZizaridErrorDomain, -1300, QStringLiteral("Connection Error"),
                                       QStringLiteral("The remote speaker \"%@\" stopped taking audio."), displayName()));
}

void CWRemoteSpeaker::_stopPolling()
{
    // Called by the disconnect, the destructor and the silence check; timers and watch are cleared
    // as they end, so a second call finds nothing to do.
    if (mRTSPPollTimer) {
        mRTSPPollTimer->invalidate();
        mRTSPPollTimer.reset();
    }
    if (mSilenceTimer) {
        mSilenceTimer->invalidate();
        mSilenceTimer.reset();
    }
    if (mWatchedTimingAddress.isValid()) {
        CWRTSPTimingListener::sharedListener().unwatchAddress(mWatchedTimingAddress);
        mWatchedTimingAddress = {};
    }
}

// Metadata.

void CWRemoteSpeaker::_metadataChanged(const Notification &)
{
    if (mState == CWSpeakerStateConnected)
        _sendMetadata();
}

void CWRemoteSpeaker::_sendMetadata()
{
    const std::shared_ptr<CWSpeakerMetadataProvider> provider = mMetadataProvider;
    if (!provider)
        return;
    if (personality().acceptsMetadata() == 2) {
        QString title = provider->speakerMetadataTitle();
        QString album = provider->speakerMetadataAlbum();
        QString artist = provider->speakerMetadataArtist();
        // The older fields are used only if all three are null, so a title from one source is
        // never combined with an artist from the other.
        if (title.isNull() && album.isNull() && artist.isNull()) {
            title = provider->legacySpeakerMetadataTitle();
            album = provider->legacySpeakerMetadataAlbum();
            artist = provider->legacySpeakerMetadataArtist();
        }
        // Missing fields are sent as empty text and not left out, so that the receiver does not go
        // on showing the last song's. The data is built here, and the queued request carries only
        // finished bytes.
        const QByteArray data = CWRTSPMetadataSerializer::dataForMetadata({
            {CWRTSPMetadataSerializer::titleKey(), title.isNull() ? QString(QLatin1String("")) : title},
            {CWRTSPMetadataSerializer::albumKey(), album.isNull() ? QString(QLatin1String("")) : album},
            {CWRTSPMetadataSerializer::artistKey(), artist.isNull() ? QString(QLatin1String("")) : artist},
            {CWRTSPMetadataSerializer::songDataKindKey(), 1},
        });
        _queueRTSPRequest([data](CWRTSPConnection &rtsp) { return rtsp.rtspSetDAAPMetadata(data); });
    }
    if (personality().acceptsAlbumArt() == 2) {
        // The provider's encoded cover comes first, its image only if that cannot be decoded. With
        // neither, no artwork request is sent.
        QImage image = QImage::fromData(provider->speakerMetadataAlbumArt());
        if (image.isNull())
            image = provider->speakerMetadataImage();
        if (image.isNull())
            return;
        const QByteArray png = CWRemoteSpeakerArtworkPNGData(image);
        if (png.isEmpty())
            return;
        _queueRTSPRequest([png](CWRTSPConnection &rtsp) { return rtsp.rtspSetImageData(png); });
    }
}

// The audio path.

void CWRemoteSpeaker::processAudio(const float *, uint32_t) {}

void CWRemoteSpeaker::processPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t timestamp,
                                        uint16_t sequenceNumber)
{
    // Under the packet path's lock, which the connect finish and the disconnect take when they
    // mark the speaker connected or not on its queue: a disconnect comes either before this batch
    // or after it. The fan-out's real-time thread only tries the lock; a hop through the speaker's
    // queue would hand every batch to another thread and wait for it.
    CWRealtimeLockGuard lock(mPacketPathLock);
    if (!mPacketPathOpen)
        return;
    // Each is held for the whole batch, so a swap on another thread cannot destroy a connection
    // while its packets are being sent.
    const std::shared_ptr<CWRTSPConnection> rtsp = mRTSPConnection.load();
    const std::shared_ptr<CWRTPConnection> rtp = mRTPConnection.load();
    if (!rtsp || !rtp)
        return;
    rtsp->setRTPLastSeqNum(sequenceNumber);
    rtsp->setRTPTimestamp(timestamp);
    rtp->sendPacketList(packets);
}

void CWRemoteSpeaker::_registerControlAddress()
{
    // `mHasTransmitted` records that the registration stands, so it is made once per session and
    // undone once. `mControlAddress` has to stay the same in between, because the removal looks it
    // up by that address.
    if (mHasTransmitted || mControlAddress.isEmpty())
        return;
    CWRTSPControlConnection::sharedListener().addAddress(mControlAddress, as<CWRTSPControlConnectionDelegate>());
    CWStatisticsManager::sharedManager().registerObject(addressObject(mControlAddress), statisticsKey());
    mHasTransmitted = true;
}

void CWRemoteSpeaker::_deregisterControlAddress()
{
    if (!mHasTransmitted)
        return;
    CWRTSPControlConnection::sharedListener().removeAddress(mControlAddress);
    CWStatisticsManager::sharedManager().deregisterObject(addressObject(mControlAddress), statisticsKey());
    mHasTransmitted = false;
}

void CWRemoteSpeaker::controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &resendPacket)
{
    // The resent packet goes out over the connection that is current now; if there is none, the
    // request is dropped.
    if (const std::shared_ptr<CWRTPConnection> rtp = mRTPConnection.load())
        rtp->sendPacket(resendPacket);
}

float CWRemoteSpeaker::controlConnectionLatencyAdjustment(CWRTSPControlConnection &)
{
    // Read from the atomic copy that `_setOwnSyncOffset` writes, so the caller needs neither a
    // lock nor the main thread.
    return mLatencyAdjustment.load();
}
