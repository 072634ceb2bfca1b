// What a peer sends to the endpoint over a Vadedeza connection, cut into reads: after an optional
// good handshake, any bytes. The endpoint never crashes, hands on only dictionaries and only while
// messaging, never more of them than there were frames, and stops at its first error, which is
// one of its own introduction or frame errors or the JSON reader's.

#include "FuzzSupport.h"

#include "dorovirivev/CWRConnectionDelegate.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QEvent>

#include <sys/socket.h>
#include <unistd.h>

namespace {

class RecordingEndpoint : public CWRConnectionDelegate
{
public:
    void readyToSendCWRMessages() override
    {
        FUZZ_CHECK(!ready);
        ready = true;
    }
    void didReceiveCWRMessage(const QVariantMap &) override
    {
        FUZZ_CHECK(ready && isInMessagingMode());
        FUZZ_CHECK(!failed);
        ++messages;
    }
    bool ready = false;
    bool failed = false;
    qsizetype messages = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const std::size_t readSize = std::size_t(input.byte()) * 64 + 1;
    const bool handshake = input.flag();
    QByteArray stream = input.rest();
    if (handshake)
        stream.prepend(CWRProtocolLine + "majorversion=1,minorversion=3\nOK\n");
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        RecordingEndpoint endpoint;
        const auto connection = HWServerConnection::create(fds[0]);
        FUZZ_CHECK(!endpoint.openConnection(connection));
        const auto token = NotificationCenter::defaultCenter().addObserver(
            HWConnectionDelegateErrorNotification, &endpoint, [&endpoint](const Notification &notification) {
                const Error error = notification.userInfo.value(HWConnectionDelegateErrorUserInfoKey).value<Error>();
                if (error.domain() == CWRConnectionDelegateErrorDomain)
                    FUZZ_CHECK(error.code() == CWRErrorIntroduction || error.code() == CWRErrorMessage);
                FUZZ_CHECK(!endpoint.failed);
                endpoint.failed = true;
            });
        endpoint.connectionWriteStreamEventOpenCompleted(connection.get());
        FUZZ_CHECK(endpoint.writeStatus() == CWRConnectionDelegate::CWRWriteStatusIntroductionSent);
        for (qsizetype position = 0; position < stream.size(); position += qsizetype(readSize)) {
            if (connection->readStreamStatus() == HWStreamStatusClosing)
                break;
            const qsizetype count = std::min<qsizetype>(qsizetype(readSize), stream.size() - position);
            endpoint.connectionReadStreamEventHasBytesAvailable(connection.get(), stream.constData() + position, count);
        }
        // Every frame takes at least four bytes ("2;{}").
        FUZZ_CHECK(endpoint.messages <= stream.size() / 4);
        if (endpoint.failed)
            FUZZ_CHECK(connection->readStreamStatus() == HWStreamStatusClosing);
        if (endpoint.isInMessagingMode())
            FUZZ_CHECK(endpoint.remoteMajorVersion() >= 1 && endpoint.remoteMinorVersion() >= 1);
        NotificationCenter::defaultCenter().removeObserver(token);
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
