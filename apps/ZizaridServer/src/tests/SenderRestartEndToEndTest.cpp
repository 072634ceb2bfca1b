// The receiving application's link to the real sending application (bin/zizarid) across the
// sender's restarts: quit, killed, and killed while a stale record still holds its name, so that
// it comes back under a collision-renamed name. Each time the controller in this process links
// the sender again by itself, to the sender that runs now and not to the record it left behind.

#include "ControllerFakes.h"
#include "SendingApplication.h"
#include "Glue/SVSAppController.h"
#include "Glue/SVSZizaridManagerAdapter.h"

#include "TestEnv.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <optional>

using namespace std::chrono_literals;

namespace {

/// avahi-publish holding `name` for the senders' service type on a port where nobody listens: a
/// record its sender left behind.
class StaleRecord
{
public:
    explicit StaleRecord(const QString &name)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), name, SVSZizaridServiceType.chopped(1),
                                                          QStringLiteral("9"), QStringLiteral("instance-identifier=gone")});
        EXPECT_TRUE(testenv::waitUntil([&] {
            m_process.waitForReadyRead(20);
            m_output += m_process.readAll();
            return m_output.contains("Established");
        }, 15s)) << "avahi-publish: " << m_output.toStdString();
    }
    ~StaleRecord() { testenv::stopProcess(m_process); }

private:
    QProcess m_process;
    QByteArray m_output;
};

class SenderRestart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        LMKAudioDeviceCenter::setBackend(std::make_shared<LMKFileAudioBackend>());
        FNErrorWindow::setPresenter(presenter);
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.restart"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("ZZ Restart Room"); });
        SVSAppController::Environment environment;
        environment.preferences = prefs.get();
        environment.userInterface = std::make_shared<RecordingInterface>();
        environment.zizaridManager = std::make_shared<SVSZizaridManagerAdapter>();
        sendingapp::receiveFromSendingApplication(environment);
        controller = std::make_unique<SVSAppController>(environment);
        controller->applicationDidFinishWelcoming();
    }

    void TearDown() override
    {
        sender.reset();
        controller.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    /// Linked to a sender that answers: its client went through the handshake with a running
    /// sending application (a dead record never gets that far).
    bool linkedToARunningSender() const
    {
        const auto current = controller->zizaridManager().currentZizarid();
        return current && current->canReverseConnect();
    }

    QTemporaryDir config;
    std::shared_ptr<FNHeadlessErrorPresenter> presenter = std::make_shared<FNHeadlessErrorPresenter>();
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::unique_ptr<SVSAppController> controller;
    std::optional<sendingapp::SenderProcess> sender{std::in_place};
};

} // namespace

TEST_F(SenderRestart, TheReceiverLinksTheSenderAgainAfterEachRestart)
{
    ASSERT_NO_FATAL_FAILURE(sender->start(config.path()));
    // The only sender on the network, nothing remembered: linked by itself.
    ASSERT_TRUE(testenv::waitUntil([&] { return linkedToARunningSender(); }, 60s)) << "the sender is never linked";
    const QString firstName = controller->zizaridManager().currentZizarid()->name();

    const struct
    {
        const char *what;
        int signal;
        bool staleRecord;
    } cases[] = {
        {"quit", SIGTERM, false},
        {"killed", SIGKILL, false},
        {"killed, its name held by a record left behind", SIGKILL, true},
        {"quit from under its renamed name", SIGTERM, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(sender->end(c.signal));
        ASSERT_TRUE(testenv::waitUntil([&] { return !linkedToARunningSender(); }, 15s))
            << "still linked to a sender that has gone";
        std::optional<StaleRecord> stale;
        if (c.staleRecord) {
            // Once the sender's own record has gone, so that the stand-in takes the name.
            ASSERT_TRUE(testenv::waitUntil([&] {
                for (const auto &zizarid : controller->zizaridManager().zizaridsIncludingClosed(true))
                    if (zizarid->name() == firstName)
                        return false;
                return true;
            }, 15s));
            stale.emplace(firstName);
        }
        sender.emplace();
        ASSERT_NO_FATAL_FAILURE(sender->start(config.path()));
        EXPECT_TRUE(testenv::waitUntil([&] { return linkedToARunningSender(); }, 30s))
            << "not linked again; linked: "
            << (controller->zizaridManager().currentZizarid() ? controller->zizaridManager().currentZizarid()->name().toStdString()
                                                               : std::string("none"));
        const auto current = controller->zizaridManager().currentZizarid();
        ASSERT_NE(current, nullptr);
        if (c.staleRecord)
            EXPECT_NE(current->name(), firstName) << "linked to the record left behind";
        EXPECT_NE(current->clientInstanceID(), QStringLiteral("gone"));
    }
}
