// What the far end of reverse HTTP answers to the upgrade request, cut into reads: the endpoint
// never crashes, upgrades only on a 101 that says so and then serves the requests that follow,
// and closes when refused.

#include "FuzzSupport.h"

#include "vadedeza/HWReverseHTTP.h"

#include <QCoreApplication>
#include <QEvent>

#include <sys/socket.h>
#include <unistd.h>

namespace {

class ServingReverseHTTP : public HWReverseHTTP
{
public:
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override
    {
        const HWHTTPReverseHTTPStatus before = status();
        const bool accepted = HWReverseHTTP::didReceiveMessage(message);
        if (before == HWHTTPReverseHTTPStatusRequestWritten && status() == HWHTTPReverseHTTPStatusUpgraded) {
            FUZZ_CHECK(!message->isRequest() && message->responseStatusCode() == 101);
            FUZZ_CHECK(message->headerFieldValueForFieldName(QStringLiteral("Upgrade")) == QStringLiteral("PTTH/1.0"));
        }
        if (status() == HWHTTPReverseHTTPStatusUpgraded && message->isRequest()) {
            ++served;
            FUZZ_CHECK(!sendHTTPMessage(HWHTTPMessage::OKResponseWithBody(message->body())));
        }
        return accepted;
    }
    int served = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const std::size_t readSize = std::size_t(input.byte()) + 1;
    const bool peerCloses = input.flag();
    const QByteArray stream = input.rest();
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        ServingReverseHTTP endpoint;
        const auto connection = HWServerConnection::create(fds[0]);
        FUZZ_CHECK(!endpoint.openConnection(connection));
        // As if the upgrade request had just been written.
        endpoint.connectionWriteStreamDidWriteDataWithUUID(connection.get(), QStringLiteral("upgrade"));
        FUZZ_CHECK(endpoint.status() == HWHTTPReverseHTTPStatusRequestWritten);
        for (qsizetype position = 0; position < stream.size(); position += qsizetype(readSize)) {
            const qsizetype count = std::min<qsizetype>(qsizetype(readSize), stream.size() - position);
            if (connection->readStreamStatus() == HWStreamStatusClosing)
                break;
            endpoint.connectionReadStreamEventHasBytesAvailable(connection.get(), stream.constData() + position, count);
        }
        if (peerCloses && connection->readStreamStatus() != HWStreamStatusClosing)
            endpoint.connectionReadStreamEventEndEncountered(connection.get());
        if (endpoint.status() == HWHTTPReverseHTTPStatusFailed)
            FUZZ_CHECK(connection->readStreamStatus() == HWStreamStatusClosing);
        if (endpoint.served > 0)
            FUZZ_CHECK(endpoint.status() == HWHTTPReverseHTTPStatusUpgraded);
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
