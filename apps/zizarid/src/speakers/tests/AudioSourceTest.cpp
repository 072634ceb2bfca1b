// The audio source and its targets over the offline devices: stored forms, the per-class
// answers, target choice and refusals, start and stop, error wording, the silence detector,
// remote-control scripts and the default applications.

#include "AudioSourceTestSupport.h"
#include "AudioTestFixture.h"

#include "deriviru/LMKApplicationSourceNode.h"
#include "deriviru/LMKSpecialApps.h"
#include "deriviru/LMProcessSourceAudioPolicy.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "dovovuzorazkit2/LMLevelMetersNode.h"
#include "dovovuzorazkit2/LMSilenceDetectorNode.h"
#include "foundation/PropertyListSerialization.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/GEPresetsList.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNError.h"
#include "virirez/FNFileRef.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include <unistd.h>

using namespace sourcetest;

namespace {

// Drives a CWAudioSource over file-backed devices that play known tones, and judges it by the
// audio the recording consumer gets, the notifications it posts and the alerts it raises. Each
// test builds a source with makeSource and mostly picks a target before starting it. Rendered
// audio moves on only when advance runs a number of graph cycles, so frame counts taken between
// two advances hold still. Stops caused by a node or by silence arrive later and have to be waited
// for. Reading alerts with shownSoFar also empties them, so tests call it beforehand to drop what
// belongs to the setup.
class AudioSourceTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        // The tones lie far apart in frequency, so the level at 1000 or at 3000 tells which device
        // feeds the source. Amplitude 0.5 is about -6 dB, which is why the switching test takes
        // anything above -10 dB as the tone being present.
        toneA = addToneInput({{{1000, 0.5}}});
        toneB = addToneInput({{{3000, 0.5}}});
        deviceA = device(toneA, true);
        deviceB = device(toneB, true);
        // A fatal failure here keeps the test body from running, so the tests may use both devices
        // without checking them again.
        ASSERT_TRUE(deviceA && deviceB);
    }
    // Without a stored form the source begins with the default target, the one that selects
    // nothing.
    std::unique_ptr<CWAudioSource> makeSource(const QVariant &plist = {}) { return env.makeSource(plist); }

    // The entry is written to disk first and the reference made from its path, so the target
    // depends on a real file that a test can delete afterwards. The command matters just to the
    // test of refused applications; the others leave it at a harmless program.
    std::shared_ptr<CWAudioTarget> applicationTarget(const QString &id, const QString &name,
                                                     const QString &exec = QStringLiteral("/bin/true"))
    {
        const QString path = writeDesktopEntry(id, name, exec);
        return CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(path));
    }

    /// Waits until an alert posted now has been shown, so that everything asked for before it
    /// has been shown too; answers what was shown before it.
    std::vector<FNErrorPresentation> shownSoFar()
    {
        // A fresh UUID cannot match the text of an alert the source posts, so the end marker is
        // never mistaken for a real one.
        const QString sentinel = QUuid::createUuid().toString();
        FNErrorWindow::registerAlertWithMessage(sentinel, QString());
        std::vector<FNErrorPresentation> all;
        // Each poll replaces the whole snapshot, so what is left after the wait is the list as it
        // stood when the marker came last.
        testenv::waitUntil([&] {
            all = shown();
            return !all.empty() && all.back().messageText == sentinel;
        });
        // If the wait ran out, the marker is not at the end and nothing is dropped: the caller
        // then gets the real alerts seen so far.
        if (!all.empty() && all.back().messageText == sentinel)
            all.pop_back();
        // Emptying the list makes each call cover just the alerts since the previous one. Calls
        // that ignore the answer are there for this effect.
        clearShown();
        return all;
    }

    // Has to stay ahead of the references below: members are initialised in the order of their
    // declaration, and those references bind to parts of this object.
    SourceEnvironment env;
    QTemporaryDir &dataHome = env.dataHome;
    UserDefaults &defaults = env.defaults;
    CWPreferences &prefs = env.prefs;
    // A reference to the pointer rather than a copy, so it follows the environment if the consumer
    // there is ever replaced.
    std::shared_ptr<RecordingConsumer> &consumer = env.consumer;
    QString toneA, toneB;
    std::shared_ptr<LMKAudioDevice> deviceA, deviceB;
};

/// A target of a kind the source does not know how to capture.
class UnknownTarget : public CWAudioTarget
{
public:
    // The name is the one thing overridden. With it the source finds no node to build, which the
    // test of a start without a node relies on.
    QString className() const override { return QStringLiteral("UnknownTarget"); }
};

// ---- stored forms

TEST_F(AudioSourceTest, TargetsComeBackFromTheirStoredForms)
{
    // The helper answers the base type, while the override name belongs to the derived one. The
    // cast has no check at run time and holds because the target was made from an application
    // reference.
    auto named = std::static_pointer_cast<CWApplicationReferenceTarget>(
        applicationTarget(QStringLiteral("org.example.Player"), QStringLiteral("Player")));
    named->setOverrideName(QStringLiteral("My Player"));
    const struct {
        const char *name;
        std::shared_ptr<CWAudioTarget> target;
        // The exact set of keys expected, so an extra key fails as well as a missing one. An
        // override name is written just for the target that has one; the plain application beside
        // it must not carry the key.
        QStringList keys;
    } cases[] = {
        {"system", CWAudioTarget::systemAudioTarget(), {"class"}},
        {"application", applicationTarget(QStringLiteral("org.example.Player"), QStringLiteral("Player")),
         {"class", "applicationReference"}},
        {"application with a name of its own", named, {"class", "applicationReference", "overrideName"}},
        {"nothing selected", CWAudioSource::_defaultTarget(), {"class"}},
        {"input device", CWAudioTarget::audioDeviceTarget(deviceA), {"class", "deviceArchive"}},
        {"speech", CWAudioTarget::applicationReferenceTarget(LMKApplicationReferenceForSpecialApp(LMKSpecialAppAllSpeechServices)),
         {"class", "applicationReference"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap plist = c.target->plistRepresentation();
        QStringList keys = c.keys;
        // The map answers its keys in ascending order, while the table lists them with the class
        // first. Sorting turns "class", "applicationReference" into "applicationReference",
        // "class", so the two lists can be compared.
        keys.sort();
        EXPECT_EQ(plist.keys(), keys);
        EXPECT_EQ(plist.value(QStringLiteral("class")).toString(), c.target->className());
        // Through the preferences file's own format, as it is stored.
        const QByteArray data = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::Binary);
        // The reading side gets what came out of the binary data, not the map built above, so a
        // value that changes type or is lost in the format shows up here.
        auto back = CWAudioTarget::targetWithPlistRepresentation(PropertyListSerialization::propertyListWithData(data));
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->isEqual(*c.target)) << qPrintable(back->description());
        // Equal targets must hash alike, or a hashed container would treat the restored target as
        // a different one.
        EXPECT_EQ(back->hash(), c.target->hash());
        // Storing the restored target gives the same form again, so repeated loading and saving
        // does not let it drift.
        EXPECT_EQ(back->plistRepresentation(), plist);
        EXPECT_EQ(back->humanReadableDescription(), c.target->humanReadableDescription());
    }
}

TEST_F(AudioSourceTest, OlderStoredFormsAreRead)
{
    // The first legacy case needs an input that is not virtual, since a virtual one is replaced by
    // the default input when read. That is what the second case shows with the tone device.
    LMKFileAudioBackend::DeviceDescription real;
    real.uid = uniqueName("mic");
    real.name = real.uid;
    real.isInput = true;
    real.isVirtual = false;
    backend()->addDevice(real);
    ASSERT_TRUE(device(real.uid, true));
    backend()->setDefaultDevice(real.uid, true);
    // The change of default reaches the device center some time after the call. Without the wait,
    // the virtual device case could still resolve to an earlier default.
    ASSERT_TRUE(testenv::waitUntil([&] {
        auto d = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(LMKAudioDeviceDefaultInputDeviceUID, true);
        return d && d->deviceUID() == real.uid;
    }));
    // Builds the old nesting, in which the UID sits two maps down, under "audioDevice" and then
    // "device".
    const auto legacyDevice = [](const QString &uid) {
        return QVariantMap{{"class", "CWAudioDeviceTarget"},
                           {"audioDevice", QVariantMap{{"device", QVariantMap{{"deviceUID", uid}}}}}};
    };
    // The old name appears both as display name and as override name. Reading has to replace both,
    // since an override left in place would still show the old wording.
    const QVariantMap oldSpecial{
        {"class", "CWApplicationReferenceTarget"},
        {"applicationReference", QVariantMap{{"bundleID", "com.rizudoza.special.background-sound"},
                                             {"displayName", LMKSpecialAppOldBackgroundSound}}},
        {"overrideName", LMKSpecialAppOldBackgroundSound},
    };
    const struct {
        const char *name;
        QVariant plist;
        QString uid;         // of the device target read, or
        QString description; // of the application target read
    } cases[] = {
        {"device", legacyDevice(real.uid), real.uid, {}},
        // Virtual devices of older setups stand for the default input.
        {"virtual device", legacyDevice(toneA), real.uid, {}},
        {"old background sound", oldSpecial, {}, LMKSpecialAppBackgroundSounds},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto target = CWAudioTarget::targetWithPlistRepresentation(c.plist);
        ASSERT_TRUE(target);
        // A filled UID marks a row that expects a device target; an empty one means the row
        // expects an application target and its description is compared instead.
        if (!c.uid.isEmpty()) {
            ASSERT_TRUE(target->isAudioDeviceTarget());
            EXPECT_EQ(target->audioDevice()->deviceUID(), c.uid);
            EXPECT_EQ(target->className(), QStringLiteral("SVAudioDeviceTarget")); // written in the new form
        } else {
            EXPECT_EQ(target->humanReadableDescription(), c.description);
            ASSERT_TRUE(target->applicationReference());
            // The identifier is moved on as well as the name: "background-sound" goes in and
            // "background-sounds" comes out.
            EXPECT_EQ(target->applicationReference()->bundleID(), QStringLiteral("com.rizudoza.special.background-sounds"));
        }
    }

    // A source stored before "targetv2" existed.
    auto source = makeSource(QVariantMap{{"target", CWAudioTarget::audioDeviceTarget(deviceB)->plistRepresentation()}});
    // The old "target" key is still read when "targetv2" is absent, and the last check of this
    // test shows that writing goes to the new key.
    ASSERT_TRUE(source->target()->isAudioDeviceTarget());
    EXPECT_EQ(source->target()->audioDevice(), deviceB);
    EXPECT_TRUE(source->plistRepresentation().contains(QStringLiteral("targetv2")));
}

TEST_F(AudioSourceTest, StoredFormsThatNameNoTargetAreRefused)
{
    // The rows go from values that are not a map, through maps without a usable class, to device
    // targets whose device is absent, malformed or unknown. Class names have to match exactly: a
    // trailing space is enough to be refused, and so is a real class that is no concrete target.
    const QVariant cases[] = {
        QVariant(),
        QVariant(QStringLiteral("CWSystemAudioTarget")),
        QVariantList{QVariantMap{{"class", "CWSystemAudioTarget"}}},
        QVariantMap{},
        QVariantMap{{"class", 7}},
        QVariantMap{{"class", "CWAudioTarget"}},                   // the base describes nothing
        QVariantMap{{"class", "CWAudioSource"}},                   // a class of ours, not a target
        QVariantMap{{"class", "QObject"}},
        QVariantMap{{"class", "CWSystemAudioTarget "}},
        QVariantMap{{"class", "CWAudioDeviceTarget"}, {"audioDevice", "mic"}},
        QVariantMap{{"class", "CWAudioDeviceTarget"},
                    {"audioDevice", QVariantMap{{"device", QVariantMap{{"deviceUID", "gone"}}}}}},
        QVariantMap{{"class", "SVAudioDeviceTarget"}, {"deviceArchive", QVariantMap{{"uid", "gone"}}}},
        QVariantMap{{"class", "SVAudioDeviceTarget"}},
    };
    // The rows have no names, so a failure is traced by position, counted from zero.
    int index = 0;
    for (const QVariant &plist : cases) {
        SCOPED_TRACE(index++);
        EXPECT_FALSE(CWAudioTarget::targetWithPlistRepresentation(plist));
    }
    // A source whose stored target cannot be read selects nothing.
    auto source = makeSource(QVariantMap{{"targetv2", QVariantMap{{"class", "CWAudioSource"}}}});
    // An unreadable target does not make the source itself fail; it ends up in the same state as
    // one with nothing stored.
    EXPECT_TRUE(source->target()->isEqual(*CWAudioSource::_defaultTarget()));
}

TEST_F(AudioSourceTest, EachKindOfTargetAnswersForItself)
{
    // Kept in a variable because its path is part of an expected row, and because it is compared
    // with another application at the end.
    const auto application = applicationTarget(QStringLiteral("org.example.Tunes"), QStringLiteral("Tunes"));
    const struct {
        const char *name;
        std::shared_ptr<CWAudioTarget> target;
        // sourceID and selectableID differ on purpose. An application answers its identifier for
        // the first and its path for the second; devices share one source ID and are told apart by
        // their UID in the second.
        QString description, sourceID, selectableID, selectableType;
        bool system, app, device;
    } cases[] = {
        {"system", CWAudioTarget::systemAudioTarget(), "System-Wide Audio", "com.rizudoza.source.systemaudio",
         "com.rizudoza.source.systemaudio", SVDodovevazuSourceTypeSystemAudioKey, true, false, false},
        {"application", application, "Tunes", "org.example.Tunes", application->applicationReference()->path(),
         SVDodovevazuSourceTypeRecentApplicationsKey, false, true, false},
        {"nothing selected", CWAudioSource::_defaultTarget(), "", "com.rizudoza.source.empty", "",
         SVDodovevazuSourceTypeRecentApplicationsKey, false, true, false},
        {"device", CWAudioTarget::audioDeviceTarget(deviceA), deviceA->deviceName(), "com.rizudoza.source.audiodevice",
         deviceA->deviceUID(), SVDodovevazuSourceTypeAudioDevicesKey, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.target->humanReadableDescription(), c.description);
        EXPECT_EQ(c.target->sourceID(), c.sourceID);
        EXPECT_EQ(c.target->selectableSourceID(), c.selectableID);
        EXPECT_EQ(c.target->selectableSourceType(), c.selectableType);
        // One of the three answers is true in each row. Having nothing selected counts as an
        // application target, so code that asks isApplicationTarget must also cope with an empty
        // one.
        EXPECT_EQ(c.target->isSystemAudioTarget(), c.system);
        EXPECT_EQ(c.target->isApplicationTarget(), c.app);
        EXPECT_EQ(c.target->isAudioDeviceTarget(), c.device);
        // The form is class name, address, then the readable name. The address varies between
        // runs, so only the two ends are checked; with nothing selected the text ends in a space
        // and the closing bracket.
        EXPECT_TRUE(c.target->description().startsWith(QStringLiteral("<%1:0x").arg(c.target->className())));
        EXPECT_TRUE(c.target->description().endsWith(QStringLiteral(" %1>").arg(c.description)));
    }
    // Equal only within one class, and by what is captured.
    EXPECT_FALSE(CWAudioTarget::systemAudioTarget()->isEqual(*CWAudioSource::_defaultTarget()));
    // Both sides are of one class here, so the device alone has to make the difference; the next
    // line does the same for applications.
    EXPECT_FALSE(CWAudioTarget::audioDeviceTarget(deviceA)->isEqual(*CWAudioTarget::audioDeviceTarget(deviceB)));
    EXPECT_FALSE(application->isEqual(*applicationTarget(QStringLiteral("org.example.Other"), QStringLiteral("Other"))));
}

// ---- choosing targets

TEST_F(AudioSourceTest, TheApplicationItselfIsRefusedAndTheCurrentTargetKept)
{
    // The test's own executable plays the part of the application, so an entry that runs this path
    // must be recognised as the application itself whatever its identifier is.
    const QString ownProgram = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString besideUs = QFileInfo(ownProgram).path() + QStringLiteral("/zz-video-player");
    // QFile::copy does not overwrite, so a copy left by an interrupted run would make the
    // assertion below fail.
    QFile(besideUs).remove();
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), besideUs)); // a program installed with the application
    const struct {
        const char *name;
        QString id, exec;
        QString alert; // empty: accepted
    } cases[] = {
        {"own desktop entry", CWZizaridBundleIdentifier, "/bin/true", "Zizarid Can't Transmit Itself"},
        {"own program under another entry", "zz-self", ownProgram, "Zizarid Can't Transmit Itself"},
        {"video player installed with us", CWZizaridVideoPlayerBundleIdentifier, besideUs, "Zizarid Video Player"},
        {"video player installed elsewhere", CWZizaridVideoPlayerBundleIdentifier, "/bin/true", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = applicationTarget(c.id, QStringLiteral("Some Application"), c.exec);
        auto source = makeSource();
        source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
        // Held so that the later comparison can tell the same node from a rebuilt one: a refusal
        // must leave the running capture alone, not set up an equal one.
        const auto node = source->sourceNode();
        shownSoFar();
        // Made after the first setTarget, so it counts just the choice under test: one change when
        // accepted, none when refused.
        Counter changes(CWAudioSourceChangedTargetNotification, source.get());
        source->setTarget(target);
        const auto alerts = shownSoFar();
        // The video player identifier alone is not refused. Its row with a program outside our
        // folder is accepted, while the same identifier with a program beside ours is not.
        if (c.alert.isEmpty()) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(source->target(), target);
            EXPECT_EQ(changes.count, 1);
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, c.alert);
        EXPECT_FALSE(alerts[0].informativeText.contains(QLatin1String("://"))) << "no page to send the user to: "
                                                                               << alerts[0].informativeText.toStdString();
        EXPECT_EQ(source->target()->audioDevice(), deviceA) << "the current target was given up";
        EXPECT_EQ(source->sourceNode(), node);
        EXPECT_EQ(changes.count, 0);

        // The same choice stored from an earlier run selects nothing, silently.
        auto restored = makeSource(QVariantMap{{"targetv2", target->plistRepresentation()}});
        // Restoring applies the same refusal as choosing, but there is no earlier target to keep,
        // so the source falls back to the default one.
        EXPECT_TRUE(restored->target()->isEqual(*CWAudioSource::_defaultTarget()))
            << qPrintable(restored->target()->description());
        EXPECT_TRUE(shownSoFar().empty());
    }
    QFile(besideUs).remove();

    // A video player whose file is gone selects nothing.
    auto gone = applicationTarget(CWZizaridVideoPlayerBundleIdentifier, QStringLiteral("Video Player"));
    // The reference was made while the entry existed and keeps its path, so the file is missing
    // only when the source is asked to take the target.
    QFile::remove(gone->applicationReference()->path());
    auto source = makeSource();
    source->setTarget(gone);
    EXPECT_TRUE(source->target()->isEqual(*CWAudioSource::_defaultTarget()));
}

TEST_F(AudioSourceTest, AnApplicationTargetCarriesTheUsersCapturePreference)
{
    // Both values are tried because a fixed answer would pass one of them by chance.
    for (bool limit : {true, false}) {
        SCOPED_TRACE(limit);
        // Set before the source is made. The default policy is then checked before any target is
        // chosen, and the node's own policy after.
        defaults.setObject(limit, LMAudioPolicyLimitAppCaptureToDefaultOutput);
        auto source = makeSource();
        EXPECT_EQ(LMProcessSourceAudioPolicy::defaultSettings().value(LMAudioPolicyLimitAppCaptureToDefaultOutput).toBool(),
                  limit);
        source->setTarget(applicationTarget(QStringLiteral("org.example.Player"), QStringLiteral("Player")));
        auto node = std::dynamic_pointer_cast<LMKApplicationSourceNode>(source->sourceNode());
        ASSERT_TRUE(node);
        const QVariantMap policy = node->audioPolicy();
        EXPECT_EQ(policy.value(LMAudioPolicyLimitAppCaptureToDefaultOutput).toBool(), limit);
        // These two hold whichever way the preference is set: continuous flow stays on and capture
        // of inputs stays off.
        EXPECT_TRUE(policy.value(LMAudioPolicyContinuousFlowKey).toBool());
        EXPECT_FALSE(policy.value(LMAudioPolicyCaptureInputs).toBool());
    }
}

// ---- start and stop

TEST_F(AudioSourceTest, StartingTwiceStartsOnceAndStoppingIdlePostsNothing)
{
    auto source = makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    // Stopping a source that never ran changes no state, so it posts nothing.
    source->stop();
    EXPECT_EQ(status.count, 0);
    EXPECT_TRUE(source->startWithForegroundLaunch(false));
    // A start on a running source still answers true, because the source is running as asked. The
    // count of one below shows that it was not started again.
    EXPECT_TRUE(source->startWithForegroundLaunch(true));
    EXPECT_TRUE(source->isStarted());
    EXPECT_TRUE(source->graph().isRunning());
    EXPECT_EQ(status.count, 1);
    source->stop();
    source->stop();
    EXPECT_FALSE(source->isStarted());
    EXPECT_FALSE(source->graph().isRunning());
    // One notification for the start and one for the first stop; the second start and the second
    // stop add none.
    EXPECT_EQ(status.count, 2);
}

TEST_F(AudioSourceTest, AStartWithoutASourceNodeIsReportedAndTheNextStartTriesAgain)
{
    auto source = makeSource();
    source->setTarget(std::make_shared<UnknownTarget>());
    // Setting an unknown target succeeds and leaves the source without a node. The failure comes
    // out only when the source is started.
    ASSERT_FALSE(source->sourceNode());
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    EXPECT_FALSE(source->startWithForegroundLaunch(false));
    EXPECT_FALSE(source->isStarted());
    EXPECT_FALSE(source->graph().isRunning());
    // The source never reached the started state, so observers hear nothing and learn of the
    // failure from the alert alone.
    EXPECT_EQ(status.count, 0);
    const auto errors = shownSoFar();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].error);
    EXPECT_TRUE(errors[0].error->is(CWZizaridErrorDomain, -2100));
    EXPECT_EQ(errors[0].error->localizedDescription(), QStringLiteral("Zizarid Internal Error"));
    EXPECT_EQ(errors[0].error->userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(),
              QStringLiteral("An internal error occurred. Please try again.\n\nIf the problem persists, contact "
                             "Rizudoza Support for further assistance."));

    // The failed start leaves nothing behind that blocks a later one: a target with a node is
    // enough, on the same source.
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
    EXPECT_TRUE(source->startWithForegroundLaunch(false));
    EXPECT_TRUE(source->isStarted());
    EXPECT_EQ(status.count, 1);
}

TEST_F(AudioSourceTest, AStartWithNothingSelectedStopsAndSaysSo)
{
    auto source = makeSource();
    ASSERT_TRUE(source->target()->isEqual(*CWAudioSource::_defaultTarget()));
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    // The answer is true although nothing is selected, because this target does have a node and
    // the node fails only after the start. A true answer therefore does not promise that the
    // source keeps running.
    EXPECT_TRUE(source->startWithForegroundLaunch(false));
    ASSERT_TRUE(testenv::waitUntil([&] { return !source->isStarted(); })) << "the failing node did not stop the source";
    // Observers see both steps, one notification for the start and one for the stop that follows.
    EXPECT_EQ(status.count, 2);
    const auto errors = shownSoFar();
    ASSERT_EQ(errors.size(), 1u);
    // The text may come as the alert's own message or inside its error, so whichever is filled is
    // compared.
    EXPECT_EQ(errors[0].messageText.isEmpty() ? errors[0].error->localizedDescription() : errors[0].messageText,
              QStringLiteral("No Source Selected"));
    EXPECT_FALSE(errors[0].showsDetails);
}

// The audio a switch hands on: the old target's up to the switch, the new one's from at most one
// buffer later, and the graph never stops.
TEST_F(AudioSourceTest, SwitchingTargetsSwapsTheNodeWithoutStoppingTheGraph)
{
    auto source = makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    Counter changes(CWAudioSourceChangedTargetNotification, source.get());
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    // Forty cycles also supply the 4096 frames of the old tone that are measured just before the
    // switch.
    ASSERT_TRUE(advance(40));
    const auto oldNode = source->sourceNode();
    // No cycle runs between this reading and setTarget, so the frame count marks the exact
    // boundary between the two targets.
    const size_t switchedAt = consumer->frames();
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceB));
    EXPECT_TRUE(source->graph().isRunning());
    EXPECT_NE(source->sourceNode(), oldNode);
    EXPECT_FALSE(oldNode->started());
    // The new node has to be started by the switch itself, since nobody calls start again on a
    // source that is already running.
    EXPECT_TRUE(source->sourceNode()->started());
    ASSERT_TRUE(advance(40));
    EXPECT_EQ(status.count, 1) << "the switch stopped or restarted the source";
    EXPECT_EQ(changes.count, 1);

    // Every cycle handed on, one after the other.
    const auto times = consumer->times();
    const auto sizes = consumer->sizes();
    ASSERT_GE(times.size(), 80u);
    // Each buffer must begin where the one before it ended. If one began at frame 1024 and held
    // 512 frames, the next would have to begin at 1536; a skipped or repeated cycle breaks the
    // chain.
    for (size_t i = 1; i < times.size(); ++i)
        ASSERT_EQ(times[i], times[i - 1] + sizes[i - 1]) << "buffer " << i;
    const uint32_t buffer = sizes[0];
    const auto samples = consumer->samples();
    const double rate = source->graph().sampleRate();
    // The old tone up to the switch, the new one right after.
    EXPECT_GT(tones::channelLevelDb(samples, 2, 0, switchedAt - 4096, 4096, 1000, rate), -10);
    // The samples are interleaved stereo, so frame switchedAt lies at index 2 * switchedAt.
    // Cutting there makes the onset count from the switch, and it can be compared with the buffer
    // length directly.
    const int64_t onset = tones::toneOnset(std::vector<float>(samples.begin() + 2 * switchedAt, samples.end()), 2, 0,
                                           3000, rate, -10, buffer, 32);
    ASSERT_GE(onset, 0);
    EXPECT_LE(onset, int64_t(buffer)) << "a gap longer than one buffer";
    // Measured from two buffers after the switch, so the allowed gap of one buffer and the change
    // itself stay outside the window.
    EXPECT_LT(tones::channelLevelDb(samples, 2, 0, switchedAt + 2 * buffer, 4096, 1000, rate), -60);
}

// The graph renders on while the node changes: not one cycle without a buffer, none with two.
TEST_F(AudioSourceTest, SwitchingWhileTheGraphRendersFlatOutLosesNoCycle)
{
    auto source = makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    // Both are shared between the test thread and the renderer, hence atomic: one asks the
    // renderer to end, the other counts the cycles it has finished.
    std::atomic<bool> done{false};
    std::atomic<int> rendered{0};
    std::thread renderer([&] {
        // Ends when told to, after 2000 cycles, or as soon as advance fails. The cap bounds the
        // amount of recorded audio if the switching is slow.
        while (!done && rendered < 2000 && advance(1))
            ++rendered;
    });
    // Each switch waits for the renderer to have run since the last one: on a small, busy machine
    // the renderer thread might otherwise not be scheduled before the switching is over.
    const auto renderedPast = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Gives up at the renderer's cap too, since the count no longer grows after that and the
        // wait would just run to its deadline.
        while (rendered.load() <= count && rendered.load() < 2000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return rendered.load() > count;
    };
    // The count is the total so far: before switch i more than i cycles must be done, so the last
    // switch, number 39, comes after at least 40.
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(renderedPast(i)) << "the renderer stalled before switch " << i;
        // The source starts on deviceA, so even numbers go to B and odd ones back to A. Each pass
        // is thus a real change of device.
        source->setTarget(CWAudioTarget::audioDeviceTarget(i % 2 ? deviceA : deviceB));
    }
    done = true;
    // Joined before the recording is read, so the counter is final and no buffer is added while
    // the lists are compared.
    renderer.join();
    ASSERT_GT(rendered.load(), 0);
    const auto times = consumer->times();
    const auto sizes = consumer->sizes();
    // One buffer for each finished cycle. A cycle without a buffer makes the list too short, and
    // one rendered by both nodes makes it too long.
    ASSERT_EQ(times.size(), size_t(rendered.load()));
    for (size_t i = 1; i < times.size(); ++i)
        ASSERT_EQ(times[i], times[i - 1] + sizes[i - 1]) << "buffer " << i;
}

TEST_F(AudioSourceTest, TheEffectsPatchSitsBetweenCaptureAndSpeakers)
{
    const QVariantMap stored{
        {"targetv2", CWAudioTarget::audioDeviceTarget(deviceA)->plistRepresentation()},
        {"effectsPatch", QVariantMap{{"volume", 0.5}}},
    };
    auto source = makeSource(stored);
    EXPECT_EQ(source->plistRepresentation().value("effectsPatch").toMap().value("volume").toDouble(), 0.5);
    // The target has to come back as it was stored, so adding a patch does not disturb the rest of
    // the source's form.
    EXPECT_EQ(source->plistRepresentation().value("targetv2"), stored.value("targetv2"));
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    ASSERT_TRUE(advance(60));
    const auto samples = consumer->samples();
    const size_t frames = samples.size() / 2;
    // More than 16384 frames are required although just the last 8192 are measured, so at least as
    // many again pass first and the start of the stream is left out.
    ASSERT_GT(frames, 16384u);
    // The device plays amplitude 0.5; half the gain hands on 0.25.
    EXPECT_NEAR(tones::channelLevelDb(samples, 2, 0, frames - 8192, 8192, 1000, source->graph().sampleRate()),
                20 * std::log10(0.25), 1.0);
    float left = 0, right = 0;
    source->outputMeter()->getPeakLeft(&left, &right);
    // The meter reads after the patch, so it shows the 0.25 handed on and not the 0.5 captured.
    EXPECT_NEAR(left, 0.25f, 0.05f);
}

// ---- silence detector

TEST_F(AudioSourceTest, TheSilenceDetectorFollowsThePreference)
{
    auto source = makeSource();
    // Answers false for a null node too, so a detector that was never made reads as not being in
    // the graph.
    const auto inGraph = [&](const std::shared_ptr<LMInOutAudioNode> &node) {
        const auto nodes = source->graph().nodes();
        return node && std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    };
    EXPECT_FALSE(source->silenceDetector());
    prefs.setSilenceDetectorLimit(3);
    prefs.setUseSilenceDetector(true);
    auto detector = source->silenceDetector();
    ASSERT_TRUE(detector);
    EXPECT_TRUE(inGraph(detector));
    // The preference counts minutes and the detector seconds: 3 becomes 180.
    EXPECT_DOUBLE_EQ(detector->silenceLimit(), 180.0);
    // Changing the limit puts a new detector in place of the old one. The test still holds the old
    // one, so its address cannot be reused and the check that it left the graph is reliable.
    prefs.setSilenceDetectorLimit(1);
    ASSERT_TRUE(source->silenceDetector());
    EXPECT_DOUBLE_EQ(source->silenceDetector()->silenceLimit(), 60.0);
    EXPECT_FALSE(inGraph(detector));
    prefs.setUseSilenceDetector(false);
    EXPECT_FALSE(source->silenceDetector());
    // Compared with a new source made while the preference is off, so a detector or helper node
    // left in the graph would show as a larger count.
    EXPECT_EQ(source->graph().nodes().size(), makeSource()->graph().nodes().size());
}

TEST_F(AudioSourceTest, ASilentSourceStopsAtTheLimit)
{
    // A tone of amplitude zero gives a device that delivers buffers as usual but with silence in
    // them, so the stop has to come from the detector and not from missing audio.
    const QString quiet = addToneInput({{{1000, 0.0}}});
    ASSERT_TRUE(device(quiet, true));
    auto source = makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(device(quiet, true)));
    prefs.setSilenceDetectorLimit(1);
    prefs.setUseSilenceDetector(true);
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    const double rate = source->graph().sampleRate();
    const uint32_t cycle = source->graph().framesPerCycle();
    // Just short of a minute of silence: still running.
    ASSERT_TRUE(advance(uint64_t(rate * 59 / cycle)));
    // The condition never holds, so this just lets 100 ms pass. A stop asked for too early would
    // arrive in that time; without the wait the next check could miss it.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(source->isStarted());
    ASSERT_TRUE(advance(uint64_t(rate * 2 / cycle)));
    EXPECT_TRUE(testenv::waitUntil([&] { return !source->isStarted(); })) << "the minute of silence went unnoticed";
    EXPECT_EQ(status.count, 2);
}

// ---- errors

TEST_F(AudioSourceTest, ErrorsAreWordedForTheUser)
{
    auto source = makeSource();
    const auto player = applicationTarget(QStringLiteral("org.example.Tunes"), QStringLiteral("Tunes"));
    // The wording takes its application name from the current target, so this has to be set before
    // the table is run.
    source->setTarget(player);
    // Hides the telling error one level down, to show that customizeError looks at the underlying
    // error and not just at the outer one.
    const auto withUnderlying = [](const QString &domain, qint64 code, const Error &inner) {
        return Error(domain, code, {{NSUnderlyingErrorKey, QVariant::fromValue(inner)}});
    };
    const QString notFoundAdvice =
        QStringLiteral("Zizarid was unable to locate \"Tunes\".\n\nPlease reselect it, using the \"Select Application\" "
                       "option in the \"Source\" menu at the top of Zizarid’s main window.");
    const Error other(QStringLiteral("SomeDomain"), 12);
    // Causes that mean a missing file or application are turned into the capture domain's 5411,
    // whether they come directly or from underneath. The trash and other-session rows keep their
    // domain and code and just get new words, and unknown errors pass through with their own
    // description and no suggestion.
    const struct {
        const char *name;
        Error error;
        QString domain;
        qint64 code;
        QString description, suggestion;
    } cases[] = {
        {"not found", Error(LMKitErrorDomain, 5411), LMKitErrorDomain, 5411,
         "Zizarid Could Not Find the Selected Source", notFoundAdvice},
        {"file gone underneath", withUnderlying(QStringLiteral("Outer"), 1, Error(NSOSStatusErrorDomain, -43)),
         LMKitErrorDomain, 5411, "Zizarid Could Not Find the Selected Source", notFoundAdvice},
        {"application gone underneath", Error(NSOSStatusErrorDomain, -10814), LMKitErrorDomain, 5411,
         "Zizarid Could Not Find the Selected Source", notFoundAdvice},
        {"nothing selected", Error(LMKitErrorDomain, 5410), LMKitErrorDomain, 5410, "No Source Selected",
         "To begin transmitting, please make a selection in the \"Source\" menu at the top of Zizarid’s main window."},
        {"in the trash", withUnderlying(NSCocoaErrorDomain, 4, Error(NSOSStatusErrorDomain, -10660)), NSCocoaErrorDomain,
         4, "Zizarid Could Not Launch \"Tunes\"", "The application \"Tunes\" is in the Trash, and cannot be launched."},
        {"another session", Error(NSOSStatusErrorDomain, -10829), NSOSStatusErrorDomain, -10829,
         "The Source Application Cannot Be Launched",
         "It appears Tunes is open in another user session. You will need to quit Tunes there before audio can be "
         "grabbed from it in this user session."},
        {"other capture error", Error(LMKitErrorDomain, 5402, {{NSLocalizedDescriptionKey, "as it was"}}),
         LMKitErrorDomain, 5402, "as it was", ""},
        {"other cocoa error", Error(NSCocoaErrorDomain, 4, {{NSLocalizedDescriptionKey, "as it was"}}),
         NSCocoaErrorDomain, 4, "as it was", ""},
        {"anything else", Error(QStringLiteral("SomeDomain"), 12, {{NSLocalizedDescriptionKey, "as it was"}}),
         "SomeDomain", 12, "as it was", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto worded = source->customizeError(c.error);
        ASSERT_TRUE(worded);
        EXPECT_EQ(worded->domain(), c.domain);
        EXPECT_EQ(worded->code(), c.code);
        EXPECT_EQ(worded->localizedDescription(), c.description);
        EXPECT_EQ(worded->userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(), c.suggestion);
    }
    EXPECT_TRUE(source->customizeError(Error(LMKitErrorDomain, 5410))->userInfo().value(FNErrorSupressesDetailsDisplay).toBool());
    // A capture the system does not permit is explained by the permissions manager instead.
    EXPECT_FALSE(source->customizeError(Error(LMKitErrorDomain, 12011)));
    // Without an application, the name reads as missing.
    source->setTarget(CWAudioTarget::systemAudioTarget());
    EXPECT_EQ(source->customizeError(Error(LMKitErrorDomain, 5411))->userInfo().value(NSLocalizedRecoverySuggestionErrorKey).toString(),
              QString(notFoundAdvice).replace(QStringLiteral("\"Tunes\""), QStringLiteral("\"(null)\"")));
    EXPECT_TRUE(source->attemptRecoveryFromError(Error(QStringLiteral("SomeDomain"), 1), 0));
}

TEST_F(AudioSourceTest, ANodeThatStopsStopsTheSourceAndShowsItsError)
{
    auto source = makeSource();
    source->setTarget(CWAudioTarget::audioDeviceTarget(deviceA));
    ASSERT_TRUE(source->startWithForegroundLaunch(false));
    // Drops what the start may have shown, so the single error expected below can come only from
    // the removed device.
    shownSoFar();
    backend()->removeDevice(toneA, true);
    // The node reports the loss of its device after removeDevice has returned, so the state is
    // polled and not read at once.
    ASSERT_TRUE(testenv::waitUntil([&] { return !source->isStarted(); }));
    const auto errors = shownSoFar();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].error);
    EXPECT_EQ(errors[0].error->domain(), LMKitErrorDomain);
}

// ---- resources

TEST_F(AudioSourceTest, RemoteControlScriptsAreFoundOnlyUnderPlainNamesInsideTheirFolder)
{
    // All three folders lie in the temporary data folder: two that are searched, and one that must
    // not be reached.
    const QString resources = QDir(dataHome.path()).filePath(QStringLiteral("resources"));
    const QString support = QDir(dataHome.path()).filePath(QStringLiteral("support"));
    const QString outside = QDir(dataHome.path()).filePath(QStringLiteral("outside"));
    for (const QString &folder : {resources + "/RemoteControl", support + "/RemoteControl", outside})
        QDir().mkpath(folder);
    const auto put = [](const QString &path) {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("script");
    };
    put(resources + "/RemoteControl/dacp.org.example.Bundled");
    put(support + "/RemoteControl/dacp.org.example.Tunes");
    // A near match: the lookup for "org.example.Tunes" must take the exact file name and not
    // anything that begins with it.
    put(support + "/RemoteControl/dacp.org.example.Tunes.bak");
    put(outside + "/dacp.secret");
    put(support + "/dacp.up");
    QDir().mkpath(support + "/RemoteControl/dacp.folder");
    // The link has an acceptable name and lies in the right folder, yet its file is elsewhere. It
    // is refused, so the place the path resolves to counts, not just the name.
    QFile::link(outside + "/dacp.secret", support + "/RemoteControl/dacp.linked");
    const struct {
        QString sourceID;
        QString found; // empty: none
    } cases[] = {
        {"org.example.Bundled", resources + "/RemoteControl/dacp.org.example.Bundled"},
        {"org.example.Tunes", support + "/RemoteControl/dacp.org.example.Tunes"},
        {"org.example.Missing", {}},
        {"", {}},
        {"folder", {}},                   // a folder of that name
        {"linked", {}},                   // a link out of the folder
        {"../dacp.up", {}},               // out of the folder by name
        {"x/../../RemoteControl/dacp.org.example.Tunes", {}},
        {".hidden", {}},
        {"org example", {}},
        {"org.example.Tunes\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.sourceID));
        auto script = CWAudioSource::remoteControlHandlerScript(c.sourceID, resources, support);
        if (c.found.isEmpty()) {
            // The path is read only when the check fails, which means a script was found, so a
            // null result is not dereferenced.
            EXPECT_FALSE(script) << qPrintable(script->path());
        } else {
            ASSERT_TRUE(script);
            // The answer is a canonical path, so the expected one is resolved as well; otherwise a
            // temporary folder reached through a link would make them differ.
            EXPECT_EQ(script->path(), QFileInfo(c.found).canonicalFilePath());
        }
    }
    // The source asks for its target's script.
    auto source = makeSource();
    source->setTarget(CWAudioTarget::systemAudioTarget());
    // The system target's source ID has no script, so the call without arguments answers null too,
    // and callers have to expect that.
    EXPECT_FALSE(source->remoteControlHandlerScript());
}

TEST_F(AudioSourceTest, DefaultApplicationsAreTheFirstFiveInstalledOnes)
{
    QStringList ids;
    QStringList installed;
    for (int i = 0; i < 8; ++i) {
        const QString id = QStringLiteral("org.example.App%1").arg(i);
        ids << id;
        // Numbers 1 and 4 stay in the list but get no entry. Installed are 0, 2, 3, 5, 6 and 7,
        // and the first five of those, 0 to 6, are expected: missing ones are skipped before the
        // limit is applied.
        if (i == 1 || i == 4)
            continue; // not installed
        installed << writeDesktopEntry(id, id, QStringLiteral("/bin/true"));
    }
    const QString list = QDir(dataHome.path()).filePath(QStringLiteral("DefaultApps.plist"));
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(PropertyListSerialization::dataWithPropertyList(QVariantList(ids.begin(), ids.end()), PropertyListFormat::XML));
    // Closing writes out what is still buffered; the reader opens the file by its path and could
    // otherwise find it incomplete.
    file.close();
    EXPECT_EQ(CWAudioSource::defaultApplicationPaths(list), installed.mid(0, 5));
    // A list that does not exist gives an empty answer, not a failure.
    EXPECT_TRUE(CWAudioSource::defaultApplicationPaths(QDir(dataHome.path()).filePath(QStringLiteral("none"))).isEmpty());
    // The list shipped with the application reads, whatever is installed here.
    EXPECT_LE(CWAudioSource::defaultApplicationPaths().size(), 5);
}

} // namespace
