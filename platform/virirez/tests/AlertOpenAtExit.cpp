// Quits as a program does with an error alert still open: main's application object goes first,
// the installed presenter with the alert at static destruction after it.
#include "virirez/FNAlertWindows.h"
#include "virirez/FNErrorWindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    FNInstallErrorAlertPresenter(QStringLiteral("Alert At Exit"));
    FNErrorWindow::registerAlertWithMessage(QStringLiteral("Still open"), QStringLiteral("as the program ends"));
    QApplication::processEvents();
    return 0;
}
