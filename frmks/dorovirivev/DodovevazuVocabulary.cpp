/*
 * Defines the strings and byte sequences that messages of the protocol are built from and compared
 * with, plus the ASCII test applied to handshake input. The remote connection puts the envelope
 * keys around a request or reply, while the other groups supply names and values carried inside.
 * Including the header is needed for linkage: a const object at namespace scope is private to its
 * source file unless an extern declaration comes first. The strings are objects set up at program
 * start, so static initialisers in other source files must not rely on them being ready.
 */
#include "dorovirivev/DodovevazuVocabulary.h"

// The remote connection tests for this key first, so a message holding both "request" and
// "replyID" is handled as a request.
const QString SVDodovevazuRequestName = QStringLiteral("request");
// Present only when the sender waits for an answer. The remote connection writes its counter as
// decimal text, such as "3", and the peer hands the same text back under "replyID".
const QString SVDodovevazuRequestID = QStringLiteral("requestID");
const QString SVDodovevazuReplyID = QStringLiteral("replyID");
// Left out of the envelope when there is no valid value to send, so a reader has to accept a
// message without it.
const QString SVDodovevazuData = QStringLiteral("data");
// Its presence turns a reply into a failed one. The value has to be an integer: text such as "5"
// is not accepted by the remote connection.
const QString SVDodovevazuErrorCode = QStringLiteral("errorCode");

// The envelope does not tell a notification from a request that wants an answer by name; only the
// presence of "requestID" does.
const QString SVDodovevazuAuthenticateRequest = QStringLiteral("authenticate");
const QString SVDodovevazuCanConnectToSpeakerRequest = QStringLiteral("canConnectToSpeaker");
const QString SVDodovevazuConnectToSpeakerRequest = QStringLiteral("connectToSpeaker");
const QString SVDodovevazuDisconnectSpeakerRequest = QStringLiteral("disconnectSpeaker");
const QString SVDodovevazuGetDACPPortRequest = QStringLiteral("getDACPPort");
const QString SVDodovevazuGetSourceMetadataRequest = QStringLiteral("getSourceMetadata");
const QString SVDodovevazuSourceMetadataChangedRequest = QStringLiteral("sourceMetadataChanged");
const QString SVDodovevazuSpeakerStateChangedRequest = QStringLiteral("speakerStateChanged");
const QString SVDodovevazuRemoteCommandRequest = QStringLiteral("remoteCommand");
const QString SVDodovevazuGetRemoteCommandCapabilitiesRequest = QStringLiteral("getRemoteCommandCapabilities");
const QString SVDodovevazuSpeakerZeroconfRemovedRequest = QStringLiteral("speakerZeroconfRemoved");
const QString SVDodovevazuGetSourceListRequest = QStringLiteral("getSourceList");
const QString SVDodovevazuSelectSourceRequest = QStringLiteral("selectSource");
const QString SVDodovevazuSubscribeRequest = QStringLiteral("subscribe");
const QString SVDodovevazuRemoteControlChangedRequest = QStringLiteral("remoteControlChangedRequest");
const QString SVDodovevazuSpeakerConnectedChangedRequest = QStringLiteral("speakerConnectedChanged");
const QString SVDodovevazuSpeakerListChangedRequest = QStringLiteral("speakerListChanged");
const QString SVDodovevazuSpeakerPasswordChangedRequest = QStringLiteral("speakerPasswordChanged");
const QString SVDodovevazuSpeakerVolumeChangedRequest = QStringLiteral("speakerVolumeChanged");
const QString SVDodovevazuSetSpeakerVolumeRequest = QStringLiteral("setSpeakerVolume");
const QString SVDodovevazuSpeakerNameChangedRequest = QStringLiteral("speakerNameChanged");

const QString SVDodovevazuTypeKey = QStringLiteral("type");
const QString SVDodovevazuAuthTokenKey = QStringLiteral("authToken");
const QString SVDodovevazuCanConnectKey = QStringLiteral("canConnect");
// Spelled without a hyphen here, whereas the header field further down is "DACP-ID"; the two
// cannot stand in for each other.
const QString SVDodovevazuDACPIDKey = QStringLiteral("DACPID");
const QString SVDodovevazuDACPSuccessKey = QStringLiteral("DACPSuccess");
const QString SVDodovevazuErrorMessageKey = QStringLiteral("errorMessage");
const QString SVDodovevazuIdentifierKey = QStringLiteral("identifier");
const QString SVDodovevazuIdentifiersKey = QStringLiteral("identifiers");
// The string is shorter than the constant's name suggests, as with "longIdentifier", "password",
// "volume" and "name" below, so look up traffic by the string and not by the constant.
const QString SVDodovevazuSpeakerConnectedKey = QStringLiteral("connected");
const QString SVDodovevazuSpeakerLongIdentifierKey = QStringLiteral("longIdentifier");
const QString SVDodovevazuSpeakerPasswordKey = QStringLiteral("password");
const QString SVDodovevazuSpeakerVolumeKey = QStringLiteral("volume");
const QString SVDodovevazuSpeakerName = QStringLiteral("name");
const QString SVDodovevazuMetadataScaleFactorKey = QStringLiteral("scaleFactor");
const QString SVDodovevazuMetadataKey = QStringLiteral("metadata");
const QString SVDodovevazuPortKey = QStringLiteral("port");
const QString SVDodovevazuRequestedDataKey = QStringLiteral("requestedData");
const QString SVDodovevazuSuccessKey = QStringLiteral("success");
const QString SVDodovevazuFriendlyNameKey = QStringLiteral("friendlyName");
const QString SVDodovevazuSubscribedNotificationsKey = QStringLiteral("notifications");
const QString SVDodovevazuCanRemoteControlKey = QStringLiteral("canRemoteControl");
const QString SVDodovevazuSourceTypeAudioDevicesKey = QStringLiteral("audioDevices");
const QString SVDodovevazuSourceTypeRecentApplicationsKey = QStringLiteral("recentApplications");
const QString SVDodovevazuSourceTypeRunningApplicationsKey = QStringLiteral("runningApplications");
const QString SVDodovevazuSourceTypeSpecialApplicationsKey = QStringLiteral("specialApplications");
const QString SVDodovevazuSourceTypeSystemAudioKey = QStringLiteral("systemAudio");
const QString SVSDodovevazuSpeakerListChangeTypeKey = QStringLiteral("changeType");
const QString SVDodovevazuSpeakersKey = QStringLiteral("speakers");
const QString SVDodovevazuCommandNameKey = QStringLiteral("commandName");
const QString SVDodovevazuRemoteCommandProtocolKey = QStringLiteral("protocol");
const QString SVDodovevazuRemoteCommandCommandsKey = QStringLiteral("commands");

const QString SVDodovevazuAlbumMetadata = QStringLiteral("album");
const QString SVDodovevazuAlbumArtMetadata = QStringLiteral("albumArt");
const QString SVDodovevazuArtistMetadata = QStringLiteral("artist");
// Lower case throughout, while the next key ends in a capital "ID". Comparison is exact, so
// "bundleID" would not be found.
const QString SVDodovevazuBundleidMetadata = QStringLiteral("bundleid");
const QString SVDodovevazuSelectableSourceidMetadata = QStringLiteral("selectableSourceID");
const QString SVDodovevazuSelectableSourceTypeMetadata = QStringLiteral("selectableSourceType");
const QString SVDodovevazuIconMetadata = QStringLiteral("icon");
const QString SVDodovevazuMachineIconMetadata = QStringLiteral("machineIcon");
const QString SVDodovevazuMachineIconAndScreenshotMetadata = QStringLiteral("machineIconAndScreenshot");
const QString SVDodovevazuMachineModelMetadata = QStringLiteral("machineModel");
const QString SVDodovevazuMachineNameMetadata = QStringLiteral("machineName");
// A different key from "canRemoteControl" above: this one belongs to the source metadata, that one
// to a message's data.
const QString SVDodovevazuRemoteControlAvailableMetadata = QStringLiteral("remoteControlAvailable");
const QString SVDodovevazuSourceNameMetadata = QStringLiteral("sourceName");
const QString SVDodovevazuTitleMetadata = QStringLiteral("title");
const QString SVDodovevazuTrackMetadataAvailableMetadata = QStringLiteral("trackMetadataAvailable");

// The command names start with a capital, unlike the request names, so "playPause" would not
// match.
const QString SVDodovevazuPlayPause = QStringLiteral("PlayPause");
const QString SVDodovevazuNextTrack = QStringLiteral("NextTrack");
const QString SVDodovevazuPreviousTrack = QStringLiteral("PreviousTrack");

const QString SVDodovevazuRemoteCommandProtocolCWR = QStringLiteral("cwr");
const QString SVDodovevazuRemoteCommandProtocolDACP = QStringLiteral("dacp");

const QString SVDodovevazuSpeakerTypeAirplay = QStringLiteral("airplay");
const QString SVDodovevazuSpeakerTypeBluetooth = QStringLiteral("bluetooth");
const QString SVDodovevazuSpeakerTypeChromecast = QStringLiteral("chromecast");
const QString SVDodovevazuSpeakerTypeGroup = QStringLiteral("group");
const QString SVDodovevazuSpeakerTypeLocal = QStringLiteral("local");

const QString SVCommonHeaderFieldActiveRemote = QStringLiteral("Active-Remote");
const QString SVCommonHeaderFieldDACPID = QStringLiteral("DACP-ID");

const QString CWRConnectionDelegateErrorDomain = QStringLiteral("com.rizudoza.CWRConnectionDelegate.ErrorDomain");
// An error code has meaning only together with its domain. The remote connection uses this one for
// protocol failures and the POSIX domain for socket failures.
const QString SVDodovevazuRemoteConnectionErrorDomain = QStringLiteral("SVDodovevazuRemoteConnectionErrorDomain");

// The newline belongs to the constant because the reader searches for it before it looks at the
// line.
const QByteArray SVDodovevazuHandshakeAcknowledgement = QByteArrayLiteral("OK\n");
// In a refusal the error code and a text follow this line. The remote connection's
// refuseIntroduction spells the same bytes itself, so a change here has to be made there too.
const QByteArray SVDodovevazuHandshakeRefusal = QByteArrayLiteral("ERROR\n");

// Stops at the first byte above 0x7F; an empty array gives true.
bool SVDodovevazuIsASCII(const QByteArray &bytes)
{
    for (const char c : bytes) {
        // Where char is signed, the byte 0xC3 reads as -61 and would pass the comparison; as an
        // unsigned value it is 195 and fails it.
        if (static_cast<unsigned char>(c) > 0x7F)
            return false;
    }
    return true;
}
