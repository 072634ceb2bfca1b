// A host's message on its way into a client view controller: the frame, the arguments the
// per-view interface allows, and the controller's handling of them (sizes, sheets, events sent
// back, modal sessions, pings) with its view in a window that shows. Anything must be carried out
// or refused without a crash, and what is carried out must stay in range.

#include "FuzzSupport.h"

#include "Client/ZedarezeClientView.h"
#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUValueCoding.h"
#include "foundation/UserDefaults.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QApplication>
#include <QDir>
#include <QFile>

namespace {

QWidget *gWindow = nullptr;
std::shared_ptr<ZedarezeClientViewController> gController;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // What fuzz::startApplication does, with a widgets application on the offscreen platform.
    const QString config = fuzz::scratchFolder() + QStringLiteral("/config");
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("ZIZARID_DEBUG");
    UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.zizarid.fuzz"));
    static int argc = 1;
    static char name[] = "zizarid-fuzz";
    static char *argv[] = {name, nullptr};
    // Kept to the end: a widgets application destroyed among the exit handlers outlives parts of
    // the toolkit it needs.
    static QApplication *application = new QApplication(argc, argv);
    (void)application;
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    gWindow = new QWidget;
    gWindow->resize(640, 480);
    const auto descriptor = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Fuzz.fuzz"), QStringLiteral("Fuzz"),
                                                        QStringLiteral("Fuzz"), false, false);
    gController = ZedarezeClientViewController::create(nullptr,
                                                       std::make_shared<KSAURegistration>(descriptor, QStringLiteral("fuzz")));
    gController->view()->setParent(gWindow);
    gWindow->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    const std::optional<XPCFrame> frame = XPCFrame::parse(bytes, size, &error);
    if (!frame)
        return 0;
    const XPCMethod *method = ZedarezeClientViewControllerXPCInterace()->method(frame->selector);
    if (!method)
        return 0;
    const std::optional<QVariantList> values = XPCKeyedUnarchiver::unarchivedValues(frame->body, method->arguments, {});
    if (!values)
        return 0;
    FUZZ_CHECK(values->size() == method->arguments.size());
    if (!gWindow->isVisible())
        gWindow->show();
    int replies = 0;
    gController->invoke(frame->selector, *values, [&replies](const QVariantList &reply) {
        ++replies;
        // A size request answers one state or none.
        if (reply.size() == 1 && reply[0].isValid())
            FUZZ_CHECK(XPCObjectCast<KSAUClientWindowState>(reply[0]) != nullptr);
    });
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    FUZZ_CHECK(replies <= 1);
    ZedarezeClientView *view = gController->view();
    FUZZ_CHECK(view->width() >= 0 && view->width() <= QWIDGETSIZE_MAX);
    FUZZ_CHECK(view->height() >= 0 && view->height() <= QWIDGETSIZE_MAX);
    if (QDialog *sheet = gController->fakeSheet())
        FUZZ_CHECK(sheet->height() >= int(ZedarezeClientViewController::kFakeSheetExtraHeight));
    // Each input starts from a window without a sheet or a modal session.
    gController->serviceDidEndSheet();
    ZedarezeClientViewController::stopModalSession();
    // The sheets ended go now, as the event loop would delete them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
