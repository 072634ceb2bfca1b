// What a sender sends the remote-control client once the handshake is done: replies to the
// requests the client made (and to ones it never made, or that timed out), and requests and
// notifications of its own, as one JSON object a line; a line "!" lets every pending request's
// time run out. The client never crashes, keeps only valid speakers, posts only its own errors,
// never forgets an id it still waits for and never waits for one it did not give out.
//
// The first byte chooses the sender's protocol version (1.1 to 1.6): legacy, upgradable, current.

#include "FuzzSupport.h"

#include "dezovurodarazar/remote/CWRClient.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/NotificationCenter.h"
#include "vadedeza/HWConnection.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

/// Time-outs that run out only when the input says so.
struct Clock
{
    CWRClient::TimerScheduler scheduler()
    {
        return [this](double seconds, std::function<void()> fire) {
            // A request's time-out, or the one the sender's introduction is given.
            FUZZ_CHECK(seconds == CWRClient::kRequestTimeout || seconds == CWRClient::kIntroductionTimeout);
            auto timer = Timer::scheduledTimer(1e6, false, [fire = std::move(fire)](Timer &) { fire(); });
            timers.push_back(timer);
            return timer;
        };
    }
    void runOut()
    {
        const auto due = timers;
        timers.clear();
        for (const auto &timer : due) {
            if (timer->isValid())
                timer->fire();
        }
    }
    std::vector<std::shared_ptr<Timer>> timers;
};

void checkClient(const CWRClient &client)
{
    for (const QString &id : client.pendingRequestIDs()) {
        bool ok = false;
        const quint64 number = id.toULongLong(&ok);
        FUZZ_CHECK(ok && number >= 1 && number < client.nextRequestID());
    }
    for (const auto &speaker : client.remoteSpeakerList().speakers()) {
        FUZZ_CHECK(!speaker->longIdentifier().isEmpty() && !speaker->name().isEmpty() && !speaker->type().isEmpty());
        FUZZ_CHECK(speaker->volume() >= 0.0f && speaker->volume() <= 1.0f);
        FUZZ_CHECK(client.speakerWithIdentifier(speaker->longIdentifier()) == speaker);
    }
    FUZZ_CHECK(!(client.isLegacyVersion() && client.isUpgradableVersion()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const int minor = 1 + input.byte() % 6;
    const QByteArray script = input.rest();

    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    {
        Clock clock;
        CWRClient client(std::make_shared<NetService>("local.", "_dodovevazurem._tcp.", "Fuzzed Sender"), clock.scheduler());
        const auto connection = HWServerConnection::create(fds[0]);
        FUZZ_CHECK(!client.openConnection(connection));
        const auto token = NotificationCenter::defaultCenter().addObserver(
            CWRClientErrorNotification, &client, [](const Notification &notification) {
                const Error error = notification.userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
                // The subscription's own send failure passes the endpoint's error on; all else is ours.
                if (error.domain() != CWRConnectionDelegateErrorDomain)
                    FUZZ_CHECK(error.domain() == CWRClientErrorDomain && error.code() >= 1 && error.code() <= 6);
            });
        client.connectionWriteStreamEventOpenCompleted(connection.get());
        const QByteArray handshake = CWRProtocolLine + "majorversion=1,minorversion=" + QByteArray::number(minor) + "\nOK\n";
        client.connectionReadStreamEventHasBytesAvailable(connection.get(), handshake.constData(), handshake.size());
        FUZZ_CHECK(client.isCWRReady());
        FUZZ_CHECK(client.isLegacyVersion() == (minor <= 2));
        FUZZ_CHECK(client.isUpgradableVersion() == (minor == 3 || minor == 4));

        for (const QByteArray &line : script.split('\n')) {
            if (line == "!") {
                clock.runOut();
            } else {
                const QJsonDocument document = QJsonDocument::fromJson(line);
                if (document.isObject()) {
                    const quint64 before = client.nextRequestID();
                    client.didReceiveCWRMessage(document.object().toVariantMap());
                    FUZZ_CHECK(client.nextRequestID() >= before);
                }
            }
            checkClient(client);
        }
        // Whatever the sender said, the application's own requests still go out numbered.
        const quint64 next = client.nextRequestID();
        client.setSpeakerVolume(0.5, QStringLiteral("lid"));
        FUZZ_CHECK(client.nextRequestID() == next + 1);
        FUZZ_CHECK(client.pendingRequestIDs().contains(QString::number(next)));
        NotificationCenter::defaultCenter().removeObserver(token);
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::close(fds[1]);
    return 0;
}
