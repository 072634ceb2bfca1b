// Remembered view sizes: the exact entry, else the smallest of the unit's other instances; the
// 15 newest kept per unit; invalid entries ignored; zero forgets; nothing rewritten when equal.

#include "Views/KSAUViewSizes.h"

#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

class ViewSizesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("zz.viewsizes.") +
                                                    QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    void SetUp() override { defaults().removeObjectForKey(KSAUViewSizes::defaultsKey); }
    static UserDefaults &defaults() { return UserDefaults::standardUserDefaults(); }
    static QVariantMap stored() { return defaults().dictionaryForKey(KSAUViewSizes::defaultsKey).value_or(QVariantMap()); }
    static QVariantMap entry(QVariant width, QVariant height, double updatedAt)
    {
        return {{QStringLiteral("width"), width}, {QStringLiteral("height"), height}, {QStringLiteral("updatedAt"), updatedAt}};
    }
};

const QString kUnit = QStringLiteral("aufx.zzte.size");

} // namespace

TEST_F(ViewSizesTest, TheExactEntryElseTheSmallestOfTheUnitsOthers)
{
    KSAUViewSizes::setLastKnownViewSize({500, 300}, kUnit, QStringLiteral("a"));
    KSAUViewSizes::setLastKnownViewSize({200, 400}, kUnit, QStringLiteral("b"));
    KSAUViewSizes::setLastKnownViewSize({100, 100}, QStringLiteral("aufx.zzte.sizeX"), QStringLiteral("c"));

    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("a")), QSizeF(500, 300));
    EXPECT_TRUE(KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("a")));
    // A new instance starts at the unit's smallest (200 x 400 = 80,000 < 150,000); another unit
    // whose identifier merely begins the same does not count.
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("new")), QSizeF(200, 400));
    EXPECT_FALSE(KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("new")));
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(QStringLiteral("aufx.zzte.none"), QStringLiteral("a")), QSizeF());

    // Empty identifiers: the unit's gives nothing and stores nothing; the instance's is "__default__".
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(QString(), QStringLiteral("a")), QSizeF());
    EXPECT_FALSE(KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(QString(), QStringLiteral("a")));
    const QVariantMap before = stored();
    KSAUViewSizes::setLastKnownViewSize({300, 300}, QString(), QStringLiteral("a"));
    EXPECT_EQ(stored(), before);
    KSAUViewSizes::setLastKnownViewSize({320, 240}, kUnit, QString());
    EXPECT_TRUE(stored().contains(kUnit + QStringLiteral("|__default__")));
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(kUnit, QString()), QSizeF(320, 240));
}

TEST_F(ViewSizesTest, InvalidEntriesAreIgnoredAndZeroForgets)
{
    defaults().setObject(QVariantMap{{kUnit + QStringLiteral("|text"), entry(QStringLiteral("400"), 300, 1)},
                                     {kUnit + QStringLiteral("|flat"), entry(400, 0, 1)},
                                     {kUnit + QStringLiteral("|list"), QVariantList{1, 2}},
                                     {kUnit + QStringLiteral("|good"), entry(640, 480, 1)}},
                         KSAUViewSizes::defaultsKey);
    EXPECT_FALSE(KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("text")));
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("flat")), QSizeF(640, 480));

    // An equal size is not written again (its time stays); a negative side counts as 0, which
    // forgets the entry.
    KSAUViewSizes::setLastKnownViewSize({640, 480}, kUnit, QStringLiteral("good"));
    EXPECT_EQ(stored().value(kUnit + QStringLiteral("|good")).toMap().value(QStringLiteral("updatedAt")).toDouble(), 1.0);
    KSAUViewSizes::setLastKnownViewSize({640, -5}, kUnit, QStringLiteral("good"));
    EXPECT_FALSE(stored().contains(kUnit + QStringLiteral("|good")));
    EXPECT_EQ(KSAUViewSizes::lastKnownViewSizeForDescriptorUID(kUnit, QStringLiteral("good")), QSizeF());

    KSAUViewSizes::setLastKnownViewSize({300, 200}, kUnit, QStringLiteral("x"));
    KSAUViewSizes::setLastKnownViewSize({300, 200}, QStringLiteral("aufx.zzte.keep"), QStringLiteral("x"));
    KSAUViewSizes::removeLastKnownViewSizesForDescriptorUID(kUnit);
    for (const QString &key : stored().keys())
        EXPECT_FALSE(key.startsWith(kUnit + QLatin1Char('|'))) << key.toStdString();
    EXPECT_TRUE(KSAUViewSizes::hasLastKnownViewSizeForDescriptorUID(QStringLiteral("aufx.zzte.keep"), QStringLiteral("x")));
}

TEST_F(ViewSizesTest, FifteenNewestAreKeptPerUnit)
{
    // Fifteen entries with known times (instance i at time 100 + i, one with no time at all),
    // and one of another unit.
    QVariantMap sizes;
    for (int i = 0; i < 15; ++i)
        sizes.insert(QStringLiteral("%1|i%2").arg(kUnit).arg(i), entry(100 + i, 100, 100.0 + i));
    QVariantMap untimed = entry(50, 50, 0);
    untimed.remove(QStringLiteral("updatedAt"));
    sizes.insert(kUnit + QStringLiteral("|i0"), untimed);
    sizes.insert(QStringLiteral("aufx.zzte.othr|i0"), entry(10, 10, 1));
    defaults().setObject(sizes, KSAUViewSizes::defaultsKey);

    // A sixteenth pushes out the oldest, the entry without a time (it counts as 0).
    KSAUViewSizes::setLastKnownViewSize({700, 500}, kUnit, QStringLiteral("new"));
    QVariantMap after = stored();
    EXPECT_FALSE(after.contains(kUnit + QStringLiteral("|i0")));
    EXPECT_TRUE(after.contains(kUnit + QStringLiteral("|i1")));
    EXPECT_TRUE(after.contains(kUnit + QStringLiteral("|new")));
    EXPECT_TRUE(after.contains(QStringLiteral("aufx.zzte.othr|i0"))) << "another unit's entries stay";

    // And another: the oldest timed one (i1 at 101) goes.
    KSAUViewSizes::setLastKnownViewSize({710, 500}, kUnit, QStringLiteral("newer"));
    after = stored();
    EXPECT_FALSE(after.contains(kUnit + QStringLiteral("|i1")));
    EXPECT_TRUE(after.contains(kUnit + QStringLiteral("|i2")));
    int unitEntries = 0;
    for (const QString &key : after.keys())
        unitEntries += key.startsWith(kUnit + QLatin1Char('|'));
    EXPECT_EQ(unitEntries, KSAUViewSizes::maximumPerUnit);
}
