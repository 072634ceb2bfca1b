#pragma once
/// What the Dodovevazu remote-control server and its connections serve: the speakers, the
/// now-playing information and the sources of the application. Every part may be missing (a
/// board without an audio side, tests, a fuzzer); what is missing reads as empty.
///
/// Main thread; the parts are not owned and outlive the server (they belong to the audio board,
/// which also owns the remote-control unit and so the server).

#include <QList>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

class CWAudioTarget;
class CWSpeakerCabinetInterface;
class CWSpeakerMetadataProvider;

struct CWDodovevazuRemoteEnvironment
{
    /// The speakers and the volume linking.
    CWSpeakerCabinetInterface *speakerCabinet = nullptr;
    /// What the cabinet's add and remove notifications carry as their object.
    const void *cabinetNotificationObject = nullptr;
    std::function<QString()> dacpIdentifier;
    std::function<QString()> instanceIdentifier;
    CWSpeakerMetadataProvider *metadataProvider = nullptr;

    /// The source menu's audio input devices, as targets.
    std::function<QList<std::shared_ptr<CWAudioTarget>>()> audioDeviceTargets;
    /// The source menu's recent applications: paths, or {LMKAppSelectorSpecialNameKey: name}.
    std::function<QVariantList()> recentApplications;
    /// Makes the target the audio source's.
    std::function<void(std::shared_ptr<CWAudioTarget>)> setSourceTarget;
    /// Whether a client may make an input device (a microphone) the source; unset: no.
    std::function<bool()> allowsRemoteInputDeviceSelection;

    /// Where the server publishes: empty for this computer's name.
    QString serviceName;
    /// Loopback alone keeps a test's server off the network.
    bool loopbackOnly = false;
    /// Places for clients. A newcomer is let in: when its host holds its share, one of that host's
    /// clients makes room; when the server is full, one of the host that holds most places does
    /// (unless the newcomer's host made room a moment ago: `madeRoomHoldOff`). So no host can keep
    /// another's clients out, whatever it opens. Which client goes is the server's rule
    /// (CWDodovevazuRemoteServer::makeRoomForHost): linked clients last.
    int maximumConnections = 64;
    int maximumConnectionsPerHost = 16;
    /// What unfinished introductions and frames of all clients may hold together: past it, the
    /// clients whose unfinished data has waited longest are closed. Room for a few frames of the
    /// largest size the protocol allows.
    qsizetype maximumHeldBytes = 16 * 1024 * 1024;
    /// What replies and notifications a client has not read yet may hold, for one client and for
    /// all together (with what each costs beyond its bytes): a client past its bound is closed;
    /// past the whole bound, the clients whose unread data has waited longest are. One client's
    /// bound has room for the largest reply (a 1024-pixel artwork as Base64 PNG, under 6 MB).
    qsizetype maximumQueuedBytesPerClient = 8 * 1024 * 1024;
    qsizetype maximumQueuedBytes = 32 * 1024 * 1024;
    /// Seconds what a client was sent may wait unread before the client no longer counts as linked.
    double unreadTimeout = 10;
    /// Seconds a newcomer has to make its first request before others make room before it.
    double newcomerGrace = 2;
    /// Seconds a host whose client made room for another host's newcomer waits before it may take
    /// a place at another's cost again (while the server is full, its newcomers are closed at once).
    double madeRoomHoldOff = 5;
    /// Seconds a client has to finish the handshake, and may then stay silent while it has
    /// subscribed to nothing and waits for no speaker.
    double handshakeTimeout = 30;
    double idleTimeout = 600;
};
