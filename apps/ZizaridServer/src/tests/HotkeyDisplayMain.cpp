// main() of the hot keys' tests: a virtual X display of their own (Xvfb, which names the display
// it chose on its standard output), the widgets application on it, then the tests.

#include "TestEnv.h"

#include <QApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    // Listing the tests needs no display.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    QProcess display;
    display.start(QStringLiteral("Xvfb"), testenv::virtualDisplayArguments(1, QStringLiteral("800x600x24")));
    if (!display.waitForStarted() || !display.waitForReadyRead(30000)) {
        std::fprintf(stderr, "HotkeyDisplayMain: no virtual display: %s\n", qPrintable(display.errorString()));
        return 97;
    }
    const QByteArray number = display.readLine().trimmed();
    qputenv("DISPLAY", ":" + number);
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Key grabs and plain windows need no OpenGL; the virtual display's software GL driver keeps
    // allocations of its own to the end of the process.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    int status;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        testenv::armHangReport();
        status = RUN_ALL_TESTS();
    }
    testenv::stopProcess(display);
    return status;
}
