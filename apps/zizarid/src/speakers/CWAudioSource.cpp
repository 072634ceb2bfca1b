/*
 * Runs the capture behind the speakers as an audio graph: the node made for the current target
 * feeds a jack, the jack feeds the effects patch, and the result goes to the buffer consumer and
 * the level meters. The constructor builds everything after the jack first and then sets the
 * stored target, so changing the target swaps only the node in front of the jack, even while the
 * graph runs. Starting and stopping drive the graph, a statistics timer and an optional target
 * helper, and notifications from the source node can stop the source too. Errors pass through
 * customizeError before they are shown.
 */
#include "speakers/CWAudioSource.h"

#include "deriviru/LMKApplicationSourceNode.h"
#include "deriviru/LMKSystemAudioNode.h"
#include "deriviru/LMProcessSourceAudioPolicy.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "dovovuzorazkit2/LMLevelMetersNode.h"
#include "dovovuzorazkit2/LMSilenceDetectorNode.h"
#include "foundation/PropertyListSerialization.h"
#include "foundation/Timer.h"
#include "shell/CWAppController.h"
#include "shell/CWPermissionsManager.h"
#include "shell/CWPreferences.h"
#include "shell/CWStatisticsManager.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerAudioProcessor.h"
#include "speakers/GEPresetsList.h"
#include "speakers/SVDeviceSpeakerManager.h"
#include "speakers/CWAudioTargetHelper.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDesktopEntry.h"
#include "virirez/FNError.h"
#include "virirez/FNFileRef.h"
#include "virirez/FNSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QString kTargetKey = QStringLiteral("targetv2");
// Read when the newer key is absent. Saving writes the newer key alone, so an older stored form is
// converted by the next save.
const QString kOlderTargetKey = QStringLiteral("target");
const QString kEffectsPatchKey = QStringLiteral("effectsPatch");
const QString kRemoteControlFolder = QStringLiteral("RemoteControl");
constexpr size_t kMaximumDefaultApplications = 5;
/// How often the frames the capture threw away reach the statistics while the source runs.
constexpr double kDiscardedFramesInterval = 1.0;

QString tr(const char *text)
{
    return QCoreApplication::translate("CWAudioSource", text);
}

/// Where the application's own read-only resources are: compiled in.
QString resourceFolder()
{
    return QStringLiteral(":/zizarid");
}

// Asks the node by its concrete type, since the shared base class is not what carries the counter
// here. A null node fails each cast and counts as 0, so callers need not check.
uint64_t discardedFramesOf(const std::shared_ptr<LMInOutAudioNode> &node)
{
    if (auto system = std::dynamic_pointer_cast<LMKSystemAudioNode>(node))
        return system->discardedFrames();
    if (auto application = std::dynamic_pointer_cast<LMKApplicationSourceNode>(node))
        return application->discardedFrames();
    if (auto device = std::dynamic_pointer_cast<LMKAudioDeviceInputNode>(node))
        return device->discardedFrames();
    return 0;
}

/// A name made from another application's id becomes a file name: nothing that could leave the
/// folder or hide in it.
bool isSafeSourceID(const QString &sourceID)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]+$"));
    // "org.example.player" passes; an empty id, "a/b" and ".hidden" do not.
    return !sourceID.startsWith(QLatin1Char('.')) && pattern.match(sourceID).hasMatch();
}

/// The plain file `name` inside `folder`, when it really is there (not a link out of it).
QString plainFileInside(const QString &folder, const QString &name)
{
    const QFileInfo folderInfo(folder);
    if (!folderInfo.isDir())
        return QString();
    // Both sides are compared in canonical form. The folder may itself be reached through a link,
    // but a file that is a link to somewhere else resolves to another parent folder and is
    // refused: with the folder /a, an entry linking to /b/x gives /b, not /a.
    const QString canonicalFolder = folderInfo.canonicalFilePath();
    const QFileInfo file(QDir(folder).filePath(name));
    if (!file.isFile())
        return QString();
    const QString canonical = file.canonicalFilePath();
    if (canonical.isEmpty() || QFileInfo(canonical).path() != canonicalFolder)
        return QString();
    return canonical;
}

/// The application's own executable, to know a reference to this application by its program.
QString ownExecutable()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

bool isOwnApplication(const FNApplicationReference &reference)
{
    if (reference.bundleID() == CWZizaridBundleIdentifier)
        return true;
    // Canonical paths make a link to the program count as the program. The empty checks matter
    // because two paths that cannot be resolved would otherwise compare equal and make a stranger
    // look like this application.
    const QString own = ownExecutable();
    return !own.isEmpty() && !reference.executablePath().isEmpty() &&
           QFileInfo(reference.executablePath()).canonicalFilePath() == own;
}

/// The video player counts as part of this application when its program lies in the folder of
/// this application's own program (they were installed together).
bool isBundledVideoPlayer(const FNApplicationReference &reference)
{
    const QString own = ownExecutable();
    const QString program = QFileInfo(reference.executablePath()).canonicalFilePath();
    return !own.isEmpty() && !program.isEmpty() && QFileInfo(program).path() == QFileInfo(own).path();
}

/// The jack every source node feeds. While a new node takes over, both feed it for a cycle or
/// two: of the buffers of one cycle only the first goes on, so the speakers get one buffer every
/// cycle and never two. Render thread only.
class SourceJackNode : public LMInOutAudioNode
{
public:
    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *) override
    {
        // Two nodes may both deliver a buffer for sample time 4800: the first is written on, the
        // second returns here. m_passedAny is needed because m_lastTime starts at 0, and a first
        // buffer at time 0 would otherwise be taken for a repeat. Only equality is tested, so a
        // time that jumps backwards still passes.
        if (m_passedAny && buffer->sampleTime() == m_lastTime)
            return;
        m_passedAny = true;
        m_lastTime = buffer->sampleTime();
        writeAudio(buffer);
    }

private:
    bool m_passedAny = false;
    int64_t m_lastTime = 0;
};

/// The speaker audio processor as the source's consumer.
class ProcessorConsumer : public CWAudioSourceBufferConsumer
{
public:
    explicit ProcessorConsumer(std::shared_ptr<CWSpeakerAudioProcessor> processor) : m_processor(std::move(processor)) {}
    void processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer) override
    {
        m_processor->processAudioBuffer(buffer);
    }

private:
    const std::shared_ptr<CWSpeakerAudioProcessor> m_processor;
};

} // namespace

CWAudioSource::CWAudioSource(const QVariant &plist) : CWAudioSource(plist, Environment()) {}

CWAudioSource::CWAudioSource(const QVariant &plist, Environment environment) : m_environment(std::move(environment))
{
    const QVariantMap stored = plist.toMap();
    // The policy is set before setInitialTarget makes the first source node. It reads the
    // preferences through m_environment, which therefore has to be filled already.
    LMProcessSourceAudioPolicy::setDefaultSettings(applicationCapturePolicy());

    m_graph = std::make_unique<LMAudioGraph>(this);
    m_sourceJackNode = std::make_shared<SourceJackNode>();
    m_graph->addNode(m_sourceJackNode);

    // The patch gets the same preferences as the source, so when preferences are supplied in the
    // environment the move of older equaliser presets works on those and not on the shared ones.
    m_effectsPatch = std::make_shared<CWAudioEffectsPatch>(
        stored.value(kEffectsPatchKey), preferences(),
        m_environment.presets ? *m_environment.presets : GEPresetsList::sharedList());
    m_effectsPatch->addToGraph(*m_graph);
    m_effectsOutputJackNode = std::make_shared<LMInOutAudioNode>();
    m_graph->addNode(m_effectsOutputJackNode);
    m_effectsPatch->outputPort()->connectToInput(m_effectsOutputJackNode->input());

    m_outputLevelMetersNode = std::make_shared<LMLevelMetersNode>();
    m_graph->addNode(m_outputLevelMetersNode);
    // The callback captures this object, so the graph must be stopped before the object goes; the
    // destructor sees to that.
    m_callbackNode = std::make_shared<LMCallbackSinkAudioNode>(
        [this](LMCallbackSinkAudioNode *node, const std::shared_ptr<LMAudioBuffer> &buffer) {
            _callbackNode(node, buffer);
        });
    m_graph->addNode(m_callbackNode);

    // The path behind the jack is complete before there is a source node, so setTarget has one
    // connection to make.
    m_sourceJackNode->output()->connectToInput(m_effectsPatch->inputPort());
    // The consumer and the meters both hang on the jack after the effects, so the meters show the
    // level that is sent on, with balance, equaliser and gain applied.
    m_effectsOutputJackNode->output()->connectToInput(m_callbackNode->input());
    m_effectsOutputJackNode->output()->connectToInput(m_outputLevelMetersNode->input());

    // The manager is handed the bare graph pointer, so it must not outlive the graph.
    m_deviceSpeakerManager = std::make_unique<SVDeviceSpeakerManager>(m_graph.get(), m_effectsOutputJackNode);

    QVariant storedTarget = stored.value(kTargetKey);
    if (!storedTarget.isValid())
        storedTarget = stored.value(kOlderTargetKey);
    // A stored target that can't be read or isn't acceptable becomes the default target without an
    // alert, so the source has a target from here on.
    setInitialTarget(CWAudioTarget::targetWithPlistRepresentation(storedTarget));

    // The processor exists before audio flows: its thread is ready for the first buffer.
    if (!m_environment.consumer)
        m_environment.consumer = std::make_shared<ProcessorConsumer>(CWSpeakerAudioProcessor::sharedAudioProcessor());

    // Called once by hand for the setting as it is now; the observer below covers later changes.
    silenceDetectorDidChange();
    m_preferencesObserver.observe(CWPreferencesSilenceDetectorDidChangeNotification, &preferences(),
                                  [this](const Notification &) { silenceDetectorDidChange(); });
}

CWAudioSource::~CWAudioSource()
{
    // The observers go first: a notification raised while the graph stops would otherwise call
    // into an object being destroyed. The graph is stopped directly and not through stop(), so no
    // status change is posted from the destructor.
    m_preferencesObserver.removeAll();
    m_detectorObserver.removeAll();
    m_nodeObserver.removeAll();
    m_deviceObserver.removeAll();
    if (m_statisticsTimer)
        m_statisticsTimer->invalidate();
    m_graph->stop();
    // Released by hand while the graph still exists, because the manager was given a plain pointer
    // to it.
    m_deviceSpeakerManager.reset();
}

QVariantMap CWAudioSource::plistRepresentation() const
{
    QVariantMap plist;
    if (m_target)
        plist.insert(kTargetKey, m_target->plistRepresentation());
    plist.insert(kEffectsPatchKey, m_effectsPatch->plistRepresentation());
    return plist;
}

void CWAudioSource::willTerminate()
{
    stop();
}

CWPreferences &CWAudioSource::preferences() const
{
    return m_environment.preferences ? *m_environment.preferences : CWPreferences::sharedPrefs();
}

// Built afresh on each call, so a changed preference is picked up when a node is made and again
// when the source starts. A preference that was never set counts as false.
QVariantMap CWAudioSource::applicationCapturePolicy() const
{
    // The hidden preference is the user's way to keep capture to what plays on the default
    // output; the capture layer knows it only from here.
    return {
        {LMAudioPolicyContinuousFlowKey, true},
        {LMAudioPolicyCaptureInputs, false},
        {LMAudioPolicyLimitAppCaptureToDefaultOutput,
         preferences().defaults().boolForKey(LMAudioPolicyLimitAppCaptureToDefaultOutput).value_or(false)},
    };
}

// ---- targets

std::shared_ptr<CWAudioTarget> CWAudioSource::_defaultTarget()
{
    // An application target without an application: it stands for nothing selected, yet still gets
    // a source node like any other application target.
    return CWAudioTarget::applicationReferenceTarget(nullptr);
}

void CWAudioSource::setTarget(std::shared_ptr<CWAudioTarget> target)
{
    setTarget(std::move(target), false);
}

void CWAudioSource::setInitialTarget(std::shared_ptr<CWAudioTarget> target)
{
    setTarget(std::move(target), true);
}

// Judges a target before it is taken. The answer is the target itself, the default target in its
// place, or nothing, which means refused. An initial target is not refused: with no user choice to
// answer, it is quietly replaced by the default.
std::optional<std::shared_ptr<CWAudioTarget>>
CWAudioSource::acceptableTarget(std::shared_ptr<CWAudioTarget> target, bool isInitial) const
{
    const auto reference = target->applicationReference();
    // Only application targets with a bundle ID are examined further; system audio, devices and
    // the empty default target pass as they are.
    if (!target->isApplicationTarget() || !reference || reference->bundleID().isEmpty())
        return target;
    if (isOwnApplication(*reference)) {
        if (isInitial)
            return _defaultTarget();
        FNErrorWindow::registerAlertWithMessage(tr("Zizarid Can't Transmit Itself"),
                                                tr("Selecting Zizarid as an audio source is not valid."));
        return std::nullopt;
    }
    if (reference->bundleID() == CWZizaridVideoPlayerBundleIdentifier) {
        // A player whose path is missing or no longer exists falls back to the default target, for
        // a later choice as well as for the initial one, and without an alert.
        if (reference->path().isEmpty() || !QFileInfo::exists(reference->path()))
            return _defaultTarget();
        if (isBundledVideoPlayer(*reference)) {
            if (isInitial)
                return _defaultTarget();
            // There is no download of it to point to: the program has no web site.
            FNErrorWindow::registerAlertWithMessage(tr("Zizarid Video Player"),
                                                    tr("Zizarid Video Player can no longer be used as a source."));
            return std::nullopt;
        }
    }
    // Reached by ordinary applications, and by a video player whose program lies in another folder
    // than this one's.
    return target;
}

void CWAudioSource::setTarget(std::shared_ptr<CWAudioTarget> target, bool isInitial)
{
    if (!target)
        target = _defaultTarget();
    // This compares pointers: another object describing the same source still leads to a new node
    // and a notification.
    if (target == m_target)
        return;
    const auto accepted = acceptableTarget(std::move(target), isInitial);
    if (!accepted)
        return; // refused: the current target and its node stay
    target = *accepted;

    // The previous device is no longer of interest, whatever kind of target follows. Removal waits
    // until the new target is accepted, so a refused one leaves the current observation in place.
    m_deviceObserver.removeAll();
    if (target->isAudioDeviceTarget() && target->audioDevice())
        m_deviceObserver.observe(LMKAudioDeviceConnectedDidChangeNotification, target->audioDevice().get(),
                                 [this](const Notification &n) { audioDeviceConnectedDidChange(n); });

    // The old node's observers are removed before the swap. Otherwise its stopping, when it leaves
    // the graph further down, could reach sourceNodeDidStop and stop the whole source in the
    // middle of a change of target.
    m_nodeObserver.removeAll();
    auto node = _sourceNodeForTarget(target);
    if (node) {
        // Observed before the node joins the graph, since a running graph starts it at once and a
        // failure during that start would go unheard.
        m_nodeObserver.observe(LMAudioNodeDidStopNotification, node.get(),
                               [this](const Notification &n) { sourceNodeDidStop(n); });
        m_nodeObserver.observe(LMApplicationSourceNodeDidHijackTargetNotification, node.get(),
                               [this](const Notification &n) { sourceNodeDidHijackTarget(n); });
        // Started at once when the graph runs. Connected before the old node goes: a running
        // graph may render many cycles in a row (catching up with its clock) while nothing feeds
        // the jack, and each of them would be a buffer missing for the speakers.
        m_graph->addNode(node);
        node->output()->connectToInput(m_sourceJackNode->input());
    }

    m_target = target;
    if (m_sourceNode) {
        // The old node's count is banked before the node is let go: with 100 banked and 300 on the
        // old node, 400 is kept and the new node adds to it. Without this the total would fall at
        // each change of target.
        m_discardedByEarlierNodes += discardedFramesOf(m_sourceNode);
        m_graph->removeNode(m_sourceNode);
    }
    // This may be null when the target is of none of the known kinds; startWithForegroundLaunch
    // then reports an error instead of starting.
    m_sourceNode = node;

    // Posted last, when the target and its node are both in place, so an observer that asks the
    // source gets the new state.
    NotificationCenter::defaultCenter().postNotification(CWAudioSourceChangedTargetNotification, this);
}

// Makes a fresh, unconnected node for the target's kind; adding it to the graph and observing it
// is left to setTarget. A target of no known kind gives null.
std::shared_ptr<LMInOutAudioNode> CWAudioSource::_sourceNodeForTarget(const std::shared_ptr<CWAudioTarget> &target) const
{
    if (target->isSystemAudioTarget())
        return std::make_shared<LMKSystemAudioNode>();
    if (target->isApplicationTarget()) {
        auto node = LMKApplicationSource::applicationSourceNode();
        node->setTargetApplication(target->applicationReference());
        node->autoLoadAudioPolicyWithRequirements(applicationCapturePolicy());
        return node;
    }
    if (target->isAudioDeviceTarget()) {
        auto node = std::make_shared<LMKAudioDeviceInputNode>();
        node->setDevice(target->audioDevice());
        return node;
    }
    return nullptr;
}

std::shared_ptr<CWAudioTarget> CWAudioSource::targetForFile(const QString &path)
{
    return CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(path));
}

// ---- start and stop

bool CWAudioSource::startWithForegroundLaunch(bool foregroundLaunch)
{
    // A source that already runs answers success and ignores the launch flag, which matters only
    // for a start.
    if (m_isStarted)
        return true;
    if (!m_sourceNode) {
        // Not marked started: the next connect tries again rather than finding a source that
        // claims to run and delivers nothing.
        reportGraphError(Error(CWZizaridErrorDomain, CWZizaridErrorInternal,
                               {{NSLocalizedDescriptionKey, tr("Zizarid Internal Error")},
                                {NSLocalizedRecoverySuggestionErrorKey,
                                 tr("An internal error occurred. Please try again.\n\nIf the problem persists, "
                                    "contact Rizudoza Support for further assistance.")}}));
        return false;
    }
    // Set before the graph starts because stop() returns at once while this is false: a node that
    // fails during the start could then not stop the source.
    m_isStarted = true;
    if (auto application = std::dynamic_pointer_cast<LMKApplicationSourceNode>(m_sourceNode)) {
        // Both settings go in before the graph starts the node, so they hold for this start.
        application->setActivateOnLaunch(foregroundLaunch);
        // The hidden preference may have changed since the node was made.
        application->autoLoadAudioPolicyWithRequirements(applicationCapturePolicy());
    }
    m_graph->start();
    m_statisticsTimer = Timer::scheduledTimer(kDiscardedFramesInterval, true, [this](Timer &) { postDiscardedFrames(); });
    NotificationCenter::defaultCenter().postNotification(CWAudioSourceChangedStatusNotification, this);
    return true;
}

void CWAudioSource::stop()
{
    if (!m_isStarted)
        return;
    // Cleared first, so that if stopping the graph makes the node report its own stop, the nested
    // call to stop() returns at once instead of doing everything twice.
    m_isStarted = false;
    if (m_targetHelper) {
        m_targetHelper->stop();
        m_targetHelper.reset();
    }
    m_graph->stop();
    if (m_statisticsTimer) {
        m_statisticsTimer->invalidate();
        m_statisticsTimer.reset();
    }
    // Posted after the graph has stopped, to pick up the frames thrown away since the timer's last
    // tick.
    postDiscardedFrames();
    NotificationCenter::defaultCenter().postNotification(CWAudioSourceChangedStatusNotification, this);
}

// The total over all the nodes this source has had; starting and stopping do not reset it here.
uint64_t CWAudioSource::discardedFrames() const
{
    return m_discardedByEarlierNodes + discardedFramesOf(m_sourceNode);
}

void CWAudioSource::postDiscardedFrames()
{
    const uint64_t total = discardedFrames();
    // Only the growth is sent: with 120 already posted and a total of 150, 30 go out. The numbers
    // are unsigned, so without the test a smaller total would wrap to a huge one.
    if (total > m_discardedPosted)
        CWStatisticsManager::sharedManager().postCaptureDiscardedFrames(total - m_discardedPosted);
    // Also taken over when the total has dropped: after 150, a total of 40 sends nothing, and a
    // later 60 sends 20.
    m_discardedPosted = total;
}

void CWAudioSource::_callbackNode(LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &buffer)
{
    if (m_environment.consumer)
        m_environment.consumer->processAudioBuffer(buffer);
}

// ---- notifications

void CWAudioSource::sourceNodeDidStop(const Notification &notification)
{
    // Stopped before the error is reported, so the source already reads as stopped when a message
    // appears.
    stop();
    const QVariant error = notification.userInfo.value(QStringLiteral("error"));
    // A stop without an error, or with a value of another type, passes nothing on and no message
    // is shown.
    reportGraphError(error.canConvert<Error>() ? ErrorOr(error.value<Error>()) : std::nullopt);
}

void CWAudioSource::sourceNodeDidHijackTarget(const Notification &)
{
    auto node = std::dynamic_pointer_cast<LMKApplicationSourceNode>(m_sourceNode);
    // A source node of another kind fails the cast and gives 0, which is handled like an
    // application whose process isn't known.
    const qint64 pid = node ? node->targetPID() : 0;
    if (pid < 1) {
        FN_DEBUG_LOG(FNApplicationChannel, "Couldn't find pid for node %p", static_cast<void *>(node.get()));
        return;
    }
    if (auto helper = CWAudioTargetHelper::helperForAudioTarget(m_target, pid)) {
        // The earlier helper is stopped only once a new one has been made for the target, so two
        // never run together. stop() ends the helper along with the source.
        if (m_targetHelper)
            m_targetHelper->stop();
        m_targetHelper = helper;
        m_targetHelper->start();
    }
}

void CWAudioSource::audioDeviceConnectedDidChange(const Notification &)
{
    // The target stays the same object; the notification lets observers look again at a device
    // that has come or gone. The source isn't stopped here.
    NotificationCenter::defaultCenter().postNotification(CWAudioSourceChangedTargetNotification, this);
}

void CWAudioSource::silenceDetectorNodeDidReachLimit(const Notification &)
{
    // Long silence is no failure, so the source stops without a message.
    stop();
}

void CWAudioSource::silenceDetectorDidChange()
{
    // The limit is given to the detector when it is made, so each change of the settings drops the
    // old node and builds a new one, or none when the detector is off.
    if (m_silenceDetector) {
        m_detectorObserver.removeAll();
        m_graph->removeNode(m_silenceDetector);
        m_silenceDetector.reset();
    }
    CWPreferences &prefs = preferences();
    if (!prefs.useSilenceDetector())
        return;
    // The stored limit is multiplied by 60: a limit of 5 is handed over as 300.
    m_silenceDetector = std::make_shared<LMSilenceDetectorNode>(float(prefs.silenceDetectorLimit() * 60.0));
    m_graph->addNode(m_silenceDetector);
    // Connected to the jack in front of the effects, so the detector hears what was captured: a
    // volume turned down to zero in the effects patch isn't taken for silence.
    m_sourceJackNode->output()->connectToInput(m_silenceDetector->input());
    m_detectorObserver.observe(LMSilenceDetectorNodeDidReachLimitNotification, m_silenceDetector.get(),
                               [this](const Notification &n) { silenceDetectorNodeDidReachLimit(n); });
}

// ---- errors

void CWAudioSource::reportGraphError(const ErrorOr &error)
{
    if (!error)
        return;
    // No result means the error has been dealt with elsewhere, and no error window is opened.
    if (auto shown = customizeError(*error))
        FNErrorWindow::registerError(*shown);
}

// Turns an error of the graph into one worded for the user. It answers the error unchanged when
// there is nothing better to say, and nothing when another part of the application does the
// telling.
std::optional<Error> CWAudioSource::customizeError(const Error &error) const
{
    // The cause may be wrapped in a more general error, so the innermost known one is looked at;
    // an error without an underlying one serves as its own.
    const Error inner = error.underlyingError().value_or(error);
    QString domain = error.domain();
    qint64 code = error.code();
    // These two codes are treated as a missing source whatever the domain. Changing domain and
    // code here leads them into the case below, which supplies the text.
    if (inner.code() == -43 || inner.code() == -10814) {
        domain = LMKitErrorDomain;
        code = LMKitErrorSourceNotFound;
    }
    const auto reference = m_target ? m_target->applicationReference() : nullptr;
    const QString targetName = m_target ? m_target->humanReadableDescription() : QString();

    if (domain == LMKitErrorDomain) {
        switch (code) {
        case LMKitErrorCaptureNotPermitted:
            // The permissions manager explains a denied capture, so returning nothing keeps a
            // second message from appearing beside it.
            if (auto *controller = CWAppController::sharedController())
                if (auto *permissions = controller->permissionsManager())
                    permissions->handleDeniedPermissionWithType(
                        CWPermissionTypeAudioCapture,
                        FNStringWithFormat(tr("Zizarid Needs to Relaunch to Access \"%@\""), {targetName}));
            return std::nullopt;
        case LMKitErrorSourceNotFound: {
            // The name is the application's display name, or else the last part of its path:
            // without a display name, "/opt/player" is shown as "player". The placeholder stays
            // when there is no application or no path.
            QString name = QStringLiteral("(null)");
            if (reference && !reference->path().isEmpty())
                name = reference->displayName().isEmpty() ? QFileInfo(reference->path()).fileName()
                                                          : reference->displayName();
            QVariantMap info{
                {NSLocalizedDescriptionKey, tr("Zizarid Could Not Find the Selected Source")},
                {NSLocalizedRecoverySuggestionErrorKey,
                 FNStringWithFormat(tr("Zizarid was unable to locate \"%@\".\n\nPlease reselect it, using the \"Select "
                                       "Application\" option in the \"Source\" menu at the top of Zizarid’s main window."),
                                    {name})},
            };
            return Error(domain, code, info);
        }
        case LMKitErrorNoSourceSelected: {
            QVariantMap info{
                {NSLocalizedDescriptionKey, tr("No Source Selected")},
                {NSLocalizedRecoverySuggestionErrorKey,
                 tr("To begin transmitting, please make a selection in the \"Source\" menu at the top of Zizarid’s "
                    "main window.")},
                {FNErrorSupressesDetailsDisplay, true},
            };
            return Error(domain, code, info);
        }
        default:
            // The error itself is returned and not a rebuilt one, so its own description and
            // details survive.
            return error;
        }
    }
    if (domain == NSCocoaErrorDomain) {
        // The domain tested is the outer error's, but the code is the cause's. Other causes keep
        // their own wording.
        if (inner.code() != -10660)
            return error;
        const QString name = reference ? reference->displayName() : QString();
        QVariantMap info{
            {NSLocalizedDescriptionKey, FNStringWithFormat(tr("Zizarid Could Not Launch \"%@\""), {name})},
            {NSLocalizedRecoverySuggestionErrorKey,
             FNStringWithFormat(tr("The application \"%@\" is in the Trash, and cannot be launched."), {name})},
            {NSUnderlyingErrorKey, QVariant::fromValue(inner)},
        };
        return Error(domain, code, info);
    }
    // Here the outer error's own code decides, not that of the cause. The text names the target
    // twice from one argument, by its position.
    if (domain == NSOSStatusErrorDomain && code == -10829) {
        QVariantMap info{
            {NSLocalizedDescriptionKey, tr("The Source Application Cannot Be Launched")},
            {NSLocalizedRecoverySuggestionErrorKey,
             FNStringWithFormat(tr("It appears %1$@ is open in another user session. You will need to quit %1$@ there "
                                   "before audio can be grabbed from it in this user session."),
                                {targetName})},
        };
        return Error(domain, code, info);
    }
    return error;
}

bool CWAudioSource::attemptRecoveryFromError(const Error &, int)
{
    // A capture that was not permitted is the permissions window's to explain (it asks again);
    // there is no article on the web to open.
    return true;
}

// ---- resources

std::shared_ptr<FNFileRef> CWAudioSource::remoteControlHandlerScript() const
{
    // The resource folder is passed as empty, which skips it: only the RemoteControl folder under
    // the user's data folder is searched. Without a target the id is empty and the answer is null.
    return remoteControlHandlerScript(m_target ? m_target->sourceID() : QString(), QString(),
                                      FNXDGDataHome() + QStringLiteral("/zizarid"));
}

std::shared_ptr<FNFileRef> CWAudioSource::remoteControlHandlerScript(const QString &sourceID,
                                                                     const QString &resourceFolder,
                                                                     const QString &supportFolder)
{
    // Checked before a path is built, since the id becomes part of the file name.
    if (sourceID.isEmpty() || !isSafeSourceID(sourceID))
        return nullptr;
    const QString name = QStringLiteral("dacp.%1").arg(sourceID);
    // The folders are tried in order and the first hit wins, so a script in the resource folder
    // goes before one of the same name in the support folder. The id "org.example.player" is
    // looked up as "RemoteControl/dacp.org.example.player".
    for (const QString &base : {resourceFolder, supportFolder}) {
        if (base.isEmpty())
            continue;
        const QString found = plainFileInside(QDir(base).filePath(kRemoteControlFolder), name);
        if (!found.isEmpty())
            return FNFileRef::refWithPath(found);
    }
    return nullptr;
}

QStringList CWAudioSource::defaultApplicationPaths()
{
    return defaultApplicationPaths(QDir(resourceFolder()).filePath(QStringLiteral("DefaultApps.plist")));
}

QStringList CWAudioSource::defaultApplicationPaths(const QString &listPath)
{
    QFile file(listPath);
    // A list that can't be opened simply means no default applications.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QVariant list = PropertyListSerialization::propertyListWithData(file.readAll());
    QStringList paths;
    for (const QVariant &entry : list.toList()) {
        const QUrl found = FNURLForApplicationOnBootVolume(entry.toString());
        // An application that isn't found doesn't use up a place. From a list of eight of which
        // only the second is missing, the first, third, fourth, fifth and sixth are returned, so
        // the order of the list sets the preference.
        if (found.isEmpty())
            continue;
        paths.append(found.toLocalFile());
        if (size_t(paths.size()) >= kMaximumDefaultApplications)
            break;
    }
    return paths;
}
