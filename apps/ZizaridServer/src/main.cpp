// Davudov Ovuraruza, the receiving application: an AirPlay receiver under this computer's name
// that plays what it receives on the chosen output.

#include "Glue/SVSAppController.h"

#include "foundation/UserDefaults.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    SVSAppController::appLaunching();
    // A sender that goes away mid-write must not end the application.
    std::signal(SIGPIPE, SIG_IGN);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Davudov Ovuraruza"));
    QApplication::setApplicationVersion(QStringLiteral(ZIZARID_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    // Without windows yet, nothing else would keep the application running.
    QApplication::setQuitOnLastWindowClosed(false);

    SVSAppController controller;
    controller.installDebuggers();
    controller.setQuitter([] { QCoreApplication::quit(); });

    // A polite request to end (the session ending, kill) quits without a question nobody is
    // there to answer, and saves the state as every quit does.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [&controller] {
            char byte;
            while (read(g_signalPipe[0], &byte, 1) > 0) {
            }
            controller.terminateNow();
        });
        std::signal(SIGTERM, onTerminationSignal);
        std::signal(SIGINT, onTerminationSignal);
    }
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, [&controller] {
        if (controller.isRunning())
            controller.terminateNow();
    });

    QTimer::singleShot(0, &application, [&controller] { controller.launch(); });
    return application.exec();
}
