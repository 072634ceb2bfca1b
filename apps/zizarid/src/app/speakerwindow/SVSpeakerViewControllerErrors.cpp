// What a speaker row tells the user of its speaker's errors: the application's own errors get a
// title and a message naming the speaker and saying what may help.

#include "app/speakerwindow/SVSpeakerViewController.h"

#include "Cast/CXCastError.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeakerRecord.h"
#include "speakers/CWSpeaker.h"
#include "virirez/FNError.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"

namespace {

/// The receiver's firmware is too old to connect to.
constexpr qint64 kOldFirmwareCode = -1800;

struct Alert {
    qint64 code;
    const char *title;
    const char *message;
};

// The wording of each error the user can act on; %@ is the speaker's name. -1453 and -1300 pick
// their message by the receiver (below). No alert offers a web page or an update: the program has
// no web site, and newer versions come with the system's packages, so the words say what to do.
const Alert kAlerts[] = {
    {-2900, QT_TRANSLATE_NOOP("SVSpeaker", "Incompatible Device OS"),
     QT_TRANSLATE_NOOP("SVSpeaker", "The remote speaker “%@” is using an OS version that is incompatible with Zizarid.")},
    {-2800, QT_TRANSLATE_NOOP("SVSpeaker", "HomePod Firmware Update Needed"),
     QT_TRANSLATE_NOOP("SVSpeaker", "In order to send audio to stereo paired HomePod speakers, those speakers must be running firmware 15.4 or higher.\n\nPlease update the HomePod firmware version on “%@” using Apple's “Home” app and try again.")},
    {-2600, QT_TRANSLATE_NOOP("SVSpeaker", "No Audio Output Device Found"),
     QT_TRANSLATE_NOOP("SVSpeaker", "No audio output device was found on your Mac. Please check the \"Sound\" System Preferences.")},
    {-2000, QT_TRANSLATE_NOOP("SVSpeaker", "Could Not Connect To Remote Speaker"),
     QT_TRANSLATE_NOOP("SVSpeaker", "It appears that a firewall on this computer is preventing Zizarid from connecting to \"%@\".\n\nPlease check your firewall settings and try again.")},
    {-1900, QT_TRANSLATE_NOOP("SVSpeaker", "Could Not Connect To Remote Speaker"),
     QT_TRANSLATE_NOOP("SVSpeaker", "This version of Zizarid is not compatible with \"%@\". A newer version may come with the system's packages.")},
    // Titled as a Cast speaker's lost connection is: the title says what the text does.
    {-1600, QT_TRANSLATE_NOOP("SVSpeaker", "Remote Speaker Connection Lost"),
     QT_TRANSLATE_NOOP("SVSpeaker", "Zizarid lost its connection to \"%@\". Please check the remote speaker and try again.")},
    {-1453, QT_TRANSLATE_NOOP("SVSpeaker", "Remote Speaker Already In Use"),
     QT_TRANSLATE_NOOP("SVSpeaker", "To use \"%@\" with Zizarid, be sure all other sources are disconnected from it.")},
    {CWRTSPIncorrectPasscodeErrorCode, QT_TRANSLATE_NOOP("SVSpeaker", "Incorrect Passcode"),
     QT_TRANSLATE_NOOP("SVSpeaker", "The passcode supplied for \"%@\" was incorrect. Please check the on-screen display and try again.")},
    {CWRTSPAuthorizationErrorCode, QT_TRANSLATE_NOOP("SVSpeaker", "Incorrect Password"),
     QT_TRANSLATE_NOOP("SVSpeaker", "The password supplied for \"%@\" was incorrect. Please check it and try again.")},
    {-1305, QT_TRANSLATE_NOOP("SVSpeaker", "No Audio Will Be Heard"),
     QT_TRANSLATE_NOOP("SVSpeaker", "\"%@\" has no speakers attached. To hear audio, connect speakers to this device.")},
    {-1300, QT_TRANSLATE_NOOP("SVSpeaker", "Could Not Connect To Remote Speaker"),
     QT_TRANSLATE_NOOP("SVSpeaker", "Zizarid was unable to connect to \"%@\".\n\nPlease check the remote speaker and try again.")},
};

const char *const kInUseByOwnMediaMessage = QT_TRANSLATE_NOOP(
    "SVSpeaker", "To use \"%@\" with Zizarid, be sure all other sources are disconnected from it, and that it isn't playing any other audio.");
const char *const kReceivingApplicationMessage = QT_TRANSLATE_NOOP(
    "SVSpeaker", "Zizarid was unable to connect to \"%1$@\".\n\nPlease check the firewall on the computer where \"%1$@\" is running and try again.");

QString tr(const char *text)
{
    return QObject::tr(text);
}

} // namespace

Error SVSpeakerViewController::alertForError(const Error &error) const
{
    if (error.domain() != CWZizaridErrorDomain)
        return error;
    const Alert *alert = nullptr;
    for (const Alert &candidate : kAlerts) {
        if (candidate.code == error.code())
            alert = &candidate;
    }
    if (!alert)
        return error;

    const auto *record = dynamic_cast<const CWRemoteSpeakerRecord *>(_speaker.get());
    const char *message = alert->message;
    if (alert->code == -1453 && record && record->canPlayOwnMedia())
        message = kInUseByOwnMediaMessage;
    if (alert->code == -1300 && record && record->isDezovurOdarazar())
        message = kReceivingApplicationMessage;

    QVariantMap userInfo = error.userInfo();
    userInfo.insert(FNErrorSupressesDetailsDisplay, alert->code != -1600);
    userInfo.insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
    userInfo.insert(SVSpeakerErrorSpeakerKey, QVariant::fromValue(_speaker));
    const QString text = FNStringWithFormat(tr(message), {_speaker->displayName()});
    return errorWithDomain(error.domain(), error.code(), userInfo, tr(alert->title), QStringLiteral("%@"), text);
}

namespace {

/// Errors that tell of a session's connection lost (titled "Remote Speaker Connection Lost").
bool isLostConnection(const Error &error)
{
    if (error.domain() == CWZizaridErrorDomain)
        return error.code() == -1600;
    return error.domain() == CXCastErrorDomain
        && (error.code() == CXCastError::Connection || error.code() == CXCastError::ConnectionUserAbort);
}

} // namespace

void SVSpeakerViewController::speakerDidReceiveError(const Error &error)
{
    // A speaker already switched off (most often by the user, as its receiver was failing) has no
    // connection left to lose: a lost connection told after that is the ended session's, and the
    // user, who ended it, is not alerted to it.
    const std::uint32_t state = _speaker->state();
    if (isLostConnection(error) && (state == CWSpeakerStateIdle || state == CWSpeakerStateDisconnecting)) {
        FNLogError(QStringLiteral("%1 was switched off before its session's loss was told: %2")
                       .arg(_speaker->displayName(), error.debugDescription()));
        return;
    }
    if (error.domain() == CWZizaridErrorDomain && error.code() == kOldFirmwareCode) {
        _showOldFirmwareError();
        return;
    }
    FNErrorWindow::registerError(alertForError(error), FNErrorWindowOptionNone, m_recoveryAttempter);
}

void SVSpeakerViewController::_showOldFirmwareError()
{
    // Through the error window like every other alert, so that it never holds up the loop. It
    // offers no download: a receiver's firmware does not come from this program.
    const QString name = _speaker->name();
    QVariantMap userInfo{
        {FNErrorSupressesDetailsDisplay, true},
        {SVSpeakerErrorSpeakerKey, QVariant::fromValue(_speaker)},
    };
    const QString title = FNStringWithFormat(tr("Unable To Connect to \"%@\""), {name});
    const QString text = FNStringWithFormat(
        tr("The firmware on the \"%@\" AirPort Express is out of date, preventing Zizarid from connecting. Update its firmware and try again."),
        {name});
    FNErrorWindow::registerError(errorWithDomain(CWZizaridErrorDomain, kOldFirmwareCode, userInfo, title, QStringLiteral("%@"), text),
                                 FNErrorWindowOptionNone, m_recoveryAttempter);
}

bool SVSpeakerViewController::attemptRecoveryFromError(const Error &, int)
{
    // The row's alerts offer nothing but OK: there is no page to open and no update to fetch.
    return true;
}
