#pragma once
/// The record half of an AirPlay speaker: the DNS-SD records it was found through, merged into one
/// TXT dictionary and one address list, the identity derived from them (MAC address, name, long
/// identifier), the personality its TXT keys give, and the model and feature queries other parts
/// ask of it. The remote speaker derives from this class and adds its connection.

#include "engine/CWRemoteSpeakerPersonality.h"
#include "engine/CWServiceRecord.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

/// Authorization kinds of `authorizationType`.
enum : int32_t {
    CWAuthorizationTypeNone = 0,
    CWAuthorizationTypePassword = 1,
};

class CWRemoteSpeakerRecord
{
public:
    /// Derives the identity, then merges the records (`_parseServiceName`, `reloadNetService`).
    explicit CWRemoteSpeakerRecord(const QList<CWServiceRecordRef> &services);
    virtual ~CWRemoteSpeakerRecord() = default;

    /// Rebuilds addresses, TXT dictionary and personality from the records.
    void reloadNetService();
    /// Derives MAC address, display name and long identifier from the records.
    void _parseServiceName();

    const QList<CWServiceRecordRef> &netServices() const { return mServices; }
    /// Replaces the records without reloading.
    void setNetServices(const QList<CWServiceRecordRef> &services) { mServices = services; }
    /// This speaker's records followed by those of its stereo partner.
    QList<CWServiceRecordRef> combinedNetServices() const;
    /// Socket addresses (raw sockaddr bytes), best first.
    const QList<QByteArray> &netServiceAddresses() const { return mAddresses; }
    const QString &longIdentifier() const { return _netServiceName; }
    const QString &name() const { return _speakerName; }
    const QString &macAddress() const { return mServiceMACAddress; }
    const QMap<QString, QByteArray> &txtRecord() const { return mTXTRecord; }
    const CWRemoteSpeakerPersonality &personality() const { return mPersonality; }
    CWRemoteSpeakerPersonality &personality() { return mPersonality; }

    // Queries on the merged TXT dictionary.
    QString airplayModel() const;
    /// The system's own receiving application.
    bool isDezovurOdarazar() const;
    QString dezovurOdarazarMachine() const;
    /// The fingerprint of the key the own receiver unwraps audio keys with (RSAModulusFingerprint);
    /// empty when it names none.
    QByteArray dezovurOdarazarKeyFingerprint() const;
    QString remoteSpeakerAudioFormats() const;
    QString tightSyncID() const;
    bool isStereoPaired() const { return !tightSyncID().isNull(); }
    QString audioGroupName() const;
    bool isStereoPairable() const;
    bool canPlayOwnMedia() const;
    bool isAppleTV() const;
    bool isOSReceiver() const;
    int32_t authorizationType() const;
    bool isBadHomepodVersionForPairing() const;
    bool hasTransmissionProblem() const { return isStereoPaired() && isBadHomepodVersionForPairing(); }
    uint64_t _bonjourFeatureFlags() const;
    bool _connecting_WantsPairVerify() const;
    bool _connecting_WantsAuthSetup() const;
    bool _connecting_wantsAppleChallenge() const;
    bool _wantsLowercaseAuthorization() const;
    bool _connecting_WantsAP2() const;
    /// [family, kind, model] for the usage survey (two elements when the model is unknown).
    QStringList surveyDeviceTags() const;
    /// The icon's image name for a model (null model: a base station).
    QString imageNameForAirplayModel(const QString &model) const;

protected:
    /// The stereo partner's record half, when this speaker has one.
    virtual const CWRemoteSpeakerRecord *stereoPartnerRecord() const { return nullptr; }

private:
    void _setPersonalityFromTXTRecord();
    int32_t _preferredAudioFormat() const;
    /// The TXT value as UTF-8 text; none when absent or not text.
    std::optional<QString> txtString(const QString &key) const;
    /// The first of the keys that has a text value.
    std::optional<QString> txtString(const QString &key, const QString &fallbackKey) const;

    QList<CWServiceRecordRef> mServices;
    QMap<QString, QByteArray> mTXTRecord;
    QList<QByteArray> mAddresses;
    QString _netServiceName;
    QString _speakerName;
    QString mServiceMACAddress;
    CWRemoteSpeakerPersonality mPersonality;
};
