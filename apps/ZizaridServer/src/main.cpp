// Davudov Ovuraruza, the receiving application: an AirPlay receiver under this computer's name
// that plays what it receives on the chosen output.

#include "Glue/SVSAppController.h"
#include "Glue/SVSZizaridManagerAdapter.h"
#include "SVSApplicationScripting.h"
#include "SVSApplicationWindows.h"
#include "dacp/SVSDACPManager.h"

#include "foundation/UserDefaults.h"
#include "virirez/FNAlertWindows.h"
#include "virirez/FNMemory.h"
#include "virirez/FNTerminationSignals.h"

#include <QApplication>
#include <QScreen>
#include <QDBusConnection>
#include <QTimer>

#include <csignal>

int main(int argc, char **argv)
{
    // A sender decides how large its pictures and messages are and how many come at once; what
    // they took goes back when they go, whichever thread held them (before any thread starts).
    FNReturnLargeBlocksWhenFreed();
    FNShareOneArenaAmongThreads();
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    SVSAppController::appLaunching();
    // A sender that goes away mid-write must not end the application.
    std::signal(SIGPIPE, SIG_IGN);

    // Window pictures go to the X server over its socket, not through shared memory: with shared
    // memory each repaint first waits for the server to be done with the last picture, and on a
    // busy machine that wait held the main thread (and with it the bus and the senders' links)
    // for seconds. The windows are small; the copy costs little. A setting of the user's stands.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    // The tour's web pages share their graphics context with the rest of the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Davudov Ovuraruza"));
    QApplication::setApplicationVersion(QStringLiteral(ZIZARID_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.rizudoza.DezovurOdarazar"));
    // Without windows yet, nothing else would keep the application running.
    QApplication::setQuitOnLastWindowClosed(false);

    SVSAppController::Environment environment;
    environment.userInterface = std::make_shared<SVSApplicationWindows>();
    // The senders on the network, browsed once the receiver starts; their artwork is asked for at
    // the screen's scale.
    environment.zizaridManager = std::make_shared<SVSZizaridManagerAdapter>();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        CWRClient::setMetadataScaleFactor(screen->devicePixelRatio());
    environment.dacpManager = std::make_shared<SVSDACPManager>([] {
        const SVSAppController *controller = SVSAppController::sharedController();
        return controller ? controller->currentConnection() : nullptr;
    });
    // Errors open as alerts that do not hold up the loop (a run offscreen goes on as well), and
    // questions such as the one before quitting while receiving wait for their answer.
    FNInstallErrorAlertPresenter(QApplication::applicationName());
    FNInstallAlertRunner(QApplication::applicationName());
    SVSAppController controller(std::move(environment));
    controller.installDebuggers();
    controller.setQuitter([] { QCoreApplication::quit(); });
    // Scripts read what plays and send the transport commands over the session bus.
    SVSApplicationScripting scripting(SVSScriptingSource::forController(controller));
    scripting.registerOn(QDBusConnection::sessionBus());

    // A polite request to end (the session ending, kill) quits without a question nobody is
    // there to answer, and saves the state as every quit does. When the main loop is held up past
    // a second (the tour's web engine starting takes that, and several on a busy machine), the
    // program ends without it: what it keeps is written as it changes.
    FNHandleTerminationSignals(&application, [&controller] { controller.terminateNow(); }, std::chrono::milliseconds(1000));
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, [&controller] {
        if (controller.isRunning())
            controller.terminateNow();
    });

    QTimer::singleShot(0, &application, [&controller] { controller.launch(); });
    return application.exec();
}
