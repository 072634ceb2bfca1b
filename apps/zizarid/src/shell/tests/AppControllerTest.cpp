#include "shell/CWAppController.h"

#include "TestEnv.h"
#include "foundation/DispatchQueue.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <new>
#include <optional>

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
    // The second controller takes the first one's place in memory: a late answer that did not
    // check whether its controller is still there would land in the second one.
    alignas(CWAppController) unsigned char place[sizeof(CWAppController)];
    std::atomic<bool> release{false}, read{false};
    auto *first = new (place) CWAppController([&] {
        while (!release)
            QThread::msleep(1);
        read = true;
        return QString("Late");
    });
    first->beginLocalAirplayNameLookup();
    first->~CWAppController();
    auto *second = new (place) CWAppController([] { return QString("Second"); });

    release = true;
    ASSERT_TRUE(testenv::waitUntil([&] { return read.load(); }));
    // Whatever the look-up hands to the main queue is queued once its thread is done; a marker
    // queued after that has run only when the hand-over has run too.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
    bool drained = false;
    DispatchQueue::main().async([&] { drained = true; });
    ASSERT_TRUE(testenv::waitUntil([&] { return drained; }));
    EXPECT_TRUE(second->localAirplayName().isNull()) << "the late answer reached another controller: "
                                                     << second->localAirplayName().toStdString();
    EXPECT_EQ(CWAppController::sharedController(), second);
    second->~CWAppController();
    EXPECT_EQ(CWAppController::sharedController(), nullptr);
}

TEST(CWAppController, GeneralPreferencesOpenThroughTheWindowThatIsThere)
{
    CWAppController controller;
    controller.showGeneralPreferences(); // no window yet: nothing to open, and no failure

    QStringList first, second;
    controller.setPreferencesPaneOpener([&](const QString &pane) { first << pane; });
    controller.showGeneralPreferences();
    EXPECT_EQ(first, QStringList({"general"}));

    // A new window replaces the old one's opener; once it has gone there is none again.
    controller.setPreferencesPaneOpener([&](const QString &pane) { second << pane; });
    controller.showGeneralPreferences();
    controller.setPreferencesPaneOpener({});
    controller.showGeneralPreferences();
    EXPECT_EQ(first, QStringList({"general"}));
    EXPECT_EQ(second, QStringList({"general"}));
}

TEST(CWAppController, DefaultHostNameIsThePrettyNameElseTheHostName)
{
    const QString hostName = QSysInfo::machineHostName();
    ASSERT_FALSE(hostName.isEmpty()) << "the fallback cases below need a host name";
    const struct
    {
        const char *name;
        std::optional<QByteArray> machineInfo; // none: no such file
        QString expected;
    } cases[] = {
        {"double quotes", QByteArray("PRETTY_HOSTNAME=\"Studio Mac\"\n"), "Studio Mac"},
        {"single quotes, UTF-8", QByteArray("PRETTY_HOSTNAME='K\xc3\xbc" "che'\n"), QString::fromUtf8("K\xc3\xbc" "che")},
        {"unquoted among other keys", QByteArray("ICON_NAME=computer\nPRETTY_HOSTNAME=Office\nCHASSIS=desktop\n"), "Office"},
        {"empty pretty name", QByteArray("PRETTY_HOSTNAME=\"\"\n"), hostName},
        {"blank pretty name", QByteArray("PRETTY_HOSTNAME=\"   \"\n"), hostName},
        {"no pretty name", QByteArray("ICON_NAME=computer\n"), hostName},
        {"no file", std::nullopt, hostName},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("machine-info");
        QFile::remove(path);
        if (c.machineInfo) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*c.machineInfo);
        }
        EXPECT_EQ(CWAppController::defaultHostName(path), c.expected);
    }
}
