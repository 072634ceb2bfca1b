#pragma once
/// The vocabulary of the Dodovevazu remote-control protocol: every envelope key, request and
/// notification name, data key, metadata key, remote command, speaker type, DACP header name and
/// error domain, so that no peer spells one of its own. Names and keys are compared exactly
/// (case-sensitive). Some spellings look odd ("remoteControlChangedRequest", `SVDodovevazuSpeakerName`,
/// `SVSDodovevazuSpeakerListChangeTypeKey`): peers already speak them, so they stay.

#include <QByteArray>
#include <QString>

// Envelope keys of every message.
extern const QString SVDodovevazuRequestName;
extern const QString SVDodovevazuRequestID;
extern const QString SVDodovevazuReplyID;
extern const QString SVDodovevazuData;
extern const QString SVDodovevazuErrorCode;

// Request and notification names: the value of the "request" key.
extern const QString SVDodovevazuAuthenticateRequest;
extern const QString SVDodovevazuCanConnectToSpeakerRequest;
extern const QString SVDodovevazuConnectToSpeakerRequest;
extern const QString SVDodovevazuDisconnectSpeakerRequest;
extern const QString SVDodovevazuGetDACPPortRequest;
extern const QString SVDodovevazuGetSourceMetadataRequest;
extern const QString SVDodovevazuSourceMetadataChangedRequest;
extern const QString SVDodovevazuSpeakerStateChangedRequest;
extern const QString SVDodovevazuRemoteCommandRequest;
extern const QString SVDodovevazuGetRemoteCommandCapabilitiesRequest;
extern const QString SVDodovevazuSpeakerZeroconfRemovedRequest;
extern const QString SVDodovevazuGetSourceListRequest;
extern const QString SVDodovevazuSelectSourceRequest;
extern const QString SVDodovevazuSubscribeRequest;
extern const QString SVDodovevazuRemoteControlChangedRequest;
extern const QString SVDodovevazuSpeakerConnectedChangedRequest;
extern const QString SVDodovevazuSpeakerListChangedRequest;
extern const QString SVDodovevazuSpeakerPasswordChangedRequest;
extern const QString SVDodovevazuSpeakerVolumeChangedRequest;
extern const QString SVDodovevazuSetSpeakerVolumeRequest;
extern const QString SVDodovevazuSpeakerNameChangedRequest;

// Keys inside a message's "data" dictionary.
extern const QString SVDodovevazuTypeKey;
extern const QString SVDodovevazuAuthTokenKey;
extern const QString SVDodovevazuCanConnectKey;
extern const QString SVDodovevazuDACPIDKey;
extern const QString SVDodovevazuDACPSuccessKey;
extern const QString SVDodovevazuErrorMessageKey;
extern const QString SVDodovevazuIdentifierKey;
extern const QString SVDodovevazuIdentifiersKey;
extern const QString SVDodovevazuSpeakerConnectedKey;
extern const QString SVDodovevazuSpeakerLongIdentifierKey;
extern const QString SVDodovevazuSpeakerPasswordKey;
extern const QString SVDodovevazuSpeakerVolumeKey;
extern const QString SVDodovevazuSpeakerName;
extern const QString SVDodovevazuMetadataScaleFactorKey;
extern const QString SVDodovevazuMetadataKey;
extern const QString SVDodovevazuPortKey;
extern const QString SVDodovevazuRequestedDataKey;
extern const QString SVDodovevazuSuccessKey;
extern const QString SVDodovevazuFriendlyNameKey;
extern const QString SVDodovevazuSubscribedNotificationsKey;
extern const QString SVDodovevazuCanRemoteControlKey;
extern const QString SVDodovevazuSourceTypeAudioDevicesKey;
extern const QString SVDodovevazuSourceTypeRecentApplicationsKey;
extern const QString SVDodovevazuSourceTypeRunningApplicationsKey;
extern const QString SVDodovevazuSourceTypeSpecialApplicationsKey;
extern const QString SVDodovevazuSourceTypeSystemAudioKey;
extern const QString SVSDodovevazuSpeakerListChangeTypeKey;
extern const QString SVDodovevazuSpeakersKey;
extern const QString SVDodovevazuCommandNameKey;
extern const QString SVDodovevazuRemoteCommandProtocolKey;
extern const QString SVDodovevazuRemoteCommandCommandsKey;

// Keys of the source metadata.
extern const QString SVDodovevazuAlbumMetadata;
extern const QString SVDodovevazuAlbumArtMetadata;
extern const QString SVDodovevazuArtistMetadata;
extern const QString SVDodovevazuBundleidMetadata;
extern const QString SVDodovevazuSelectableSourceidMetadata;
extern const QString SVDodovevazuSelectableSourceTypeMetadata;
extern const QString SVDodovevazuIconMetadata;
extern const QString SVDodovevazuMachineIconMetadata;
extern const QString SVDodovevazuMachineIconAndScreenshotMetadata;
extern const QString SVDodovevazuMachineModelMetadata;
extern const QString SVDodovevazuMachineNameMetadata;
extern const QString SVDodovevazuRemoteControlAvailableMetadata;
extern const QString SVDodovevazuSourceNameMetadata;
extern const QString SVDodovevazuTitleMetadata;
extern const QString SVDodovevazuTrackMetadataAvailableMetadata;

// Remote-command names.
extern const QString SVDodovevazuPlayPause;
extern const QString SVDodovevazuNextTrack;
extern const QString SVDodovevazuPreviousTrack;

// Values of the remote-command protocol key.
extern const QString SVDodovevazuRemoteCommandProtocolCWR;
extern const QString SVDodovevazuRemoteCommandProtocolDACP;

// Values of the speaker type key.
extern const QString SVDodovevazuSpeakerTypeAirplay;
extern const QString SVDodovevazuSpeakerTypeBluetooth;
extern const QString SVDodovevazuSpeakerTypeChromecast;
extern const QString SVDodovevazuSpeakerTypeGroup;
extern const QString SVDodovevazuSpeakerTypeLocal;

// Header names of DACP requests (and the keys of the receiver's Active-Remote notification).
extern const QString SVCommonHeaderFieldActiveRemote;
extern const QString SVCommonHeaderFieldDACPID;

// Error domains of the remote-control connections.
extern const QString CWRConnectionDelegateErrorDomain;
extern const QString SVDodovevazuRemoteConnectionErrorDomain;

// The handshake's lines: the acknowledgement, and the start of a refusal.
extern const QByteArray SVDodovevazuHandshakeAcknowledgement;
extern const QByteArray SVDodovevazuHandshakeRefusal;

/// Whether every byte is 7-bit ASCII, as every handshake line must be.
bool SVDodovevazuIsASCII(const QByteArray &bytes);
