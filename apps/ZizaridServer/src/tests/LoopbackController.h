#pragma once
// A receiving application's controller for tests that need its real server on loopback: its
// preferences in a folder of the test's own, alerts kept by a headless presenter, sessions playing
// nowhere, fakes of the sender manager, and the DACP manager the test gives.

#include "ControllerFakes.h"
#include "TestEnv.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "virirez/FNErrorWindow.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

class LoopbackController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        ASSERT_TRUE(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        LMKAudioDeviceCenter::setBackend(std::make_shared<LMKFileAudioBackend>());
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.loopback"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("Loopback Room"); });
    }
    void TearDown() override
    {
        controller.reset();
        FNErrorWindow::setPresenter(nullptr);
    }
    /// Makes the controller and runs its did-finish-welcoming, with the server on `port`.
    void launch(std::shared_ptr<SVSDACPManagerInterface> dacpManager, int port)
    {
        SVSAppController::Environment environment;
        environment.preferences = prefs.get();
        environment.zizaridManager = std::make_shared<FakeManager>();
        environment.dacpManager = std::move(dacpManager);
        environment.output = SVSAudioOutputOptions::null();
        environment.postDistributedNotification = [](const QString &, const QVariantMap &) {};
        environment.configureServer = [port](SVSServer &server) {
            server.setBindAddress(FNBindAddress::Loopback);
            server.setUsesSleepManager(false);
            server.setPreferredPort(port);
        };
        controller = std::make_unique<SVSAppController>(environment);
        controller->applicationDidFinishWelcoming();
        ASSERT_TRUE(controller->server()->isStarted());
    }

    QTemporaryDir dir;
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::unique_ptr<SVSAppController> controller;
};
