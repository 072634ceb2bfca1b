// The client's duties towards the application: the accent colour reaches every host, and a
// host's window in front keeps the application active.

#include "ClientTestSupport.h"

#include "Hosting/KSAUXPCProtocols.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

using namespace zedareze::client_test;
using namespace std::chrono_literals;

namespace {

// Plays one host over an in-process connection: `client` is the end that goes into the client's
// table, `host` is the far end, and `object` keeps what arrives there for `colors()` to read.
struct Host
{
    std::shared_ptr<XPCConnection> client;
    std::shared_ptr<XPCConnection> host;
    std::shared_ptr<RecordingExportedObject> object = std::make_shared<RecordingExportedObject>();

    // Reads the recorded messages back in order of arrival. A message without arguments or with
    // something other than a colour adds nothing, so it shows up as a missing entry in the list.
    QList<QColor> colors() const
    {
        QList<QColor> colors;
        for (const QVariantList &arguments : object->calls(QStringLiteral("hostAppThemeChangedWithAccentColor:")))
            if (const auto color = XPCObjectCast<KSAUColorValue>(arguments.value(0)))
                colors.append(color->color());
        return colors;
    }

    // Both ends are given the same interface, one as what it may call and the other as what it
    // answers. The recorder is in place before the host end is resumed, so the first message
    // already finds it.
    Host()
    {
        ConnectionPair pair = makeConnectionPair();
        client = pair.client;
        client->setRemoteObjectInterface(ZedarezeHostXPCInterface());
        client->resume();
        host = XPCConnection::connectionWithSocket(std::move(pair.hostEnd));
        host->setExportedInterface(ZedarezeHostXPCInterface());
        host->setExportedObject(object);
        host->resume();
    }
};

} // namespace

// Posts one appearance change to a client with two hosts and compares what each of them recorded.
TEST(ClientApplicationTest, AnAppearanceChangeSendsTheAccentColourToEveryHost)
{
    KSAUColorValue::registerClass();
    BundleFolder folder;
    TestEnvironment test;
    ZedarezeClientEnvironment environment = test.environment(false);
    // `TestEnvironment` leaves the observers off by default; this test needs them, as the
    // notification is what starts the sending.
    environment.observeApplication = true;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment);
    // A notification posted before the client observes would reach nobody, and the wait further
    // down would run out.
    ASSERT_TRUE(testenv::waitUntil([&] { return ZedarezeClientTestAccess::observing(*client); }, 30s));

    Host first, second;
    // The two keys differ in their group identifier, so the table holds two entries.
    ZedarezeClientTestAccess::addConnection(*client, {QStringLiteral("a"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64}, first.client);
    ZedarezeClientTestAccess::addConnection(*client, {QStringLiteral("b"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64}, second.client);
    NotificationCenter::defaultCenter().postNotification(FNApplicationAppearanceDidChangeNotification, nullptr);
    ASSERT_TRUE(testenv::waitUntil([&] { return !first.colors().isEmpty() && !second.colors().isEmpty(); }, 30s));
    // Comparing with a list of one also fails on a second message that has arrived by now, not
    // just on a wrong colour.
    EXPECT_EQ(first.colors(), QList<QColor>{ZedarezeClient::hostAccentColor()});
    EXPECT_EQ(second.colors(), QList<QColor>{ZedarezeClient::hostAccentColor()});
    // Without a desktop application there is no palette: plain blue.
    EXPECT_EQ(ZedarezeClient::hostAccentColor(), QColor(Qt::blue));
    // The client's table shares these connections, so they are closed by hand instead of being
    // left to the two `Host` objects.
    first.client->invalidate();
    second.client->invalidate();
}

// Pure sRGB red lies inside the wider Display P3 gamut, so it comes out as about 0.92 red with
// some green and blue. White and black stay as they are.
TEST(ClientApplicationTest, AccentColoursAreSentInDisplayP3)
{
    const struct {
        QColor srgb;
        double red, green, blue;
    } rows[] = {
        {QColor::fromRgbF(1, 0, 0), 0.9175, 0.2003, 0.1386},
        {QColor::fromRgbF(0, 0, 1), 0.0, 0.0, 0.9596},
        {QColor::fromRgbF(1, 1, 1), 1.0, 1.0, 1.0},
        {QColor::fromRgbF(0, 0, 0), 0.0, 0.0, 0.0},
    };
    for (const auto &row : rows) {
        const QColor p3 = ZedarezeClient::displayP3Color(row.srgb);
        ASSERT_TRUE(p3.isValid());
        EXPECT_NEAR(p3.redF(), row.red, 0.01) << row.srgb.name().toStdString();
        EXPECT_NEAR(p3.greenF(), row.green, 0.01) << row.srgb.name().toStdString();
        EXPECT_NEAR(p3.blueF(), row.blue, 0.01) << row.srgb.name().toStdString();
    }
    // An invalid colour stays invalid and does not turn into black.
    EXPECT_FALSE(ZedarezeClient::displayP3Color(QColor()).isValid());
}

// Feeds the client one frontmost application after another, without a desktop behind it.
TEST(ClientApplicationTest, AHostInFrontKeepsTheApplicationActive)
{
    const auto client = ZedarezeClient::shared();
    ASSERT_EQ(ZedarezeClient::sharedIfMade(), client);
    int posted = 0;
    NotificationObserver observer;
    observer.observe(KSAUApplicationDidBecomeActiveNotification, nullptr, [&](const Notification &notification) {
        EXPECT_EQ(notification.object, QCoreApplication::instance());
        ++posted;
    });
    // The fourth identifier is the first in lower case, so the comparison must respect case. No
    // frontmost application counts as no host.
    const struct {
        std::optional<QString> frontmost;
        bool remote;
    } rows[] = {
        {QStringLiteral("com.rizudoza.ZedarezeHost"), true},
        {QStringLiteral("com.rizudoza.ZedarezeHostLauncher.x86"), true},
        {QStringLiteral("com.rizudoza.Zizarid"), false},
        {QStringLiteral("com.rizudoza.zedarezehost"), false},
        {std::nullopt, false},
    };
    int expectedPosts = 0;
    for (const auto &row : rows) {
        client->frontmostApplicationDidChange(row.frontmost);
        EXPECT_EQ(client->remoteHostIsActive(), row.remote);
        // This test's application is never active itself: the host decides.
        EXPECT_EQ(ZedarezeClient::isActive(), row.remote);
        // Going from one host to another posts again: the count is 1 after the first row, 2 after
        // the second, and stays at 2 for the other three.
        expectedPosts += row.remote ? 1 : 0;
        EXPECT_EQ(posted, expectedPosts);
    }
}
