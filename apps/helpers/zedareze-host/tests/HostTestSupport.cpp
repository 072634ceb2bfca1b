// The host program as the tests start and talk to it.

#include "HostTestSupport.h"

#include "Client/KSAUXPCServiceProcess.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUHostLaunchContext.h"
#include "Shared/KSAUValueCoding.h"
#include "PluginAudioTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace zedareze::host_test {

void RecordingObject::setAnswer(const QString &selector, QVariantList values)
{
    std::lock_guard lock(m_mutex);
    m_answers.insert(selector, std::move(values));
}

void RecordingObject::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    QVariantList answer;
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(selector, arguments);
        answer = m_answers.value(selector);
    }
    if (reply)
        reply(answer);
}

std::vector<QVariantList> RecordingObject::calls(const QString &selector) const
{
    std::lock_guard lock(m_mutex);
    std::vector<QVariantList> found;
    for (const auto &[name, arguments] : m_calls)
        if (name == selector)
            found.push_back(arguments);
    return found;
}

HostProcess::HostProcess(const QVariantMap &environment)
{
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    KSAUColorValue::registerClass();
    const KSAUHostLaunchContext context(testenv::binaryDir() + QStringLiteral("/lib"), QStringLiteral("Host tests"),
                                        KSAUHostGroupingMode::uid, std::nullopt, true, false, false);
    Error error;
    KSAUXPCServiceProcess process = KSAUXPCServiceProcess::launch(QStringLiteral(ZEDAREZE_HOST_LAUNCHER),
                                                                  context.programArguments(), environment, &error);
    EXPECT_TRUE(process.connection) << error.debugDescription().toStdString();
    if (!process.connection)
        return;
    connection = process.connection;
    pid = process.processIdentifier;
    connection->setExportedInterface(ZedarezeClientXPCInterface());
    connection->setExportedObject(client);
    connection->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    const auto flag = interrupted;
    connection->setInterruptionHandler([flag] { flag->store(true); });
    // The first registration reads the host's catalogue of installed units: slow on a busy machine.
    connection->setSynchronousTimeout(std::chrono::minutes(2));
    connection->resume();
    connection->remoteObjectProxy().invoke(QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"),
                                           {*context.encodedValue()});
}

HostProcess::~HostProcess()
{
    if (connection) {
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
    // The program ends with its client's connection; one that does not is ended here.
    if (pid > 0 && !testenv::waitUntil([this] { return testenv::processHasEnded(pid); }, 30s)) {
        ADD_FAILURE() << "the host program outlived its client's connection";
        ::kill(pid, SIGKILL);
    }
}

std::vector<pid_t> hostChildren()
{
    std::vector<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and brackets; the last ")" ends it.
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (text.mid(open + 1, close - open - 1) == "ZedarezeHost" && rest.size() > 1 && rest.at(1).toInt() == ::getpid()
            && rest.at(0) != "Z")
            found.push_back(pid);
    }
    return found;
}

CallResult callSynchronously(const std::shared_ptr<XPCConnection> &connection, const QString &selector,
                             const QVariantList &arguments)
{
    CallResult result;
    connection->synchronousRemoteObjectProxyWithErrorHandler([&](const Error &error) { result.error = error; })
        .invoke(selector, arguments, [&](const QVariantList &values) { result.values = values; });
    return result;
}

Registered registerUnit(const HostProcess &host, const std::shared_ptr<KSAURegistration> &registration, double rate,
                        std::uint32_t channels, const QVariantMap &settings)
{
    Registered registered;
    const CallResult result = callSynchronously(
        host.connection, QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
        {XPCObjectValue(registration), rate, qint64(channels), settings});
    registered.error = result.error;
    if (result.values) {
        registered.state = XPCObjectCast<KSAUInitialState>(result.values->value(0));
        registered.status = result.values->value(1).toLongLong();
    }
    return registered;
}

ProcessorConnection::ProcessorConnection(const KSAUInitialState &state)
    : connection(XPCConnection::connectionWithListenerEndpoint(state.endpoint()))
{
    connection->setExportedInterface(ZedarezeWrapperUnitXPCInterface());
    connection->setExportedObject(wrapper);
    connection->setRemoteObjectInterface(ZedarezeHostProcessorXPCInterface());
    connection->setSynchronousTimeout(std::chrono::minutes(1));
    connection->resume();
}

ProcessorConnection::~ProcessorConnection()
{
    connection->invalidate();
}

QString runPeerScript(const QString &script, const QStringList &arguments, const QString &pluginUri,
                      std::chrono::milliseconds timeout)
{
    const KSAUDescriptorPtr unit = zedareze::test::descriptorOf(pluginUri);
    EXPECT_TRUE(unit) << pluginUri.toStdString();
    if (!unit)
        return {};
    const testenv::ProcessResult result = testenv::run(
        QStringLiteral("python3"),
        QStringList{testenv::sourceDir() + QStringLiteral("/apps/helpers/zedareze-host/tests/") + script} + arguments
            + QStringList{QStringLiteral(ZEDAREZE_HOST_LAUNCHER), unit->uid()},
        timeout);
    const QString text = QString::fromUtf8(result.out + result.err);
    EXPECT_FALSE(result.timedOut) << text.toStdString();
    EXPECT_EQ(result.exitCode, 0) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("FAIL")), 0) << text.toStdString();
    return text;
}

} // namespace zedareze::host_test
