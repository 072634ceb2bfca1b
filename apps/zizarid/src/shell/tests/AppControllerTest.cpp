#include "shell/CWAppController.h"
#include "shell/CWPermissionsManager.h"

#include "TestEnv.h"
#include "foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <atomic>

TEST(CWAppController, SharedControllerIsTheRunningOne)
{
    EXPECT_EQ(CWAppController::sharedController(), nullptr);
    {
        CWAppController controller([] { return QString("Host"); });
        EXPECT_EQ(CWAppController::sharedController(), &controller);
        EXPECT_EQ(controller.speakerCabinet(), nullptr);
    }
    EXPECT_EQ(CWAppController::sharedController(), nullptr);
}

TEST(CWAppController, LocalAirplayNameFollowsLaunch)
{
    struct Case
    {
        const char *name;
        QString hostName;
        QString finalName;
    };
    const QList<Case> cases = {
        {"host name taken", "Studio Mac", "Studio Mac"},
        {"empty host name keeps the default", "", "Zizarid"},
        {"blank host name keeps the default", "   ", "Zizarid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> read{false};
        CWAppController controller([&] {
            QThread::msleep(20); // the look-up is slow and must not hold up launch
            read = true;
            return c.hostName;
        });
        EXPECT_TRUE(controller.localAirplayName().isNull()) << "none before the end of launch";
        controller.beginLocalAirplayNameLookup();
        EXPECT_EQ(controller.localAirplayName(), "Zizarid");
        ASSERT_TRUE(testenv::waitUntil([&] { return read.load(); }));
        // Whatever the look-up hands to the main queue is queued once its thread is done; a
        // marker queued after that has run only when the hand-over has run too.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
        bool drained = false;
        DispatchQueue::main().async([&] { drained = true; });
        ASSERT_TRUE(testenv::waitUntil([&] { return drained; }));
        EXPECT_EQ(controller.localAirplayName(), c.finalName);
    }
}

TEST(CWAppController, ControllerGoneBeforeTheHostNameArrives)
{
    std::atomic<bool> release{false}, read{false};
    {
        CWAppController controller([&] {
            while (!release)
                QThread::msleep(1);
            read = true;
            return QString("Late");
        });
        controller.beginLocalAirplayNameLookup();
    }
    release = true;
    ASSERT_TRUE(testenv::waitUntil([&] { return read.load(); }));
    // The late answer finds no controller and is dropped (no crash under the sanitizers).
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(CWAppController::sharedController(), nullptr);
}

TEST(CWAppController, PermissionsAreGrantedAndGeneralPreferencesOpen)
{
    CWAppController controller;
    ASSERT_NE(controller.permissionsManager(), nullptr);
    EXPECT_EQ(controller.permissionsManager()->statusForPermissionType(CWPermissionTypeAudioCapture),
              CWPermissionStatus::Granted);
    EXPECT_EQ(controller.permissionsManager()->statusForPermissionType(CWPermissionTypeSystemAudio),
              CWPermissionStatus::Granted);
    controller.permissionsManager()->handleDeniedPermissionWithType(0, "Capture");

    controller.showGeneralPreferences(); // no window yet: nothing happens
    QStringList opened;
    controller.setPreferencesPaneOpener([&](const QString &pane) { opened << pane; });
    controller.showGeneralPreferences();
    EXPECT_EQ(opened, QStringList({"general"}));
}

TEST(CWAppController, DefaultHostNameIsNeverEmpty)
{
    EXPECT_FALSE(CWAppController::defaultHostName().isEmpty());
}
