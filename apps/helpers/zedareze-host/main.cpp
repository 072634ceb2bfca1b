// ZedarezeHost: runs audio-unit effects for one client application in a process of their own.
// The client starts it (through ZedarezeHostLauncher) with its end of a SOCK_SEQPACKET socket
// pair as a descriptor the environment names; the program serves the host protocol on it, loads
// each registered unit here and renders it through its sample port, shows the units' X11
// interfaces in windows of its own, and ends when the client closes the socket.

#include "HostService/ZedarezeHostService.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUHostArchitecture.h"
#include "Shared/KSAUHostLaunchContext.h"
#include "Shared/KSAUServiceConstants.h"
#include "xpc/XPCConnection.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The hosting framework asks for this symbol to know it runs inside a host service.
extern "C" __attribute__((visibility("default"), used)) const char ZedarezeHost[] = "ZedarezeHost";

namespace {

constexpr char kSocketVariable[] = "KSAU_XPC_SERVICE_FD";
constexpr int kDefaultSocket = 3;
constexpr auto kDebuggerWait = std::chrono::seconds(30);

/// The descriptor of the client's connection: the one the environment names (3 when it names
/// none), and only when it is a Unix packet socket; -1 otherwise.
int serviceSocket()
{
    int fd = kDefaultSocket;
    const QByteArray named = qgetenv(kSocketVariable);
    if (!named.isEmpty()) {
        bool ok = false;
        fd = named.toInt(&ok);
        if (!ok || fd < 0)
            return -1;
    }
    int type = 0, domain = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        return -1;
    length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
        return -1;
    return fd;
}

bool tracerAttached()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed() != "0";
    return false;
}

void waitForDebugger()
{
    std::fprintf(stderr, "ZedarezeHost: waiting for a debugger to attach to process %d\n", int(::getpid()));
    const auto deadline = std::chrono::steady_clock::now() + kDebuggerWait;
    while (!tracerAttached() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace

int main(int argc, char **argv)
{
    const int fd = serviceSocket();
    if (fd < 0) {
        std::fprintf(stderr, "ZedarezeHost: no client connection (%s names no packet socket)\n", kSocketVariable);
        return 2;
    }
    // This build runs units of its own architecture only; a request for another cannot be met.
    const QString wanted = qEnvironmentVariable(qPrintable(KSAUServiceConstants::envHostArch)).toLower();
    const QString own = KSAUHostArchitecture(KSAUHostArchitecture::currentProcess).environmentValue();
    if (!wanted.isEmpty() && wanted != own) {
        std::fprintf(stderr, "ZedarezeHost: cannot run as %s on %s\n", qPrintable(wanted), qPrintable(own));
        return 3;
    }

    // Nothing of the program is shown through the toolkit: interfaces draw in windows the program
    // makes on the display itself. Whatever platform the client runs on, this one needs none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(application.arguments());
    if (context) {
        if (!context->logging())
            KSAUDebugLogger::sharedLogger()->setActive(false);
        KSAUDebugLogger::sharedLogger()->setSamplerEnabled(context->sampler());
        if (context->waitForDebuggerAttach())
            waitForDebugger();
    }

    const std::shared_ptr<ZedarezeHostService> service = ZedarezeHostService::create();
    service->setLaunchContext(context);
    const std::shared_ptr<XPCConnection> connection = XPCConnection::connectionWithSocket(UniqueFd(fd));
    service->serve(connection);
    // The client closed its end or went away: its units go, and so does the program.
    const auto ended = [] { QTimer::singleShot(0, [] { QCoreApplication::quit(); }); };
    connection->setInterruptionHandler(ended);
    connection->setInvalidationHandler(ended);
    connection->resume();
    if (context && context->sampler())
        connection->remoteObjectProxy().invoke(QStringLiteral("runDebugSamplerWithPid:"), {qint64(::getpid())});

    const int status = application.exec();
    service->invalidateAll();
    connection->setInterruptionHandler({});
    connection->setInvalidationHandler({});
    connection->invalidate();
    return status;
}
