#pragma once
/// What a receiver can do and wants, read from its DNS-SD records. Every value starts at 0
/// (unset); most are then 1 or 2, with a sense that differs per field.

#include <cstdint>

/// Audio format numbers of `audioFormat`.
enum : int32_t {
    CWAudioFormatNone = 0,
    CWAudioFormatEncryptedALAC = 1,
    CWAudioFormatALAC = 2,
    CWAudioFormatL16 = 3,
};

class CWRemoteSpeakerPersonality
{
public:
    /// 1 pair-verify wanted, 2 not wanted.
    int32_t wantsPairVerifyHandshake() const { return m_wantsPairVerifyHandshake; }
    void setWantsPairVerifyHandshake(int32_t v) { m_wantsPairVerifyHandshake = v; }
    /// 1 challenge wanted, 2 not wanted.
    int32_t wantsAppleChallenge() const { return m_wantsAppleChallenge; }
    void setWantsAppleChallenge(int32_t v) { m_wantsAppleChallenge = v; }
    /// 1 lower-case Digest header, 2 normal case.
    int32_t wantsLowercaseAuthorization() const { return m_wantsLowercaseAuthorization; }
    void setWantsLowercaseAuthorization(int32_t v) { m_wantsLowercaseAuthorization = v; }
    /// 1 encrypted ALAC, 2 ALAC, 3 L16, 0 none usable.
    int32_t audioFormat() const { return m_audioFormat; }
    void setAudioFormat(int32_t v) { m_audioFormat = v; }
    /// 1 no artwork, 2 artwork accepted.
    int32_t acceptsAlbumArt() const { return m_acceptsAlbumArt; }
    void setAcceptsAlbumArt(int32_t v) { m_acceptsAlbumArt = v; }
    /// 1 no text metadata, 2 text metadata accepted.
    int32_t acceptsMetadata() const { return m_acceptsMetadata; }
    void setAcceptsMetadata(int32_t v) { m_acceptsMetadata = v; }
    /// 1 progress accepted, 2 no progress.
    int32_t acceptsProgress() const { return m_acceptsProgress; }
    void setAcceptsProgress(int32_t v) { m_acceptsProgress = v; }
    /// Set by the RTSP session once it knows.
    int32_t supportsGetParameter() const { return m_supportsGetParameter; }
    void setSupportsGetParameter(int32_t v) { m_supportsGetParameter = v; }
    /// 1 receiver software major version 27 or higher, 2 lower or unknown.
    int32_t isOS27OrHigher() const { return m_isOS27OrHigher; }
    void setIsOS27OrHigher(int32_t v) { m_isOS27OrHigher = v; }

private:
    int32_t m_wantsPairVerifyHandshake = 0;
    int32_t m_wantsAppleChallenge = 0;
    int32_t m_wantsLowercaseAuthorization = 0;
    int32_t m_audioFormat = 0;
    int32_t m_acceptsAlbumArt = 0;
    int32_t m_acceptsMetadata = 0;
    int32_t m_acceptsProgress = 0;
    int32_t m_supportsGetParameter = 0;
    int32_t m_isOS27OrHigher = 0;
};
