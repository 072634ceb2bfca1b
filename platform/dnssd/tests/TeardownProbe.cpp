// A program that ends while a service it resolves is still held by a queued call, so that the
// service is released while the application tears down its queued events. It must end, not hang.
// Run by NetService.AServiceReleasedWhileTheApplicationEndsDoesNotHangIt.

#include "dnssd/NetService.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

int main(int argc, char **argv)
{
    {
        QCoreApplication app(argc, argv);
        QTimer::singleShot(0, &app, [] {
            auto service = std::make_shared<NetService>(QStringLiteral("local."), QStringLiteral("_zzprobe._tcp."),
                                                        QStringLiteral("ZZ Probe Nobody"));
            service->resolveWithTimeout(10.0);
            service->startMonitoring();
            // The loop ends before this call runs: the call, and with it the last hold on the
            // service, goes when the application tears its queued events down.
            QTimer::singleShot(0, [service] { service->stop(); });
            QCoreApplication::exit(0);
        });
        app.exec();
    }
    return 0;
}
