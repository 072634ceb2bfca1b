// The receiving application's preferences: defaults, the default speaker name, the password kept
// out of the file, the change notifications, the window origin and the one-time import; and the
// policies' help menu.

#include "SVSApplicationPolicies.h"
#include "ControllerFakes.h"
#include "SVSPreferences.h"

#include "foundation/NotificationCenter.h"
#include "virirez/FNErrorWindow.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Fixture that gives each test its own temporary directory, UserDefaults and error presenter.
// GoogleTest builds a new instance per test, so a value stored by one test cannot change the
// defaults another one expects.
class Preferences : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // usable directory.
        ASSERT_TRUE(dir.isValid());
        // Must come before the UserDefaults is constructed, so that a settings path taken from
        // this variable lies in the temporary directory and not in the user's own configuration.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.test"));
        // Shared with FNErrorWindow so that a test can read back through this pointer what was
        // presented to the user.
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
    }
    // The presenter is installed through a static call and would otherwise stay in place after the
    // fixture that made it is gone.
    void TearDown() override { FNErrorWindow::setPresenter(nullptr); }

    // Each call builds a new object over the same defaults, so calling it twice with one store
    // imitates a relaunch. Without a store the object gets a fresh in-memory one. The name is
    // captured by value because the callback can be called after the argument has gone.
    std::unique_ptr<SVSPreferences> make(const QString &computerName, std::shared_ptr<SVSServerPasswordStore> store = {})
    {
        if (!store)
            store = std::make_shared<MemoryPasswordStore>();
        return std::make_unique<SVSPreferences>(*defaults, store, [computerName] { return computerName; });
    }

    // Reads the raw file rather than asking the defaults, so a test sees what really reached the
    // disk. A file that cannot be opened gives an empty array, in which any search for text finds
    // nothing.
    QByteArray fileContents() const
    {
        QFile file(defaults->filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared first and therefore destroyed last, after the defaults whose file belongs in it.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
};

TEST_F(Preferences, DefaultsOfEveryKey)
{
    const auto prefs = make(QStringLiteral("Study"));
    EXPECT_EQ(prefs->serverName(), QStringLiteral("Study"));
    EXPECT_TRUE(prefs->serverPassword().isEmpty());
    EXPECT_FALSE(prefs->serverWindowFloats());
    EXPECT_TRUE(prefs->serverWindowVisible());
    EXPECT_EQ(prefs->serverWindowMaxY(), 0.0);
    EXPECT_FLOAT_EQ(prefs->playbackVolume(), 0.75f);
    EXPECT_EQ(prefs->meterImageName(), QStringLiteral("spec_green"));
    EXPECT_EQ(prefs->appIconLocation(), 0);
    EXPECT_FALSE(prefs->playbackDeviceArchive().isValid());
    EXPECT_TRUE(prefs->lastSelectedZizarid().isEmpty());
    EXPECT_FALSE(prefs->remoteControlsHidden());
    EXPECT_FALSE(prefs->hotkeyControllerRepresentation());
    // With no origin stored, the getter falls back to the initial point.
    EXPECT_EQ(prefs->mainWindowOrigin(), SVSPreferences::initialScreenPoint());
}

TEST_F(Preferences, DefaultSpeakerNameFollowsTheNameRule)
{
    // The colon and the no-break space are dropped, while the apostrophe and the ordinary space
    // stay. Fifty characters are still accepted and 51 are not: the name is then replaced by the
    // bundle name, not shortened. "::" has nothing left once its colons are removed, so it ends in
    // the same fallback.
    const struct
    {
        QString computer, expected;
    } cases[] = {
        {QStringLiteral("Ada's: Laptop"), QStringLiteral("Ada's Laptop")},
        {QStringLiteral("Office\u00A0Mac"), QStringLiteral("OfficeMac")},
        {QString(50, QLatin1Char('n')), QString(50, QLatin1Char('n'))},
        {QString(51, QLatin1Char('n')), SVSPreferences::kBundleName},
        {QString(60, QLatin1Char('n')), SVSPreferences::kBundleName},
        {QStringLiteral("::"), SVSPreferences::kBundleName},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.computer.toStdString());
        EXPECT_EQ(make(c.computer)->initialDefaults().value(QStringLiteral("serverName")).toString(), c.expected);
    }
}

TEST_F(Preferences, PasswordStaysOutOfTheFile)
{
    // Kept by the test so that it can look inside the store and later hand it to a second
    // preferences object.
    auto store = std::make_shared<MemoryPasswordStore>();
    const auto prefs = make(QStringLiteral("Den"), store);
    int posted = 0;
    NotificationObserver observer;
    observer.observe(SVSPreferencesServerPasswordDidChangeNotification, prefs.get(), [&](const Notification &) { ++posted; });

    prefs->setServerPassword(QStringLiteral("s3cret-pw"));
    EXPECT_EQ(prefs->serverPassword(), QStringLiteral("s3cret-pw"));
    EXPECT_EQ(store->stored, std::optional<QString>(QStringLiteral("s3cret-pw")));
    prefs->setServerName(QStringLiteral("Den 2")); // the file exists and holds the other values
    // Guards the two checks that follow, which would also pass on a missing or empty file.
    EXPECT_FALSE(fileContents().isEmpty());
    EXPECT_FALSE(fileContents().contains("s3cret-pw"));
    EXPECT_FALSE(fileContents().contains("serverPassword"));

    // Read back by a fresh object, as at the next launch.
    EXPECT_EQ(make(QStringLiteral("Den"), store)->serverPassword(), QStringLiteral("s3cret-pw"));

    // Setting a null string removes the stored entry instead of storing an empty one. It still
    // posts, which brings the count to two: one for setting and one for clearing.
    prefs->setServerPassword(QString());
    EXPECT_FALSE(store->stored);
    EXPECT_EQ(posted, 2);
    EXPECT_TRUE(presenter->presentations().empty());
}

TEST_F(Preferences, WithoutASecretServiceThePasswordHoldsForThisRunAndTheUserIsTold)
{
    auto store = std::make_shared<MemoryPasswordStore>(false);
    const auto prefs = make(QStringLiteral("Den"), store);
    // The store keeps nothing here, so the value lives only in this object: its getter returns it,
    // while a second object on the same store finds no password.
    prefs->setServerPassword(QStringLiteral("only-now"));
    EXPECT_EQ(prefs->serverPassword(), QStringLiteral("only-now"));
    // Fatal on purpose, since front() on an empty list is undefined.
    ASSERT_EQ(presenter->presentations().size(), 1u);
    EXPECT_EQ(presenter->presentations().front().messageText, QStringLiteral("The password could not be remembered"));
    EXPECT_FALSE(fileContents().contains("only-now"));
    EXPECT_TRUE(make(QStringLiteral("Den"), store)->serverPassword().isEmpty());
}

TEST_F(Preferences, NotificationsOnChange)
{
    const auto prefs = make(QStringLiteral("Den"));
    QStringList seen;
    QList<QVariant> oldLocations;
    NotificationObserver observer;
    // One handler serves all four names, so the list it fills also records the order in which they
    // were posted.
    for (const QString &name : {SVSPreferencesServerNameDidChangeNotification, SVSPreferencesServerWindowFloatsDidChangeNotification,
                                SVSPreferencesPlaybackDeviceUUIDDidChangeNotification, CWPreferencesAppIconLocationDidChangeNotification}) {
        observer.observe(name, prefs.get(), [&](const Notification &n) {
            seen << n.name;
            if (n.name == CWPreferencesAppIconLocationDidChangeNotification)
                oldLocations << n.userInfo.value(CWPreferencesAppIconLocationOldUserInfoKey);
        });
    }
    prefs->setAppIconLocation(0); // the current value: nothing
    prefs->setAppIconLocation(2);
    prefs->setAppIconLocation(2);
    prefs->setAppIconLocation(1);
    // Of the four calls, only 0 to 2 and 2 to 1 change the value. Each reports the value it
    // replaced, which gives 0 and then 2.
    EXPECT_EQ(oldLocations, (QList<QVariant>{qint64(0), qint64(2)}));
    EXPECT_EQ(prefs->appIconLocation(), 1);

    // Drops the icon location entries so that the comparison below covers only the next four
    // calls.
    seen.clear();
    prefs->setServerName(QStringLiteral("Den")); // posted always, also unchanged
    prefs->setServerWindowFloats(false);
    prefs->setPlaybackDeviceArchive(QVariantMap{{QStringLiteral("uid"), QStringLiteral("sink_a")}});
    // An invalid variant clears the choice and posts just as setting one does, hence the repeated
    // name in the expected list.
    prefs->setPlaybackDeviceArchive(QVariant());
    EXPECT_EQ(seen, (QStringList{SVSPreferencesServerNameDidChangeNotification, SVSPreferencesServerWindowFloatsDidChangeNotification,
                                 SVSPreferencesPlaybackDeviceUUIDDidChangeNotification,
                                 SVSPreferencesPlaybackDeviceUUIDDidChangeNotification}));
    EXPECT_FALSE(prefs->playbackDeviceArchive().isValid());
}

TEST_F(Preferences, WindowOriginOnAScreenOrTheInitialPoint)
{
    const auto prefs = make(QStringLiteral("Den"));
    const QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRectF visible = screen->availableGeometry();
    const QPointF initial = SVSPreferences::initialScreenPoint();
    // The point is 350 left of the right edge of the area inset by 20, and 20 below its top. For
    // an available area of 1920 by 1080 at (0, 0) that is 1920 - 20 - 350 = 1550, so (1550, 20).
    EXPECT_EQ(initial, QPointF(visible.adjusted(20, 20, -20, -20).right() - 350, visible.top() + 20));

    const QPointF onScreen = visible.center();
    prefs->setMainWindowOrigin(onScreen);
    EXPECT_EQ(prefs->mainWindowOrigin(), onScreen);
    prefs->setMainWindowOrigin(QPointF(visible.right() + 5000, 10)); // a screen no longer attached
    EXPECT_EQ(prefs->mainWindowOrigin(), initial);
    // Written past the setter to plant a value that does not parse as a point. The getter then
    // falls back as it does for an off-screen origin.
    defaults->setObject(QStringLiteral("not a point"), QStringLiteral("mainWindowOrigin"));
    EXPECT_EQ(prefs->mainWindowOrigin(), initial);

    EXPECT_EQ(SVSPreferences::pointFromString(QStringLiteral("{12.5, -3}")), QPointF(12.5, -3));
    // A coordinate that is not a number makes the whole parse fail, so it never turns into a
    // window position.
    EXPECT_FALSE(SVSPreferences::pointFromString(QStringLiteral("{nan, 1}")));
}

TEST_F(Preferences, ImportOfThePreviousDeviceChoiceRunsOnce)
{
    const QVariantMap archive{{QStringLiteral("uid"), QStringLiteral("sink_old")}};
    // Stands in for the device search: it turns the old uid into an archive and answers an invalid
    // variant for any other.
    auto lookup = [&](const QString &uid) { return uid == QLatin1String("sink_old") ? QVariant(archive) : QVariant(); };
    {
        const auto prefs = make(QStringLiteral("Den"));
        defaults->setObject(42, QStringLiteral("playbackDeviceUUID")); // not a string: removed, no flag
        prefs->importVersion4PreferencesIfNecessary(lookup);
        EXPECT_FALSE(defaults->objectForKey(QStringLiteral("playbackDeviceUUID")).isValid());
        // Because the flag stays unset, the second half of the test can still import through the
        // same defaults.
        EXPECT_FALSE(defaults->objectForKey(QStringLiteral("didImportVersion4Preferences")).isValid());
    }
    const auto prefs = make(QStringLiteral("Den"));
    defaults->setObject(QStringLiteral("sink_old"), QStringLiteral("playbackDeviceUUID"));
    prefs->importVersion4PreferencesIfNecessary(lookup);
    // The old uid string went through the lookup, and the archive it returned became the stored
    // choice.
    EXPECT_EQ(prefs->playbackDeviceArchive(), QVariant(archive));
    EXPECT_EQ(defaults->boolForKey(QStringLiteral("didImportVersion4Preferences")), std::optional<bool>(true));

    // Once only: a later choice is not replaced.
    prefs->setPlaybackDeviceArchive(QVariant());
    // The flag is now set, so this call leaves the cleared choice alone, although the lookup would
    // still know the old uid.
    prefs->importVersion4PreferencesIfNecessary(lookup);
    EXPECT_FALSE(prefs->playbackDeviceArchive().isValid());
}

TEST(ApplicationPolicies, TourItemGoesAfterTheReleaseNotes)
{
    using Item = SVSHelpMenuItem;
    const Item tour{QStringLiteral("Tour"), QStringLiteral("showTourWindow:")};
    const Item help{QStringLiteral("Help"), QStringLiteral("showHelp:")};
    const Item notes{QStringLiteral("Release Notes"), QStringLiteral("showReleaseNotes:")};
    const Item support{QStringLiteral("Support"), QStringLiteral("showSupport:")};
    // The tour follows the release notes when they are present. Without them it lands between help
    // and support, and an empty menu gets it as the sole item. The other items keep their order.
    EXPECT_EQ(SVSApplicationPolicies::helpMenuItems({help, notes, support}), (QList<Item>{help, notes, tour, support}));
    EXPECT_EQ(SVSApplicationPolicies::helpMenuItems({help, support}), (QList<Item>{help, tour, support}));
    EXPECT_EQ(SVSApplicationPolicies::helpMenuItems({}), (QList<Item>{tour}));
    // No web site, no updater: nothing to check, fetch or open.
    for (const QUrl &address : {SVSApplicationPolicies::softwareUpdateURL(), SVSApplicationPolicies::manualURL(),
                                SVSApplicationPolicies::supportCenterURL(), SVSApplicationPolicies::releaseNotesURL()})
        EXPECT_TRUE(address.isEmpty()) << address.toString().toStdString();
}

} // namespace
