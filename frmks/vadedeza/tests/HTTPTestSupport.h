#pragma once
// What the framework's socket tests share: endpoints that record what they hear, a server that
// serves every accepted socket with one, peers that run beside the event loop, and socket pairs.

#include "vadedeza/HWConnection.h"
#include "vadedeza/HWHTTPConnectionDelegate.h"
#include "vadedeza/HWServer.h"

#include "TestEnv.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace vadedeza_test {

/// Records every event and message; answers requests when `answer` is set.
class RecordingEndpoint : public HWHTTPConnectionDelegate
{
public:
    using Answer = std::function<std::shared_ptr<HWHTTPMessage>(const HWHTTPMessage &request)>;

    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override;
    void connectionWriteStreamDidWriteDataWithUUID(KS_HWConnection *connection, const QString &uuid) override;
    void connectionReadStreamEventEndEncountered(KS_HWConnection *connection) override;
    void connectionDidClose(KS_HWConnection *connection) override;

    Answer answer;
    /// Answer for each received message: false stops the batch.
    std::function<bool(const HWHTTPMessage &)> accept;
    QList<std::shared_ptr<HWHTTPMessage>> messages;
    QStringList writtenUUIDs;
    /// How many writes had completed when each message arrived.
    QList<int> writesAtMessage;
    int endsHeard = 0;
    int closes = 0;
};

/// The body of the default answer: "<method> <path> <body length> <md5 of body>".
std::shared_ptr<HWHTTPMessage> describingAnswer(const HWHTTPMessage &request);

/// Serves each accepted socket with a RecordingEndpoint that answers with `answer`.
class RecordingServer : public HWServerDelegate
{
public:
    explicit RecordingServer(RecordingEndpoint::Answer answer = describingAnswer);
    ~RecordingServer() override;
    /// Starts on a free port and answers it.
    quint16 start();
    void serverDidAcceptConnectionWithSocketNativeHandle(HWServer *server, int socketHandle) override;

    HWServer server;
    quint16 port = 0;
    RecordingEndpoint::Answer answer;
    std::vector<std::unique_ptr<RecordingEndpoint>> endpoints;
    /// Every message of every endpoint, in arrival order per endpoint.
    QList<std::shared_ptr<HWHTTPMessage>> allMessages() const;
};

/// Tries ports from a random start until one binds (tests run side by side in one namespace).
quint16 startOnFreePort(HWServer &server, HWServerDelegate *delegate);

/// A program run to its end while the event loop keeps serving (testenv::run blocks the loop).
testenv::ProcessResult runPeer(const QString &program, const QStringList &arguments,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// A peer that keeps running: started, its first stdout line read (a port), stopped at the end.
class RunningPeer
{
public:
    RunningPeer(const QString &program, const QStringList &arguments);
    ~RunningPeer();
    /// The first line it printed, as a port; 0 when none came in time.
    quint16 port() const { return m_port; }
    QByteArray output();

private:
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_output;
};

/// A connected pair of Unix-domain stream sockets; the test keeps the second end.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    int ours = -1;
    int theirs = -1;
    void send(const QByteArray &bytes) const;
    /// Reads what arrives within the time (until `expected` bytes, or the end of stream).
    QByteArray receive(qsizetype expected, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
};

/// Catches what the process writes to standard error (where logs and debug channels write)
/// from construction to `text`.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    QByteArray text();

private:
    QString m_path;
    int m_file = -1;
    int m_saved = -1;
};

/// The path of a helper script of these tests.
QString scriptPath(const QString &name);

} // namespace vadedeza_test
