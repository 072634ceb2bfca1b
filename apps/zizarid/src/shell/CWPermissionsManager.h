#pragma once
/// Privacy permissions as the audio source asks about them. Capturing audio needs no permission
/// on this platform (the sound server grants every client), so the manager answers "granted";
/// a denial reported anyway is only noted.

#include <QString>

/// Permission types: 0 audio capture (microphone and input devices), 1 system audio.
enum CWPermissionType : int {
    CWPermissionTypeAudioCapture = 0,
    CWPermissionTypeSystemAudio = 1,
};

enum class CWPermissionStatus {
    Granted,
    Denied,
};

class CWPermissionsManager
{
public:
    virtual ~CWPermissionsManager();
    virtual CWPermissionStatus statusForPermissionType(int type) const;
    /// Explains a denied permission to the user. `customTitle` may be empty.
    virtual void handleDeniedPermissionWithType(int type, const QString &customTitle);
};
