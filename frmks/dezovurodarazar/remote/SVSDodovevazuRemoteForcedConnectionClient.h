#pragma once
/// A remote-control client for one given address, not found by browsing: the sender of a
/// session, at the remote-control address it gave over RTSP. It has no TXT record; its name and
/// host name are the host name it was given, its instance identifier the one it is told.

#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"

class SVSDodovevazuRemoteForcedConnectionClient : public SVSDodovevazuRemoteConnectionClient
{
public:
    /// `address` is a socket address with the port.
    SVSDodovevazuRemoteForcedConnectionClient(const QByteArray &address, const QString &hostname);

    QString name() const override { return _hostname; }
    QString hostName() const override { return _hostname; }
    QString clientInstanceID() const override { return _clientInstanceID; }
    void setClientInstanceID(const QString &clientInstanceID) { _clientInstanceID = clientInstanceID; }

protected:
    QList<QByteArray> connectionAddresses() const override { return {_forcedAddressEnumerator}; }
    QString txtValue(const QString &) const override { return {}; }

private:
    QByteArray _forcedAddressEnumerator;
    QString _hostname;
    QString _clientInstanceID;
};
