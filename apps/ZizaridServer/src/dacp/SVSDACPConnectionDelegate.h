#pragma once
/// The one HTTP connection to the DACP server of the sender a session comes from: it carries the
/// session's Active-Remote and DACP-ID, expects a 2xx answer to every command within the reply
/// time, and closes otherwise. It connects to one address only, the one that matched the
/// session's host, never to whatever else the sender's host name resolves to.

#include "vadedeza/HWHTTPConnectionDelegate.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

class NetService;
class QTimer;

class SVSDACPConnectionDelegate final : public HWHTTPConnectionDelegate
{
public:
    static constexpr double kReplyTimeout = 15.0;

    /// `address` is the socket address of the service to talk to (one of its resolved addresses).
    SVSDACPConnectionDelegate(std::shared_ptr<NetService> service, const QString &dacpID, const QByteArray &address);
    ~SVSDACPConnectionDelegate() override;

    /// Connects to the address, on the service's port.
    ErrorOr openConnection();

    const std::shared_ptr<NetService> &service() const { return _service; }
    const QByteArray &address() const { return mAddress; }
    const QString &dacpID() const { return _dacpID; }
    const QString &activeRemoteID() const { return _activeRemoteID; }
    void setActiveRemoteID(const QString &activeRemoteID);
    const QString &humanReadablePeerName() const { return _humanReadablePeerName; }
    void setHumanReadablePeerName(const QString &name);
    const QString &senderName() const { return _senderName; }
    /// A null name keeps the one there is.
    void setSenderName(const QString &name);
    /// How long an answer may take (tests shorten it).
    void setReplyTimeout(double seconds);

    /// "http://<address>:<port>/ctrl-int/1/<command>", the command as one path segment; the host
    /// is the matched address, not a name the network handed us.
    QUrl commandURL(const QString &command) const;

    void sendData(const QByteArray &data) override;
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override;

private:
    using HWHTTPConnectionDelegate::openConnection;

    QString _activeRemoteID;
    QString _dacpID;
    QString _humanReadablePeerName;
    QString _senderName;
    std::shared_ptr<NetService> _service;
    QByteArray mAddress;
    std::unique_ptr<QTimer> mReplyTimer;
};
