#pragma once
/// The base of every speaker the sending application can switch on: the computer's own output,
/// other output devices, AirPlay receivers, Cast devices and groups. It holds what they share
/// (state, volume, mute, sync offset, the connect flags, a private serial queue), defines the
/// operations each type overrides, and tells its observers everything through notifications
/// whose object is the speaker (a `CWSpeaker *`).
///
/// Speakers live in `std::shared_ptr` and are used on the main thread; the connected flag
/// belongs to the speaker's queue, where the audio path reads it.

#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"

#include <QCollator>
#include <QIcon>
#include <QMetaType>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>

class QAction;
class QObject;

/// Connection states; no other value is ever set.
enum CWSpeakerState : std::uint32_t {
    CWSpeakerStateIdle = 0xDEAD,          ///< not connected; the only state in which toggling connects
    CWSpeakerStateConnecting = 0xFACE,    ///< a connect is under way (AirPlay speakers only)
    CWSpeakerStateConnected = 0xCAFE,     ///< audio flows to the speaker
    CWSpeakerStateDisconnecting = 0xBEEF, ///< a disconnect is under way (AirPlay speakers only)
};

/// Speaker types, as stored in the hidden-speakers preference.
enum CWSpeakerType : unsigned {
    CWSpeakerTypeNone = 0,
    CWSpeakerTypeLocal = 1,
    CWSpeakerTypeGroup = 2,
    CWSpeakerTypeRemote = 3,
    CWSpeakerTypeBluetooth = 4,
    CWSpeakerTypeChromecast = 5,
    CWSpeakerTypeOffline = 6,
};

/// User info "oldState", "newState": unsigned numbers.
inline const QString CWSpeakerDidChangeStateNotification = QStringLiteral("CWSpeakerDidChangeStateNotification");
/// Volume or mute changed.
inline const QString CWSpeakerDidChangeVolumeNotification = QStringLiteral("CWSpeakerDidChangeVolumeNotification");
/// User info "error": the Error.
inline const QString CWSpeakerDidReceiveErrorNotification = QStringLiteral("CWSpeakerDidReceiveErrorNotification");
/// A group's name, or the local speaker's output device, name, connection or data source changed.
inline const QString CWSpeakerDidChangeNameNotification = QStringLiteral("CWSpeakerDidChangeNameNotification");
/// A network speaker vanished while in use.
inline const QString CWSpeakerDidDesertNotification = QStringLiteral("CWSpeakerDidDesertNotification");
/// A device speaker's latency, device or sync offset changed.
inline const QString SVDeviceSpeakerDidChangeNotification = QStringLiteral("SVDeviceSpeakerDidChangeNotification");

inline const QString CWSpeakerOldStateKey = QStringLiteral("oldState");
inline const QString CWSpeakerNewStateKey = QStringLiteral("newState");
inline const QString CWSpeakerErrorKey = QStringLiteral("error");

class CWSpeaker : public std::enable_shared_from_this<CWSpeaker>
{
public:
    /// Registers the speaker with the statistics manager.
    CWSpeaker();
    /// Deregisters it from the statistics manager.
    virtual ~CWSpeaker();
    CWSpeaker(const CWSpeaker &) = delete;
    CWSpeaker &operator=(const CWSpeaker &) = delete;

    /// Equal when of exactly the same class with equal (non-null) long identifiers; nullptr is
    /// never equal.
    virtual bool isEqual(const CWSpeaker *other) const;
    /// The hash of the long identifier.
    virtual std::size_t hash() const;

    /// Sent once by the cabinet when the application terminates.
    virtual void willTerminate();

    /// The image name for a machine model, tested by prefix; "sv_icon_imac" when nothing matches.
    virtual QString imageNameForMachine(const QString &model) const;
    virtual QIcon icon() const;
    virtual QString name() const;
    /// The name shown to the user; the base answers `name`.
    virtual QString displayName() const;
    /// The stable identifier under which the speaker is remembered.
    virtual QString longIdentifier() const;
    virtual QString scriptingIdentifier() const;
    virtual QStringList surveyDeviceTags() const;
    /// The anonymous identifier of the speaker in the usage survey, kept in the preferences for
    /// "<class name>:<long identifier>".
    virtual QString surveyUUID() const;
    virtual QString macAddress() const;
    /// The socket addresses (sockaddr_in, sockaddr_in6 bytes) DNS-SD found the speaker at; none
    /// for speakers that are not on the network.
    virtual QList<QByteArray> netServiceAddresses() const { return {}; }
    virtual std::uint32_t state() const;
    /// 1 when the speaker needs a password.
    virtual int authorizationType() const;

    virtual void connect();
    /// Notes both flags, then connects.
    virtual void connectWithAutoStart(bool autoStart, bool noninteractive);
    virtual bool didAutoStart() const;
    virtual bool isNonInteractive() const;
    virtual void disconnect();
    /// A script's connect: {"password": a string} where the speaker takes one; connects with
    /// neither flag.
    virtual void handleScriptConnectToSpeakers(const QVariantMap &arguments);
    virtual void flush();

    /// Posts CWSpeakerDidReceiveErrorNotification with the error.
    virtual void reportErrorToDelegate(const Error &error);

    /// Below 0.01 becomes 0.0, above 1.0 becomes 1.0; a change posts the volume notification.
    /// Not-a-number and infinities change nothing (volumes arrive from the network).
    virtual void setVolume(float volume);
    virtual float volume() const;
    /// AirPlay speakers keep the token; others ignore it.
    virtual void setDodovevazuRemoteAuthToken(const QString &token);
    virtual void setMuted(bool muted);
    virtual bool muted() const;
    /// Seconds added to the speaker's latency by the types that play audio.
    virtual float syncOffset() const;
    virtual void setSyncOffset(float syncOffset);
    virtual unsigned speakerType() const;
    /// Stores the state and posts the state notification when it changes.
    virtual void setSpeakerState(std::uint32_t state);
    virtual void noteVolumeChanged();
    /// The menu action: disconnects unless idle, else connects with neither flag.
    virtual void toggleTransmit(QObject *sender = nullptr);
    /// The speaker's menu item (owned by the caller), titled with the display name.
    virtual std::unique_ptr<QAction> menuItemWithIcon(bool withIcon);
    virtual bool hasTransmissionProblem() const;

    /// The name of the speaker's class ("CWSpeaker", "SVGroupSpeaker", …).
    QString className() const;

    /// The speaker's private serial queue, labelled "com.rizudoza.Zizarid.Speaker." and a UUID.
    /// It orders the audio path against connect and disconnect; its thread starts on first use.
    DispatchQueue &queue();
    const QString &queueLabel() const { return m_queueLabel; }
    /// Whether the audio path is open. Only on the speaker's queue.
    bool isConnected() const;

protected:
    bool mMuted = false;
    float mVolume = 0.75f;
    bool mNonInteractiveConnection = false;
    bool mAutoStart = false;
    std::uint32_t mState = CWSpeakerStateIdle;
    float _syncOffset = 0.0f;

    /// What notifications carry as their object.
    void *notificationObject() { return static_cast<CWSpeaker *>(this); }
    /// Set when a connect finishes, cleared when a disconnect starts. Only on the speaker's queue.
    void setConnected(bool connected);

private:
    bool _isConnected = false;
    QString m_queueLabel;
    std::once_flag m_queueOnce;
    std::unique_ptr<DispatchQueue> _queue;
};

/// How speaker names are ordered for people: case-insensitively, digit runs by value, in the
/// user's language; the C locale sorts "Speaker 10" before "speaker 2", so it gives way to English.
QCollator CWSpeakerNameCollator();

/// Equality and hashing of speakers held in shared pointers, for containers.
struct CWSpeakerEqual
{
    bool operator()(const std::shared_ptr<CWSpeaker> &a, const std::shared_ptr<CWSpeaker> &b) const
    {
        return a ? a->isEqual(b.get()) : !b;
    }
};
struct CWSpeakerHash
{
    std::size_t operator()(const std::shared_ptr<CWSpeaker> &speaker) const { return speaker ? speaker->hash() : 0; }
};

/// A menu item's represented object.
Q_DECLARE_METATYPE(std::shared_ptr<CWSpeaker>)
