// An anonymous listener and the connections made through its endpoint.

#include "xpc/XPCListener.h"

#include "xpc/XPCFrame.h"
#include "xpc/XPCKeyedUnarchiver.h"
#include "xpc/XPCLogging.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The descriptor comes from another process and may be of any kind, so it is checked before a
// connection is built on it. On something that is not a socket, the first getsockopt fails and the
// answer is false.
bool isPacketSocket(int fd)
{
    int type = 0, domain = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    // getsockopt overwrites the length with what it wrote, so it is set again for the second
    // query.
    length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

} // namespace

class XPCListenerPrivate
{
public:
    // Declared before the notifier, so on destruction the notifier goes first and never watches a
    // closed descriptor.
    UniqueFd listeningEnd;
    XPCListenerEndpoint endpoint;
    XPCListenerDelegate *delegate = nullptr;
    uid_t expectedUID = ::geteuid();
    std::unique_ptr<QSocketNotifier> notifier;
    bool invalidated = false;

    void acceptAvailable(XPCListener &listener);
};

XPCListener::XPCListener()
    : d(std::make_unique<XPCListenerPrivate>())
{
    // If no pair can be made, the endpoint stays empty and resume() finds no valid listening end,
    // so the listener exists but does nothing.
    UniqueFd endpointEnd;
    if (UnixPacketSocket::makePair(d->listeningEnd, endpointEnd))
        d->endpoint = XPCListenerEndpoint(std::move(endpointEnd));
    else
        qCWarning(lcXPC) << "no socket for a listener:" << strerror(errno);
}

XPCListener::~XPCListener() = default;

std::shared_ptr<XPCListener> XPCListener::anonymousListener()
{
    // The constructor is private, which rules out make_shared; shared ownership is still required,
    // because resume() relies on weak_from_this().
    return std::shared_ptr<XPCListener>(new XPCListener);
}

void XPCListener::setDelegate(XPCListenerDelegate *delegate)
{
    d->delegate = delegate;
}

void XPCListener::setExpectedPeerUID(uid_t uid)
{
    d->expectedUID = uid;
}

XPCListenerEndpoint XPCListener::endpoint() const
{
    return d->endpoint;
}

void XPCListener::resume()
{
    if (d->invalidated || !d->listeningEnd.isValid())
        return;
    if (!d->notifier) {
        // A socket notifier belongs to the thread that creates it, so the first resume() decides
        // where requests are handled; later calls only enable it again.
        d->notifier = std::make_unique<QSocketNotifier>(d->listeningEnd.get(), QSocketNotifier::Read);
        // A strong reference here would form a cycle, since the listener owns the notifier that
        // owns this lambda. The locked pointer also keeps the listener alive while the delegate
        // runs.
        std::weak_ptr<XPCListener> weak = weak_from_this();
        QObject::connect(d->notifier.get(), &QSocketNotifier::activated, d->notifier.get(), [weak] {
            if (const auto listener = weak.lock())
                listener->d->acceptAvailable(*listener);
        });
    }
    d->notifier->setEnabled(true);
}

void XPCListener::suspend()
{
    // The socket stays open, so requests sent meanwhile wait in it until resume().
    if (d->notifier)
        d->notifier->setEnabled(false);
}

void XPCListener::invalidate()
{
    d->invalidated = true;
    // The notifier must go before the descriptor it watches is closed.
    d->notifier.reset();
    d->listeningEnd.reset();
}

void XPCListenerPrivate::acceptAvailable(XPCListener &listener)
{
    // Takes every waiting request in one activation. The condition is tested again each round
    // because the delegate may invalidate the listener from its callback.
    while (!invalidated && listeningEnd.isValid()) {
        UnixPacketSocket::Packet packet;
        const auto status = UnixPacketSocket::receive(listeningEnd.get(), 4096, packet);
        if (status != UnixPacketSocket::ReceiveStatus::Packet)
            return;
        Error error;
        const std::optional<XPCFrame> frame = XPCFrame::parse(packet.bytes, packet.fullSize, &error);
        // The empty class list admits only an empty argument array. The descriptor count is tested
        // before front() is used, and a refused packet takes its descriptors with it when it
        // leaves scope.
        if (!frame || frame->kind != XPCFrame::Kind::OneWay || frame->selector != QLatin1String("$connect")
            || !XPCKeyedUnarchiver::unarchivedValues(frame->body, {}, {}, &error) || packet.descriptors.size() != 1
            || !isPacketSocket(packet.descriptors.front().get())) {
            qCWarning(lcXPC) << "refused a connection request that is not one:" << error.localizedDescription();
            continue;
        }
        UniqueFd socket = std::move(packet.descriptors.front());
        const std::optional<PeerCredentials> peer = UnixPacketSocket::peerCredentials(socket.get());
        // Missing credentials refuse the request just as a wrong user does, and are logged as -1.
        if (!peer || peer->uid != expectedUID) {
            qCWarning(lcXPC) << "refused a connection from user" << (peer ? qint64(peer->uid) : -1)
                             << "process" << (peer ? qint64(peer->pid) : -1);
            continue;
        }
        auto connection = XPCConnection::connectionWithSocket(std::move(socket));
        connection->setExpectedPeerUID(expectedUID);
        // Without a delegate, each connection is invalidated straight away.
        if (!delegate || !delegate->shouldAcceptNewConnection(listener, connection))
            connection->invalidate();
    }
}
