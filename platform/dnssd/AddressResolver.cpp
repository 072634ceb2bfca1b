/*
 * Looks up the host name for a raw socket address through Avahi and reports the name or an error
 * to a handler. The address is parsed once, then a lookup is started as soon as the thread's
 * connection has a client, and started again if the client goes away and returns. An error is
 * reported once and ends the work, because the handler is dropped with it; a found name leaves the
 * handler in place.
 */
#include "dnssd/AddressResolver.h"

#include "dnssd/AvahiConnection.h"
#include "dnssd/AvahiSupport.h"
#include "dnssd/NetService.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace dnssd {

using detail::AvahiConnection;

// A null handler means stopped or failed, and start() then does nothing. The connection stays null
// when the address was not usable.
class AddressResolver::Impl final : public AvahiConnection::Participant
{
public:
    Impl(const QByteArray &socketAddress, Handler handler) : handler(std::move(handler))
    {
        const auto *sa = reinterpret_cast<const sockaddr *>(socketAddress.constData());
        // The size is tested before the family is read, so a short or empty array is never read
        // past its end. The address bytes are copied as they are, since both sides use network
        // byte order.
        if (socketAddress.size() >= qsizetype(sizeof(sockaddr_in)) && sa->sa_family == AF_INET) {
            address.proto = AVAHI_PROTO_INET;
            address.data.ipv4.address = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
            valid = true;
        } else if (socketAddress.size() >= qsizetype(sizeof(sockaddr_in6)) && sa->sa_family == AF_INET6) {
            address.proto = AVAHI_PROTO_INET6;
            std::memcpy(address.data.ipv6.address, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, 16);
            valid = true;
        }
        if (!valid) {
            // Not from inside the constructor: the caller has no resolver to look at yet.
            QTimer::singleShot(0, &context, [this] {
                fail(Error(NSNetServicesErrorDomain, NSNetServicesBadArgumentError));
            });
            return;
        }
        connection = AvahiConnection::forCurrentThread();
        // Joined before start(): if there is no client yet, start() returns at once and
        // avahiStateChanged() makes the resolver later.
        connection->addParticipant(this);
        start();
    }

    ~Impl() { stop(); }

    void stop()
    {
        // Cleared first so that nothing is reported after stopping. The resolver is freed while
        // the connection it was made on is still held.
        handler = nullptr;
        freeResolver();
        if (connection) {
            connection->removeParticipant(this);
            AvahiConnection::releaseLater(std::move(connection));
        }
    }

    void avahiStateChanged() override
    {
        if (!connection->client())
            freeResolver(); // made again when the daemon is back
        else if (!resolver)
            start();
    }

private:
    void start()
    {
        // Called from the constructor and on state changes, so it must tolerate a missing client
        // and a resolver that already exists.
        AvahiClient *client = connection ? connection->client() : nullptr;
        if (!client || resolver || !handler)
            return;
        resolver = avahi_address_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, &address, AvahiLookupFlags(0),
                                              &Impl::callback, this);
        if (!resolver)
            fail(detail::netServiceError(avahi_client_errno(client)));
    }

    static void callback(AvahiAddressResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const AvahiAddress *,
                         const char *name, AvahiLookupResultFlags, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        if (event == AVAHI_RESOLVER_FOUND) {
            // A copy: the handler may stop (or destroy) the resolver.
            const Handler report = self->handler;
            // A result without a name is ignored. Nothing may touch self after the report, as it
            // may be gone by then.
            if (report && name)
                report(QString::fromUtf8(name), std::nullopt);
            return;
        }
        // Without a client there is no error number to read, so the general failure code stands
        // in.
        AvahiClient *client = self->connection ? self->connection->client() : nullptr;
        self->fail(detail::netServiceError(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE));
    }

    void fail(const Error &error)
    {
        // Moved to a local first, so the handler can destroy this object while it runs, and a
        // second failure finds nothing to call.
        Handler report = std::move(handler);
        handler = nullptr;
        if (report)
            report(QString(), error);
    }

    void freeResolver()
    {
        if (resolver) {
            avahi_address_resolver_free(resolver);
            // A null pointer is what lets start() make a new resolver and makes a repeated call
            // harmless.
            resolver = nullptr;
        }
    }

    Handler handler;
    AvahiAddress address{};
    bool valid = false;
    std::shared_ptr<AvahiConnection> connection;
    AvahiAddressResolver *resolver = nullptr;
    // Receiver of the delayed bad-address report. It is destroyed with this object, and Qt then
    // drops a report still pending.
    QObject context;
};

AddressResolver::AddressResolver(const QByteArray &socketAddress, Handler handler)
    : d(std::make_unique<Impl>(socketAddress, std::move(handler)))
{
}

// Defined here because unique_ptr needs the complete Impl to delete it.
AddressResolver::~AddressResolver() = default;

void AddressResolver::stop()
{
    d->stop();
}

} // namespace dnssd
