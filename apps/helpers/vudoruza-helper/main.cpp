// The helper program that runs one application's track script for a grabber, in a process of
// its own: `vudoruza-helper BUNDLE-ID SCRIPT NOTIFICATION APP-NOTIFICATION INTERVAL HOST-PID`.

#include "AppDelegate.h"

#include <QCoreApplication>

#include <sys/prctl.h>

#include <csignal>

int main(int argc, char **argv)
{
    // Ends with the process that started it, even when that one is killed without a word; the
    // poll's look at the host's pid covers a host that is not the parent.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication application(argc, argv);
    AppDelegate delegate;
    if (const std::optional<Error> error = delegate.applicationDidFinishLaunching(application.arguments()))
        return int(error->code());
    return application.exec();
}
