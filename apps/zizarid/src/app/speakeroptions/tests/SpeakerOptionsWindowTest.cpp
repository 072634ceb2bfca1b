// The speaker options window offscreen, over a real cabinet on the offline audio devices: panels
// per speaker type, hiding and unhiding, the sync slider and what it stores, and the statistics.

#include "AppTestSupport.h"
#include "AudioTestFixture.h"
#include "QuietCabinet.h"
#include "RecordingSpeaker.h"
#include "TestEnv.h"

#include "app/speakeroptions/SVSpeakerOptionsViewController.h"
#include "app/speakeroptions/SVSpeakerOptionsWindowController.h"
#include "app/speakeroptions/SVSyncSlider.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVDeviceSpeaker.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The cases sit on both sides of a threshold between 0.0009 and 0.0011, taken by magnitude, so
// -0.0009 is "Default" too. 0.0011 is past it and prints as "0.00", which shows that the choice is
// made on the offset and not on the rounded text. 1.236 gives "1.24", so decimals are rounded and
// not cut off.
TEST(SpeakerOptions, TheSyncLabelSaysDefaultNearZeroElseTheSignedOffsetToTwoDecimals)
{
    struct Case {
        float offset;
        const char *label;
    };
    for (const Case &c : {Case{0.0f, "Default"}, Case{0.0004f, "Default"}, Case{-0.0009f, "Default"},
                          Case{0.0011f, "0.00"}, Case{-0.25f, "-0.25"}, Case{0.5f, "0.50"}, Case{1.236f, "1.24"}}) {
        EXPECT_EQ(SVSpeakerOptionsViewController::syncLabelText(c.offset).toStdString(), c.label) << c.offset;
    }
}

// Gives each test a cabinet with a local speaker and a preferences domain of its own. The window
// is not made in SetUp: a test calls makeWindow() when it is ready, so speakers can be added
// before it, to be found on loading, or after it, to arrive as a change.
class SpeakerOptionsWindowTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        apptest::resetPreferences();
        cabinet = quietCabinet(prefs);
        // A fatal failure here makes gtest skip the test body, where localName() would dereference
        // the null speaker.
        ASSERT_NE(cabinet->localSpeaker(), nullptr);
    }

    void TearDown() override
    {
        // The window goes first because its environment shares the cabinet and points at prefs.
        // The domain is removed last, so whatever either of them stores on the way out goes with
        // it.
        window.reset();
        cabinet.reset();
        defaults.removePersistentDomainForName(suite);
    }

    // The identifier is "id." plus the name, which is the key the tests look up in the stored
    // offsets. The type is set before addSpeaker, so an open window that reacts to the addition
    // already sees the right one.
    std::shared_ptr<RecordingSpeaker> add(const QString &name, unsigned type)
    {
        auto speaker = std::make_shared<RecordingSpeaker>(QStringLiteral("id.") + name, name);
        speaker->type = type;
        cabinet->addSpeaker(speaker);
        return speaker;
    }

    SVSpeakerOptionsWindowController &makeWindow()
    {
        // Passing prefs keeps the window off the shared preferences, so stored offsets land in
        // this test's domain.
        window = std::make_unique<SVSpeakerOptionsWindowController>(
            SVSpeakerOptionsWindowController::Environment{cabinet, &prefs});
        return *window;
    }

    /// Each panel: its name, its view's kind, " (hidden)" for a hidden one.
    QStringList panels() const
    {
        QStringList lines;
        for (const auto &panel : window->speakers())
            lines << panel->name() + " " + panel->view()->objectName() + (panel->isHidden() ? " (hidden)" : "");
        return lines;
    }

    // The first panel of that name, or null. The window owns it, so the pointer is good only while
    // that panel is kept; look it up again after a change to the same speaker.
    SVSpeakerOptionsViewController *panelNamed(const QString &name) const
    {
        for (const auto &panel : window->speakers())
            if (panel->name() == name)
                return panel.get();
        return nullptr;
    }

    // Read from the cabinet because the local speaker's name is not one the test chooses.
    QString localName() const { return cabinet->localSpeaker()->displayName(); }

    // The random part keeps runs from sharing stored values. The order of the members matters:
    // defaults is built from suite and prefs from defaults.
    QString suite = QStringLiteral("zz.options.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    std::shared_ptr<CWSpeakerCabinet> cabinet;
    std::unique_ptr<SVSpeakerOptionsWindowController> window;
};

} // namespace

// Adds speakers before and after the window opens, then hides and unhides the local one, checking
// the whole panel list at each stage.
TEST_F(SpeakerOptionsWindowTest, PanelsFollowTheCabinetAndAHiddenSpeakerKeepsItsPanel)
{
    add(QStringLiteral("Kitchen"), CWSpeakerTypeRemote);
    add(QStringLiteral("Attic"), CWSpeakerTypeGroup);
    add(QStringLiteral("offline"), CWSpeakerTypeOffline);
    makeWindow();
    const QString local = localName();
    EXPECT_EQ(panels(), QStringList({local + " SVLocalSpeakerOptionsView", "Kitchen SVAirplaySpeakerOptionsView"}))
        << "groups and offline placeholders get no panel";

    // Added later, in name order (numbers by value, case ignored); the local speaker stays first.
    add(QStringLiteral("speaker 10"), CWSpeakerTypeChromecast);
    // 10 is added before 9, so neither the order of adding nor a case-blind comparison by
    // character, which puts "1" before "9", would give the expected list.
    add(QStringLiteral("Speaker 9"), CWSpeakerTypeBluetooth);
    EXPECT_EQ(panels(), QStringList({local + " SVLocalSpeakerOptionsView", "Kitchen SVAirplaySpeakerOptionsView",
                                     "Speaker 9 SVBluetoothSpeakerOptionsView", "speaker 10 SVChromecastSpeakerOptionsView"}));
    SVSpeakerOptionsViewController *kitchen = panelNamed(QStringLiteral("Kitchen"));
    ASSERT_TRUE(kitchen);
    // Kept to compare after the local speaker is hidden: a rebuilt Kitchen panel would have
    // another view.
    QWidget *kitchenView = kitchen->view();

    // Hidden with its box: it leaves the cabinet and its panel turns into the hidden one.
    SVSpeakerOptionsViewController *panel = panelNamed(local);
    ASSERT_TRUE(panel);
    panel->hideCheckbox()->click();
    // Lets pending events run before the cabinet and the panels are checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(cabinet->allSpeakers().contains(std::shared_ptr<CWSpeaker>(cabinet->localSpeaker())));
    EXPECT_EQ(panels().first(), local + " SVLocalSpeakerOptionsView (hidden)");
    // Looked up again because hiding may have replaced the panel object; the old pointer is not
    // used past the click.
    panel = panelNamed(local);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->hideCheckbox()->isChecked());
    EXPECT_FALSE(panel->syncSlider()->isEnabled());
    EXPECT_EQ(panel->syncLabel()->text(), "");
    EXPECT_EQ(panelNamed(QStringLiteral("Kitchen"))->view(), kitchenView) << "the other panels are kept";

    // Shown again with the same box: the live panel comes back.
    panel->hideCheckbox()->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(cabinet->allSpeakers().contains(std::shared_ptr<CWSpeaker>(cabinet->localSpeaker())));
    EXPECT_EQ(panels().first(), local + " SVLocalSpeakerOptionsView");
    panel = panelNamed(local);
    EXPECT_FALSE(panel->hideCheckbox()->isChecked());
    EXPECT_TRUE(panel->syncSlider()->isEnabled());
    // The local speaker, Kitchen, Speaker 9 and speaker 10. A hidden panel left beside the live
    // one would make it five.
    EXPECT_EQ(window->speakers().size(), 4u);
}

// Follows an offset from the slider to the four places it shows up: the speaker, the preferences,
// the label and the screen reader's text.
TEST_F(SpeakerOptionsWindowTest, TheSyncSliderSetsAndStoresTheOffsetAndSpaceOrADoubleClickResetIt)
{
    auto kitchen = add(QStringLiteral("Kitchen"), CWSpeakerTypeRemote);
    // Set before the window is made, so the panel has to read it from the speaker.
    kitchen->setSyncOffset(-0.25f);
    makeWindow();
    SVSpeakerOptionsViewController *panel = panelNamed(QStringLiteral("Kitchen"));
    ASSERT_TRUE(panel);
    SVSyncSlider *slider = panel->syncSlider();
    EXPECT_EQ(panel->syncLabel()->text(), "-0.25") << "loaded from the speaker";
    // The optional is empty until an offset is stored, so this catches a load that is taken for a
    // user's move.
    EXPECT_FALSE(prefs.syncOffsets().has_value()) << "loading stores nothing";

    // Keys other than space move it as a slider's do.
    QTest::keyClick(slider, Qt::Key_PageUp);
    // The slider stood at -25; one page step of 10 takes it to -15, which is -0.15 s.
    EXPECT_FLOAT_EQ(kitchen->syncOffset(), -0.15f);
    EXPECT_FLOAT_EQ(prefs.syncOffsetForSpeaker(QStringLiteral("id.Kitchen")), -0.15f);
    EXPECT_EQ(panel->syncLabel()->text(), "-0.15");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(slider);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Value), "-0.15 seconds");

    struct Reset {
        const char *how;
        std::function<void()> act;
    };
    const QList<Reset> resets = {
        {"space", [&] { QTest::keyClick(slider, Qt::Key_Space); }},
        {"double click", [&] { QTest::mouseDClick(slider, Qt::LeftButton, {}, slider->rect().center()); }},
    };
    for (const Reset &reset : resets) {
        SCOPED_TRACE(reset.how);
        // Uses setValue because setOffset sends no action. Storing 0.4 first makes sure the 0
        // found afterwards was written by this reset and not by the round before.
        slider->setValue(40);
        EXPECT_FLOAT_EQ(prefs.syncOffsetForSpeaker(QStringLiteral("id.Kitchen")), 0.4f);
        reset.act();
        EXPECT_EQ(slider->value(), 0);
        EXPECT_EQ(kitchen->syncOffset(), 0.0f);
        EXPECT_EQ(panel->syncLabel()->text(), "Default");
        const auto stored = prefs.syncOffsets();
        ASSERT_TRUE(stored.has_value());
        ASSERT_TRUE(stored->contains(QStringLiteral("id.Kitchen"))) << "0 is stored, not left as it was";
        EXPECT_EQ(stored->value(QStringLiteral("id.Kitchen")).toFloat(), 0.0f);
    }

    // A single click does not reset it.
    slider->setValue(40);
    // A click may still move the knob, by a page from 40 to 30 for example, so the check is only
    // that it does not end at 0.
    QTest::mouseClick(slider, Qt::LeftButton, {}, slider->rect().center());
    EXPECT_NE(slider->value(), 0);
}

// Checks which panels have statistics, then the timer's refresh while the window is shown, then
// the copied text.
TEST_F(SpeakerOptionsWindowTest, StatisticsOfAirPlaySpeakersAreShownEverySecondAndCopied)
{
    makeWindow();
    window->statisticsToClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "") << "no AirPlay speakers, nothing to copy";

    auto kitchen = add(QStringLiteral("Kitchen"), CWSpeakerTypeRemote);
    add(QStringLiteral("Bath"), CWSpeakerTypeBluetooth);
    SVSpeakerOptionsViewController *panel = panelNamed(QStringLiteral("Kitchen"));
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panelNamed(QStringLiteral("Bath"))->statistics().has_value());
    EXPECT_FALSE(panelNamed(localName())->statistics().has_value());

    // Fetched by the speaker's pointer, so events posted to it below reach the numbers that
    // Kitchen's panel shows.
    const auto collector = CWStatisticsManager::sharedManager().collectorForSpeaker(kitchen.get());
    ASSERT_TRUE(collector);
    const auto audio = collector->storageForKey(kCWStatisticsAudioKey);
    QStringList expected;
    for (const QString &key : {kCWStatisticsAudioKey, kCWStatisticsAudioRecoveryTimingKey, kCWStatisticsRTSPKey,
                               kCWStatisticsTimingKey})
        expected << key + ": " + collector->storageForKey(key)->viewableDescription();
    // statistics() covers all four keys, while the field on the panel shows the audio line alone.
    EXPECT_EQ(panel->statistics(), expected.join('\n')) << "one line per key, in key order";
    EXPECT_EQ(panel->statisticsField()->text(), "Statistics: " + audio->viewableDescription());

    // While shown, the line follows the collector every second; closed, the timer stops.
    window->showWindow();
    EXPECT_TRUE(window->isTimerRunning());
    // Taken before the events are posted, so a later difference can only come from a refresh.
    const QString before = panel->statisticsField()->text();
    for (int i = 0; i < 50; ++i)
        collector->postEvent(CWStatisticsEventPacketSent, kCWStatisticsAudioKey);
    // Cuts the 12 characters of the prefix to compare bare descriptions. If the events left the
    // text unchanged, the wait below could not tell a refresh from none.
    ASSERT_NE(audio->viewableDescription(), before.mid(QStringLiteral("Statistics: ").size()))
        << "posted events change the description";
    // Three seconds leave room for more than one tick of the one-second timer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->statisticsField()->text() != before; }, 3000));
    EXPECT_EQ(panel->statisticsField()->text(), "Statistics: " + audio->viewableDescription());
    // Closes the widget itself, so the timer has to stop without a call to the controller.
    window->window()->close();
    EXPECT_FALSE(window->isTimerRunning());

    window->statisticsToClipboard();
    // Bath and the local speaker have panels but no statistics, so they add nothing, not even
    // their names.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Kitchen\n" + *panel->statistics() + "\n\n");

    // Runs only when the variable names a directory, and comes last so that the extra speaker and
    // offset cannot disturb the checks above.
    if (const QString screens = qEnvironmentVariable("ZIZARID_SCREENS_DIR"); !screens.isEmpty()) {
        QDir().mkpath(screens);
        add(QStringLiteral("Living Room"), CWSpeakerTypeChromecast);
        panelNamed(QStringLiteral("Kitchen"))->syncSlider()->setValue(-25);
        window->showWindow();
        QTest::qWait(300);
        EXPECT_TRUE(window->window()->grab().save(QDir(screens).filePath("speaker-options-window.png")));
    }
}
