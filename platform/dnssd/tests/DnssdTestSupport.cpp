/*
 * Runs the Avahi command-line tools as child processes and turns what they print into values a
 * test can compare, beside a delegate that logs its callbacks. Output of avahi-browse is split
 * into lines and fields, unescaped into BrowsedService values, and filtered by name and condition;
 * waiting for a service repeats that whole run until one matches. Most waits poll a condition
 * through testenv::waitUntil, so a result is either seen in time or reported as false or empty.
 * The daemon helper ends the running avahi-daemon before it starts its own, and its steps report
 * trouble as fatal test failures.
 */
#include "DnssdTestSupport.h"

#include <QElapsedTimer>

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <arpa/inet.h>
#include <csignal>
#include <sys/types.h>
#include <cctype>
#include <netinet/in.h>

using namespace std::chrono_literals;

namespace dnssdtest {

QString uniqueName(const QString &prefix)
{
    // Id128 is 32 hex digits without braces or hyphens. Eight of them, as in "ZZ Ours-1a2b3c4d",
    // keep the name well inside the 63 bytes of a DNS label.
    return prefix + "-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
}

Publisher::Publisher(const QString &name, const QString &type, int port, const QStringList &txt)
{
    // The arguments go to the program as a list, without a shell, so spaces and parentheses in a
    // name need no quoting. A program that cannot start shows up in waitUntilEstablished() as a
    // process that is not running.
    m_process.start("avahi-publish", QStringList{"-s", name, type, QString::number(port)} + txt);
}

Publisher::~Publisher()
{
    withdraw();
}

bool Publisher::waitUntilEstablished(std::chrono::milliseconds timeout)
{
    const bool established = testenv::waitUntil([&] {
        // Each read drains the pipe, so the pieces are collected: the message may arrive split
        // over two reads.
        m_errors += QString::fromUtf8(m_process.readAllStandardError());
        return m_errors.contains("Established under name") || m_process.state() == QProcess::NotRunning;
    }, timeout);
    // The process may write its last words and end between the read and the state check above, so
    // the pipe is read once more. The text then decides, since the wait also succeeds when the
    // process has merely ended.
    m_errors += QString::fromUtf8(m_process.readAllStandardError());
    return established && m_errors.contains("Established under name");
}

void Publisher::withdraw()
{
    testenv::stopProcess(m_process);
}

bool resolveAndWait(NetService &service, Recorder &recorder, std::chrono::milliseconds timeout)
{
    // The recorder stays the delegate after the return, so it must outlive the service or be
    // replaced. Pass one without earlier resolve events: an old "resolved" would satisfy the wait
    // at once.
    service.setDelegate(&recorder);
    service.resolveWithTimeout(double(timeout.count()) / 1000.0);
    return testenv::waitUntil([&] { return recorder.has("resolved") || recorder.has("notResolved"); }, timeout)
        && recorder.has("resolved");
}

namespace {

// avahi-browse -p writes "\DDD" (decimal) for special bytes of a label and "\X" for X.
QString unescapeLabel(const QString &escaped)
{
    // Works on bytes, since one escape stands for one byte and a character may need several:
    // "\195\169" becomes C3 A9, which is "é" only when decoded together at the end.
    QByteArray in = escaped.toUtf8(), out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The three-digit form is tried first; otherwise "\032" would be read as an escaped "0"
        // followed by "32". The uchar casts matter because isdigit is undefined for negative
        // values.
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2]))
            && std::isdigit(uchar(in[i + 3]))) {
            out += char(in.mid(i + 1, 3).toInt());
            // With the loop's own increment this passes all four characters of the escape.
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out += in[++i];
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

// The TXT field: "a=b" "c" with \" and \\ escaped inside the quotes, and every byte outside
// printable ASCII (each byte of a UTF-8 text) written "\DDD" as in a label.
QStringList parseTXT(const QString &field)
{
    QStringList strings;
    QString current;
    bool inside = false;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        if (!inside) {
            if (c == '"') {
                inside = true;
                current.clear();
            }
        } else if (c == '\\' && i + 1 < field.size()) {
            // The backslash is kept with its character, so that \" does not close the string;
            // unescapeLabel removes it afterwards. Of "\195" the first digit is taken here and the
            // other two by the last branch.
            current += c;
            current += field[++i];
        } else if (c == '"') {
            inside = false;
            // A string is added only at its closing quote, so one cut off in the middle is
            // dropped.
            strings << unescapeLabel(current);
        } else {
            current += c;
        }
    }
    return strings;
}

/// `avahi-browse -rtp TYPE`, with this thread's events handled while it runs: a browse can take
/// seconds (it waits for the resolve of a service that has just gone to time out), and the code
/// under test, on this thread, must go on meanwhile. What it printed before the limit counts.
testenv::ProcessResult browseNow(const QString &type)
{
    return testenv::runWhileHandlingEvents("avahi-browse", {"-rtp", type}, 15s);
}

} // namespace

std::vector<BrowsedService> browse(const QString &type)
{
    std::vector<BrowsedService> services;
    const auto result = browseNow(type);
    for (const QByteArray &raw : result.out.split('\n')) {
        // Only "=" lines carry a resolved host, address and port. A service may have several such
        // lines, one for each interface and protocol, and each becomes its own entry.
        if (!raw.startsWith("=;"))
            continue;
        const QString line = QString::fromUtf8(raw);
        // The TXT field may itself contain ';': split off the fixed fields only.
        QStringList fields;
        qsizetype start = 0;
        // Fields 0 to 8 are the "=" mark, interface, protocol, name, type, domain, host, address
        // and port. After the ninth semicolon `start` is at the TXT field.
        for (int f = 0; f < 9; ++f) {
            const qsizetype semi = line.indexOf(';', start);
            if (semi < 0)
                break;
            fields << line.mid(start, semi - start);
            start = semi + 1;
        }
        if (fields.size() < 9)
            continue;
        BrowsedService s;
        s.name = unescapeLabel(fields[3]);
        s.type = fields[4];
        s.hostName = fields[6];
        s.address = fields[7];
        s.port = fields[8].toInt();
        s.txt = parseTXT(line.mid(start));
        services.push_back(s);
    }
    return services;
}

QString describeBrowsed(const QString &type, const QString &part)
{
    QElapsedTimer clock;
    clock.start();
    const auto result = browseNow(type);
    QStringList lines;
    // A space in a name is printed as "\032", so "ZZ Ours" is also looked for as "ZZ\032Ours".
    for (const QByteArray &raw : result.out.split('\n'))
        if (QString::fromUtf8(raw).contains(part) || raw.contains(part.toUtf8().replace(' ', "\\032")))
            lines << QString::fromUtf8(raw);
    // Added even when no line matched, so the message still tells how the run went. The error text
    // is filled in last, so a "%1" inside it is not taken for a placeholder.
    lines << QStringLiteral("(avahi-browse: %1 lines in %2 ms, exit %3%4) %5")
                 .arg(result.out.count('\n'))
                 .arg(clock.elapsed())
                 .arg(result.exitCode)
                 .arg(result.timedOut ? ", timed out" : "")
                 .arg(QString::fromUtf8(result.err.right(600)));
    return lines.join('\n');
}

std::optional<BrowsedService> waitForBrowsed(const QString &type, const QString &name,
                                             const std::function<bool(const BrowsedService &)> &accept,
                                             std::chrono::milliseconds timeout)
{
    std::optional<BrowsedService> match;
    testenv::waitUntil([&] {
        // Each attempt is a complete avahi-browse run that the timeout cannot interrupt, so the
        // return may come later than the limit by the length of one run.
        for (const BrowsedService &s : browse(type)) {
            // An empty `accept` takes any service of that name; it is tested first because calling
            // an empty std::function throws.
            if (s.name == name && (!accept || accept(s))) {
                match = s;
                return true;
            }
        }
        return false;
    }, timeout);
    return match;
}

std::shared_ptr<NetService> Recorder::foundNamed(const QString &name) const
{
    // `found` is not trimmed on removal, so a record already reported removed is still returned.
    // With several of one name the first wins.
    for (const auto &s : found) {
        if (s->name() == name)
            return s;
    }
    return nullptr;
}

void Recorder::netServiceDidNotPublish(NetService *, const Error &e)
{
    // The three failure callbacks share `errors`, in order of arrival; `events` tells which kind
    // each was.
    events << "notPublished";
    errors.push_back(e);
}

void Recorder::netServiceDidNotResolve(NetService *, const Error &e)
{
    events << "notResolved";
    errors.push_back(e);
}

void Recorder::netServiceDidUpdateTXTRecordData(NetService *, const QByteArray &data)
{
    events << "txt";
    txtUpdates.push_back(data);
}

void Recorder::netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &s, bool)
{
    events << "found " + s->name();
    // Holding the shared pointer keeps the record alive, so a test can check that a later removal
    // carries the same object.
    found.push_back(s);
}

void Recorder::netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &s, bool)
{
    events << "removed " + s->name();
    removed.push_back(s);
}

void Recorder::netServiceBrowserDidNotSearch(NetServiceBrowser *, const Error &e)
{
    events << "notSearched";
    errors.push_back(e);
}

QString addressText(const QByteArray &socketAddress)
{
    char text[INET6_ADDRSTRLEN] = {};
    const auto *sa = reinterpret_cast<const sockaddr *>(socketAddress.constData());
    // The size is checked before the cast, so a truncated address gives an empty string, as any
    // other family does.
    if (sa->sa_family == AF_INET && socketAddress.size() >= qsizetype(sizeof(sockaddr_in))) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        // The port is stored in network byte order: 7123 is the bytes 1B D3, which ntohs turns
        // back into the number.
        return QStringLiteral("%1:%2").arg(text).arg(ntohs(sin->sin_port));
    }
    if (sa->sa_family == AF_INET6 && socketAddress.size() >= qsizetype(sizeof(sockaddr_in6))) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        // The brackets part the address's own colons from the port, as in "[::1]:7123".
        return QStringLiteral("[%1]:%2").arg(text).arg(ntohs(sin6->sin6_port));
    }
    return {};
}

DaemonRestarter::~DaemonRestarter()
{
    testenv::stopProcess(m_daemon);
}

void DaemonRestarter::restart()
{
    stop();
    // A failed ASSERT in stop() only leaves stop(), so the failure is looked up here; otherwise a
    // second daemon would be started beside the old one.
    if (testing::Test::HasFatalFailure())
        return;
    // The daemon is away for a moment, as after a crash or an update.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(500));
    start();
}

void DaemonRestarter::stop()
{
    // Its pid file lives in the environment's private /run.
    if (m_daemon.state() != QProcess::NotRunning) {
        // From the second restart on, the daemon is our own child and is ended through its
        // QProcess; the pid file is the way to one that was started elsewhere.
        testenv::stopProcess(m_daemon);
        return;
    }
    QFile pidFile("/run/avahi-daemon/pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << "no avahi-daemon pid file: not inside scripts/testenv?";
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    // Text that is no number gives 0, and kill() takes 0 and negative values as process groups, so
    // only a pid above 1 may pass.
    ASSERT_GT(pid, 1);
    // A leftover pid file can name a pid that now belongs to another program, so the process name
    // is compared before the signal is sent.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    ASSERT_EQ(comm.readAll().trimmed(), "avahi-daemon") << "the pid file names another process";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // This daemon is not our child and cannot be waited for as one; the disappearance of its pid
    // file is taken as its end.
    ASSERT_TRUE(testenv::waitUntil([] { return !QFile::exists("/run/avahi-daemon/pid"); }, std::chrono::seconds(10)))
        << "the old daemon did not end";
}

void DaemonRestarter::start()
{
    const QString run = testenv::require("ZZ_TESTENV_RUN");
    // Set before the start, so that readAll() below also delivers what the daemon logs to standard
    // error.
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    m_daemon.start("avahi-daemon", {"-f", run + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                    "--no-proc-title", "--debug"});
    ASSERT_TRUE(m_daemon.waitForStarted(5000));
    QByteArray log;
    // A started process does not answer yet, so this waits for the log line that says it is ready,
    // collecting the pieces because the line may be split between reads.
    ASSERT_TRUE(testenv::waitUntil([&] {
        log += m_daemon.readAll();
        return log.contains("Server startup complete");
    }, std::chrono::seconds(15))) << log.toStdString();
}

} // namespace dnssdtest
