/*
 * Runs shairport-sync as a child process and gathers what it received. start writes a
 * configuration into a new directory, opens the FIFOs, launches the process and waits until
 * avahi-browse resolves its record; stop ends the process and waits for that record to go. A
 * FifoCollector drains its FIFO on a thread into a buffer under a mutex, so audio and metadata can
 * be read while the receiver runs and after it has ended. metadataOf and volumes filter the list
 * that metadata parses afresh from the whole buffer on each call.
 */
#include "peers/ShairportReceiver.h"

#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace peers {

namespace {

// avahi-browse -p escapes a service's name: "\064" for '@', "\032" for ' ', "\." for '.', "\\" for '\'.
QString unescapedBrowseName(const QByteArray &escaped)
{
    QString name = QString::fromUtf8(escaped);
    static const QRegularExpression escape(R"(\\(\d{3}))");
    QRegularExpressionMatch m;
    // The three digits are decimal, not octal: "\064" is character 64, '@'. Four characters give
    // way to one, so the search starts again on the changed string: "AB\064ZZ\032Receiver" becomes
    // "AB@ZZ Receiver".
    while ((m = escape.match(name)).hasMatch())
        name.replace(m.capturedStart(), 4, QChar(m.captured(1).toInt()));
    static const QRegularExpression escapedChar(R"(\\([^0-9]))");
    name.replace(escapedChar, QStringLiteral("\\1"));
    return name;
}

} // namespace

FifoCollector::FifoCollector(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    ::mkfifo(p.constData(), 0600);
    // The read end comes first: a non-blocking open for writing fails while nobody has the FIFO
    // open for reading. O_NONBLOCK also lets this open return without waiting for a writer.
    m_readFd = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_keepFd = ::open(p.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0)
        m_wakeFds[0] = m_wakeFds[1] = -1;
    // Started last, because the thread uses the descriptors without a lock and they must not
    // change after this.
    m_thread = std::thread([this] {
        char buffer[65536];
        for (;;) {
            pollfd fds[2] = {{m_readFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Looked at before the FIFO, so a request to end wins over data that is still waiting,
            // which is then left unread.
            if (fds[1].revents)
                return;
            const ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
            // Nothing to read or a failed read just leads to the next poll. The lock covers the
            // append alone, so data() never waits for a read.
            if (n > 0) {
                std::lock_guard lock(m_mutex);
                m_data.append(buffer, n);
            }
        }
    });
}

FifoCollector::~FifoCollector()
{
    // The byte gets the thread out of a poll that has no time-out. The descriptors are closed only
    // after the join, since a closed number could be given to another file while the thread still
    // polls it.
    if (m_wakeFds[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(m_wakeFds[1], &c, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_readFd, m_keepFd, m_wakeFds[0], m_wakeFds[1]})
        if (fd >= 0)
            ::close(fd);
}

QByteArray FifoCollector::data() const
{
    std::lock_guard lock(m_mutex);
    // The copy shares its bytes with m_data until the thread's next append detaches them, so what
    // a caller holds does not change.
    return m_data;
}

ShairportReceiver::ShairportReceiver(ShairportOptions options) : m_options(std::move(options)) {}

ShairportReceiver::~ShairportReceiver()
{
    stop();
}

static QString quoted(const QString &s)
{
    QString escaped = s;
    // Backslashes go first: the other way round, the ones put before the quotes would be doubled
    // too. A name a"b comes out as "a\"b".
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

bool ShairportReceiver::start(QString *error)
{
    // Puts the receiver's log behind the reason, then has stop end whatever was already launched,
    // so that a failed start leaves no process running.
    auto fail = [&](const QString &why) {
        if (error)
            *error = why + "\n" + QString::fromUtf8(log());
        stop();
        return false;
    };
    const QString run = qEnvironmentVariable("ZZ_TESTENV_RUN");
    if (run.isEmpty())
        return fail("shairport-sync runs only inside scripts/testenv");

    m_dir = run + "/shairport-" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QDir().mkpath(m_dir);
    const QString metadataPath = m_dir + "/metadata";
    // The collector makes the FIFO and holds both its ends before the receiver is launched, so the
    // receiver finds a reader from its first item on.
    m_metadataPipe = std::make_unique<FifoCollector>(metadataPath);

    // Each arg fills the lowest-numbered marker still left, so the calls follow the numbers and
    // not the text: the port range, given last, lands in %5, which stands before %4.
    QString general = QStringLiteral("name = %1; port = %2; udp_port_base = %3; udp_port_range = %5; "
                                     "output_backend = %4; mdns_backend = \"avahi\"; "
                                     "ignore_volume_control = \"yes\"; dbus_service_bus = \"session\"; "
                                     "mpris_service_bus = \"session\";")
                          .arg(quoted(m_options.name)).arg(m_options.port).arg(m_options.udpPortBase)
                          .arg(quoted(m_options.outputBackend)).arg(kShairportUDPPortRange);
    if (!m_options.password.isEmpty())
        general += " password = " + quoted(m_options.password) + ";";
    if (m_options.dropFraction > 0) {
        // Its drop simulation also drops resend requests, and then holds further requests back for
        // 0.3 s; asking again sooner leaves room for another try before the packet is due.
        general += " resend_control_first_check_time = 0.05; resend_control_check_interval_time = 0.08;"
                   " resend_control_last_check_time = 0.05;";
    }
    QString config = "general = { " + general + " };\n";
    config += QStringLiteral("sessioncontrol = { session_timeout = %1; };\n").arg(m_options.sessionTimeout);
    config += "metadata = { enabled = \"yes\"; include_cover_art = \"yes\"; pipe_name = " + quoted(metadataPath) + "; };\n";
    config += QStringLiteral("diagnostics = { log_output_to = \"stderr\"; log_verbosity = %2; "
                             "drop_this_fraction_of_audio_packets = %1; };\n")
                  .arg(m_options.dropFraction, 0, 'f', 4)
                  .arg(m_options.logVerbosity);
    // With this backend audio() returns this collector's buffer; with the others it reads
    // stdout.raw.
    if (m_options.outputBackend == "pipe") {
        const QString audioPath = m_dir + "/audio";
        m_audioPipe = std::make_unique<FifoCollector>(audioPath);
        config += "pipe = { name = " + quoted(audioPath) + "; };\n";
    }
    // The general group is already part of the configuration here, so its two extra settings are
    // put in right behind its opening brace. Six decimals keep small tolerances: 0.0002 is written
    // as 0.000200.
    if (m_options.outputBackend == "pa") {
        // Within its drift tolerance it leaves the output alone (no frames stuffed in or taken
        // out); beyond the resync threshold it flushes and starts over, as receivers do.
        config.replace("general = { ", QStringLiteral("general = { drift_tolerance_in_seconds = %1; resync_threshold_in_seconds = 0.050; ")
                                           .arg(m_options.driftTolerance, 0, 'f', 6));
        config += "pa = { sink = " + quoted(m_options.paSink) + "; application_name = " + quoted(m_options.name) + "; };\n";
    }
    QFile conf(m_dir + "/shairport-sync.conf");
    if (!conf.open(QIODevice::WriteOnly) || conf.write(config.toUtf8()) < 0)
        return fail("cannot write the configuration");
    conf.close();

    m_process = std::make_unique<QProcess>();
    // Files rather than QProcess's own pipes: audio() and log() can open them at any time, also
    // once the process has ended.
    m_process->setStandardOutputFile(m_dir + "/stdout.raw");
    m_process->setStandardErrorFile(m_dir + "/stderr.log");
    // A test ended by its time-out never runs this object's destructor: the receiver goes with
    // the test rather than holding its ports and its bus name for the tests after it.
    m_process->setChildProcessModifier([realTime = m_options.realTime] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Still in the child before exec, which keeps the scheduling policy; the 0 below means the
        // caller itself. _exit leaves without running the exit handlers copied from the test
        // program.
        if (realTime) {
            sched_param parameters{};
            parameters.sched_priority = testenv::kSoundServerRealTimePriority;
            if (::sched_setscheduler(0, SCHED_RR, &parameters) != 0)
                ::_exit(126); // a reference that cannot keep time must not pass as one
        }
    });
    m_process->start("shairport-sync", {"-c", conf.fileName(), "-u"});
    if (!m_process->waitForStarted(5000))
        return fail("shairport-sync did not start: " + m_process->errorString());

    // Ready once its record resolves on this port.
    const QString needle = QStringLiteral(";127.0.0.1;%1;").arg(m_options.port);
    const bool ready = testenv::waitUntil([&] {
        // A process that has ended will not advertise any more. True only cuts the wait short
        // here; the state check after the loop turns it into a failure.
        if (m_process->state() != QProcess::Running)
            return true;
        const auto browse = testenv::runWhileHandlingEvents("avahi-browse", {"-rtp", "_raop._tcp"}, 10s);
        for (const QByteArray &line : browse.out.split('\n')) {
            // "=;" starts a resolved entry. The needle's closing semicolon keeps port 710 from
            // matching 7100.
            if (line.startsWith("=;") && line.contains(needle.toUtf8())) {
                // The fields are event, interface, protocol, name and so on, so the name is number
                // 3 counted from 0.
                const QString name = unescapedBrowseName(line.split(';').value(3));
                // The port alone is not enough: the record of an earlier receiver on this port
                // can still be listed for a while after it has gone.
                if (!name.endsWith(QLatin1Char('@') + m_options.name))
                    continue;
                // Kept in its unescaped form, which stop compares with when it waits for the
                // record to go.
                m_serviceName = name;
                return true;
            }
        }
        return false;
    }, 15s);
    if (!ready || m_process->state() != QProcess::Running)
        return fail("shairport-sync never advertised itself");
    return true;
}

void ShairportReceiver::setSuspended(bool suspended)
{
    // The process id is 0 when nothing runs, and kill with 0 would signal the test program's whole
    // process group.
    if (m_process && m_process->processId() > 0)
        ::kill(pid_t(m_process->processId()), suspended ? SIGSTOP : SIGCONT);
}

void ShairportReceiver::stop()
{
    // Does nothing for a receiver that has already ended, by itself or through kill(): its record
    // is then not waited for either.
    if (m_process && m_process->state() != QProcess::NotRunning) {
        setSuspended(false); // a suspended process would not see the request to end
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
        // The next receiver under this name (the next test's) must not be taken for this one:
        // wait for the record to leave the network, as it does at once after a clean end.
        if (!m_serviceName.isEmpty()) {
            // Browses without resolving, where "+;" lines carry the name in the same field. One
            // match means the record is still there; after 5 s the wait is given up without an
            // error.
            testenv::waitUntil([&] {
                const auto browse = testenv::runWhileHandlingEvents("avahi-browse", {"-tp", "_raop._tcp"}, 10s);
                for (const QByteArray &line : browse.out.split('\n'))
                    if (line.startsWith("+;") && unescapedBrowseName(line.split(';').value(3)) == m_serviceName)
                        return false;
                return true;
            }, 5s);
        }
    }
}

void ShairportReceiver::kill()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waits for the end of the process but not for its record, which can stay listed for a
        // while.
        m_process->waitForFinished(5000);
    }
}

bool ShairportReceiver::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray ShairportReceiver::audio() const
{
    if (m_audioPipe)
        return m_audioPipe->data();
    QFile f(m_dir + "/stdout.raw");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<QByteArray> ShairportReceiver::metadataOf(const QByteArray &type, const QByteArray &code) const
{
    QList<QByteArray> items;
    for (const ShairportMetadataItem &item : metadata())
        if (item.type == type && item.code == code)
            items.append(item.data);
    return items;
}

QList<ShairportMetadataItem> ShairportReceiver::metadata() const
{
    QList<ShairportMetadataItem> items;
    if (!m_metadataPipe)
        return items;
    // Latin-1 turns each byte into exactly one character, so no byte is lost or merged before the
    // matching.
    const QString text = QString::fromLatin1(m_metadataPipe->data());
    static const QRegularExpression item(
        R"(<item><type>([0-9a-f]{8})</type><code>([0-9a-f]{8})</code><length>(\d+)</length>\s*(?:<data encoding="base64">\s*([^<]*)</data>)?\s*</item>)");
    // An item whose closing tag has not arrived yet does not match and turns up in a later call.
    // Type and code are hex for four characters: "73736e63" gives "ssnc". An item without a data
    // element gets empty data.
    auto it = item.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        items.append({QByteArray::fromHex(m.captured(1).toLatin1()), QByteArray::fromHex(m.captured(2).toLatin1()),
                      QByteArray::fromBase64(m.captured(4).toLatin1())});
    }
    return items;
}

QList<double> ShairportReceiver::volumes() const
{
    QList<double> volumes;
    for (const ShairportMetadataItem &item : metadata())
        if (item.type == "ssnc" && item.code == "pvol")
            volumes << item.data.split(',').value(0).toDouble();
    return volumes;
}

QByteArray ShairportReceiver::log() const
{
    QFile f(m_dir + "/stderr.log");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace peers
