// The settings window offscreen, over a real cabinet on the offline audio devices and a real
// remote-control unit: the silence limit's validator, a pane switch with an invalid limit, the
// coupling of reverse connect and remote control, groups with absent members, automatic start,
// the General pane's stored values and what it says of updates, the tray menu's item, and a
// picture of each pane.

#include "AppTestSupport.h"
#include "AudioTestFixture.h"
#include "PageCatcher.h"
#include "QuietCabinet.h"
#include "RecordingSpeaker.h"
#include "TestEnv.h"

#include "app/CWApplicationWindows.h"
#include "app/preferences/SVPreferencesWindowController.h"
#include "app/preferences/SVSilenceMonitorFormatter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "remote/CWRemoteControlUnit.h"
#include "shell/CWAppController.h"
#include "shell/CWAudioDeviceCatalog.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVGroupSpeaker.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

/// The table's rows as the user reads them: "[x] name" or "[ ] name", " (grey)" for a name in the
/// disabled text colour.
QStringList rows(const QTableWidget *table)
{
    QStringList lines;
    const QColor grey = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *name = table->item(row, 1);
        QString line = (table->item(row, 0)->checkState() == Qt::Checked ? "[x] " : "[ ] ") + name->text();
        if (name->foreground().style() != Qt::NoBrush && name->foreground().color() == grey)
            line += " (grey)";
        lines << line;
    }
    return lines;
}

/// Clicks the box of the row named `name` (as shown), where the table draws it.
void toggleRow(QTableWidget *table, const QString &name)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 1)->text() == name) {
            QTableWidgetItem *box = table->item(row, 0);
            QStyleOptionViewItem option;
            option.initFrom(table->viewport());
            option.rect = table->visualItemRect(box);
            option.features = QStyleOptionViewItem::HasCheckIndicator;
            const QRect indicator = table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
            const Qt::CheckState before = box->checkState();
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, indicator.center());
            EXPECT_NE(box->checkState(), before) << "the click on " << name.toStdString() << "'s box reached it";
            return;
        }
    ADD_FAILURE() << "no row " << name.toStdString();
}

/// The window's picture, kept beside the build.
void keepPicture(QWidget *window, const QString &name)
{
    const QString build = qEnvironmentVariable("ZIZARID_BINARY_DIR");
    if (build.isEmpty())
        return;
    QDir().mkpath(build + "/artifacts");
    EXPECT_TRUE(window->grab().save(build + "/artifacts/preferences-" + name + ".png"));
}

/// What the unit told its Dodovevazu server.
struct RecordingDodovevazuServer : CWRemoteControlDodovevazuServer
{
    explicit RecordingDodovevazuServer(QStringList *calls) : calls(calls) {}
    quint16 port() const override { return 0; }
    void setAllowRemoteControl(bool allow) override { *calls << QStringLiteral("remoteControl %1").arg(allow); }
    void setAllowReverseConnect(bool allow) override { *calls << QStringLiteral("reverseConnect %1").arg(allow); }
    void willSleep() override {}
    void didWake() override {}
    QStringList *calls;
};

class PreferencesWindowTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        apptest::resetPreferences();
        prefs.setOutputDeviceCatalog(std::make_shared<CWAudioDeviceCatalog>());
        cabinet = quietCabinet(prefs);
        controller.setSpeakerCabinet(cabinet);
        ASSERT_NE(cabinet->localSpeaker(), nullptr);
    }

    void TearDown() override
    {
        window.reset();
        unit.reset();
        controller.setSpeakerCabinet(nullptr);
        cabinet.reset();
    }

    /// A unit with remote control and reverse connect as given (both take effect one pass later).
    void makeUnit(bool enabled, bool reverseConnect)
    {
        CWRemoteControlUnit::Environment environment;
        environment.dacpIdentifier = [] { return QStringLiteral("00112233445566BB"); };
        environment.speakerWithActiveRemoteID = [](const QString &) { return std::shared_ptr<CWSpeaker>(); };
        environment.sourceApplicationID = [] { return QString(); };
        environment.handlerProgram = [] { return std::shared_ptr<FNFileRef>(); };
        environment.dodovevazuServer = [this](CWRemoteControlUnit &) {
            return std::make_unique<RecordingDodovevazuServer>(&dodovevazuCalls);
        };
        environment.setDodovevazuRemotePortNumber = [](quint32) {};
        unit = std::make_unique<CWRemoteControlUnit>(std::move(environment));
        unit->setPlistRepresentation(QVariantMap{{"enabled", enabled}, {"reverseConnectEnabled", reverseConnect}});
        ASSERT_TRUE(testenv::waitUntil([&] {
            return unit->isEnabled() == enabled && unit->isReverseConnectEnabled() == reverseConnect;
        }));
    }

    SVPreferencesWindowController &makeWindow()
    {
        SVPreferencesEnvironment environment;
        environment.preferences = &prefs;
        environment.cabinet = cabinet;
        environment.remoteControlUnit = unit.get();
        window = std::make_unique<SVPreferencesWindowController>(environment);
        window->showWindow();
        return *window;
    }

    std::shared_ptr<RecordingSpeaker> add(const QString &name, unsigned type = CWSpeakerTypeRemote)
    {
        auto speaker = std::make_shared<RecordingSpeaker>(QStringLiteral("id.") + name, name);
        speaker->type = type;
        cabinet->addSpeaker(speaker);
        return speaker;
    }

    QString localName() const { return cabinet->localSpeaker()->displayName(); }

    CWAppController controller{[] { return QStringLiteral("Host"); }};
    QString suite = QStringLiteral("zz.prefs.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    std::shared_ptr<CWSpeakerCabinet> cabinet;
    std::unique_ptr<CWRemoteControlUnit> unit;
    QStringList dodovevazuCalls;
    std::unique_ptr<SVPreferencesWindowController> window;
};

} // namespace

// What the field refuses while typing, what a finished text stands for, and a limit's text.
TEST(SilenceMonitorFormatter, RefusesWhatCanNeverBeALimitAndReadsOnlyLimits)
{
    const struct {
        const char *text;
        bool partialValid;
        const char *partialError;
        std::optional<qint64> value;
        const char *valueError;
    } cases[] = {
        {"", true, "", std::nullopt, "Value must not be empty."},
        {"0", false, "Value must be greater than 0.", std::nullopt, "Value must be an integer greater than 0."},
        {"05", false, "Value must be greater than 0.", 5, ""},
        {"1000", false, "Value must be less than 1000.", std::nullopt, "Value must be less than 1000."},
        {"12a", false, "Value must be an integer greater than 0.", std::nullopt, "Value must be an integer greater than 0."},
        {"-3", false, "Value must be an integer greater than 0.", std::nullopt, "Value must be an integer greater than 0."},
        {"999", true, "", 999, ""},
        {"1", true, "", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        QString partialError, valueError;
        EXPECT_EQ(SVSilenceMonitorFormatter::isPartialStringValid(QString::fromLatin1(c.text), &partialError), c.partialValid);
        EXPECT_EQ(partialError.toStdString(), c.partialError);
        EXPECT_EQ(SVSilenceMonitorFormatter::getObjectValue(QString::fromLatin1(c.text), &valueError), c.value);
        EXPECT_EQ(valueError.toStdString(), c.valueError);

        // As a validator: refused at once (and told why), empty still being typed, the rest a limit.
        SVSilenceMonitorFormatter formatter;
        QStringList told;
        QObject::connect(&formatter, &SVSilenceMonitorFormatter::refused, [&told](const QString &m) { told << m; });
        QString text = QString::fromLatin1(c.text);
        int position = int(text.size());
        const QValidator::State expected = !c.partialValid         ? QValidator::Invalid
                                           : QString(c.text).isEmpty() ? QValidator::Intermediate
                                                                       : QValidator::Acceptable;
        EXPECT_EQ(formatter.validate(text, position), expected);
        EXPECT_EQ(told, c.partialValid ? QStringList() : QStringList{QString::fromLatin1(c.partialError)});
    }
    EXPECT_EQ(SVSilenceMonitorFormatter::stringForObjectValue(QVariant(qint64(42))).toStdString(), "42");
    EXPECT_EQ(SVSilenceMonitorFormatter::stringForObjectValue(QVariant(7.9)).toStdString(), "7");
    EXPECT_EQ(SVSilenceMonitorFormatter::stringForObjectValue(QVariant(QStringLiteral("7"))).toStdString(), "");
}

// Typed into the field, each refused keystroke leaves the text as it was and says why; a valid
// limit reaches the preferences when the edit ends.
TEST_F(PreferencesWindowTest, TheSilenceFieldRefusesKeystrokesAndStoresOnlyALimit)
{
    SVPreferencesWindowController &w = makeWindow();
    w.selectPane(QStringLiteral("Automation"));
    SVTransmissionPreferencesViewController *pane = w.transmissionPane();
    ASSERT_NE(pane, nullptr);
    const qint64 stored = prefs.silenceDetectorLimit();
    EXPECT_EQ(pane->_silenceMonitorField->text(), QString::number(stored));

    const struct {
        const char *typed;
        const char *shown;
        const char *message;
    } cases[] = {
        {"0", "", "Value must be greater than 0."},
        {"05", "5", ""}, // the "0" refused, the "5" taken: nothing left to say
        {"1000", "100", "Value must be less than 1000."},
        {"12a", "12", "Value must be an integer greater than 0."},
        {"999", "999", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        pane->_silenceMonitorField->setFocus();
        pane->_silenceMonitorField->clear();
        pane->_silenceMonitorMessage->clear();
        QTest::keyClicks(pane->_silenceMonitorField, QString::fromLatin1(c.typed));
        EXPECT_EQ(pane->_silenceMonitorField->text().toStdString(), c.shown);
        EXPECT_EQ(pane->_silenceMonitorMessage->text().toStdString(), c.message);
    }
    QTest::keyClick(pane->_silenceMonitorField, Qt::Key_Return);
    EXPECT_EQ(prefs.silenceDetectorLimit(), 999);

    // The box switches the detector.
    const bool use = prefs.useSilenceDetector();
    pane->_silenceMonitorCheckbox->click();
    EXPECT_EQ(prefs.useSilenceDetector(), !use);
}

// An empty limit cannot end its edit: the window stays open, but switching panes drops the edit
// instead of holding the window on the pane.
TEST_F(PreferencesWindowTest, APaneSwitchWithAnInvalidLimitDropsTheEdit)
{
    prefs.setSilenceDetectorLimit(15);
    SVPreferencesWindowController &w = makeWindow();
    QTest::mouseClick(w.window(), Qt::LeftButton); // the window takes the keyboard
    w.toolbarItem(QStringLiteral("Automation"))->trigger();
    ASSERT_EQ(w.selectedIdentifier(), QStringLiteral("Automation"));
    QLineEdit *field = w.transmissionPane()->_silenceMonitorField;
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    ASSERT_EQ(field->text(), QString());

    EXPECT_FALSE(w.window()->close()) << "an empty limit keeps the window open";
    EXPECT_TRUE(w.window()->isVisible());
    EXPECT_EQ(w.transmissionPane()->_silenceMonitorMessage->text().toStdString(), "Value must not be empty.");

    w.toolbarItem(QStringLiteral("Groups"))->trigger();
    EXPECT_EQ(w.selectedIdentifier(), QStringLiteral("Groups"));
    EXPECT_EQ(w.window()->centralWidget(), w.groupsPane()->view());
    EXPECT_TRUE(w.toolbarItem(QStringLiteral("Groups"))->isChecked());
    EXPECT_EQ(prefs.silenceDetectorLimit(), 15);

    w.toolbarItem(QStringLiteral("Automation"))->trigger();
    EXPECT_EQ(field->text().toStdString(), "15") << "the dropped edit is gone";
    EXPECT_TRUE(w.window()->close());
}

// Remote control comes only with reverse connect: switching that off clears, disables and
// switches off remote control; switching it on again enables the box and leaves remote control off.
TEST_F(PreferencesWindowTest, RemoteControlFollowsReverseConnect)
{
    makeUnit(true, true);
    SVPreferencesWindowController &w = makeWindow();
    SVGeneralPreferencesViewController *general = w.generalPane();
    EXPECT_TRUE(general->mReverseConnectEnable->isChecked());
    EXPECT_TRUE(general->mRemoteControlAllow->isChecked());
    EXPECT_TRUE(general->mRemoteControlAllow->isEnabled());

    dodovevazuCalls.clear();
    QTest::mouseClick(general->mReverseConnectEnable, Qt::LeftButton);
    EXPECT_FALSE(unit->isReverseConnectEnabled());
    EXPECT_FALSE(unit->isEnabled());
    EXPECT_TRUE(dodovevazuCalls.contains("remoteControl 0")) << dodovevazuCalls.join(", ").toStdString();
    EXPECT_FALSE(general->mRemoteControlAllow->isChecked());
    EXPECT_FALSE(general->mRemoteControlAllow->isEnabled());

    // A click on the disabled box does nothing.
    QTest::mouseClick(general->mRemoteControlAllow, Qt::LeftButton);
    EXPECT_FALSE(unit->isEnabled());
    EXPECT_FALSE(general->mRemoteControlAllow->isChecked());

    QTest::mouseClick(general->mReverseConnectEnable, Qt::LeftButton);
    EXPECT_TRUE(unit->isReverseConnectEnabled());
    EXPECT_TRUE(general->mRemoteControlAllow->isEnabled());
    EXPECT_FALSE(unit->isEnabled()) << "reverse connect does not switch remote control on";
    QTest::mouseClick(general->mRemoteControlAllow, Qt::LeftButton);
    EXPECT_TRUE(unit->isEnabled());

    // Made with reverse connect off, the box starts disabled.
    window.reset();
    makeUnit(true, false);
    SVPreferencesWindowController &again = makeWindow();
    EXPECT_FALSE(again.generalPane()->mRemoteControlAllow->isEnabled());
}

// A group lists every speaker that is not a group plus its absent members, greyed with
// " (Offline)"; an absent member can be removed; renames, additions and removals are saved.
TEST_F(PreferencesWindowTest, GroupsAreEditedWithTheirOfflineMembers)
{
    add(QStringLiteral("Kitchen"));
    add(QStringLiteral("Den"));
    auto group = std::make_shared<SVGroupSpeaker>(QStringLiteral("Upstairs"));
    group->addSpeaker(QStringLiteral("id.Kitchen"), QStringLiteral("Kitchen"));
    group->addSpeaker(QStringLiteral("id.Attic"), QStringLiteral("Attic"));
    cabinet->addGroup(group);

    SVPreferencesWindowController &w = makeWindow();
    w.toolbarItem(QStringLiteral("Groups"))->trigger();
    SVGroupsPreferencesViewController *pane = w.groupsPane();
    ASSERT_NE(pane, nullptr);
    EXPECT_FALSE(pane->_minusButton->isEnabled());
    EXPECT_EQ(pane->_speakersTable->rowCount(), 0) << "no group selected, no members";

    pane->_groupsTable->selectRow(0);
    EXPECT_TRUE(pane->_minusButton->isEnabled());
    EXPECT_EQ(rows(pane->_speakersTable),
              QStringList({"[ ] " + localName(), "[x] Attic (Offline) (grey)", "[ ] Den", "[x] Kitchen"}));
    keepPicture(w.window(), "groups");

    // The absent member goes; a present speaker joins; both reach the stored groups.
    toggleRow(pane->_speakersTable, QStringLiteral("Attic (Offline)"));
    toggleRow(pane->_speakersTable, QStringLiteral("Den"));
    QMap<QString, QString> expected{{"id.Kitchen", "Kitchen"}, {"id.Den", "Den"}};
    EXPECT_EQ(group->speakers(), expected);
    const QVariantMap saved = prefs.savedGroups().value_or(QVariantList()).value(0).toMap();
    EXPECT_EQ(saved.value("speakers").toMap().keys(), QStringList({"id.Den", "id.Kitchen"}));

    // A rename with text renames and saves; an empty one is refused.
    pane->_groupsTable->item(0, 0)->setText(QStringLiteral("First Floor"));
    EXPECT_EQ(group->name(), QStringLiteral("First Floor"));
    EXPECT_EQ(prefs.savedGroups()->value(0).toMap().value("name").toString(), QStringLiteral("First Floor"));
    pane->_groupsTable->item(0, 0)->setText(QString());
    EXPECT_EQ(group->name(), QStringLiteral("First Floor"));
    EXPECT_EQ(pane->_groupsTable->item(0, 0)->text(), QStringLiteral("First Floor"));

    // A speaker that comes along is listed at once.
    add(QStringLiteral("Bath"));
    EXPECT_TRUE(rows(pane->_speakersTable).contains("[ ] Bath"));

    // Adding makes "Untitled Group", selected and in the cabinet; removing takes the selected one away.
    QTest::mouseClick(pane->_plusButton, Qt::LeftButton);
    ASSERT_EQ(cabinet->groups().size(), 2u);
    EXPECT_EQ(pane->selectedGroup(), cabinet->groups().back());
    EXPECT_EQ(pane->selectedGroup()->name(), QStringLiteral("Untitled Group"));
    EXPECT_EQ(prefs.savedGroups()->size(), 2);
    // Its name is open for typing.
    auto *editor = pane->_groupsTable->viewport()->findChild<QLineEdit *>();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->text(), QStringLiteral("Untitled Group"));
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, QStringLiteral("Patio"));
    QTest::keyClick(editor, Qt::Key_Return);
    // The table takes the typed name on its next pass.
    EXPECT_TRUE(testenv::waitUntil([&] { return cabinet->groups().back()->name() == QStringLiteral("Patio"); }));
    EXPECT_EQ(prefs.savedGroups()->value(1).toMap().value("name").toString(), QStringLiteral("Patio"));
    QTest::mouseClick(pane->_minusButton, Qt::LeftButton);
    ASSERT_EQ(cabinet->groups().size(), 1u);
    EXPECT_EQ(cabinet->groups().front(), group);
    EXPECT_EQ(prefs.savedGroups()->size(), 1);
    EXPECT_EQ(pane->_groupsTable->rowCount(), 1);
    EXPECT_EQ(pane->_groupsTable->selectedItems().size(), 0);
    EXPECT_EQ(pane->_groupsTable->currentRow(), -1);
    EXPECT_FALSE(pane->_minusButton->isEnabled());
}

// A member the user hid is not gone from the network: it is listed as hidden, greyed, and can
// still leave the group.
TEST_F(PreferencesWindowTest, AHiddenMemberIsListedAsHiddenNotOffline)
{
    const auto den = add(QStringLiteral("Den"));
    auto group = std::make_shared<SVGroupSpeaker>(QStringLiteral("Upstairs"));
    group->addSpeaker(QStringLiteral("id.Den"), QStringLiteral("Den"));
    group->addSpeaker(QStringLiteral("id.Attic"), QStringLiteral("Attic"));
    cabinet->addGroup(group);
    cabinet->hideSpeaker(den);

    SVPreferencesWindowController &w = makeWindow();
    w.toolbarItem(QStringLiteral("Groups"))->trigger();
    SVGroupsPreferencesViewController *pane = w.groupsPane();
    ASSERT_NE(pane, nullptr);
    pane->_groupsTable->selectRow(0);
    EXPECT_EQ(rows(pane->_speakersTable),
              QStringList({"[ ] " + localName(), "[x] Attic (Offline) (grey)", "[x] Den (Hidden) (grey)"}));
    toggleRow(pane->_speakersTable, QStringLiteral("Den (Hidden)"));
    EXPECT_EQ(group->speakers().keys(), QStringList({"id.Attic"}));
}

// Automatic start lists the speakers, groups marked, and an absent chosen one with " (Offline)"
// that can be unchecked.
TEST_F(PreferencesWindowTest, AutomaticStartListsAbsentSpeakersThatCanBeUnchecked)
{
    add(QStringLiteral("Kitchen"));
    cabinet->addGroup(std::make_shared<SVGroupSpeaker>(QStringLiteral("Everywhere")));
    prefs.setAutoStart(true, QStringLiteral("id.Garage"), QStringLiteral("Garage"));

    SVPreferencesWindowController &w = makeWindow();
    w.toolbarItem(QStringLiteral("Automation"))->trigger();
    QTableWidget *table = w.transmissionPane()->_autoStartTable;
    EXPECT_EQ(rows(table), QStringList({"[ ] " + localName(), "[ ] Everywhere (Group)", "[x] Garage (Offline) (grey)",
                                        "[ ] Kitchen"}));
    // A refused keystroke says why under the field.
    QTest::keyClick(w.transmissionPane()->_silenceMonitorField, Qt::Key_End);
    QTest::keyClicks(w.transmissionPane()->_silenceMonitorField, QStringLiteral("x"));
    EXPECT_FALSE(w.transmissionPane()->_silenceMonitorMessage->text().isEmpty());
    keepPicture(w.window(), "automation");

    toggleRow(table, QStringLiteral("Garage (Offline)"));
    EXPECT_FALSE(prefs.autoStartForSpeakerIdentifier(QStringLiteral("id.Garage")));
    toggleRow(table, QStringLiteral("Kitchen"));
    EXPECT_EQ(prefs.autoStartSpeakers().value_or(QVariantMap()), QVariantMap({{"id.Kitchen", "Kitchen"}}));
    // A speaker that comes along rebuilds the table: the unchecked absent one is gone.
    add(QStringLiteral("Attic"));
    EXPECT_EQ(rows(table), QStringList({"[ ] " + localName(), "[ ] Attic", "[ ] Everywhere (Group)", "[x] Kitchen"}));
}

// The General pane's device list leaves out Bluetooth and AirPlay outputs, and it and the icon's
// place are stored as chosen.
TEST_F(PreferencesWindowTest, TheGeneralPaneStoresWhatIsChosen)
{
    const QString first = addOutput();
    const QString second = addOutput();
    LMKFileAudioBackend::DeviceDescription headset;
    headset.uid = uniqueName("bt");
    headset.name = headset.uid;
    headset.isBluetooth = true;
    backend()->addDevice(headset);
    LMKFileAudioBackend::DeviceDescription airplay;
    airplay.uid = "raop_sink." + uniqueName("air");
    airplay.name = airplay.uid;
    backend()->addDevice(airplay);
    ASSERT_TRUE(device(second, false) && device(headset.uid, false) && device(airplay.uid, false));
    prefs.setLocalPlaybackDeviceArchive(device(first, false)->deviceArchive());

    makeUnit(false, true);
    SVPreferencesWindowController &w = makeWindow();
    keepPicture(w.window(), "general");
    SVGeneralPreferencesViewController *general = w.generalPane();
    QStringList listed;
    for (int i = 0; i < general->mLocalOutputPopup->count(); ++i)
        listed << general->mLocalOutputPopup->itemData(i).toString();
    EXPECT_TRUE(listed.contains(first) && listed.contains(second));
    EXPECT_FALSE(listed.contains(headset.uid));
    EXPECT_FALSE(listed.contains(airplay.uid));
    EXPECT_EQ(general->mLocalOutputPopup->currentData().toString(), first);

    general->mLocalOutputPopup->setCurrentIndex(int(listed.indexOf(second)));
    Q_EMIT general->mLocalOutputPopup->activated(general->mLocalOutputPopup->currentIndex());
    EXPECT_EQ(LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(prefs.localPlaybackDeviceArchive())->deviceUID(), second);

    // A device that goes away leaves the list.
    backend()->removeDevice(second, false);
    EXPECT_TRUE(testenv::waitUntil([&] { return general->mLocalOutputPopup->findData(second) < 0; }));

    general->mAppIconLocationMatrix->button(CWPreferences::MenuBarOnly)->click();
    EXPECT_EQ(prefs.appIconLocation(), CWPreferences::MenuBarOnly);

    // A window made again reads it all back.
    window.reset();
    SVGeneralPreferencesViewController *reread = makeWindow().generalPane();
    EXPECT_TRUE(reread->mAppIconLocationMatrix->button(CWPreferences::MenuBarOnly)->isChecked());
}

// Nothing in the program updates it: the system's packages do. The General pane says so, and
// offers no update check, release channel or page to read, which would do nothing (or open a page
// that does not exist); none of its buttons opens anything.
TEST_F(PreferencesWindowTest, TheGeneralPaneLeavesUpdatesToTheSystemsPackages)
{
    apptest::PageCatcher catcher;
    makeUnit(true, true);
    SVPreferencesWindowController &w = makeWindow();
    QWidget *general = w.generalPane()->view();
    for (QAbstractButton *button : general->findChildren<QAbstractButton *>()) {
        const QString text = button->text();
        EXPECT_FALSE(text.contains(QLatin1String("update"), Qt::CaseInsensitive) || text.contains(QLatin1String("Check Now"))
                     || text.contains(QLatin1String("Learn More")))
            << text.toStdString();
        if (qobject_cast<QPushButton *>(button))
            button->click();
    }
    for (const QComboBox *popup : general->findChildren<QComboBox *>())
        EXPECT_EQ(popup->findText(QStringLiteral("Test releases")), -1) << "a release channel nothing reads";
    QStringList texts;
    for (const QLabel *label : general->findChildren<QLabel *>())
        if (label->isVisible())
            texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Updates come with the system's packages."))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(catcher.pages.isEmpty()) << catcher.pages.first().toString().toStdString();
}

// The running application offers its settings in the tray menu and the window's menu; the item
// opens one window, on the pane asked for.
TEST(PreferencesWindowMenus, TheTrayItemOpensTheSettingsWindow)
{
    apptest::resetPreferences();
    apptest::ApplicationHarness harness;
    CWApplicationWindows *windows = harness.windows;
    ASSERT_NE(windows, nullptr);
    QAction *item = apptest::itemIn(harness.controller->statusItemMenu(), QStringLiteral("Preferences…"));
    ASSERT_NE(item, nullptr);
    harness.controller->menuNeedsUpdate(harness.controller->statusItemMenu());
    ASSERT_TRUE(item->isEnabled());
    item->trigger();
    ASSERT_NE(windows->preferencesWindowController(), nullptr);
    QMainWindow *settings = windows->preferencesWindowController()->window();
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("Settings")) << "the window is named as the menus name it";
    EXPECT_EQ(windows->preferencesWindowController()->selectedIdentifier(), QStringLiteral("General"));
    windows->selectPreferencesTab(QStringLiteral("Groups"));
    EXPECT_EQ(windows->preferencesWindowController()->selectedIdentifier(), QStringLiteral("Groups"));
    item->trigger();
    EXPECT_EQ(windows->preferencesWindowController()->window(), settings) << "one window for the application's life";

    // A screen reader names every button of every pane by its label.
    for (const QString &pane : SVPreferencesWindowController::toolbarSelectableItemIdentifiers()) {
        windows->selectPreferencesTab(pane);
        int buttons = 0;
        EXPECT_EQ(apptest::buttonsWithoutNames(settings, &buttons).join(", ").toStdString(), "") << pane.toStdString();
        EXPECT_GE(buttons, 1) << pane.toStdString();
    }

    QAction *settingsItem = apptest::itemIn(harness.menuTitled(QStringLiteral("Zizarid")), QStringLiteral("Settings…"));
    ASSERT_NE(settingsItem, nullptr);
    harness.controller->menuNeedsUpdate(harness.menuTitled(QStringLiteral("Zizarid")));
    EXPECT_TRUE(settingsItem->isEnabled());
}
