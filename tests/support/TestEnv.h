#pragma once
// What a test needs of the private environment that scripts/testenv makes. A test that needs a
// service calls the matching require function; a missing service fails the test, never skips it.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

class QProcess;

namespace testenv {

/// The round-robin priority the environment's sound server gives its sink threads: what a test
/// gives a thread or a peer that must keep time while the test's own load holds every core.
constexpr int kSoundServerRealTimePriority = 5;

/// The value of an environment variable the test environment exports; fails the test when unset.
QString require(const char *variable);

/// The source tree (for scripts and fixtures) and the build tree.
QString sourceDir();
QString binaryDir();

/// A fresh temporary folder that lives until the process ends.
QString tempDir();

/// The arguments of a virtual X display (Xvfb) that names its display number on `displayFd`, at
/// the given screen size. It keeps no lock file: the environment gives its X servers a socket
/// folder of their own, but lock files lie in the temporary folder, which environments running at
/// once share, and one environment's server would take another's lock for its own.
QStringList virtualDisplayArguments(int displayFd, const QString &screen = QStringLiteral("1024x768x24"));

/// When the test program is still running shortly before its time-out (ZZ_TEST_TIMEOUT, seconds,
/// which every test gets), or when it crashes, prints the stack of each of its threads (gdb) to
/// stderr: a test that hangs or crashes says where, instead of only being killed or ending
/// without a word. Called once by the test programs' main().
void armHangReport();

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool timedOut = false;
};

/// Runs a program to completion with a deadline, collecting its output.
ProcessResult run(const QString &program, const QStringList &arguments,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  const QByteArray &input = {});

/// The same, with this thread's events handled while the program runs, for a test whose code under
/// test lives on this thread and must go on meanwhile.
ProcessResult runWhileHandlingEvents(const QString &program, const QStringList &arguments,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// Starts an independent peer (a Python script of the source tree) that finds the connected
/// socket `socket` as its descriptor 3; its output and errors come merged. The caller closes its
/// own copy of the socket once the peer has started.
bool startSocketPeer(QProcess &process, const QString &script, const QStringList &arguments, int socket);

/// Ends a process the test started: SIGTERM, then SIGKILL when it has not ended within `grace`;
/// waits for it either way. A process that is not running is left alone.
void stopProcess(QProcess &process, std::chrono::milliseconds grace = std::chrono::seconds(5));

/// Whether the process with this id has ended: it is gone, or a zombie that its parent has not
/// yet reaped.
bool processHasEnded(qint64 pid);

/// Spins the Qt event loop until the predicate holds or the deadline passes; answers the predicate.
bool waitUntil(const std::function<bool()> &predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Tests that play into or record from the sound server's shared sinks take turns: one holds this
/// for its whole run (a lock file in the environment's run folder, released on destruction). A
/// test program whose every test takes it also carries the CTest resource lock
/// "zz_sound_server_turn": ctest then never starts one of them only to wait here in a job slot
/// that another test could use.
class SoundServerTurn
{
public:
    SoundServerTurn();
    ~SoundServerTurn();
    SoundServerTurn(const SoundServerTurn &) = delete;
    SoundServerTurn &operator=(const SoundServerTurn &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace testenv
