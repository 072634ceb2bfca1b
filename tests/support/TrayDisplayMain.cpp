// main() of the tests that need a desktop tray: a virtual X display (Xvfb, ours and ended by its
// id), a tray for it, then the widgets application on that display, then the tests. The tray is a
// panel that draws the application's icon and menu (trayer, XEmbed), or, built with
// ZZ_TRAY_STATUS_NOTIFIER_HOST, a StatusNotifierItem host on the session bus that the application
// exports them to (a watcher of the test's own, started before anything asks for a tray).

#include "TestEnv.h"
#ifdef ZZ_TRAY_STATUS_NOTIFIER_HOST
#include "peers/StatusNotifierTestHost.h"
#endif

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Listing the tests needs no display.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    // Xvfb tells the display it chose on a descriptor of ours: no guessing at free numbers.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) {
        std::perror("pipe");
        return 97;
    }
    QProcess xvfb;
    // The display and the tray share this program's error output: they die with it, so that a
    // crash here ends the test at once instead of their holding ctest's output until the time-out.
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.setChildProcessModifier([fd = displayPipe[1]] {
        dup2(fd, 3);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    xvfb.start(QStringLiteral("Xvfb"), testenv::virtualDisplayArguments(3));
    close(displayPipe[1]);
    if (!xvfb.waitForStarted()) {
        std::fprintf(stderr, "TrayDisplayMain: Xvfb did not start: %s\n", qPrintable(xvfb.errorString()));
        return 97;
    }
    QByteArray number;
    char c;
    while (read(displayPipe[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(displayPipe[0]);
    if (number.isEmpty()) {
        std::fprintf(stderr, "TrayDisplayMain: Xvfb named no display\n");
        testenv::stopProcess(xvfb);
        return 97;
    }
    qputenv("DISPLAY", ":" + number);
    qputenv("QT_QPA_PLATFORM", "xcb");
#ifdef ZZ_TRAY_WITHOUT_GL
    // Windows and a tray need no OpenGL; the virtual display's software GL driver keeps memory
    // the leak checker reports when the program ends.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
#endif

    QProcess trayer;
#ifndef ZZ_TRAY_STATUS_NOTIFIER_HOST
    trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    trayer.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                           QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                           QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--transparent"),
                                           QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x303030")});
#endif
    int status = 97;
    {
        // As the program says it: the tour's web pages share the toolkit's graphics contexts.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QApplication app(argc, argv);
#ifdef ZZ_TRAY_STATUS_NOTIFIER_HOST
        sni::StatusNotifierTestHost host;
        QString error;
        if (!host.start(&error))
            std::fprintf(stderr, "TrayDisplayMain: no StatusNotifierItem host: %s\n", qPrintable(error));
#endif
        QElapsedTimer waited;
        waited.start();
        while (!QSystemTrayIcon::isSystemTrayAvailable() && waited.elapsed() < 30000) {
            QCoreApplication::processEvents();
            QThread::msleep(50);
        }
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            std::fprintf(stderr, "TrayDisplayMain: no tray on display :%s\n", number.constData());
        } else {
            ::testing::InitGoogleTest(&argc, argv);
            testenv::armHangReport();
            status = RUN_ALL_TESTS();
        }
    }
    testenv::stopProcess(trayer);
    testenv::stopProcess(xvfb);
    return status;
}
