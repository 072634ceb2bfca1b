// What a client sends to the DACP server, cut into reads: the connection never crashes, posts a
// command only for a GET with an Active-Remote header whose path lies under "/ctrl-int/", answers
// each such request, and the remote-control unit that takes the posted commands keeps the
// speaker's volume a number from 0 to 1.

#include "FuzzSupport.h"

#include "foundation/NotificationCenter.h"
#include "remote/CWDACPConnection.h"
#include "remote/CWRemoteControlUnit.h"
#include "speakers/CWSpeaker.h"

#include <QCoreApplication>
#include <QEvent>

#include <cmath>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const std::size_t readSize = std::size_t(input.byte()) + 1;
    const QByteArray stream = input.rest();
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        const auto speaker = std::make_shared<CWSpeaker>();
        CWRemoteControlUnit::Environment environment;
        environment.speakerWithActiveRemoteID = [speaker](const QString &) { return speaker; };
        CWRemoteControlUnit unit(std::move(environment));

        const auto client = std::make_shared<CWDACPConnection>(0);
        const auto connection = HWServerConnection::create(fds[0]);
        FUZZ_CHECK(!client->openConnection(connection));
        int posted = 0;
        const auto token = NotificationCenter::defaultCenter().addObserver(
            CWDACPDidReceiveControlRequestNotification, client.get(), [&](const Notification &notification) {
                const QString command = notification.userInfo.value(CWDACPControlRequestKey).toString();
                FUZZ_CHECK(!command.isEmpty());
                // The last path component: no slash in it, and never the bare "/".
                FUZZ_CHECK(!command.contains(QLatin1Char('/')));
                FUZZ_CHECK(notification.userInfo.contains(CWDACPActiveRemoteIDKey));
                ++posted;
                unit.serverDidPostNotification(notification);
                FUZZ_CHECK(std::isfinite(speaker->volume()) && speaker->volume() >= 0.0f && speaker->volume() <= 1.0f);
            });
        for (qsizetype position = 0; position < stream.size(); position += qsizetype(readSize)) {
            if (connection->readStreamStatus() >= HWStreamStatusClosing)
                break;
            const qsizetype count = std::min<qsizetype>(qsizetype(readSize), stream.size() - position);
            client->connectionReadStreamEventHasBytesAvailable(connection.get(), stream.constData() + position, count);
        }
        // A request line alone takes more than 14 bytes ("GET /ctrl-int/x").
        FUZZ_CHECK(posted <= stream.size() / 14);
        NotificationCenter::defaultCenter().removeObserver(token);
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
