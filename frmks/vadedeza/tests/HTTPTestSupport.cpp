// Endpoints, servers, peers and socket pairs for the framework's socket tests.
#include "HTTPTestSupport.h"

#include "TestEnv.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vadedeza_test {

bool RecordingEndpoint::didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message)
{
    messages.append(message);
    writesAtMessage.append(int(writtenUUIDs.size()));
    if (accept && !accept(*message))
        return false;
    if (answer && message->isRequest()) {
        const ErrorOr error = sendHTTPMessage(answer(*message));
        EXPECT_FALSE(error);
    }
    return true;
}

void RecordingEndpoint::connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid)
{
    writtenUUIDs.append(uuid);
    HWHTTPConnectionDelegate::connectionWriteStreamDidWriteDataWithUUID(connection, uuid);
}

void RecordingEndpoint::connectionReadStreamEventEndEncountered(KS_HWConnection *connection)
{
    ++endsHeard;
    HWHTTPConnectionDelegate::connectionReadStreamEventEndEncountered(connection);
}

void RecordingEndpoint::connectionDidClose(KS_HWConnection *connection)
{
    ++closes;
    HWHTTPConnectionDelegate::connectionDidClose(connection);
}

std::shared_ptr<HWHTTPMessage> describingAnswer(const HWHTTPMessage &request)
{
    const QByteArray body = request.body();
    const QByteArray text = request.requestMethod().toUtf8() + ' ' + request.requestURL().path().toUtf8() + ' '
        + QByteArray::number(body.size()) + ' ' + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex();
    return HWHTTPMessage::OKResponseWithBody(text);
}

RecordingServer::RecordingServer(RecordingEndpoint::Answer answer) : answer(std::move(answer))
{
}

RecordingServer::~RecordingServer()
{
    server.stopServer();
}

quint16 RecordingServer::start()
{
    port = startOnFreePort(server, this);
    return port;
}

void RecordingServer::serverDidAcceptConnectionWithSocketNativeHandle(HWServer *, int socketHandle)
{
    auto endpoint = std::make_unique<RecordingEndpoint>();
    endpoint->answer = answer;
    const ErrorOr error = endpoint->openConnection(HWServerConnection::create(socketHandle));
    EXPECT_FALSE(error);
    endpoints.push_back(std::move(endpoint));
}

QList<std::shared_ptr<HWHTTPMessage>> RecordingServer::allMessages() const
{
    QList<std::shared_ptr<HWHTTPMessage>> all;
    for (const auto &endpoint : endpoints)
        all += endpoint->messages;
    return all;
}

quint16 startOnFreePort(HWServer &server, HWServerDelegate *delegate)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(30000));
        const ErrorOr error = server.startServerOnPort(port, delegate);
        if (!error)
            return port;
        EXPECT_TRUE(error->is(HWErrorDomain, HWErrorCouldNotSetSocketAddress)) << error->debugDescription().toStdString();
    }
    ADD_FAILURE() << "no free port";
    return 0;
}

testenv::ProcessResult runPeer(const QString &program, const QStringList &arguments, std::chrono::milliseconds timeout)
{
    testenv::ProcessResult result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    result.timedOut = !testenv::waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout);
    if (result.timedOut)
        testenv::stopProcess(process);
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

RunningPeer::RunningPeer(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000))
        return;
    testenv::waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                       std::chrono::seconds(30));
    if (m_process.canReadLine())
        m_port = quint16(m_process.readLine().trimmed().toUInt());
    if (m_port == 0)
        ADD_FAILURE() << "peer gave no port: " << m_process.readAllStandardError().toStdString();
}

RunningPeer::~RunningPeer()
{
    testenv::stopProcess(m_process);
}

QByteArray RunningPeer::output()
{
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

SocketPair::SocketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        return;
    }
    ours = fds[0];
    theirs = fds[1];
}

SocketPair::~SocketPair()
{
    if (theirs >= 0)
        ::close(theirs);
}

void SocketPair::send(const QByteArray &bytes) const
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(theirs, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (count <= 0) {
            ADD_FAILURE() << "send failed";
            return;
        }
        sent += count;
    }
}

QByteArray SocketPair::receive(qsizetype expected, std::chrono::milliseconds timeout) const
{
    QByteArray received;
    testenv::waitUntil([&] {
        pollfd descriptor{theirs, POLLIN, 0};
        while (::poll(&descriptor, 1, 0) > 0) {
            char buffer[65536];
            const ssize_t count = ::recv(theirs, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count <= 0)
                return true;
            received.append(buffer, count);
        }
        return received.size() >= expected;
    }, timeout);
    return received;
}

StderrCapture::StderrCapture()
{
    QByteArray path = (testenv::tempDir() + QStringLiteral("/stderr-XXXXXX")).toLocal8Bit();
    m_file = ::mkstemp(path.data());
    m_path = QString::fromLocal8Bit(path);
    std::fflush(stderr);
    m_saved = ::dup(2);
    ::dup2(m_file, 2);
}

StderrCapture::~StderrCapture()
{
    text();
    ::close(m_file);
}

QByteArray StderrCapture::text()
{
    std::fflush(stderr);
    if (m_saved >= 0) {
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QFile file(m_path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString scriptPath(const QString &name)
{
    return testenv::sourceDir() + QStringLiteral("/frmks/vadedeza/tests/peers/") + name;
}

} // namespace vadedeza_test
