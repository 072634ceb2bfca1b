// The service browser window against the environment's avahi-daemon: services that avahi-publish
// puts up are listed under their type, resolved and watched for TXT changes; a service whose host
// has no address stays "(Resolving...)". Alerts are answered by the test.

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "dnssd/NetService.h"
#include "virirez/FNDebugCenter.h"
#include "zuruvur/NPAlert.h"
#include "zuruvur/NPDebugLogger.h"
#include "zuruvur/NPNetServiceBrowserWindowController.h"
#include "zuruvur/Zuruvur.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace dnssdtest;

namespace {

/// The table's rows as shown.
QStringList rows(const NPNetServiceBrowserWindowController &window)
{
    QStringList texts;
    for (int row = 0; row < window.table()->rowCount(); ++row)
        texts << window.table()->item(row, 0)->text();
    return texts;
}

/// The rows from a type heading to the next heading.
QStringList rowsOfType(const NPNetServiceBrowserWindowController &window, const QString &type)
{
    const QStringList all = rows(window);
    const qsizetype start = all.indexOf(type);
    if (start < 0)
        return {};
    QStringList section{type};
    // A heading has no indent and a service row starts with two spaces, so the section ends at the
    // first row without them. The heading is part of the result: a type with two services gives a
    // list of size 3, an unlisted type an empty one.
    for (qsizetype i = start + 1; i < all.size() && all[i].startsWith(QLatin1String("  ")); ++i)
        section << all[i];
    return section;
}

// Matches the whole row text, so a service has to be given with its two leading spaces. The row
// number is looked up at the moment of the call, as rows move when services come and go; false
// means no such row is listed now.
bool selectRowNamed(NPNetServiceBrowserWindowController &window, const QString &text)
{
    const int row = int(rows(window).indexOf(text));
    if (row < 0)
        return false;
    window.table()->selectRow(row);
    return true;
}

/// Records alerts and answers them with the button named.
struct AlertAnswerer
{
    QList<NPAlert> alerts;
    QString answer = QStringLiteral("Cancel");
    AlertAnswerer()
    {
        NPSetAlertRunner([this](const NPAlert &alert) {
            alerts << alert;
            // The button is found by its caption and its index returned as the answer; an alert
            // without that button is answered with -1.
            return int(alert.buttons.indexOf(answer));
        });
    }
    // The runner captures this object, so it has to be replaced before the object goes, or a later
    // alert would write into a dead list.
    ~AlertAnswerer() { NPSetAlertRunner({}); }
};

// Writes only where ZIZARID_BINARY_DIR is set. A picture that cannot be saved fails the test but
// does not end it, since the check is an EXPECT.
void saveScreenshot(QWidget &window, const QString &name)
{
    if (const QString build = qEnvironmentVariable("ZIZARID_BINARY_DIR"); !build.isEmpty()) {
        QDir().mkpath(build + "/artifacts");
        EXPECT_TRUE(window.grab().save(build + "/artifacts/" + name));
    }
}

} // namespace

TEST(ServiceBrowserWindow, ListsPublishedServicesUnderTheirTypeAndFollowsTheirTXTRecords)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    // Declared ahead of the window and so destroyed after it: an alert raised while the window is
    // torn down still reaches the runner.
    AlertAnswerer alerts;
    const QString type = QStringLiteral("_zzbrowse._tcp.");
    const QString second = uniqueName("beta speaker"), first = uniqueName("Alpha speaker");
    // The service whose name sorts last is published first, so the order expected in the table is
    // not the order of publication.
    Publisher peerB(second, "_zzbrowse._tcp", 7201, {"vs=1", "Zeta=last"});
    Publisher peerA(first, "_zzbrowse._tcp", 7202, {"am=Model", "pk=abc"});
    ASSERT_TRUE(peerA.waitUntilEstablished()) << peerA.errors().toStdString();
    ASSERT_TRUE(peerB.waitUntilEstablished()) << peerB.errors().toStdString();

    NPNetServiceBrowserWindowController window;
    window.show();
    EXPECT_EQ(window.nameField()->text(), "") << "nothing selected, nothing shown";

    // The type's heading, then its services sorted by name without regard to case.
    ASSERT_TRUE(testenv::waitUntil([&] { return rowsOfType(window, type).size() == 3; }, 15s))
        << rows(window).join(" | ").toStdString();
    // Three rows were waited for: the heading and the two services, each with its indent.
    EXPECT_EQ(rowsOfType(window, type), QStringList({type, "  " + first, "  " + second}));
    // However many services a type has, its heading is listed once.
    EXPECT_EQ(rows(window).count(type), 1);
    const int heading = int(rows(window).indexOf(type));
    EXPECT_FALSE(window.table()->item(heading, 0)->flags() & Qt::ItemIsSelectable) << "a heading cannot be selected";

    // The selected service in detail, once resolved.
    ASSERT_TRUE(selectRowNamed(window, "  " + first));
    // Name and type are known from browsing and have to be there right after the selection. Port,
    // host and addresses come with the resolve, so the test waits for the port before it checks
    // the other two.
    EXPECT_EQ(window.nameField()->text(), first);
    EXPECT_EQ(window.typeField()->text(), type);
    ASSERT_TRUE(testenv::waitUntil([&] { return window.portField()->text() == "7202"; }, 10s))
        << window.portField()->text().toStdString();
    EXPECT_EQ(window.hostField()->text(), testenv::require("ZZ_TESTENV_HOSTNAME") + ".local.");
    EXPECT_TRUE(window.addressesView()->toPlainText().split('\n').contains("127.0.0.1"))
        << window.addressesView()->toPlainText().toStdString();
    EXPECT_EQ(window.txtRecordView()->toPlainText(), "am = Model\npk = abc\n");
    saveScreenshot(window, "service-browser.png");

    // A service that goes away while selected takes the selection and the details with it.
    ASSERT_TRUE(selectRowNamed(window, "  " + second));
    // The expected order shows the sort ignoring case: by character code "Zeta" would come before
    // "vs", as capitals precede small letters.
    ASSERT_TRUE(testenv::waitUntil([&] { return window.txtRecordView()->toPlainText() == "vs = 1\nZeta = last\n"; }, 10s))
        << window.txtRecordView()->toPlainText().toStdString();
    peerB.withdraw();
    // Two rows remain, the heading and the first service. The checks after this run no events, so
    // the selection and the fields must already be cleared by the time the row is gone.
    ASSERT_TRUE(testenv::waitUntil([&] { return rowsOfType(window, type).size() == 2; }, 10s))
        << rows(window).join(" | ").toStdString();
    EXPECT_FALSE(window.selectedItem().has_value());
    EXPECT_EQ(window.nameField()->text(), "");
    EXPECT_EQ(window.txtRecordView()->toPlainText(), "");
    EXPECT_TRUE(alerts.alerts.isEmpty()) << alerts.alerts.value(0).informativeText.toStdString();
}

TEST(ServiceBrowserWindow, ShowsATXTChangeWithinTwoSecondsAndKeepsTheSelectionAcrossReloads)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    AlertAnswerer alerts;
    const QString type = QStringLiteral("_zztxt._tcp.");
    const QString name = uniqueName("M speaker");
    // Published from this process rather than by avahi-publish, so that the TXT record can be
    // changed while the service stays up.
    NetService published("local.", type, name, 7301);
    ASSERT_TRUE(published.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"state", "one"}})));
    Recorder publication;
    published.setDelegate(&publication);
    published.publish();
    // Waits for the delegate to hear of the publication before the window opens, so a failure to
    // publish shows here and not as a missing row.
    ASSERT_TRUE(testenv::waitUntil([&] { return publication.has("published " + name); }, 10s));

    NPNetServiceBrowserWindowController window;
    window.show();
    ASSERT_TRUE(testenv::waitUntil([&] { return rowsOfType(window, type).contains("  " + name); }, 15s))
        << rows(window).join(" | ").toStdString();
    ASSERT_TRUE(selectRowNamed(window, "  " + name));
    // The first record has to be on display before the change; otherwise the window could pick up
    // "two" with its first resolve and the update would go untested.
    ASSERT_TRUE(testenv::waitUntil([&] { return window.txtRecordView()->toPlainText() == "state = one\n"; }, 10s));

    QElapsedTimer clock;
    // Started before the record is set, so the measured time covers the whole way from the
    // publisher to the text view. The wait allows 5 s, more than the limit of two seconds, so a
    // slow update is reported as too slow and not as missing.
    clock.start();
    ASSERT_TRUE(published.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"state", "two"}})));
    ASSERT_TRUE(testenv::waitUntil([&] { return window.txtRecordView()->toPlainText() == "state = two\n"; }, 5s))
        << window.txtRecordView()->toPlainText().toStdString();
    EXPECT_LT(clock.elapsed(), 2000);

    // A service sorted in before the selected one moves it down a row; it stays selected and shown.
    const QString earlier = uniqueName("A speaker");
    Publisher before(earlier, "_zztxt._tcp", 7302, {});
    ASSERT_TRUE(before.waitUntilEstablished()) << before.errors().toStdString();
    // Three rows: the heading, the new "A speaker" and the selected "M speaker", which has moved
    // from the first place under the heading to the second.
    ASSERT_TRUE(testenv::waitUntil([&] { return rowsOfType(window, type).size() == 3; }, 10s));
    const std::optional<NPBrowserItem> item = window.selectedItem();
    ASSERT_TRUE(item.has_value());
    // The item is a variant; get_if gives null when it holds something other than a service. The
    // pointer reaches into the local optional, which therefore has to outlive it.
    const auto *selected = std::get_if<std::shared_ptr<NPNetService>>(&*item);
    ASSERT_TRUE(selected);
    EXPECT_EQ((*selected)->serviceName(), name);
    // The table's own selection is checked apart from the controller's item, since the two could
    // drift apart when the rows are filled anew.
    EXPECT_EQ(window.table()->selectedItems().value(0)->text(), "  " + name);
    EXPECT_EQ(window.nameField()->text(), name);
    EXPECT_EQ(window.txtRecordView()->toPlainText(), "state = two\n");
    published.stop();
    EXPECT_TRUE(alerts.alerts.isEmpty());
}

TEST(ServiceBrowserWindow, AServiceWhoseHostHasNoAddressStaysResolving)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    AlertAnswerer alerts;
    const QString type = QStringLiteral("_zznohost._tcp.");
    const QString name = uniqueName("Nowhere");
    QProcess peer;
    // The option -H names a host that nobody announces: the service itself can be found by
    // browsing, but its host name leads to no address.
    peer.start("avahi-publish", {"-s", "-H", uniqueName("no-such-host") + ".local", name, "_zznohost._tcp", "7401", "k=v"});
    // Tells only that the process runs, not that the service is announced; the wait for the row
    // covers that.
    ASSERT_TRUE(peer.waitForStarted());

    NPNetServiceBrowserWindowController window;
    window.show();
    ASSERT_TRUE(testenv::waitUntil([&] { return rowsOfType(window, type).contains("  " + name); }, 15s))
        << rows(window).join(" | ").toStdString() << peer.readAllStandardError().toStdString();
    ASSERT_TRUE(selectRowNamed(window, "  " + name));
    EXPECT_EQ(window.nameField()->text(), name);
    // Longer than the daemon's own resolve time-out: the resolve keeps going, without an alert.
    QElapsedTimer clock;
    clock.start();
    // The fields are checked after each round of events and not just once at the end, so that a
    // host or port shown for a while and then taken back is noticed too.
    while (clock.elapsed() < 7000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(window.hostField()->text(), "(Resolving...)");
        ASSERT_EQ(window.portField()->text(), "(Resolving...)");
        ASSERT_EQ(window.addressesView()->toPlainText(), "");
    }
    EXPECT_TRUE(alerts.alerts.isEmpty()) << alerts.alerts.value(0).informativeText.toStdString();
    saveScreenshot(window, "service-browser-resolving.png");
    peer.terminate();
    // Lets the child end before its QProcess is destroyed, which would otherwise kill it.
    peer.waitForFinished();
}

TEST(ServiceBrowserModel, DuplicateFindsAreIgnoredAndAServiceFoundAgainIsWrappedAfresh)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    AlertAnswerer alerts;
    // The test calls the model's browser callbacks itself, which fixes the number and order of the
    // finds. No events are run between a callback and the check of its counts, so the
    // notifications have to be delivered within the callback.
    NPNetServiceBrowserDelegate model;
    int added = 0, changed = 0;
    NotificationObserver observer;
    observer.observe(NPNetServiceBrowserDelegateDidAddServiceTypeNotification, &model, [&](const Notification &n) {
        EXPECT_EQ(n.userInfo.value(NPNetServiceBrowserDelegateServiceTypeUserInfoKey).toString(), "_zzdup._tcp.");
        ++added;
    });
    observer.observe(NPNetServiceBrowserDelegateServicesDidChangeNotification, &model,
                     [&](const Notification &) { ++changed; });

    // The meta-browser reports the type twice (as from two interfaces): one browser, one list.
    const auto typeRecord = std::make_shared<NetService>("local.", "_tcp.local.", "_zzdup");
    model.netServiceBrowserDidFindService(model.servicesBrowser(), typeRecord, false);
    // A second record object with the same name and type: the duplicate has to be recognised by
    // its content, not by its address.
    model.netServiceBrowserDidFindService(model.servicesBrowser(),
                                          std::make_shared<NetService>("local.", "_tcp.local.", "_zzdup"), false);
    EXPECT_EQ(added, 1);
    // Later finds are told apart by the browser that reports them, so services of this type have
    // to be passed in with this very browser.
    NetServiceBrowser *typeBrowser = model.serviceBrowserForType("_zzdup._tcp.");
    ASSERT_NE(typeBrowser, nullptr);
    // A known type without services has a list, though an empty one; an unknown type has none, and
    // null is returned.
    ASSERT_NE(model.servicesForType("_zzdup._tcp."), nullptr);
    EXPECT_EQ(model.servicesForType("_other._tcp."), nullptr);

    auto b = std::make_shared<NetService>("local.", "_zzdup._tcp.", "b");
    auto a = std::make_shared<NetService>("local.", "_zzdup._tcp.", "A");
    model.netServiceBrowserDidFindService(typeBrowser, b, false);
    model.netServiceBrowserDidFindService(typeBrowser, a, false);
    // Again an equal service in another object. It must neither be listed nor announced, which is
    // why only two changes are counted for three finds.
    model.netServiceBrowserDidFindService(typeBrowser, std::make_shared<NetService>("local.", "_zzdup._tcp.", "b"), false);
    // The pointer is used across the adds and removals that follow, so the list has to stay in
    // place as long as its type is known. Once the type is removed it must not be touched.
    const auto *services = model.servicesForType("_zzdup._tcp.");
    ASSERT_EQ(services->size(), 2) << "the second find of b is ignored";
    EXPECT_EQ((*services)[0]->serviceName(), "A");
    EXPECT_EQ((*services)[1]->serviceName(), "b");
    EXPECT_EQ(changed, 2);
    EXPECT_TRUE((*services)[0]->isStarted());
    // Holding the first wrapper keeps it alive after the model drops it. Its state can then still
    // be read, and the new wrapper cannot turn up at the same address and pass for the old one.
    const std::shared_ptr<NPNetService> firstB = (*services)[1];

    // Removed and found again: listed once, by a new wrapper started afresh.
    model.netServiceBrowserDidRemoveService(typeBrowser, b, false);
    // Dropping a wrapper is not enough: it has to be stopped, as others may still hold it, like
    // this test.
    EXPECT_FALSE(firstB->isStarted());
    ASSERT_EQ(services->size(), 1);
    // The same service object as before, so whatever differs afterwards comes from the new
    // wrapper.
    model.netServiceBrowserDidFindService(typeBrowser, b, false);
    ASSERT_EQ(services->size(), 2);
    EXPECT_NE((*services)[1], firstB);
    EXPECT_TRUE((*services)[1]->isStarted());
    // The new wrapper begins unresolved; nothing is carried over from the one before.
    EXPECT_FALSE((*services)[1]->isResolved());

    // The type goes: its browser and services with it.
    int removed = 0;
    observer.observe(NPNetServiceBrowserDelegateDidRemoveServiceTypeNotification, &model,
                     [&](const Notification &) { ++removed; });
    // Copied while the list still exists, since removing the type takes the list with it.
    const std::shared_ptr<NPNetService> wrapperOfA = (*services)[0];
    model.netServiceBrowserDidRemoveService(model.servicesBrowser(), typeRecord, false);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(model.serviceBrowserForType("_zzdup._tcp."), nullptr);
    EXPECT_EQ(model.servicesForType("_zzdup._tcp."), nullptr);
    EXPECT_FALSE(wrapperOfA->isStarted());
    model.stop();
}

TEST(ServiceBrowserModel, FailedSearchesAndResolvesOfferToTryAgain)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    AlertAnswerer alerts;
    NPNetServiceBrowserDelegate model;
    model.start();
    model.netServiceBrowserDidFindService(model.servicesBrowser(),
                                          std::make_shared<NetService>("local.", "_tcp.local.", "_zzfail"), false);
    NetServiceBrowser *typeBrowser = model.serviceBrowserForType("_zzfail._tcp.");
    ASSERT_NE(typeBrowser, nullptr);
    const Error failure(NSNetServicesErrorDomain, NSNetServicesUnknownError);

    // Both kinds of browser, the one for a single type and the one that looks for types, go
    // through both answers. "Search" must leave the browser searching with the model as delegate,
    // "Cancel" neither.
    const struct {
        NetServiceBrowser *browser;
        const char *type;
        const char *answer;
        bool keepsDelegate; // and searches again
    } cases[] = {
        {typeBrowser, "_zzfail._tcp.", "Search", true},
        {typeBrowser, "_zzfail._tcp.", "Cancel", false},
        {model.servicesBrowser(), "_services._dns-sd._udp.", "Search", true},
        {model.servicesBrowser(), "_services._dns-sd._udp.", "Cancel", false},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so that the first alert below is the one this case raised.
        alerts.alerts.clear();
        alerts.answer = c.answer;
        // A search that failed is over.
        c.browser->stop();
        // Gives each case the same start, a stopped browser that reports to the model, whatever
        // the case before left behind.
        c.browser->setDelegate(&model);
        model.netServiceBrowserDidNotSearch(c.browser, failure);
        // No events have run since the callback, so an alert here would have been raised inside
        // it.
        EXPECT_TRUE(alerts.alerts.isEmpty()) << "asked after the platform's callback has returned";
        ASSERT_TRUE(testenv::waitUntil([&] { return !alerts.alerts.isEmpty(); }, 2s)) << c.type;
        EXPECT_EQ(alerts.alerts[0].messageText, "Net Service Browser Did Not Search");
        EXPECT_TRUE(alerts.alerts[0].informativeText.startsWith(
            QStringLiteral("The browser could not search for net services of type '%1'.\n\nClick the Search button "
                           "to try again.\n\nError: {")
                .arg(c.type)))
            << alerts.alerts[0].informativeText.toStdString();
        EXPECT_TRUE(alerts.alerts[0].informativeText.contains("-72000")) << alerts.alerts[0].informativeText.toStdString();
        EXPECT_EQ(alerts.alerts[0].buttons, QStringList({"Search", "Cancel"}));
        EXPECT_EQ(c.browser->delegate() == &model, c.keepsDelegate) << c.type << " " << c.answer;
        EXPECT_EQ(c.browser->isSearching(), c.keepsDelegate) << "searching again on \"Search\" only";
        // Runs another round of events: had the renewed search failed at once, a second alert
        // could come up here.
        QCoreApplication::processEvents();
        EXPECT_EQ(alerts.alerts.size(), 1) << "the new search runs";
    }

    // A service that did not resolve: asked, and resolved again on "Resolve".
    const auto *services = model.servicesForType("_zzfail._tcp.");
    // The type is still listed although its search was cancelled last, so a find reported by its
    // browser is taken in.
    model.netServiceBrowserDidFindService(typeBrowser,
                                          std::make_shared<NetService>("local.", "_zzfail._tcp.", "Gone"), false);
    ASSERT_EQ(services->size(), 1);
    // The reference is good as long as the model keeps the service in its list, which here is
    // until the test stops it.
    NPNetService &wrapper = *(*services)[0];
    alerts.alerts.clear();
    // Set before the callback, because the alert is answered the moment it comes up.
    alerts.answer = "Resolve";
    wrapper.netServiceDidNotResolve(wrapper.netService().get(), Error(NSNetServicesErrorDomain, NSNetServicesTimeoutError));
    ASSERT_TRUE(testenv::waitUntil([&] { return !alerts.alerts.isEmpty(); }, 2s));
    EXPECT_EQ(alerts.alerts[0].messageText, "Net Service Did Not Resolve");
    EXPECT_TRUE(alerts.alerts[0].informativeText.startsWith(
        "The net service with name 'Gone' and type '_zzfail._tcp.' did not resolve.\n\nClick the Resolve button to try "
        "again.\n\nError: {"))
        << alerts.alerts[0].informativeText.toStdString();
    EXPECT_EQ(alerts.alerts[0].buttons, QStringList({"Resolve", "Cancel"}));
    model.stop();
}

TEST(ServiceBrowserWindow, TheBonjourChannelOpensOneSharedWindowTwoSecondsLater)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    AlertAnswerer alerts;
    const auto logger = NPDebugLogger::zuruvurLogger();
    EXPECT_EQ(logger->debuggerName(), "Bonjour");
    EXPECT_EQ(logger, NPDebugLogger::zuruvurLogger());
    ASSERT_EQ(NPNetServiceBrowserWindowController::sharedBrowserWindowController(), nullptr);

    QElapsedTimer clock;
    clock.start();
    logger->setActive(true);
    // The second call comes while the first is still waiting to open the window, and must not lead
    // to another one.
    logger->setActive(true);
    EXPECT_TRUE(FNDebugCenter::sharedCenter().isDebuggerActive("Bonjour"));
    ASSERT_TRUE(testenv::waitUntil([] { return NPNetServiceBrowserWindowController::sharedBrowserWindowController(); }, 5s));
    // A little under 2000 ms, as Qt's coarse timers may be off by 5 percent, here 100 ms.
    EXPECT_GE(clock.elapsed(), 1900);
    QCoreApplication::processEvents();
    int windows = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        windows += qobject_cast<NPNetServiceBrowserWindowController *>(widget) && widget->isVisible();
    EXPECT_EQ(windows, 1) << "switched on twice within two seconds: one window";

    // Closed, the shared window goes; the next show makes a fresh one.
    QPointer<NPNetServiceBrowserWindowController> shared = NPNetServiceBrowserWindowController::sharedBrowserWindowController();
    shared->close();
    // The shared pointer has to be empty as soon as close returns, while the window itself may be
    // deleted later from the event loop.
    EXPECT_EQ(NPNetServiceBrowserWindowController::sharedBrowserWindowController(), nullptr);
    ASSERT_TRUE(testenv::waitUntil([&] { return shared.isNull(); }, 2s));
    NPNetServiceBrowserWindowController::showSharedBrowserWindow();
    // Shown directly, without the channel, the window is there at once and not after two seconds.
    ASSERT_NE(NPNetServiceBrowserWindowController::sharedBrowserWindowController(), nullptr);
    NPNetServiceBrowserWindowController::sharedBrowserWindowController()->close();
    // Switches the channel off again, so it does not stay active for tests that run after this one
    // in the process.
    logger->setActive(false);
    EXPECT_FALSE(FNDebugCenter::sharedCenter().isDebuggerActive("Bonjour"));
}
