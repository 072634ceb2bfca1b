#pragma once
// What the host program's tests share: the program started as the client starts it, calls that
// wait for their answers, an exported object that records what the program sends, and a unit's
// registration with the program.

#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUInitialState.h"
#include "xpc/XPCConnection.h"

#include <QHash>
#include <QVariantMap>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace zedareze::host_test {

/// Records every call and message it is sent; answers calls with the values set for their
/// selector, else with no values.
class RecordingObject : public XPCExportedObject
{
public:
    void setAnswer(const QString &selector, QVariantList values);
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    /// The arguments of every call of `selector`, in arrival order.
    std::vector<QVariantList> calls(const QString &selector) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<QString, QVariantList>> m_calls;
    QHash<QString, QVariantList> m_answers;
};

/// The host program, started through its launcher by absolute path with the launch context's
/// arguments, over a socket pair whose end it finds as descriptor 3: as the client starts it.
/// The connection (resumed on the calling thread) exports a recording client object.
class HostProcess
{
public:
    explicit HostProcess(const QVariantMap &environment = {});
    ~HostProcess();

    bool isRunning() const { return connection != nullptr; }
    std::shared_ptr<XPCConnection> connection;
    pid_t pid = 0;
    std::shared_ptr<RecordingObject> client = std::make_shared<RecordingObject>();
    /// Set by the connection's handlers.
    std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
};

/// The processes this one started that run the host program now.
std::vector<pid_t> hostChildren();

/// A call through the connection's synchronous proxy: its reply values, or the error instead.
struct CallResult
{
    std::optional<QVariantList> values;
    std::optional<Error> error;
};
CallResult callSynchronously(const std::shared_ptr<XPCConnection> &connection, const QString &selector,
                             const QVariantList &arguments = {});

/// A registration answer: the state (none when the host gave none) and the status.
struct Registered
{
    std::shared_ptr<const KSAUInitialState> state;
    qint64 status = -1;
    std::optional<Error> error;
};
Registered registerUnit(const HostProcess &host, const std::shared_ptr<KSAURegistration> &registration, double rate,
                        std::uint32_t channels, const QVariantMap &settings = {});

/// A processor connection to a registered unit, with a recording wrapper-unit object.
struct ProcessorConnection
{
    explicit ProcessorConnection(const KSAUInitialState &state);
    ~ProcessorConnection();
    std::shared_ptr<XPCConnection> connection;
    std::shared_ptr<RecordingObject> wrapper = std::make_shared<RecordingObject>();
};

/// Runs an independent client of the program (a Python script beside these tests) against the
/// launcher for the installed plugin `pluginUri`; fails the test when the script fails or does
/// not end, and answers what it printed.
QString runPeerScript(const QString &script, const QStringList &arguments, const QString &pluginUri,
                      std::chrono::milliseconds timeout);

} // namespace zedareze::host_test
