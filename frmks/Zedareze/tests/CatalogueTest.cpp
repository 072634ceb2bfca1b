// The catalogue: identifiers, building the list from scanned entries, the cache, monitors,
// descriptors crossing as archives, and the scanner failing in its several ways.

#include "Catalogue/KSAUCatalogue.h"
#include "Catalogue/KSAUDescriptor.h"
#include "Logging/KSAUDebugLogger.h"
#include "ZedarezeTestSupport.h"

#include "StderrCapture.h"
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

using namespace zedareze::test;

namespace {

const QString kThreeParts = QStringLiteral("http://fixtures.zizarid.test/three-parts");
const QString kBlanks = QStringLiteral("http://fixtures.zizarid.test/blanks");

/// Each test of this file runs in a process of its own, on the fixture bundles.
class CatalogueTest : public ::testing::Test
{
protected:
    void SetUp() override { useLV2Path(fixtureBundles()); }

    PrivateHome home;
    QTemporaryDir scratch;
};

TEST_F(CatalogueTest, IdentifiersParseOnlyAsThreeFourCharacterParts)
{
    // The parts of an identifier come as type, manufacturer, subtype, whereas the component
    // description declares its subtype before the manufacturer. The fields are therefore compared
    // by name.
    struct Case
    {
        QString uid;
        bool parses;
        OSType type, manufacturer, subtype;
    };
    // The refused ones have two parts, a part of two characters, four parts, a character that Mac
    // OS Roman lacks (that part does have four characters), and no text at all. In the accepted
    // "äbcd" the bytes 8A 62 63 64 make up the value 0x8A626364.
    const Case cases[] = {
        {QStringLiteral("aufx.appl.raac"), true, fourCharCode("aufx"), fourCharCode("appl"), fourCharCode("raac")},
        {QStringLiteral("aumu.Ab12.z9Z9"), true, fourCharCode("aumu"), fourCharCode("Ab12"), fourCharCode("z9Z9")},
        // Mac OS Roman: "ä" is the byte 0x8A.
        {QStringLiteral("aufx.\u00E4bcd.wxyz"), true, fourCharCode("aufx"), 0x8A626364, fourCharCode("wxyz")},
        {QStringLiteral("aufx.appl"), false, 0, 0, 0},
        {QStringLiteral("aufx.ap.raac"), false, 0, 0, 0},
        {QStringLiteral("aufx.appl.raac.more"), false, 0, 0, 0},
        {QStringLiteral("aufx.ap\u4E2Dl.raac"), false, 0, 0, 0},
        {QString(), false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Filled with 1 to 5 beforehand, so that both outcomes show: a successful parse must reset
        // the flags from 4 to 0, and a failed one must leave the type at 1.
        AudioComponentDescription d{1, 2, 3, 4, 5};
        EXPECT_EQ(KSAUComponentDescriptionFromUID(c.uid, &d), c.parses) << c.uid.toStdString();
        if (c.parses) {
            EXPECT_EQ(d.componentType, c.type);
            EXPECT_EQ(d.componentManufacturer, c.manufacturer);
            EXPECT_EQ(d.componentSubType, c.subtype);
            EXPECT_EQ(d.componentFlags, 0u);
        } else {
            EXPECT_EQ(d.componentType, 1u) << "untouched";
        }
    }
    EXPECT_EQ(KSAUNonEmptyString(QStringLiteral("x")), std::optional<QString>(QStringLiteral("x")));
    EXPECT_EQ(KSAUNonEmptyString(QString()), std::nullopt);
    // A value that is not a string gives nothing; it is not converted to "3".
    EXPECT_EQ(KSAUNonEmptyString(qint64(3)), std::nullopt);
}

// Runs scanned entries through `makeUnitsList` case by case, then looks up two of the resulting
// descriptors. The catalogue is shared and keeps descriptors between cases, so each case uses
// identifiers of its own.
TEST_F(CatalogueTest, BuildingTheListFromScannedEntries)
{
    const QString installed = uidOfPlugin(kThreeParts);
    // The last case and the lookups at the end depend on this identifier, so the test stops here
    // if the fixture unit is not found.
    ASSERT_FALSE(installed.isEmpty());
    struct Case
    {
        const char *what;
        QVariantList scanned;
        // Empty means that units of every type are taken.
        QList<OSType> types;
        bool v3Support;
        // Compared as a list, so the order counts as well as the content.
        QStringList listed;
        QStringList describedButNotListed;
    };
    const Case cases[] = {
        {"the same uid twice gives one descriptor",
         {entry(QStringLiteral("aufx.Dup1.dup1"), QStringLiteral("V"), QStringLiteral("N")),
          entry(QStringLiteral("aufx.Dup1.dup1"), QStringLiteral("W"), QStringLiteral("M"))},
         {}, true, {QStringLiteral("aufx.Dup1.dup1")}, {}},
        {"a version-3 unit without version-3 support is described but not listed",
         {entry(QStringLiteral("aufx.Ver3.ver3"), {}, {}, true), entry(QStringLiteral("aufx.Ver2.ver2"))},
         {}, false, {QStringLiteral("aufx.Ver2.ver2")}, {QStringLiteral("aufx.Ver3.ver3")}},
        {"missing and unparsable identifiers are skipped",
         {QVariantMap{{QStringLiteral("vendor"), QStringLiteral("no uid")}}, entry(QStringLiteral("aufx.two")),
          entry(QStringLiteral("aufx.Ok11.ok11"))},
         {}, true, {QStringLiteral("aufx.Ok11.ok11")}, {}},
        {"types not asked for are skipped",
         {entry(QStringLiteral("aumu.Typ1.typ1")), entry(QStringLiteral("aufx.Typ2.typ2"))},
         {kAudioUnitType_MusicDevice}, true, {QStringLiteral("aumu.Typ1.typ1")}, {}},
        {"an installed unit takes its names from the entry",
         {entry(installed, QStringLiteral("Scanned Vendor"), QStringLiteral("Scanned Name"))}, {}, true, {installed}, {}},
    };
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    for (const Case &c : cases) {
        // This switch may not be changed once a list is cached (the test of the switches shows the
        // process abort). The loop therefore also relies on `makeUnitsList` leaving the cache
        // unset.
        KSAUDescriptor::setEnableVersion3Support(c.v3Support);
        const KSAUDescriptorList list = catalogue.makeUnitsList(c.types, c.scanned);
        EXPECT_EQ(uids(list), c.listed) << c.what;
        for (const QString &uid : c.describedButNotListed) {
            // `descriptorMap` is shared, so it is read under the catalogue's lock. The guard ends
            // with each pass and is released before the next list is built.
            std::lock_guard lock(catalogue.lock);
            EXPECT_TRUE(catalogue.descriptorMap.contains(uid)) << c.what;
        }
    }
    KSAUDescriptor::setEnableVersion3Support(true);

    // The listed duplicate kept the first entry's names; the installed unit has its component.
    const KSAUDescriptorPtr duplicate = KSAUDescriptor::unitWithUid(QStringLiteral("aufx.Dup1.dup1"));
    EXPECT_EQ(duplicate->vendor(), QStringLiteral("V"));
    EXPECT_TRUE(duplicate->validOnDisk());
    EXPECT_FALSE(duplicate->component()) << "listed by the scanner, not found in this process";
    const KSAUDescriptorPtr real = KSAUDescriptor::unitWithUid(installed);
    // Unlike the duplicate above, this unit exists in the fixture bundles, so a component is found
    // for it, while its vendor still comes from the scanned entry.
    EXPECT_TRUE(real->component());
    EXPECT_EQ(real->vendor(), QStringLiteral("Scanned Vendor"));
    EXPECT_TRUE(real->enabled());
}

// Comparing the pointers compares addresses: every route to an identifier, be it lookup,
// initialiser, component or archive, has to end at one shared object and not at an equal copy.
TEST_F(CatalogueTest, DescriptorsAreSharedAndCrossAsArchivesToTheSameObject)
{
    const QString installed = uidOfPlugin(kBlanks);
    const KSAUDescriptorPtr unit = KSAUDescriptor::unitWithUid(installed);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->vendor(), QStringLiteral("Unknown Vendor"));
    EXPECT_EQ(unit->name(), QStringLiteral("Spaced Out"));
    EXPECT_EQ(KSAUDescriptor::initWithUid(installed), unit);
    EXPECT_EQ(KSAUDescriptor::initWithComponent(unit->component()), unit);

    const QVariantMap archived = unit->encodeWithCoder();
    EXPECT_EQ(KSAUDescriptor::initWithCoder(archived), unit);
    EXPECT_EQ(unit->name(), QStringLiteral("Spaced Out")) << "an installed unit keeps its own names";

    // This unit is not installed, so the archive is the only source for its names and its version
    // flag.
    const QVariantMap elsewhere{{QStringLiteral("uid"), QStringLiteral("aufx.Gone.gone")},
                                {QStringLiteral("vendor"), QStringLiteral("Archived Vendor")},
                                {QStringLiteral("name"), QStringLiteral("Archived Name")},
                                {QStringLiteral("isV3"), true}};
    const KSAUDescriptorPtr absent = KSAUDescriptor::initWithCoder(elsewhere);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->vendor(), QStringLiteral("Archived Vendor"));
    EXPECT_EQ(absent->name(), QStringLiteral("Archived Name"));
    EXPECT_TRUE(absent->isV3());
    // Decoding also registered the descriptor, so a plain lookup now finds the same object.
    EXPECT_EQ(KSAUDescriptor::unitWithUid(QStringLiteral("aufx.Gone.gone")), absent);
    EXPECT_FALSE(KSAUDescriptor::initWithCoder({{QStringLiteral("vendor"), QStringLiteral("no uid")}}));
    // An identifier of the wrong type is refused just like a missing one.
    EXPECT_FALSE(KSAUDescriptor::initWithCoder({{QStringLiteral("uid"), qint64(5)}}));

    for (const QString &bad : {QStringLiteral("aufx.appl"), QStringLiteral("aufx.ap.raac"), QString()})
        EXPECT_FALSE(KSAUDescriptor::unitWithUid(bad)) << bad.toStdString();
    // Only the end is compared: vendor, name, identifier and the closing bracket. What comes
    // before is left open.
    EXPECT_TRUE(unit->description().endsWith(QStringLiteral(" Unknown Vendor Spaced Out %1>").arg(installed)));
}

// Scan numbers are taken when a scan starts, and lists may arrive in another order. Here the scan
// numbered second delivers first, and the late list of the first one has to be turned down.
TEST_F(CatalogueTest, TheCacheIsSortedAndAnOlderScanNeverReplacesANewerOne)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    const auto unit = [](const char *uid, const char *vendor, const char *name) {
        return KSAUDescriptor::initWithUid(QString::fromLatin1(uid), QString::fromLatin1(vendor), QString::fromLatin1(name),
                                           false, true);
    };
    // The order given is the reverse of the one expected. "alpha" and "Alpha" count as equal
    // vendors, so the names decide: "A" before "b", then "beta". A sort that minds case would put
    // "Alpha" first.
    const KSAUDescriptorList newer{unit("aufx.Srt1.srt1", "beta", "Zed"), unit("aufx.Srt2.srt2", "Alpha", "b"),
                                   unit("aufx.Srt3.srt3", "alpha", "A")};
    const KSAUDescriptorList older{unit("aufx.Old1.old1", "Old", "Old")};
    const quint64 first = catalogue.takeScanNumber();
    const quint64 second = catalogue.takeScanNumber();
    ASSERT_LT(first, second);
    EXPECT_TRUE(catalogue.setCachedAvailableUnits(newer, second));
    EXPECT_FALSE(catalogue.setCachedAvailableUnits(older, first));
    EXPECT_EQ(uids(KSAUDescriptor::availableUnits()),
              (QStringList{QStringLiteral("aufx.Srt3.srt3"), QStringLiteral("aufx.Srt2.srt2"), QStringLiteral("aufx.Srt1.srt1")}));
    EXPECT_EQ(KSAUDescriptor::availableUnitsMapUID().size(), 3);
    EXPECT_EQ(KSAUDescriptor::unitWithName(QStringLiteral("b")), newer.at(1));
    // `older` still holds this unit, yet the name is not found, because its list did not get into
    // the cache.
    EXPECT_FALSE(KSAUDescriptor::unitWithName(QStringLiteral("Old")));
    // Case and accents do not count in a search; the vendor is searched too.
    EXPECT_EQ(uids(KSAUDescriptor::descriptorsMatchingSearchString(QStringLiteral("ZÉD"))), QStringList{QStringLiteral("aufx.Srt1.srt1")});
    EXPECT_EQ(KSAUDescriptor::descriptorsMatchingSearchString(QStringLiteral("ALPHA")).size(), 2);
    // An empty search matches nothing, not everything.
    EXPECT_TRUE(KSAUDescriptor::descriptorsMatchingSearchString(QString()).isEmpty());
    // All three cached units are effects, so asking for music devices leaves none.
    EXPECT_TRUE(KSAUDescriptor::availableUnits({kAudioUnitType_MusicDevice}).isEmpty());
}

// Checks the defaults before anything changes them, then the temporary switch-off of loading, and
// last the one switch that is locked once a list is cached.
TEST_F(CatalogueTest, SwitchesAndTheirDefaults)
{
    EXPECT_TRUE(KSAUDescriptor::enableVersion3Support());
    EXPECT_TRUE(KSAUDescriptor::pluginLoadingEnabled());
    EXPECT_FALSE(KSAUDescriptor::enableZedarezeHosting());
    EXPECT_EQ(KSAUDescriptor::instantiationTimeout(), 80.0);
    const KSAUDescriptorPtr unit = KSAUDescriptor::initWithUid(QStringLiteral("aufx.Swi1.swi1"), std::nullopt, std::nullopt,
                                                               false, true);
    EXPECT_TRUE(unit->enabled());
    // Proves that the block was run. If it were skipped, the expectations inside it would be
    // skipped too and the test would still pass.
    bool ran = false;
    KSAUDescriptor::runBlockWithPluginLoadingDisabled([&] {
        ran = true;
        EXPECT_FALSE(KSAUDescriptor::pluginLoadingEnabled());
        EXPECT_FALSE(unit->enabled());
    });
    EXPECT_TRUE(ran);
    // The unit's state follows the global switch at the time of asking, so it is enabled again as
    // soon as the block has returned.
    EXPECT_TRUE(unit->enabled());
    EXPECT_FALSE(KSAUDescriptor::automaticallyNotifiesObserversForKey(QStringLiteral("validOnDisk")));
    EXPECT_FALSE(KSAUDescriptor::automaticallyNotifiesObserversForKey(QStringLiteral("lastLoadError")));
    EXPECT_TRUE(KSAUDescriptor::automaticallyNotifiesObserversForKey(QStringLiteral("name")));

    // Even an empty list counts as cached, and that is enough to make the switch below abort.
    KSAUCatalogue::shared().setCachedAvailableUnits({}, KSAUCatalogue::shared().takeScanNumber());
    // In this style the child process starts the test program anew instead of carrying on from a
    // bare fork, which is unreliable when other threads may be running. The abort happens in the
    // child, and this process goes on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KSAUDescriptor::setEnableVersion3Support(false), "_cachedAvailableUnits == nil");
}

// Follows one scan from registration to delivery, then adds a second monitor after the list is
// known, and finally removes the first. Counters and flags are captured by reference and read
// between the waits.
TEST_F(CatalogueTest, MonitorsHearOnTheMainThreadAndALateMonitorOnceWithTheCurrentList)
{
    const QString installed = uidOfPlugin(kThreeParts);
    KSAUDescriptor::setScannerPath(fakeScanner(scratch, QVariantList{entry(installed), entry(QStringLiteral("aufx.Mon1.mon1"))}, 1.0));
    QThread *const main = QCoreApplication::instance()->thread();

    int calls = 0;
    bool offMain = false;
    KSAUDescriptorList heard;
    const KSAUMonitorToken first = KSAUDescriptor::monitorAvailableAudioUnits([&](const KSAUDescriptorList &units) {
        ++calls;
        // Once true it stays true, so a single call on the wrong thread is not hidden by later
        // correct ones.
        offMain = offMain || QThread::currentThread() != main;
        heard = units;
    });
    ASSERT_TRUE(first);
    int notifications = 0;
    NotificationObserver observer;
    observer.observe(KSAUValidDescriptorsDidChangeNotification, KSAUDescriptor::classObject(), [&](const Notification &n) {
        ++notifications;
        offMain = offMain || QThread::currentThread() != main;
        EXPECT_EQ(n.userInfo.value(KSAUAvailableUnitsKey).value<KSAUDescriptorList>().size(), 2);
    });
    // The first scan is running (the stand-in takes a second): nothing to give yet, at once.
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(KSAUDescriptor::availableUnits().isEmpty());
    // The limit lies below the scanner's one second: a call that waited for the scan could not
    // return in time.
    EXPECT_LT(timer.elapsed(), 900);

    ASSERT_TRUE(waitFor([&] { return calls == 1 && notifications == 1; }));
    EXPECT_EQ(heard.size(), 2);
    EXPECT_FALSE(offMain);

    int lateCalls = 0;
    bool lateCalledAtOnce = false;
    const KSAUMonitorToken late = KSAUDescriptor::monitorAvailableAudioUnits([&](const KSAUDescriptorList &units) {
        ++lateCalls;
        EXPECT_EQ(units.size(), 2);
        offMain = offMain || QThread::currentThread() != main;
    });
    // Read directly after registering, before the wait below lets the main loop deliver anything.
    lateCalledAtOnce = lateCalls > 0;
    EXPECT_FALSE(lateCalledAtOnce) << "called later, from the main loop";
    ASSERT_TRUE(waitFor([&] { return lateCalls == 1; }));
    // The condition cannot become true, so this simply lets 300 ms pass. A surplus second call
    // would arrive in that time and be seen by the counts below.
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(lateCalls, 1);
    EXPECT_EQ(calls, 1) << "the first monitor is not called again for the late one";
    EXPECT_FALSE(offMain);

    KSAUDescriptor::stopMonitoringAvailableAudioUnits(first);
    KSAUDescriptor::stopMonitoringAvailableAudioUnits(std::make_shared<const KSAUMonitorBlock>()); // unknown: ignored
    // Announces the list again without a new scan. The remaining monitor goes to 2 while the
    // stopped one stays at 1, which shows that stopping worked and that the unknown token did no
    // harm.
    KSAUCatalogue::shared().notifyAvailableUnitsChanged();
    ASSERT_TRUE(waitFor([&] { return lateCalls == 2; }));
    EXPECT_EQ(calls, 1);
}

// With no monitor registered, the first request for units has to scan before it returns, and the
// result is available at once.
TEST_F(CatalogueTest, ASynchronousListingScansOnTheCallersThreadAndPostsNothing)
{
    KSAUDescriptor::setScannerPath(fakeScanner(scratch, QVariantList{entry(QStringLiteral("aumu.Syn1.syn1")), entry(QStringLiteral("aufx.Syn2.syn2"))}));
    int notifications = 0;
    NotificationObserver observer;
    observer.observe(KSAUValidDescriptorsDidChangeNotification, nullptr, [&](const Notification &) { ++notifications; });
    EXPECT_EQ(uids(KSAUDescriptor::availableUnits({kAudioUnitType_Effect})), QStringList{QStringLiteral("aufx.Syn2.syn2")});
    // The given types became the monitored types: the music device was not taken in.
    EXPECT_EQ(KSAUDescriptor::availableUnits().size(), 1);
    // Gives a notification posted late the time to arrive before the count is checked.
    waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(notifications, 0);
}

TEST_F(CatalogueTest, AScannerThatFailsGivesAnEmptyListAndSaysWhy)
{
    // The reasons are looked for in the captured error output, so the logger has to be active
    // before the first scan.
    KSAUDebugLogger::sharedLogger()->activate();
    struct Case
    {
        const char *what;
        QString scanner;
        const char *logged;
    };
    // "bplist00" is only the opening mark of a binary property list, with nothing after it. The
    // dictionary is a sound property list, but its top level is not the array expected. With
    // `exec` the sleep takes the place of the shell, so stopping the child stops the sleep itself.
    const Case cases[] = {
        {"missing", scratch.filePath(QStringLiteral("no-such-scanner")), "ZedarezeScanner could not be found"},
        {"prints garbage", writeScript(scratch, QStringLiteral("garbage"), QStringLiteral("echo garbage")),
         "ZedarezeScanner returned invalid component info:"},
        {"prints a truncated property list", writeScript(scratch, QStringLiteral("cut"), QStringLiteral("printf 'bplist00'")),
         "ZedarezeScanner returned invalid component info:"},
        {"prints a dictionary", fakeScanner(scratch, QVariantMap{{QStringLiteral("uid"), QStringLiteral("aufx.Dic1.dic1")}}),
         "ZedarezeScanner returned invalid component info:"},
        {"exits on a signal", writeScript(scratch, QStringLiteral("killed"), QStringLiteral("kill -9 $$")),
         "ZedarezeScanner failed to launch:"},
        {"hangs", writeScript(scratch, QStringLiteral("hangs"), QStringLiteral("exec sleep 600")),
         "ZedarezeScanner took longer than 1 seconds and was stopped"},
    };
    // Only the hanging case reaches this limit, and its expected message contains the same number.
    KSAUDescriptor::setScannerTimeout(1.0);
    for (const Case &c : cases) {
        KSAUDescriptor::setScannerPath(c.scanner);
        // A new capture for each case: three cases expect the same message, and one left over from
        // an earlier case would satisfy a later check.
        StderrCapture capture;
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(KSAUCatalogue::shared().scanComponentInfo(false)) << c.what;
        // Generous for a slow machine, yet far below the 600 seconds of the hanging script, so
        // waiting for it to end would fail here.
        EXPECT_LT(timer.elapsed(), 60000) << c.what;
        EXPECT_TRUE(capture.text().contains(c.logged)) << c.what;
    }
    // The synchronous listing caches the empty list.
    EXPECT_TRUE(KSAUDescriptor::availableUnits().isEmpty());
    std::lock_guard lock(KSAUCatalogue::shared().lock);
    // An empty list and no list are different states: the value is set, so a failed scan counts as
    // done.
    EXPECT_TRUE(KSAUCatalogue::shared().cachedAvailableUnits.has_value());
}

// No scanner path is set here, so the default program runs, and it finds its units through the
// fixture path set in `SetUp`.
TEST_F(CatalogueTest, TheRealScannerListsTheFixtureBundles)
{
    KSAUDebugLogger::sharedLogger()->activate();
    StderrCapture capture;
    const KSAUDescriptorList units = KSAUDescriptor::availableUnits();
    // The listing is synchronous, so the closing message of the scan has already been written when
    // the call returns.
    EXPECT_TRUE(capture.text().contains("Finished scan - total time"));
    ASSERT_EQ(units.size(), 4);
    // Sorted by vendor, then name, without regard to case.
    QStringList names;
    for (const KSAUDescriptorPtr &d : units)
        names.append(d->vendor() + QLatin1Char('/') + d->name());
    // The two units of "Unknown Vendor" show the second sort key: "Spaced Out" comes before
    // "Unknown Unit".
    EXPECT_EQ(names, (QStringList{QStringLiteral("Alpha/Gamma"), QStringLiteral("Elsewhere/Foreign"),
                                  QStringLiteral("Unknown Vendor/Spaced Out"), QStringLiteral("Unknown Vendor/Unknown Unit")}));
    for (const KSAUDescriptorPtr &d : units) {
        EXPECT_TRUE(d->validOnDisk());
        EXPECT_TRUE(d->enabled());
        // The scanner's findings agree with this process: each listed unit has a component here
        // too, unlike the made-up entries of the earlier tests.
        EXPECT_TRUE(d->component());
        EXPECT_EQ(d->lastLoadError(), 0);
    }
}

} // namespace
