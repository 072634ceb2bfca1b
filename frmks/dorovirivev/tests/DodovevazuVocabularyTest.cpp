// Every exported constant of the remote-control vocabulary carries exactly its wire string.

#include "dorovirivev/DodovevazuVocabulary.h"

#include <gtest/gtest.h>

namespace {

// Pins the text behind the vocabulary constants, the two header field names and the two error
// domains, so that a changed spelling shows up as a failed test. A table pairs the address of a
// constant with its name and the literal expected on the wire, and a single test walks that table
// from top to bottom. The table is read-only and no connection is opened, so the rows don't depend
// on their order. A new row needs no further code, because the loop picks it up by itself.
struct Word {
    // Points at the exported constant itself, so the test checks the object that other code uses
    // and not a copy made here. Building the table takes just the address; the string is read
    // later, in the test body, so the table doesn't depend on the constants having been
    // constructed before it. The loop dereferences the pointer unchecked, so it must not be null.
    const QString *constant;
    // Label for the failure message, since an address alone would not tell which row went wrong.
    // The compiler doesn't tie it to the pointer beside it: when a constant is renamed, this text
    // has to be changed by hand, or a failure will be reported under the old name.
    const char *name;
    // The expected text, spelled out a second time on purpose. Taking it from the constant would
    // make the comparison pass whatever the constant held. It is read as a C string up to its
    // terminating zero, so it must not be null, and a zero byte inside it would cut the expected
    // value short.
    const char *wire;
};

// Copy a wire string as it stands; it can't be worked out from the constant's name. The string
// "remoteControlChangedRequest" keeps a final word that "speakerVolumeChanged" lacks,
// "selectableSourceID" ends in capitals where its constant has "Sourceid", "DACPID" starts with
// capitals while "authToken" does not, and "PlayPause" starts with a capital while "remoteCommand"
// does not. One constant, for "changeType", even has the prefix SVSDodovevazu. Tidying such a row
// to match its neighbours would make the test fail. A constant added to the vocabulary is checked
// here once it has a row.
const Word kVocabulary[] = {
    {&SVDodovevazuRequestName, "SVDodovevazuRequestName", "request"},
    {&SVDodovevazuRequestID, "SVDodovevazuRequestID", "requestID"},
    {&SVDodovevazuReplyID, "SVDodovevazuReplyID", "replyID"},
    {&SVDodovevazuData, "SVDodovevazuData", "data"},
    {&SVDodovevazuErrorCode, "SVDodovevazuErrorCode", "errorCode"},
    {&SVDodovevazuAuthenticateRequest, "SVDodovevazuAuthenticateRequest", "authenticate"},
    {&SVDodovevazuCanConnectToSpeakerRequest, "SVDodovevazuCanConnectToSpeakerRequest", "canConnectToSpeaker"},
    {&SVDodovevazuConnectToSpeakerRequest, "SVDodovevazuConnectToSpeakerRequest", "connectToSpeaker"},
    {&SVDodovevazuDisconnectSpeakerRequest, "SVDodovevazuDisconnectSpeakerRequest", "disconnectSpeaker"},
    {&SVDodovevazuGetDACPPortRequest, "SVDodovevazuGetDACPPortRequest", "getDACPPort"},
    {&SVDodovevazuGetSourceMetadataRequest, "SVDodovevazuGetSourceMetadataRequest", "getSourceMetadata"},
    {&SVDodovevazuSourceMetadataChangedRequest, "SVDodovevazuSourceMetadataChangedRequest", "sourceMetadataChanged"},
    {&SVDodovevazuSpeakerStateChangedRequest, "SVDodovevazuSpeakerStateChangedRequest", "speakerStateChanged"},
    {&SVDodovevazuRemoteCommandRequest, "SVDodovevazuRemoteCommandRequest", "remoteCommand"},
    {&SVDodovevazuGetRemoteCommandCapabilitiesRequest, "SVDodovevazuGetRemoteCommandCapabilitiesRequest", "getRemoteCommandCapabilities"},
    {&SVDodovevazuSpeakerZeroconfRemovedRequest, "SVDodovevazuSpeakerZeroconfRemovedRequest", "speakerZeroconfRemoved"},
    {&SVDodovevazuGetSourceListRequest, "SVDodovevazuGetSourceListRequest", "getSourceList"},
    {&SVDodovevazuSelectSourceRequest, "SVDodovevazuSelectSourceRequest", "selectSource"},
    {&SVDodovevazuSubscribeRequest, "SVDodovevazuSubscribeRequest", "subscribe"},
    {&SVDodovevazuRemoteControlChangedRequest, "SVDodovevazuRemoteControlChangedRequest", "remoteControlChangedRequest"},
    {&SVDodovevazuSpeakerConnectedChangedRequest, "SVDodovevazuSpeakerConnectedChangedRequest", "speakerConnectedChanged"},
    {&SVDodovevazuSpeakerListChangedRequest, "SVDodovevazuSpeakerListChangedRequest", "speakerListChanged"},
    {&SVDodovevazuSpeakerPasswordChangedRequest, "SVDodovevazuSpeakerPasswordChangedRequest", "speakerPasswordChanged"},
    {&SVDodovevazuSpeakerVolumeChangedRequest, "SVDodovevazuSpeakerVolumeChangedRequest", "speakerVolumeChanged"},
    {&SVDodovevazuSetSpeakerVolumeRequest, "SVDodovevazuSetSpeakerVolumeRequest", "setSpeakerVolume"},
    {&SVDodovevazuSpeakerNameChangedRequest, "SVDodovevazuSpeakerNameChangedRequest", "speakerNameChanged"},
    {&SVDodovevazuTypeKey, "SVDodovevazuTypeKey", "type"},
    {&SVDodovevazuAuthTokenKey, "SVDodovevazuAuthTokenKey", "authToken"},
    {&SVDodovevazuCanConnectKey, "SVDodovevazuCanConnectKey", "canConnect"},
    {&SVDodovevazuDACPIDKey, "SVDodovevazuDACPIDKey", "DACPID"},
    {&SVDodovevazuDACPSuccessKey, "SVDodovevazuDACPSuccessKey", "DACPSuccess"},
    {&SVDodovevazuErrorMessageKey, "SVDodovevazuErrorMessageKey", "errorMessage"},
    {&SVDodovevazuIdentifierKey, "SVDodovevazuIdentifierKey", "identifier"},
    {&SVDodovevazuIdentifiersKey, "SVDodovevazuIdentifiersKey", "identifiers"},
    {&SVDodovevazuSpeakerConnectedKey, "SVDodovevazuSpeakerConnectedKey", "connected"},
    {&SVDodovevazuSpeakerLongIdentifierKey, "SVDodovevazuSpeakerLongIdentifierKey", "longIdentifier"},
    {&SVDodovevazuSpeakerPasswordKey, "SVDodovevazuSpeakerPasswordKey", "password"},
    {&SVDodovevazuSpeakerVolumeKey, "SVDodovevazuSpeakerVolumeKey", "volume"},
    {&SVDodovevazuSpeakerName, "SVDodovevazuSpeakerName", "name"},
    {&SVDodovevazuMetadataScaleFactorKey, "SVDodovevazuMetadataScaleFactorKey", "scaleFactor"},
    {&SVDodovevazuMetadataKey, "SVDodovevazuMetadataKey", "metadata"},
    {&SVDodovevazuPortKey, "SVDodovevazuPortKey", "port"},
    {&SVDodovevazuRequestedDataKey, "SVDodovevazuRequestedDataKey", "requestedData"},
    {&SVDodovevazuSuccessKey, "SVDodovevazuSuccessKey", "success"},
    {&SVDodovevazuFriendlyNameKey, "SVDodovevazuFriendlyNameKey", "friendlyName"},
    {&SVDodovevazuSubscribedNotificationsKey, "SVDodovevazuSubscribedNotificationsKey", "notifications"},
    {&SVDodovevazuCanRemoteControlKey, "SVDodovevazuCanRemoteControlKey", "canRemoteControl"},
    {&SVDodovevazuSourceTypeAudioDevicesKey, "SVDodovevazuSourceTypeAudioDevicesKey", "audioDevices"},
    {&SVDodovevazuSourceTypeRecentApplicationsKey, "SVDodovevazuSourceTypeRecentApplicationsKey", "recentApplications"},
    {&SVDodovevazuSourceTypeRunningApplicationsKey, "SVDodovevazuSourceTypeRunningApplicationsKey", "runningApplications"},
    {&SVDodovevazuSourceTypeSpecialApplicationsKey, "SVDodovevazuSourceTypeSpecialApplicationsKey", "specialApplications"},
    {&SVDodovevazuSourceTypeSystemAudioKey, "SVDodovevazuSourceTypeSystemAudioKey", "systemAudio"},
    {&SVSDodovevazuSpeakerListChangeTypeKey, "SVSDodovevazuSpeakerListChangeTypeKey", "changeType"},
    {&SVDodovevazuSpeakersKey, "SVDodovevazuSpeakersKey", "speakers"},
    {&SVDodovevazuCommandNameKey, "SVDodovevazuCommandNameKey", "commandName"},
    {&SVDodovevazuRemoteCommandProtocolKey, "SVDodovevazuRemoteCommandProtocolKey", "protocol"},
    {&SVDodovevazuRemoteCommandCommandsKey, "SVDodovevazuRemoteCommandCommandsKey", "commands"},
    {&SVDodovevazuAlbumMetadata, "SVDodovevazuAlbumMetadata", "album"},
    {&SVDodovevazuAlbumArtMetadata, "SVDodovevazuAlbumArtMetadata", "albumArt"},
    {&SVDodovevazuArtistMetadata, "SVDodovevazuArtistMetadata", "artist"},
    {&SVDodovevazuBundleidMetadata, "SVDodovevazuBundleidMetadata", "bundleid"},
    {&SVDodovevazuSelectableSourceidMetadata, "SVDodovevazuSelectableSourceidMetadata", "selectableSourceID"},
    {&SVDodovevazuSelectableSourceTypeMetadata, "SVDodovevazuSelectableSourceTypeMetadata", "selectableSourceType"},
    {&SVDodovevazuIconMetadata, "SVDodovevazuIconMetadata", "icon"},
    {&SVDodovevazuMachineIconMetadata, "SVDodovevazuMachineIconMetadata", "machineIcon"},
    {&SVDodovevazuMachineIconAndScreenshotMetadata, "SVDodovevazuMachineIconAndScreenshotMetadata", "machineIconAndScreenshot"},
    {&SVDodovevazuMachineModelMetadata, "SVDodovevazuMachineModelMetadata", "machineModel"},
    {&SVDodovevazuMachineNameMetadata, "SVDodovevazuMachineNameMetadata", "machineName"},
    {&SVDodovevazuRemoteControlAvailableMetadata, "SVDodovevazuRemoteControlAvailableMetadata", "remoteControlAvailable"},
    {&SVDodovevazuSourceNameMetadata, "SVDodovevazuSourceNameMetadata", "sourceName"},
    {&SVDodovevazuTitleMetadata, "SVDodovevazuTitleMetadata", "title"},
    {&SVDodovevazuTrackMetadataAvailableMetadata, "SVDodovevazuTrackMetadataAvailableMetadata", "trackMetadataAvailable"},
    {&SVDodovevazuPlayPause, "SVDodovevazuPlayPause", "PlayPause"},
    {&SVDodovevazuNextTrack, "SVDodovevazuNextTrack", "NextTrack"},
    {&SVDodovevazuPreviousTrack, "SVDodovevazuPreviousTrack", "PreviousTrack"},
    {&SVDodovevazuRemoteCommandProtocolCWR, "SVDodovevazuRemoteCommandProtocolCWR", "cwr"},
    {&SVDodovevazuRemoteCommandProtocolDACP, "SVDodovevazuRemoteCommandProtocolDACP", "dacp"},
    {&SVDodovevazuSpeakerTypeAirplay, "SVDodovevazuSpeakerTypeAirplay", "airplay"},
    {&SVDodovevazuSpeakerTypeBluetooth, "SVDodovevazuSpeakerTypeBluetooth", "bluetooth"},
    {&SVDodovevazuSpeakerTypeChromecast, "SVDodovevazuSpeakerTypeChromecast", "chromecast"},
    {&SVDodovevazuSpeakerTypeGroup, "SVDodovevazuSpeakerTypeGroup", "group"},
    {&SVDodovevazuSpeakerTypeLocal, "SVDodovevazuSpeakerTypeLocal", "local"},
    {&SVCommonHeaderFieldActiveRemote, "SVCommonHeaderFieldActiveRemote", "Active-Remote"},
    {&SVCommonHeaderFieldDACPID, "SVCommonHeaderFieldDACPID", "DACP-ID"},
    {&CWRConnectionDelegateErrorDomain, "CWRConnectionDelegateErrorDomain", "com.rizudoza.CWRConnectionDelegate.ErrorDomain"},
    {&SVDodovevazuRemoteConnectionErrorDomain, "SVDodovevazuRemoteConnectionErrorDomain", "SVDodovevazuRemoteConnectionErrorDomain"},
};

} // namespace

// Converts a constant to UTF-8 and compares it with the literal of its row. For the first row,
// SVDodovevazuRequestName becomes "request" and is compared with std::string("request"); "Request"
// or "request " would fail. Both sides are std::string, so the text is compared and not the
// addresses of two character arrays.
TEST(DodovevazuVocabulary, EveryConstantIsItsWireString)
{
    // EXPECT_EQ records a failure and lets the loop go on, so one run reports all the rows that
    // differ, with the constant's name after each. An ASSERT_EQ would stop at the first mismatch
    // and hide the rest.
    for (const Word &word : kVocabulary) {
        // Compared byte for byte: peers match names and keys case-sensitively.
        EXPECT_EQ(word.constant->toStdString(), std::string(word.wire)) << word.name;
    }
}
