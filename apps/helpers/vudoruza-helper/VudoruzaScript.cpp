/*
 * Runs either of two kinds of script behind one call: a query of the MPRIS players described by a
 * JSON file, or an executable started as a child process. scriptAtPath chooses between them from
 * the file itself. A query answers before run returns; a program answers later, when its process
 * ends, fails to start or is killed for taking too long or writing too much. Both answer through
 * the callback given to run, with a default result when there is nothing to report. A program
 * script has one process at a time, and its members describe that run.
 */
#include "VudoruzaScript.h"

#include "vudoruza/VudoruzaHelperProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include <sys/prctl.h>

#include <csignal>

namespace {

/// The artwork a player query reads from a local file, at most (the framework's own limit).
constexpr qsizetype kMaxArtworkBytes = 4 * 1024 * 1024;
/// A program's error output kept for the error dictionary.
constexpr qsizetype kMaxErrorOutput = 1024;

// A negative status means there is none to report, as after a timeout or a crash, and the key is
// left out.
QVariantMap errorDictionary(const QString &message, int exitStatus = -1)
{
    QVariantMap error{{QStringLiteral("message"), message}};
    if (exitStatus >= 0)
        error.insert(QStringLiteral("exitStatus"), exitStatus);
    return error;
}

/// Whether a program's output is one JSON value of the result's forms (an object or null).
bool isResult(const QByteArray &output)
{
    // The brackets let a bare null be parsed and make stray values countable: "null" becomes
    // [null] and passes, "{},{}" becomes two values and fails, and "5" fails for its type.
    QJsonParseError error;
    const QJsonArray values = QJsonDocument::fromJson("[" + output + "]", &error).array();
    return error.error == QJsonParseError::NoError && values.size() == 1 && (values.at(0).isObject() || values.at(0).isNull());
}

} // namespace

// On failure returns null with the reason in error, which must not be null. A query file is
// recognised by its suffix before the executable check, so it needs no execute permission.
std::unique_ptr<VudoruzaScript> VudoruzaScript::scriptAtPath(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        *error = QStringLiteral("not a regular file");
        return nullptr;
    }
    if (info.suffix() == VudoruzaHelper::playerQueryExtension) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = file.errorString();
            return nullptr;
        }
        // At most 65536 bytes are read; a longer file is cut off there.
        const std::optional<MPRISPlayerMatch> match = MPRISPlayerMatchFromJSON(file.read(64 * 1024), error);
        return match ? std::make_unique<VudoruzaPlayerQuery>(*match) : nullptr;
    }
    if (!info.isExecutable()) {
        *error = QStringLiteral("not executable");
        return nullptr;
    }
    return std::make_unique<VudoruzaProgramScript>(path);
}

VudoruzaPlayerQuery::VudoruzaPlayerQuery(MPRISPlayerMatch match) : m_match(std::move(match))
{
    // The players' own signals are the application's notification here.
    connect(&m_players, &MPRISPlayers::playersDidChange, this, &VudoruzaScript::applicationDidChange);
    // Started after the connection, so that a change reported during the start is passed on.
    m_players.start();
}

void VudoruzaPlayerQuery::run(const QString &, double, Completion done)
{
    // Held by value, so the refresh below cannot alter it; what the refresh finds serves later
    // runs. The refresh also comes before the check for no track, so it happens even while no
    // player matches.
    const std::optional<MPRISTrack> track = m_players.trackForMatch(m_match);
    // The players' tracks are kept up to date from their signals; a read now and then catches
    // players that change without saying so.
    m_players.refresh();
    if (!track) {
        done({});
        return;
    }
    QJsonObject result;
    const auto setText = [&result](const char *key, const QString &value) {
        if (!value.isEmpty())
            result.insert(QLatin1String(key), value);
    };
    setText("name", track->title);
    setText("artist", track->artist);
    setText("album", track->album);
    // Microseconds to seconds: 215000000 gives 215.
    result.insert(QStringLiteral("length"), double(track->lengthMicroseconds / 1000000));
    // The file is read and encoded only when the URL changes, and the text is reused for later
    // results. An empty outcome is kept as well, so artwork that could not be read is not tried
    // again until the URL differs. At the size limit, 4194304 bytes become 5592408 base64
    // characters.
    if (track->artURL != m_lastArtURL) {
        m_lastArtURL = track->artURL;
        m_lastArtwork = MPRISLocalArtwork(track->artURL, kMaxArtworkBytes).toBase64();
    }
    if (!m_lastArtwork.isEmpty())
        result.insert(QStringLiteral("artwork"), QString::fromLatin1(m_lastArtwork));
    done({VudoruzaScriptResult::Kind::Succeeded, QJsonDocument(result).toJson(QJsonDocument::Compact), {}});
}

VudoruzaProgramScript::VudoruzaProgramScript(QString path) : m_path(std::move(path)) {}

VudoruzaProgramScript::~VudoruzaProgramScript()
{
    if (m_process) {
        // Disconnected before the kill; otherwise waiting for the end would deliver finished, and
        // the callback would run during destruction.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

void VudoruzaProgramScript::run(const QString &bundleID, double interval, Completion done)
{
    // A call during a run is dropped and its callback never called, so a slow script is not
    // started twice.
    if (m_process)
        return;
    m_done = std::move(done);
    m_output.clear();
    m_errorOutput.clear();
    m_outputTooLong = false;
    m_timedOut = false;
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(m_path);
    m_process->setArguments({bundleID});
    m_process->setWorkingDirectory(QFileInfo(m_path).absolutePath());
    // A script that reads its input gets the end of it at once instead of waiting.
    m_process->setStandardInputFile(QProcess::nullDevice());
    // A script outlives no helper: it ends with the helper, however the helper ends.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    connect(m_process.get(), &QProcess::readyReadStandardOutput, this, [this] {
        m_output += m_process->readAllStandardOutput();
        // More output can arrive between the kill and the end of the process; the flag keeps the
        // kill to one.
        if (m_output.size() > VudoruzaHelper::maxResultBytes && !m_outputTooLong) {
            m_outputTooLong = true;
            m_process->kill();
        }
    });
    connect(m_process.get(), &QProcess::readyReadStandardError, this, [this] {
        // Keeps the end of the output: 1000 bytes held and 100 new ones leave the last 1024,
        // dropping the first 76.
        m_errorOutput = (m_errorOutput + m_process->readAllStandardError()).right(kMaxErrorOutput);
    });
    // The order of the tests matters: a process killed for its time or output also ends as a
    // crash, so those causes are tested first. The last read can add bytes no signal announced,
    // hence the second look at the size.
    connect(m_process.get(), &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        m_output += m_process->readAllStandardOutput();
        if (m_timedOut)
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(QStringLiteral("the script did not finish in time"))});
        else if (m_outputTooLong || m_output.size() > VudoruzaHelper::maxResultBytes)
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(QStringLiteral("the script's output is too long"))});
        else if (status != QProcess::NormalExit)
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(QStringLiteral("the script crashed"))});
        else if (exitCode != 0)
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(QString::fromUtf8(m_errorOutput).trimmed(), exitCode)});
        else if (m_output.trimmed().isEmpty())
            finish({});
        else if (!isResult(m_output))
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(QStringLiteral("the script's output is no JSON object"))});
        else
            finish({VudoruzaScriptResult::Kind::Succeeded, m_output.trimmed(), {}});
    });
    // A process that never started emits no finished signal, so it is completed here; otherwise
    // m_process would stay set and block each later run. Other errors are left to the finished
    // handler or the deadline.
    connect(m_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish({VudoruzaScriptResult::Kind::Failed, {}, errorDictionary(m_process->errorString())});
    });
    // Owned by the process and deleted with it, which is why finish only clears the pointer.
    m_deadline = new QTimer(m_process.get());
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        m_process->kill();
    });
    // Twice the interval but at least 10 seconds: an interval of 3 allows 10 seconds, one of 20
    // allows 40.
    m_deadline->start(int(std::max(2 * interval, 10.0) * 1000));
    // Comes last because a failure can be signalled from within start(), and finish then needs the
    // callback and the connections in place.
    m_process->start();
}

void VudoruzaProgramScript::finish(const VudoruzaScriptResult &result)
{
    // The process is let go after this slot returns: it is the sender.
    QProcess *process = m_process.release();
    // No later signal of the old process may reach the handlers, which would take it for the next
    // run's.
    process->disconnect(this);
    process->deleteLater();
    m_deadline = nullptr;
    // Moved out and cleared before the call, so the callback may itself start a new run without
    // its own callback being overwritten.
    Completion done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(result);
}
