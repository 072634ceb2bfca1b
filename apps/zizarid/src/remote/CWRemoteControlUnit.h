#pragma once
/// Where all remote control of the sending application comes together. The unit owns the DACP
/// server, through which AirPlay receivers send their buttons, and the Dodovevazu remote-control
/// server, through which the receiving application's users control the sender. Volume and mute
/// from a receiver act on the speaker that sent them; every other command is a transport command
/// for the source application, carried out by its handler runner.
///
/// Stored form: {"enabled", "reverseConnectEnabled"}; both flags are on unless stored off, and
/// take effect one pass of the main loop after the stored form is read.
///
/// Main thread only.

#include "remote/CWRemoteControlScriptHandler.h"
#include "speakers/CWAudioBoard.h"

#include "foundation/NotificationCenter.h"

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>

class CWAudioSource;
class CWDACPServer;
class CWSpeaker;
class CWSpeakerCabinet;
class CWRemoteControlUnit;
class FNFileRef;

/// What the unit asks of the Dodovevazu remote-control server it owns.
class CWRemoteControlDodovevazuServer
{
public:
    virtual ~CWRemoteControlDodovevazuServer() = default;
    /// The port it listens on (0 when none); AirPlay speakers announce it to their receivers.
    virtual quint16 port() const = 0;
    virtual void setAllowRemoteControl(bool allow) = 0;
    virtual void setAllowReverseConnect(bool allow) = 0;
    virtual void willSleep() = 0;
    virtual void didWake() = 0;
};

class CWRemoteControlUnit : public CWAudioBoardRemoteControl
{
public:
    /// What the unit is made over: by default the board's cabinet and source.
    struct Environment
    {
        /// The sender's 16-hexadecimal-digit DACP identifier.
        std::function<QString()> dacpIdentifier;
        /// The AirPlay speaker whose session gave a receiver this Active-Remote identifier.
        std::function<std::shared_ptr<CWSpeaker>(const QString &activeRemoteID)> speakerWithActiveRemoteID;
        /// The source application's desktop entry id; empty when the source is not an application.
        std::function<QString()> sourceApplicationID;
        /// The user's handler program for the source application; null when none.
        std::function<std::shared_ptr<FNFileRef>()> handlerProgram;
        /// Tells the cabinet the Dodovevazu server's port (AirPlay speakers announce it).
        std::function<void(quint32 port)> setDodovevazuRemotePortNumber;
        /// Makes the Dodovevazu remote-control server; none: the unit runs without one.
        std::function<std::unique_ptr<CWRemoteControlDodovevazuServer>(CWRemoteControlUnit &unit)> dodovevazuServer;
        /// The bus the source application's player is on.
        QDBusConnection bus = QDBusConnection::sessionBus();
    };

    /// The unit over the board's cabinet and source (as the audio board makes it).
    CWRemoteControlUnit(CWSpeakerCabinet &speakerCabinet, CWAudioSource &audioSource);
    explicit CWRemoteControlUnit(Environment environment);
    ~CWRemoteControlUnit() override;
    CWRemoteControlUnit(const CWRemoteControlUnit &) = delete;
    CWRemoteControlUnit &operator=(const CWRemoteControlUnit &) = delete;

    void setPlistRepresentation(const QVariant &plist) override;
    QVariant plistRepresentation() const override;

    void setEnabled(bool enabled);
    bool isEnabled() const { return mEnabled; }
    void setReverseConnectEnabled(bool enabled);
    bool isReverseConnectEnabled() const { return mReverseConnectEnabled; }
    void setReverseConnectTemporarilyDisabled(bool disabled);

    /// Whether transport commands have somewhere to go now.
    bool remoteControlAvailable();
    /// The DACP server's port; 0 without a server, and while receivers cannot find it.
    quint16 DACPPort() const;
    /// Runs a transport command through the source's handler runner (nothing without one).
    void performRemoteControlRequest(const QString &command);

    void willSleep() override;
    void didWake() override;

    void serverDidPostNotification(const Notification &notification);
    void startReceivingRequests();
    void stopReceivingRequests();

    /// The DACP server while one runs.
    const std::shared_ptr<CWDACPServer> &DACPServer() const { return _server; }
    /// The runner made for the last command (none before).
    CWRemoteControlScriptHandler *scriptHandler() const { return mAutoScriptHandler.get(); }
    CWRemoteControlDodovevazuServer *dodovevazuRemoteServer() const { return mDodovevazuRemoteServer.get(); }

private:
    CWRemoteControlScriptHandler *_scriptHandler();
    void refreshReverseConnect();
    void serverPublicationDidChange(const Notification &notification);

    Environment mEnvironment;
    bool mEnabled = false;
    bool mReverseConnectEnabled = false;
    bool mReverseConnectTemporarilyDisabled = false;
    std::unique_ptr<CWRemoteControlScriptHandler> mAutoScriptHandler;
    std::unique_ptr<CWRemoteControlDodovevazuServer> mDodovevazuRemoteServer;
    std::shared_ptr<CWDACPServer> _server;
    NotificationObserver m_serverObserver;
    // A publication that went away is reported once until it is back.
    bool m_reportedPublicationLoss = false;
    // Steps scheduled on the loop find this false once the unit has gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
