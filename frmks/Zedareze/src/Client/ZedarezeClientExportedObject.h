#pragma once
/// What the client exports on one host-service connection: the host's calls reach the client,
/// which the connection does not keep alive, together with the connection they came on (a host
/// may ask only about itself).

#include "xpc/XPCConnection.h"
#include "xpc/XPCExportedObject.h"

#include <memory>

class ZedarezeClient;

class ZedarezeClientExportedObject : public XPCExportedObject
{
public:
    ZedarezeClientExportedObject(std::weak_ptr<ZedarezeClient> client, const std::shared_ptr<XPCConnection> &connection)
        : m_client(std::move(client)), m_connection(connection) {}

    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;

private:
    std::weak_ptr<ZedarezeClient> m_client;
    std::weak_ptr<XPCConnection> m_connection;
};
