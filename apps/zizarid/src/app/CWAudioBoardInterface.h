#pragma once
/// What the application controller asks of the audio board it owns: its stored form, the end of
/// the application, the cabinet, the metadata provider, and the target of its audio source.

#include <QVariantMap>

#include <functional>
#include <memory>

class CWAudioSource;
class CWAudioTarget;
class CWRemoteControlUnit;
class CWSpeakerCabinet;
class CWSpeakerCabinetInterface;
class CWSpeakerMetadataProvider;

class CWAudioBoardInterface
{
public:
    virtual ~CWAudioBoardInterface() = default;

    /// {"audioSource", "speakerCabinet", "remoteControlUnit"}; may throw.
    virtual QVariantMap plistRepresentation() const = 0;
    /// Passed on to the cabinet, every speaker and the source.
    virtual void willTerminate() = 0;
    virtual std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const = 0;
    virtual CWSpeakerMetadataProvider *metadataProvider() const = 0;

    /// The audio source's target (none before the source has one).
    virtual std::shared_ptr<CWAudioTarget> sourceTarget() const = 0;
    /// The user's choice of source.
    virtual void setSourceTarget(std::shared_ptr<CWAudioTarget> target) = 0;
    /// The source the application starts with (an import of older preferences).
    virtual void setInitialSourceTarget(std::shared_ptr<CWAudioTarget> target) = 0;
    /// Calls `observer` after each change of the source's target, whatever made it (a menu, a
    /// dropped file, a script, remote control); main thread. An empty one ends the calls.
    virtual void setSourceTargetObserver(std::function<void()> observer) = 0;
    /// Whether the source captures now.
    virtual bool isSourceStarted() const = 0;

    /// What the speaker window shows: the source itself and the whole cabinet; none on a board
    /// that has no audio side.
    virtual CWAudioSource *audioSource() const { return nullptr; }
    virtual std::shared_ptr<CWSpeakerCabinet> fullSpeakerCabinet() const { return nullptr; }
    /// The unit the settings window switches remote control and reverse connect on; none on a
    /// board without one.
    virtual CWRemoteControlUnit *remoteControlUnit() const { return nullptr; }
};
