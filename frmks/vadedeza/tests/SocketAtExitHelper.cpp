// A program that ends the way an application sometimes does: the last reference to a socket is
// held by a queued call that never ran, so the socket goes while the application object itself
// is being destroyed. It must end at once with status 0.

#include "vadedeza/HWSocketStream.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <sys/socket.h>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 2;
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    std::shared_ptr<HWSocket> socket = HWSocket::socketWithNativeHandle(pair[0]);
    if (!socket || !socket->openRead())
        return 3;
    QMetaObject::invokeMethod(app.get(), [socket] { std::puts("the queued call ran"); }, Qt::QueuedConnection);
    socket.reset();
    app.reset(); // no event loop ran: the queued call and the socket go with the application
    std::puts("ended");
    return 0;
}
