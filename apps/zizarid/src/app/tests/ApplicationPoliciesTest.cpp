// The application's answers to the base library: the help menu's tour item, the usage survey's
// record, the tray-only flag, the permissions asked for, and no address on the maker's host.

#include "AppTestSupport.h"

#include "TestEnv.h"
#include "app/CWApplicationPolicies.h"
#include "shell/CWPreferences.h"
#include "virirez/FNApplicationReference.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

using namespace apptest;

// Each case lists a menu and the same menu with the tour put in. With the release notes at index 1
// of three items the tour lands at index 2. Without them, help and support get it at index 1,
// ahead of the last item. An empty menu has no last item, so the tour stands alone.
TEST(ApplicationPolicies, TourGoesAfterTheReleaseNotesElseBeforeTheLastItem)
{
    const CWHelpMenuItem tour{"Dizevozov", "showTourWindow:"};
    const CWHelpMenuItem help{"Zizarid Help", "showHelp:"}, notes{"Release Notes", "showReleaseNotes:"},
        support{"Support", "showSupport:"};
    const struct
    {
        const char *name;
        QList<CWHelpMenuItem> inherited, expected;
    } cases[] = {
        {"after the release notes", {help, notes, support}, {help, notes, tour, support}},
        {"release notes last", {help, notes}, {help, notes, tour}},
        {"no release notes: before the last item", {help, support}, {help, tour, support}},
        {"an empty menu", {}, {tour}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CWApplicationPolicies::helpMenuItems(c.inherited), c.expected);
    }
}

TEST(ApplicationPolicies, SurveyRecordTakesAndClearsTheStatistics)
{
    resetPreferences();
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    const QString dir = testenv::tempDir();
    const QString player = dir + "/org.example.Player.desktop";
    const QString radio = dir + "/org.example.Radio.desktop";
    // Both entries have the same contents, so only the file names tell the two applications apart.
    for (const QString &path : {player, radio}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=Player\nExec=/bin/true\n");
    }
    const auto reference = FNApplicationReference::applicationReferenceWithPath(player);
    // An empty identifier would let the comparison of CWRecentApps below hold without proving
    // anything, so the test stops here.
    ASSERT_TRUE(reference && !reference->bundleID().isEmpty());
    const auto radioReference = FNApplicationReference::applicationReferenceWithPath(radio);
    ASSERT_TRUE(radioReference && !radioReference->bundleID().isEmpty());
    const QVariantMap devices{{"uuid-1", QVariantMap{{"active", 30.0}}}};
    prefs.setSurveyStatistics(devices);
    // A path, the capture library's dictionary form, a dictionary of another form, a path gone.
    prefs.setAutosaveApplications({player, QVariantMap{{"LMKAppSelectorSpecialPath", radio}}, QVariantMap{{"path", player + ".gone"}},
                                   dir + "/missing"});
    // 0.25 is exact in binary, so the check below can compare floats for equality.
    prefs.setSyncOffset(0.25f, "id.Kitchen");

    // One call both hands over the statistics and clears them, so its result is kept for all the
    // checks that follow.
    const QVariantMap info = CWApplicationPolicies::userSurveyInfo({{"inherited", 1}}, prefs);
    EXPECT_EQ(info.value("inherited"), 1);
    EXPECT_EQ(info.value("devices").toMap(), devices);
    // Four entries were stored and two come back, in stored order: the plain path and the
    // dictionary under the capture library's key. The other dictionary and the missing path are
    // dropped without an error.
    EXPECT_EQ(info.value("CWRecentApps").toStringList(), QStringList({reference->bundleID(), radioReference->bundleID()}));
    EXPECT_EQ(info.value("CWSyncOffsets").toMap().value("id.Kitchen").toFloat(), 0.25f);
    EXPECT_TRUE(prefs.surveyStatistics().isEmpty()) << "the statistics are sent once";
    EXPECT_TRUE(CWApplicationPolicies::userSurveyInfo({}, prefs).value("devices").toMap().isEmpty());
}

TEST(ApplicationPolicies, TrayOnlyModeAndPermissions)
{
    resetPreferences();
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    for (qint64 mode : {0, 1, 2}) {
        prefs.setAppIconLocation(mode);
        EXPECT_EQ(CWApplicationPolicies::isAppInMenuBarOnly(prefs), mode == 2) << mode;
    }
    const auto permissions = CWApplicationPolicies::systemPermissions();
    // Stops here on another size, since the lines below index both entries.
    ASSERT_EQ(permissions.size(), 2);
    EXPECT_EQ(permissions[0].type, 1);
    EXPECT_TRUE(permissions[0].required);
    EXPECT_EQ(permissions[1].type, 0);
    EXPECT_FALSE(permissions[1].required);
}

// Neither program nor anything it loads or starts holds an address on the maker's host, whose pages
// and update service do not exist: nothing the program does can open, show or fetch one. The texts
// are searched as the compiler stores them, in UTF-8 and in UTF-16 (QStringLiteral); the host's
// name alone (the organisation's domain, reverse-DNS identifiers) is no address.
TEST(ApplicationPolicies, NeitherProgramHoldsAnAddressOnTheMakersHost)
{
    for (const QUrl &address : {CWApplicationPolicies::softwareUpdateURL(), CWApplicationPolicies::developerNewsURL(),
                                CWApplicationPolicies::releaseNotesURL(), CWApplicationPolicies::manualURL(),
                                CWApplicationPolicies::supportCenterURL()})
        EXPECT_TRUE(address.isEmpty()) << address.toString().toStdString();

    const QString built = testenv::binaryDir();
    QStringList files{built + "/bin/zizarid", built + "/bin/davudov-ovuraruza", built + "/bin/Relauncher"};
    // If the lib directory is absent the loop adds nothing, which the count at the end catches.
    for (QDirIterator it(built + "/lib", QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    const QString host = QStringLiteral("rizudoza.com");
    static const QRegularExpression schemeBefore(QStringLiteral("[a-z]+://[A-Za-z0-9.-]*$"));
    int searched = 0;
    for (const QString &path : std::as_const(files)) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString() << " is not built";
        const QByteArray bytes = file.readAll();
        ++searched;
        for (const bool wide : {false, true}) {
            // The wide needle is the host's UTF-16 code units as raw bytes in the machine's own
            // order, two for each character.
            const QByteArray needle = wide ? QByteArray(reinterpret_cast<const char *>(host.utf16()), host.size() * 2) : host.toLatin1();
            const int unit = wide ? 2 : 1;
            for (qsizetype at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1)) {
                // Looks back at most 64 characters, which is 128 bytes in the wide pass, and stops
                // at the start of the file.
                const qsizetype from = std::max<qsizetype>(0, at - 64 * unit);
                const QByteArray rawBefore = bytes.mid(from, at - from);
                // Near the start of the file the bytes before a wide match can be odd in number.
                // With the match at byte 101 the first byte is skipped and the other 100 give 50
                // code units, aligned with the match.
                const QString before = wide ? QString::fromUtf16(reinterpret_cast<const char16_t *>(rawBefore.constData() + (rawBefore.size() % 2)),
                                                                 rawBefore.size() / 2)
                                            : QString::fromLatin1(rawBefore);
                const qsizetype next = at + needle.size();
                // The bound covers a match that ends the file. A slash right after the host marks
                // an address even without a scheme before it.
                const bool slashAfter = next < bytes.size() && bytes.at(next) == '/';
                EXPECT_FALSE(schemeBefore.match(before).hasMatch() || slashAfter)
                    << path.toStdString() << " holds an address on the host: …" << before.right(24).toStdString()
                    << host.toStdString() << (slashAfter ? "/…" : "");
            }
        }
    }
    // Three programs are always in the list, so a fourth file shows that at least one library was
    // searched too.
    EXPECT_GT(searched, 3);
}
