// The sending application: one instance per session, living in the desktop's tray.

#include "app/CWAppWindows.h"
#include "app/CWApplication.h"
#include "app/CWApplicationWiring.h"
#include "app/CWScriptingModel.h"
#include "app/CWStatusItemController.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNTerminationSignals.h"

#include <QFileInfo>
#include <QTimer>
#include <QWidget>

#include <csignal>

int main(int argc, char **argv)
{
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.Zizarid"));
    CWStatusItemController::appLaunching();
    // A receiver that goes away mid-write must not end the application.
    std::signal(SIGPIPE, SIG_IGN);
    // A crash leaves its stack where the session's log keeps stderr.
    FNReportFatalSignals();

    // The tour's web pages share the toolkit's graphics contexts; this must be said before the
    // application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    CWApplication application(argc, argv);
    QStringList files;
    for (const QString &argument : application.arguments().mid(1)) {
        if (QFileInfo::exists(argument))
            files << QFileInfo(argument).absoluteFilePath();
    }
    if (!application.becomePrimaryInstance(files))
        return 0;

    CWAppController controller;
    CWWireApplicationController(controller);

    // Scripts reach the speakers and sources through the session bus.
    CWScriptingModel scripting(CWScriptingModel::applicationEnvironment([&controller] { return controller.audioBoard(); }));
    if (application.hasSessionBus() && !scripting.registerOn(QDBusConnection::sessionBus()))
        FN_DEBUG_LOG(QStringLiteral("Application"), "The scripting objects could not be put on the session bus");

    application.setActivationHandler([&controller] {
        FN_DEBUG_LOG(QStringLiteral("Application"), "Activated by another launch");
        // A reopen with a window on screen is left to the desktop, which here brings nothing
        // forward: a window covered by others is raised and activated.
        if (controller.applicationShouldHandleReopen(controller.windows().hasVisibleWindows())) {
            if (QWidget *window = controller.windows().speakerWindow(); window && window->isVisible()) {
                window->raise();
                window->activateWindow();
                FN_DEBUG_LOG(QStringLiteral("Application"), "The speaker window is brought to the front");
            }
        }
    });
    application.setOpenHandler([&controller](const QStringList &opened) {
        for (const QString &file : opened)
            controller.applicationOpenFile(file);
    });

    // A polite request to end (the session ending, kill) quits without the "currently
    // transmitting" question, which nobody is there to answer during a logout, and saves the state
    // as every quit does; so does an event loop ended by anything else.
    FNHandleTerminationSignals(&application, [&controller] { controller.terminateNow(); });

    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, [&controller] {
        if (controller.isRunning())
            controller.terminateNow();
    });

    QTimer::singleShot(0, &application, [&controller, files] {
        controller.launch();
        for (const QString &file : files)
            controller.applicationOpenFile(file);
    });
    const int status = application.exec();
    scripting.unregister();
    CWUnwireApplicationController(controller);
    return status;
}
