/*
 * Runs a helper process that executes one application's script and turns the results it posts on
 * the bus into track information. The constructor picks the script, and starting a grab opens the
 * observer and then launches the helper. Each result passes a check of its sender before it is
 * parsed and handed to the base class. The time of the last accepted result drives a watchdog in
 * the timer, which replaces a silent helper. Stopping drops the observer first and then lets the
 * process end by itself.
 */
#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"

#include "vudoruza/Vudoruza.h"
#include "vudoruza/VudoruzaHelperProtocol.h"

#include "foundation/Assert.h"
#include "scripting/DistributedNotificationCenter.h"
#include "scripting/MPRISPlayers.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Guards gFolders, which all grabbers share; it is held only while the list is replaced or copied.
std::mutex gMutex;
QStringList gFolders;

/// The helper never polls more often than this (its own floor).
constexpr double kHelperMinimumInterval = 1.0;
/// How long a terminated helper has before it is killed (a stopped one never ends on SIGTERM).
constexpr int kTerminateGraceMs = 2000;
/// How many senders that are not our helper are remembered before the list starts again.
constexpr qsizetype kMaxOtherSenders = 64;

/// A bundle identifier that names one file in a folder, nothing above or below it.
bool isFileName(const QString &bundleId)
{
    // The identifier is appended to a folder path, so a slash or ".." would reach outside that
    // folder. A null character would end the name early once it is passed to the system as a C
    // string.
    return !bundleId.isEmpty() && bundleId != QLatin1String(".") && bundleId != QLatin1String("..")
        && !bundleId.contains(QLatin1Char('/')) && !bundleId.contains(QChar(0));
}

/// The folder of this framework's library: its resources sit beside it.
QString frameworkFolder()
{
    // Asks the dynamic loader which binary contains this very function, so the answer follows the
    // library wherever it is installed. The application's folder is the fallback when the loader
    // can't tell.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&frameworkFolder), &info) == 0 || !info.dli_fname)
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

/// The debug line for each of the helper's exit statuses, by status.
QString exitStatusLine(int status)
{
    // The position in the array is the exit status, so entries must keep the order of the helper's
    // statuses: 3 gives the "Notification Name" line. A status outside 0 to 7 gives a null string,
    // and the caller then logs nothing.
    static const char *const lines[] = {
        "VudoruzaHelper: Invalid number of arguments passed to process",
        "VudoruzaHelper: No bundle ID supplied",
        "VudoruzaHelper: Script path parameter required",
        "VudoruzaHelper: Notification Name parameter required",
        "VudoruzaHelper: host pid parameter required",
        "VudoruzaHelper: invalid host pid parameter",
        "VudoruzaHelper: Script path resolves to invalid URL",
        "VudoruzaHelper: Script intialization failed",
    };
    return status >= 0 && status < int(std::size(lines)) ? QLatin1String(lines[status]) : QString();
}

/// One of the framework's own scripts: a player query that must read as one.
QUrl builtInScriptURL(const QString &bundleId)
{
    const QString path = TMAppleScriptTrackInfoGrabber::builtInScriptsFolder() + QLatin1Char('/') + bundleId + QLatin1Char('.')
        + VudoruzaHelper::playerQueryExtension;
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        FNLogError(QStringLiteral("Error loading script from file '%1': %2").arg(path, file.errorString()));
        return {};
    }
    QString error;
    // Parsed only to refuse a broken query early; the result is dropped and just the file's URL is
    // passed on. At most 64 KiB is read, so anything past that does not take part in the check.
    if (!MPRISPlayerMatchFromJSON(file.read(64 * 1024), &error)) {
        FNLogError(QStringLiteral("Error compiling script from file '%1': %2").arg(path, error));
        return {};
    }
    return QUrl::fromLocalFile(path);
}

/// A value of the result as text; missing (null) for anything but a string.
QString textItem(const QJsonObject &result, const char *key)
{
    // Keeps a missing value apart from an empty one: a number or an absent member gives a null
    // string, while "" stays an empty, non-null string.
    const QJsonValue value = result.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

void TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders(const QStringList &folders)
{
    FN_ASSERT(!folders.isEmpty(), "folders != nil && [folders count] > 0u");
    std::lock_guard lock(gMutex);
    gFolders = folders;
}

QStringList TMAppleScriptTrackInfoGrabber::externalScriptsFolders()
{
    // Hands out a copy, so callers can walk the folders without holding the lock while they touch
    // the disk.
    std::lock_guard lock(gMutex);
    return gFolders;
}

QUrl TMAppleScriptTrackInfoGrabber::externalScriptURLForBundleId(const QString &bundleId)
{
    if (!isFileName(bundleId))
        return {};
    for (const QString &folder : externalScriptsFolders()) {
        // Looked up in the listing, so the name must match exactly, letter case included. A folder
        // without the name is passed over silently; only an entry that exists but can't be used is
        // logged below.
        if (!QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System).contains(bundleId))
            continue;
        const QFileInfo script(QDir(folder).filePath(bundleId));
        // Only a regular file is run: a folder or a device by that name is no script.
        if (!script.isFile()) {
            FNLogError(QStringLiteral("Error loading script from file '%1' in folder '%2': %3")
                           .arg(bundleId, folder, QStringLiteral("not a regular file")));
            continue;
        }
        // A file that can't be run does not end the search: a later folder may still supply the
        // script.
        if (!script.isExecutable()) {
            FNLogError(QStringLiteral("Error compiling script from file '%1' in folder '%2': %3")
                           .arg(bundleId, folder, QStringLiteral("not executable")));
            continue;
        }
        return QUrl::fromLocalFile(script.absoluteFilePath());
    }
    return {};
}

QString TMAppleScriptTrackInfoGrabber::builtInScriptsFolder()
{
    return frameworkFolder() + QStringLiteral("/vudoruza/Applescripts");
}

QString TMAppleScriptTrackInfoGrabber::helperProgramPath()
{
    return frameworkFolder() + QStringLiteral("/vudoruza/") + VudoruzaHelper::programName;
}

TMAppleScriptTrackInfoGrabber::TMAppleScriptTrackInfoGrabber(const QString &bundleId) : m_bundleId(bundleId)
{
    // Only a null identifier trips this. An empty one gets through but fails isFileName(), so the
    // script URL stays invalid and madeWithScript() returns none.
    FN_ASSERT(!bundleId.isNull(), "bundleId != nil");
    m_scriptURL = externalScriptURLForBundleId(bundleId);
    // An external script wins over a built-in one. The name is checked again because an empty URL
    // from the external lookup can mean either a bad name or simply no script.
    if (!m_scriptURL.isValid() && isFileName(bundleId))
        m_scriptURL = builtInScriptURL(bundleId);
    // Makes the notification name unique to this grabber, so two grabbers for the same application
    // don't receive each other's results.
    m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::shared_ptr<TMAppleScriptTrackInfoGrabber> TMAppleScriptTrackInfoGrabber::initWithBundleId(const QString &bundleId)
{
    return madeWithScript(std::shared_ptr<TMAppleScriptTrackInfoGrabber>(new TMAppleScriptTrackInfoGrabber(bundleId)));
}

TMAppleScriptTrackInfoGrabber::~TMAppleScriptTrackInfoGrabber()
{
    // Done here and not left to the base destructor, because virtual calls made from there would
    // no longer reach this class's overrides.
    stopGrabbing();
    terminateGrabberTask();
}

QString TMAppleScriptTrackInfoGrabber::trackInfoNotificationName() const
{
    return QStringLiteral("com.rizudoza.vudoruza.") + m_uuid;
}

QString TMAppleScriptTrackInfoGrabber::description() const
{
    return QString::asprintf("<TMAppleScriptTrackInfoGrabber: %p %s>", static_cast<const void *>(this), qUtf8Printable(m_bundleId));
}

qint64 TMAppleScriptTrackInfoGrabber::helperProcessId() const
{
    return m_scriptTask ? m_scriptTask->processId() : 0;
}

double TMAppleScriptTrackInfoGrabber::helperInterval() const
{
    // A polling rate of 0.25 s gives 1 s here, while a rate of 5 s stays 5 s.
    return std::max(pollingRate(), kHelperMinimumInterval);
}

void TMAppleScriptTrackInfoGrabber::grabbingWillStart()
{
    // The observer exists before the helper starts, so a result posted right after launch is not
    // missed.
    m_resultObserver = std::make_unique<DistributedNotificationObserver>(
        trackInfoNotificationName(), [this](const QString &sender, const QVariantMap &userInfo) { trackInfoRecieved(sender, userInfo); });
    launchGrabberTask();
}

void TMAppleScriptTrackInfoGrabber::grabbingDidStop()
{
    // Results of a stopped grabber would be late ones: no one listens, and the helper ends.
    m_resultObserver.reset();
    terminateGrabberTask();
}

void TMAppleScriptTrackInfoGrabber::timerDidFire()
{
    // Measured against the helper's own interval: with a polling rate below its floor, two rates
    // pass before the helper's next run is even due.
    const std::chrono::duration<double> sinceLastGrab = std::chrono::steady_clock::now() - m_lastGrab;
    // With a polling rate of 0.25 s the limit is 2 s, with 5 s it is 10 s. The launch resets
    // m_lastGrab, so a new helper gets the full time before it is judged in turn.
    if (sinceLastGrab.count() > 2 * helperInterval()) {
        FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: no result for %.1f s, starting the helper again", qUtf8Printable(description()),
                     sinceLastGrab.count());
        launchGrabberTask();
    }
    TMTrackInfoGrabber::timerDidFire();
}

void TMAppleScriptTrackInfoGrabber::launchGrabberTask()
{
    // The old helper goes first, and what was learned about senders goes with it: those answers
    // were relative to the old process id, and a cached name would let its late results pass as
    // the new helper's.
    terminateGrabberTask();
    m_helperBusName.clear();
    m_otherSenders.clear();
    m_lastGrab = std::chrono::steady_clock::now();

    m_scriptTask = std::make_unique<QProcess>();
    QProcess *task = m_scriptTask.get();
    task->setProgram(helperProgramPath());
    // The helper reads these by position, so their order is part of the contract with it. The
    // polling rate is sent as it is, without the floor applied by helperInterval().
    task->setArguments({m_bundleId, m_scriptURL.toLocalFile(), trackInfoNotificationName(), distributedNotificationName(),
                        QString::number(pollingRate()), QString::number(QCoreApplication::applicationPid())});
    task->setStandardInputFile(QProcess::nullDevice());
    task->setStandardOutputFile(QProcess::nullDevice());
    task->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Captures the process and not the grabber, because terminateGrabberTask() may let the process
    // outlive this object. A helper ended by a signal is not a normal exit and logs nothing.
    QObject::connect(task, &QProcess::finished, task, [task](int exitCode, QProcess::ExitStatus exitStatus) {
        if (exitStatus != QProcess::NormalExit)
            return;
        const QString line = exitStatusLine(exitCode);
        if (!line.isEmpty())
            FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s", qUtf8Printable(line));
    });
    task->start();
    // Blocks the caller for up to 5 s. After a failure the task stays in place without running,
    // and the watchdog tries again once two intervals have passed.
    if (!task->waitForStarted(5000))
        FNLogError(QStringLiteral("Could not start %1: %2").arg(task->program(), task->errorString()));
}

void TMAppleScriptTrackInfoGrabber::terminateGrabberTask()
{
    if (!m_scriptTask)
        return;
    // From here the unique_ptr no longer owns the process; each path below must delete it or
    // arrange for its deletion.
    QProcess *task = m_scriptTask.release();
    m_helperBusName.clear();
    // A process that never started or has already ended won't emit finished again, so waiting for
    // that signal would leak it.
    if (task->state() == QProcess::NotRunning) {
        delete task;
        return;
    }
    // Not waited for here: the process goes away on its own once it has ended, or with the
    // application, which then kills and reaps it.
    task->setParent(QCoreApplication::instance());
    QObject::connect(task, &QProcess::finished, task, &QObject::deleteLater);
    task->terminate();
    // The process is the timer's context: if it ends and is deleted within the grace period, the
    // kill is never delivered to a dangling pointer.
    QTimer::singleShot(kTerminateGraceMs, task, [task] { task->kill(); });
}

bool TMAppleScriptTrackInfoGrabber::isFromHelper(const QString &sender)
{
    if (sender.isEmpty())
        return false;
    if (sender == m_helperBusName)
        return true;
    // Without a running helper the id is 0 and no sender can match, so the bus isn't asked.
    const qint64 helperPid = helperProcessId();
    if (helperPid <= 0 || m_otherSenders.contains(sender))
        return false;
    // The bus daemon vouches for which process a connection belongs to; the helper is ours.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
    ask << sender;
    // Blocks for up to 1 s, which is why both outcomes are remembered and a repeated sender is
    // normally answered from memory. An error or a timeout counts as "not ours".
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().call(ask, QDBus::Block, 1000);
    if (pid.isValid() && qint64(pid.value()) == helperPid) {
        m_helperBusName = sender;
        return true;
    }
    // Keeps the set from growing without limit when many connections post under this name;
    // forgetting costs only another question for each sender.
    if (m_otherSenders.size() >= kMaxOtherSenders)
        m_otherSenders.clear();
    m_otherSenders.insert(sender);
    return false;
}

void TMAppleScriptTrackInfoGrabber::trackInfoRecieved(const QString &sender, const QVariantMap &userInfo)
{
    if (!active())
        return;
    if (!isFromHelper(sender)) {
        FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: ignoring a result from %s, which is not our helper", qUtf8Printable(description()),
                     qUtf8Printable(sender));
        return;
    }
    // Set before the content is looked at: a script error still proves that the helper is alive,
    // so it must not trigger a restart.
    m_lastGrab = std::chrono::steady_clock::now();
    if (userInfo.isEmpty()) {
        gotNewTrackInformation(std::nullopt);
        return;
    }
    const QString grabUID = userInfo.value(VudoruzaHelper::grabUIDKey).toString();
    const QVariant descriptor = userInfo.value(VudoruzaHelper::descriptorDataKey);
    FN_DEBUG_LOG(TMVudoruzaDebugChannel, "%s: Script task completed: %s.", qUtf8Printable(grabUID),
                 descriptor.isValid() ? descriptor.toByteArray().left(200).constData() : "(null)");
    // The type is compared exactly, without conversion: a descriptor that is absent or of another
    // type is treated as a failed run and logged with its error dictionary.
    if (descriptor.metaType() == QMetaType::fromType<QByteArray>()) {
        if (const std::optional<TMTrackInformation> info = trackInfoFromDescriptor(descriptor.toByteArray()))
            gotNewTrackInformation(info);
        return;
    }
    const QVariantMap error = userInfo.value(VudoruzaHelper::errorDictionaryKey).toMap();
    FNLogError(QStringLiteral("executeWithAppleEvent returned error: %1")
                   .arg(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(error)).toJson(QJsonDocument::Compact))));
}

std::optional<TMTrackInformation> TMAppleScriptTrackInfoGrabber::trackInfoFromDescriptor(const QByteArray &descriptorData)
{
    // Checked before parsing, so an oversized result costs no parsing work.
    if (descriptorData.size() > VudoruzaHelper::maxResultBytes) {
        FNLogError(QStringLiteral("Descriptor type is not a list."));
        return std::nullopt;
    }
    // Wrapped in a list so that a bare null (nothing plays) reads as well as an object does.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + descriptorData + QByteArray("]"), &parseError);
    const QJsonArray values = document.array();
    // The wrapping could also make two values look valid: "{},{}" becomes a list of two and is
    // refused here, while "null" becomes a list of one and passes.
    if (parseError.error != QJsonParseError::NoError || values.size() != 1 || !(values.at(0).isObject() || values.at(0).isNull())) {
        FNLogError(QStringLiteral("Descriptor type is not a list."));
        return std::nullopt;
    }
    const QJsonObject result = values.at(0).toObject();
    // A null value converts to an empty object, so null and {} both leave here, without a log
    // line.
    if (result.isEmpty())
        return std::nullopt;

    TMTrackInformation info;
    info.setName(textItem(result, "name"));
    info.setArtist(textItem(result, "artist"));
    info.setAlbum(textItem(result, "album"));
    const QJsonValue length = result.value(QLatin1String("length"));
    if (length.isDouble()) {
        // Whole seconds: a fraction is cut off, a length no track has is held at the ends.
        const double seconds = std::clamp(length.toDouble(), 0.0, double(INT32_MAX));
        // 215.9 becomes 215 and -3 becomes 0. Clamping comes before the cast because converting a
        // double outside the int32_t range is undefined. A length that isn't a number leaves the
        // field unset.
        info.setLength(int32_t(seconds));
    }
    const QJsonValue artwork = result.value(QLatin1String("artwork"));
    // Base64 turns 3 bytes into 4 characters, so this bounds the text before it is decoded. For a
    // limit of 10 bytes it would be (10 / 3 + 1) * 4 = 16 characters, just what 10 bytes take with
    // padding.
    if (artwork.isString() && artwork.toString().size() <= (TMTrackInformation::maxArtworkBytes / 3 + 1) * 4) {
        // One invalid character rejects the whole picture instead of yielding damaged bytes; the
        // rest of the track information is still returned.
        const auto decoded = QByteArray::fromBase64Encoding(artwork.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && !decoded.decoded.isEmpty())
            info.setArtwork(decoded.decoded);
    }
    return info;
}
