// The effects window, its presets pop-up and the presets window offscreen, over a real effects
// patch and a presets list saved to a file of the test's own; and the sparkline path and images.

#include "EffectsTestSupport.h"

#include "app/effects/GEPresetsPopupMenu.h"
#include "app/effects/GEPresetsWindowController.h"
#include "app/effects/GESparklines.h"
#include "app/effects/SVDadodezEffectsWindowController.h"
#include "foundation/PropertyListSerialization.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/GEPreset.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "TestEnv.h"

#include <gtest/gtest.h>


namespace {

QString band(int i)
{
    return LMEqualizer10NodePresets::bandKeyPath(LMEqualizer10NodePresets::kKeyPath, i);
}

TEST(Sparklines, ThePathStartsAtTheFirstValueAndRoundsEveryCoordinateHalvesAwayFromZero)
{
    struct Case {
        const char *name;
        QSizeF size;
        QList<double> values;
        QList<QPointF> points;
    };
    const QList<Case> cases = {
        {"flat at 25 x 10: x steps of 25/9 rounded", {25, 10}, QList<double>(10, 0.5),
         {{0, 5}, {0, 5}, {3, 5}, {6, 5}, {8, 5}, {11, 5}, {14, 5}, {17, 5}, {19, 5}, {22, 5}, {25, 5}}},
        {"rising at 100 x 10", {100, 10}, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9},
         {{0, 0}, {0, 0}, {11, 1}, {22, 2}, {33, 3}, {44, 4}, {56, 5}, {67, 6}, {78, 7}, {89, 8}, {100, 9}}},
        // 4.5/9 = 0.5 and 0.25 x 2 = 0.5 go up, -0.5 goes down: not to the even number, not floor(x + 0.5).
        {"halves", {4.5, 2}, {0.25, -0.25, 0.75}, {{0, 1}, {0, 1}, {1, -1}, {1, 2}}},
        {"2.5 rounds to 3", {22.5, 5}, {0.5, 0.5}, {{0, 3}, {0, 3}, {3, 3}}},
        {"no values", {25, 10}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GESparklines::sparklinePathPoints(c.size, c.values), c.points);
        // The path drawn is those points, the first a move (a line of no length may be dropped).
        const QPainterPath path = GESparklines::sparklinePathWithLineWidth(4.0, c.size, c.values);
        EXPECT_EQ(path.isEmpty(), c.points.isEmpty());
        if (!c.points.isEmpty())
            EXPECT_EQ(path.currentPosition(), c.points.last());
    }
}

/// Rows of the image with a visible pixel in the column range.
QList<int> litRows(const QImage &image, int fromX, int toX)
{
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = fromX; x <= toX; ++x)
            if (qAlpha(image.pixel(x, y)) > 64) {
                rows << y;
                break;
            }
    return rows;
}

TEST(Sparklines, PresetImagesAreCachedByTheirValuesAndHigherGainsDrawHigher)
{
    GESparklines::clearCache();
    QVariantMap boost;
    for (int i = 0; i < 10; ++i)
        boost.insert(band(i), i < 3 ? 24.0 : -24.0);
    GEPreset first(QStringLiteral("One"), boost);
    GEPreset second(QStringLiteral("Two"), boost);
    QVariantMap flat;
    for (int i = 0; i < 10; ++i)
        flat.insert(band(i), 0.0);
    GEPreset level(QStringLiteral("Flat"), flat);

    const QImage image = GESparklines::sparklineForPreset(first);
    EXPECT_EQ(image.size(), QSize(25, 10));
    EXPECT_EQ(GESparklines::sparklineForPreset(second).cacheKey(), image.cacheKey()) << "one image for equal values";
    const QImage flatImage = GESparklines::sparklineForPreset(level);
    EXPECT_NE(flatImage.cacheKey(), image.cacheKey());

    // The loudest bands (left) are at the top of the picture, the quietest (right) at the bottom,
    // a flat curve in the middle.
    const QList<int> left = litRows(image, 0, 2), right = litRows(image, 22, 24), middle = litRows(flatImage, 10, 14);
    ASSERT_FALSE(left.isEmpty());
    ASSERT_FALSE(right.isEmpty());
    ASSERT_FALSE(middle.isEmpty());
    EXPECT_LE(left.first(), 1);
    EXPECT_GE(right.last(), 8);
    EXPECT_GE(middle.first(), 3);
    EXPECT_LE(middle.last(), 6);

    // Keys in case-insensitive order give the positions; missing bands are left out of the key.
    EXPECT_EQ(GESparklines::cacheKeyForValues({{"b", 1.0}, {"A", -2.4}}), QStringLiteral("0:-2.41:1.0"));
    EXPECT_EQ(GESparklines::cacheKeyForValues({}), QString());
}

/// The menu as the user sees it: "  " before an indented item, [off] for a disabled one, [on]
/// for a checked one.
QStringList describe(const QMenu *menu)
{
    QStringList lines;
    for (const QAction *item : menu->actions()) {
        if (item->isSeparator()) {
            lines << "---";
            continue;
        }
        if (!item->isVisible())
            continue;
        QString line = QString(item->property("indentationLevel").toInt() * 2, QLatin1Char(' ')) + item->text();
        if (!item->isEnabled())
            line += " [off]";
        if (item->isCheckable() && item->isChecked())
            line += " [on]";
        lines << line;
    }
    return lines;
}

QAction *itemTitled(const QMenu *menu, const QString &title)
{
    for (QAction *item : menu->actions())
        if (item->text() == title)
            return item;
    return nullptr;
}

/// The preset names of the equaliser group in a saved presets file, in order.
QStringList savedPresetNames(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no file>")};
    const QVariant list = PropertyListSerialization::propertyListWithData(file.readAll());
    QStringList names;
    for (const QVariant &group : list.toMap().value(DadodezModelListSubModelsKey).toList()) {
        if (group.toMap().value(GEPresetsGroup::kGroupKeyKey) != LMEqualizer10NodePresets::kGroupName)
            continue;
        for (const QVariant &preset : group.toMap().value(DadodezModelListSubModelsKey).toList())
            names << preset.toMap().value(GEPreset::kNameKey).toString();
    }
    return names;
}

/// The level a band's readout shows, or what stands in its place.
QString bandReadout(const SVDadodezEffectsWindowController &w, int band)
{
    const auto *readout = w.window()->findChild<QLabel *>(QStringLiteral("band%1Readout").arg(band));
    return readout ? readout->text() : QStringLiteral("<no readout>");
}

class EffectsWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LMEqualizer10NodePresets::loadNodePresetsIntoGroup(*list, LMEqualizer10NodePresets::kGroupName,
                                                           LMEqualizer10NodePresets::kKeyPath);
    }
    void TearDown() override
    {
        window.reset();
        GEPresetsWindowController::dropSharedController();
    }

    SVDadodezEffectsWindowController &makeWindow(std::function<bool()> isTerminating = {})
    {
        SVDadodezEffectsWindowController::Environment environment;
        environment.preferences = &settings.preferences;
        environment.presets = list.get();
        environment.isTerminating = std::move(isTerminating);
        window = std::make_unique<SVDadodezEffectsWindowController>(patch, environment);
        return *window;
    }

    /// Types into the name field being edited and ends with Return.
    static void typeName(const QString &name)
    {
        QListWidget *rows = GEPresetsWindowController::sharedController().listView();
        auto *field = qobject_cast<QLineEdit *>(rows->indexWidget(rows->currentIndex()));
        ASSERT_TRUE(field) << "a name is being edited";
        field->selectAll();
        QTest::keyClicks(field, name);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
    }

    static QStringList rowNames()
    {
        QStringList names;
        QListWidget *rows = GEPresetsWindowController::sharedController().listView();
        for (int i = 0; i < rows->count(); ++i)
            names << rows->item(i)->text();
        return names;
    }

    QTemporaryDir dataHome;
    EffectsSettings settings;
    QString presetsFile = QDir(dataHome.path()).filePath(GEPresetsList::kSavedListFileName);
    std::shared_ptr<GEPresetsList> list = GEPresetsList::listWithSavedPath(presetsFile);
    std::shared_ptr<CWAudioEffectsPatch> patch =
        std::make_shared<CWAudioEffectsPatch>(QVariant(), settings.preferences, *list);
    std::unique_ptr<SVDadodezEffectsWindowController> window;
};

} // namespace

TEST_F(EffectsWindowTest, TheMenuOffersTheBuiltInsAndOnlyTheUserPresetsThereAre)
{
    SVDadodezEffectsWindowController &w = makeWindow();
    GEPresetsPopupMenu *popup = w.presetPopupMenu();
    EXPECT_EQ(popup->text(), QStringLiteral("Flat")) << "a flat equaliser is the built-in preset of that name";
    QMenu *menu = popup->presetsMenu();
    popup->menuNeedsUpdate(menu);
    popup->menuWillOpen(menu);
    const QStringList items = describe(menu);
    ASSERT_GE(items.size(), 8);
    EXPECT_EQ(items.mid(0, 4), QStringList({"Manual", "---", "Built-In Presets [off]", "  Flat [on]"}));
    EXPECT_EQ(items.mid(items.size() - 3), QStringList({"---", "Save as Preset…", "Edit User Presets… [off]"}));
    EXPECT_FALSE(items.contains("User Presets [off]")) << "no user presets, no section";

    // Choosing a built-in sets the equaliser, and the pop-up and the bands follow.
    itemTitled(menu, QStringLiteral("Bass Boost"))->trigger();
    EXPECT_EQ(patch->equalizerNode()->gainForBand(0), 5.5f);
    EXPECT_EQ(popup->text(), QStringLiteral("Bass Boost"));
    EXPECT_EQ(w.bandSlider(0)->value(), 55);
    // Each band says its level in decibels.
    EXPECT_EQ(bandReadout(w, 0), QStringLiteral("+5.5 dB"));
    EXPECT_EQ(bandReadout(w, 9), QStringLiteral("0.0 dB"));

    // A band moved by hand is the manual preset.
    w.bandSlider(9)->setValue(-30);
    EXPECT_EQ(patch->equalizerNode()->gainForBand(9), -3.0f);
    EXPECT_EQ(bandReadout(w, 9), QStringLiteral("-3.0 dB"));
    EXPECT_EQ(popup->text(), QStringLiteral("Manual"));

    // Saved as a user preset: its section appears and editing is offered.
    popup->makePreset();
    popup->menuNeedsUpdate(menu);
    const QStringList after = describe(menu);
    EXPECT_TRUE(after.contains("User Presets [off]")) << after.join(" | ").toStdString();
    EXPECT_TRUE(after.contains("  Untitled Preset [on]")) << after.join(" | ").toStdString();
    EXPECT_TRUE(after.contains("Edit User Presets…"));
}

TEST_F(EffectsWindowTest, APresetSavedRenamedAndDeletedThroughTheWindowsReachesThePresetsFile)
{
    SVDadodezEffectsWindowController &w = makeWindow();
    w.showWindow();
    GEPresetsPopupMenu *popup = w.presetPopupMenu();
    QMenu *menu = popup->presetsMenu();
    GEPresetsWindowController &presets = GEPresetsWindowController::sharedController();

    // Saved from the menu: the presets window opens with the new preset's name being edited.
    w.bandSlider(0)->setValue(30);
    popup->menuNeedsUpdate(menu);
    itemTitled(menu, QStringLiteral("Save as Preset…"))->trigger();
    ASSERT_TRUE(presets.window()->isVisible());
    EXPECT_EQ(presets.window()->windowTitle(), "Equalizer Presets");
    EXPECT_EQ(rowNames(), QStringList({"Untitled Preset"}));
    typeName(QStringLiteral("Warm"));
    EXPECT_EQ(rowNames(), QStringList({"Warm"}));
    EXPECT_EQ(popup->text(), QStringLiteral("Warm"));

    // A second one, named after the first: it comes before "Warm" until 0.2 s after Return, then
    // takes its place in name order.
    w.bandSlider(0)->setValue(-50);
    popup->menuNeedsUpdate(menu);
    itemTitled(menu, QStringLiteral("Save as Preset…"))->trigger();
    EXPECT_EQ(rowNames(), QStringList({"Untitled Preset", "Warm"}));
    // The order is taken when the name lands, not some time after: on a busy machine the re-sort
    // may well have come by then.
    QStringList whenRenamed;
    const auto renamed = QObject::connect(presets.listView()->model(), &QAbstractItemModel::dataChanged, [&] {
        if (whenRenamed.isEmpty() && rowNames().contains(QStringLiteral("Zesty")))
            whenRenamed = rowNames();
    });
    typeName(QStringLiteral("Zesty"));
    QObject::disconnect(renamed);
    EXPECT_EQ(whenRenamed, QStringList({"Zesty", "Warm"})) << "not sorted yet";
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowNames() == QStringList({"Warm", "Zesty"}); }, 2000))
        << rowNames().join(", ").toStdString();
    EXPECT_TRUE(presets.dismissButton()->hasFocus() || !presets.window()->isActiveWindow());

    // Renamed to the other's name: made unique.
    QListWidgetItem *zesty = presets.listView()->item(1);
    presets.listView()->setCurrentItem(zesty);
    presets.listView()->editItem(zesty);
    typeName(QStringLiteral("Warm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowNames() == QStringList({"Warm", "Warm 2"}); }, 2000))
        << rowNames().join(", ").toStdString();
    ASSERT_TRUE(list->saveList()) << "as the application does at quit";
    EXPECT_EQ(savedPresetNames(presetsFile), QStringList({"Warm", "Warm 2"}));

    // The delete button names what it deletes, and is off with nothing selected.
    presets.listView()->selectAll();
    EXPECT_EQ(presets.deleteButton()->text(), "Delete Presets");
    presets.listView()->clearSelection();
    EXPECT_FALSE(presets.deleteButton()->isEnabled());
    presets.listView()->item(1)->setSelected(true);
    EXPECT_EQ(presets.deleteButton()->text(), "Delete Preset");
    ASSERT_TRUE(presets.deleteButton()->isEnabled());
    presets.deleteButton()->click();
    EXPECT_EQ(rowNames(), QStringList({"Warm"}));
    ASSERT_TRUE(list->saveList());
    EXPECT_EQ(savedPresetNames(presetsFile), QStringList({"Warm"}));

    // Escape orders the window out.
    QTest::keyClick(presets.window(), Qt::Key_Escape);
    EXPECT_FALSE(presets.window()->isVisible());

    // Editing from the menu while a user preset is chosen opens the window on that preset.
    w.bandSlider(0)->setValue(30);
    EXPECT_EQ(popup->text(), QStringLiteral("Warm"));
    popup->menuNeedsUpdate(menu);
    itemTitled(menu, QStringLiteral("Edit User Presets…"))->trigger();
    ASSERT_TRUE(presets.window()->isVisible());
    ASSERT_EQ(presets.listView()->selectedItems().size(), 1);
    EXPECT_EQ(presets.listView()->selectedItems()[0]->text(), "Warm");
}

TEST_F(EffectsWindowTest, TheWindowRecordsItsVisibilityButNotWhenClosedWhileQuitting)
{
    bool quitting = false;
    SVDadodezEffectsWindowController &w = makeWindow([&] { return quitting; });
    w.showWindow();
    EXPECT_TRUE(settings.preferences.isEffectsWindowVisible());
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(settings.preferences.isEffectsWindowVisible());

    w.showWindow();
    quitting = true;
    w.close();
    EXPECT_TRUE(settings.preferences.isEffectsWindowVisible()) << "it opens again at the next launch";
    EXPECT_TRUE(settings.defaults.dataForKey(SVDadodezEffectsWindowController::kFrameKey).has_value());
}

TEST_F(EffectsWindowTest, TheHeaderSetsGainBoostAndBalance)
{
    SVDadodezEffectsWindowController &w = makeWindow();
    w.balanceSlider()->setValue(-50);
    EXPECT_FLOAT_EQ(patch->balanceNode()->balance(), -0.5f);
    EXPECT_EQ(w.balanceReadout()->text(), "Left 50%");
    w.volumeSlider()->setValue(80);
    EXPECT_FLOAT_EQ(patch->gainNode()->gain(), 0.8f);
    // Boost keeps the total where the gain allows it.
    w.boostPopup()->setCurrentIndex(1);
    Q_EMIT w.boostPopup()->activated(1);
    EXPECT_FLOAT_EQ(patch->gainNode()->overdrive(), 2.0f);
    EXPECT_FLOAT_EQ(patch->gainNode()->gain(), 0.4f);
    EXPECT_EQ(w.volumeSlider()->value(), 40) << "the slider follows the patch";
    EXPECT_EQ(w.volumeSlider()->property("sliderStyles").toStringList(), QStringList()) << "0.4 x 2 is no boost";
}

TEST_F(EffectsWindowTest, PicturesOfTheWindows)
{
    // Beside the build, or where ZIZARID_SCREENS_DIR says, to be looked at.
    QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR");
    if (screens.isEmpty())
        screens = testenv::binaryDir() + QStringLiteral("/artifacts");
    ASSERT_TRUE(QDir().mkpath(screens));
    SVDadodezEffectsWindowController &w = makeWindow();
    w.bandSlider(0)->setValue(40);
    w.balanceSlider()->setValue(20);
    w.showWindow();
    QTest::qWait(200);
    EXPECT_TRUE(w.window()->grab().save(QDir(screens).filePath("effects-window.png")));
    w.presetPopupMenu()->makePreset();
    typeName(QStringLiteral("Living Room Evening"));
    w.bandSlider(0)->setValue(-60);
    w.presetPopupMenu()->makePreset();
    typeName(QStringLiteral("Kitchen"));
    QTest::qWait(400);
    GEPresetsWindowController &presets = GEPresetsWindowController::sharedController();
    EXPECT_TRUE(presets.window()->grab().save(QDir(screens).filePath("presets-window.png")));
    QMenu *menu = w.presetPopupMenu()->presetsMenu();
    w.presetPopupMenu()->menuNeedsUpdate(menu);
    menu->popup(w.presetPopupMenu()->mapToGlobal(QPoint(0, w.presetPopupMenu()->height())));
    QTest::qWait(300);
    EXPECT_TRUE(menu->grab().save(QDir(screens).filePath("presets-menu.png")));
    menu->hide();
}
