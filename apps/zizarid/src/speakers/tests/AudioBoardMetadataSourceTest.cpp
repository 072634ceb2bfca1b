// The metadata provider reading the audio source's current target, for each kind of target.

#include "AudioSourceTestSupport.h"
#include "AudioTestFixture.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoardMetadata.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWAudioTarget.h"
#include "virirez/FNApplicationReference.h"

#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

using namespace sourcetest;

namespace {

// Gives each test a data directory and a preferences domain of its own, so that neither the
// installed applications nor the user's settings decide the outcome.
class MetadataFromSourceTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        // Names a directory that is never created. Leaving the variable unset or empty would bring
        // back the standard system directories, and with them the machine's own desktop entries.
        qputenv("XDG_DATA_DIRS", QDir(dataHome.path()).filePath(QStringLiteral("none")).toUtf8());
    }
    // Runs while the members still exist, so defaults can remove the domain before it is
    // destroyed.
    void TearDown() override { defaults.removePersistentDomainForName(suite); }

    QTemporaryDir dataHome;
    // The process ID keeps test processes running at the same time out of each other's domain.
    QString suite = QStringLiteral("com.rizudoza.zizarid.metadata-source-test-%1").arg(getpid());
    // Members are initialised in the order of declaration: suite has to come before defaults, and
    // defaults before prefs, as each is built from the one above it.
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
};

TEST_F(MetadataFromSourceTest, EachKindOfTargetGivesItsDescriptionAndOnlyAnApplicationAGrabber)
{
    CWAudioSource source(QVariant(), CWAudioSource::Environment{&prefs, consumer});
    CWAudioBoardMetadata provider;
    const QString playerPath = writeDesktopEntry(QStringLiteral("org.videolan.VLC"), QStringLiteral("VLC media player"), QStringLiteral("/bin/true"));
    const auto player = CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(playerPath));
    const QString otherPath = writeDesktopEntry(QStringLiteral("org.example.Editor"), QStringLiteral("Editor"), QStringLiteral("/bin/true"));
    const auto other = CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(otherPath));
    struct Case {
        const char *what;
        std::shared_ptr<CWAudioTarget> target;
        bool grabber;
    } cases[] = {
        {"a player this system reads", player, true},
        {"the whole system's output", CWAudioTarget::systemAudioTarget(), false},
        {"an installed application is read over MPRIS", other, true},
    };
    // One provider serves all the cases. The system's output stands between two applications, so
    // the grabber has to go away and then come back.
    for (const Case &c : cases) {
        source.setTarget(c.target);
        // Stops the test if the source didn't take this very target, since the checks below would
        // then compare the provider with the wrong one.
        ASSERT_EQ(source.target(), c.target) << c.what;
        provider.setMetadataFromSource(source);
        EXPECT_EQ(provider.speakerMetadataSourceName(), c.target->humanReadableDescription()) << c.what;
        EXPECT_EQ(provider.speakerMetadataSourceBundleID(), c.target->sourceID()) << c.what;
        EXPECT_EQ(provider.speakerMetadataSourceSelectableID(), c.target->selectableSourceID()) << c.what;
        EXPECT_EQ(provider.speakerMetadataSourceSelectableType(), c.target->selectableSourceType()) << c.what;
        EXPECT_EQ(provider.speakerMetadataCanProvideTrackMetadata(), c.grabber) << c.what;
    }
    // The loop ended on the editor, so the player is set again. The loop compared the provider
    // with the target's own answers; these last checks pin them to fixed values, the ID and name
    // given to the desktop entry.
    source.setTarget(player);
    provider.setMetadataFromSource(source);
    EXPECT_EQ(provider.speakerMetadataSourceBundleID(), QStringLiteral("org.videolan.VLC"));
    EXPECT_EQ(provider.speakerMetadataSourceSelectableType(), SVDodovevazuSourceTypeRecentApplicationsKey);
    EXPECT_EQ(provider.legacySpeakerMetadataTitle(), QStringLiteral("VLC media player"));
}

} // namespace
