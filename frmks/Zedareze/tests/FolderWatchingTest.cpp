// The catalogue following a plugin folder of the test's own, holding copies of installed bundles,
// with the real scanner.

#include "Catalogue/KSAUDescriptor.h"
#include "ZedarezeTestSupport.h"

#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>

using namespace zedareze::test;

namespace {

const QString kSystemPlugins = QStringLiteral("/usr/lib/lv2");

class FolderWatchingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plugins.isValid() && staging.isValid());
        // The bundle comes in with its own files; the delay stays all along.
        ASSERT_TRUE(copyFolder(kSystemPlugins + QStringLiteral("/delay-swh.lv2"), plugins.filePath(QStringLiteral("delay-swh.lv2"))));
        ASSERT_TRUE(copyFolder(kSystemPlugins + QStringLiteral("/amp-swh.lv2"), staging.filePath(QStringLiteral("amp-swh.lv2"))));
        useLV2Path(plugins.path());
    }

    /// Registers a monitor and waits for the first list.
    void startMonitoring()
    {
        token = KSAUDescriptor::monitorAvailableAudioUnits([this](const KSAUDescriptorList &units) {
            offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread();
            lists.append(units);
        });
        ASSERT_TRUE(waitFor([this] { return !lists.isEmpty(); }));
        // The delay bundle holds three plugins.
        ASSERT_EQ(lists.last().size(), 3);
    }

    void TearDown() override { KSAUDescriptor::stopMonitoringAvailableAudioUnits(token); }

    PrivateHome home;
    QTemporaryDir plugins;
    QTemporaryDir staging;
    KSAUMonitorToken token;
    QList<KSAUDescriptorList> lists;
    bool offMain = false;
};

TEST_F(FolderWatchingTest, ABundleThatComesAndGoesIsListedThenMarkedGone)
{
    startMonitoring();
    // A bundle is put in place in one step, as package managers do.
    ASSERT_TRUE(QDir().rename(staging.filePath(QStringLiteral("amp-swh.lv2")), plugins.filePath(QStringLiteral("amp-swh.lv2"))));
    ASSERT_TRUE(waitFor([this] { return lists.last().size() == 4; }));

    KSAUDescriptorPtr amp;
    for (const KSAUDescriptorPtr &d : lists.last())
        if (d->name() == QLatin1String("Simple amplifier"))
            amp = d;
    ASSERT_TRUE(amp);
    EXPECT_EQ(amp->vendor(), QStringLiteral("Steve Harris"));
    EXPECT_EQ(amp->uid(), uidOfPlugin(kSWHAmpURI)) << "this process's registry was read again too";
    EXPECT_TRUE(amp->validOnDisk());
    EXPECT_TRUE(amp->enabled());

    std::atomic<int> validityNotifications{0};
    QVariantMap lastChange;
    bool notifiedOffMain = false;
    NotificationObserver observer;
    observer.observe(KSAUDescriptorDidChangeValidityOnDiskNotification, amp.get(), [&](const Notification &n) {
        notifiedOffMain = notifiedOffMain || QThread::currentThread() != QCoreApplication::instance()->thread();
        lastChange = n.userInfo;
        ++validityNotifications;
    });

    ASSERT_TRUE(QDir(plugins.filePath(QStringLiteral("amp-swh.lv2"))).removeRecursively());
    ASSERT_TRUE(waitFor([&] { return validityNotifications.load() == 1; }));
    EXPECT_FALSE(amp->validOnDisk());
    EXPECT_FALSE(amp->enabled());
    EXPECT_EQ(amp->lastLoadError(), KSAUErrorNotFound);
    EXPECT_EQ(lastChange, (QVariantMap{{QStringLiteral("oldValue"), true}, {QStringLiteral("newValue"), false}}));
    EXPECT_FALSE(notifiedOffMain);
    ASSERT_TRUE(waitFor([this] { return lists.last().size() == 3; }));
    // The descriptor lives on: the same object answers for the identifier.
    EXPECT_EQ(KSAUDescriptor::unitWithUid(amp->uid()), amp);
    EXPECT_FALSE(offMain);
}

TEST_F(FolderWatchingTest, AChangeDuringTheQuietTimeIsLookedAtOnceItIsOver)
{
    startMonitoring();
    const qsizetype before = lists.size();
    // A change at 0 s scans at once; a change at 2 s is looked at 5 s later, on the watcher's loop.
    QFile note(plugins.filePath(QStringLiteral("README")));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.close();
    ASSERT_TRUE(waitFor([&] { return lists.size() == before + 1; }));
    waitFor([] { return false; }, std::chrono::milliseconds(2000));
    ASSERT_TRUE(QDir().rename(staging.filePath(QStringLiteral("amp-swh.lv2")), plugins.filePath(QStringLiteral("amp-swh.lv2"))));
    ASSERT_TRUE(waitFor([&] { return lists.size() == before + 2; }));
    EXPECT_EQ(lists.last().size(), 4) << "the deferred scan saw the second change";
    // And nothing more comes of those two changes.
    waitFor([] { return false; }, std::chrono::milliseconds(6500));
    EXPECT_EQ(lists.size(), before + 2);
}

} // namespace
