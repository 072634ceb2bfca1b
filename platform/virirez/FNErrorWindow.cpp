/*
 * Builds presentations from errors and alerts, hands them to the presenter in use and takes the
 * user's answer back. Registration fills a presentation, admit numbers it and files a pending
 * entry, and deliver moves it to the application's thread; dismiss later looks the number up to
 * release the kind, store a silencing and run the recovery. The pending table, the open kinds and
 * the presenters share one mutex, while changes to the stored list of silenced identifiers take
 * another. Logging, presenting and recovery run with the state mutex released, so they may call
 * back into the window.
 */
#include "virirez/FNErrorWindow.h"

#include "virirez/FNError.h"
#include "virirez/FNLogError.h"

#include "foundation/HandOff.h"
#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QThread>

#include <map>

namespace {

// What dismiss needs once the user has answered. The delegate is held weakly, so an open
// presentation does not keep it alive.
struct Pending {
    Error error;
    std::weak_ptr<FNErrorRecoveryAttempter> delegate;
    QString kind; ///< non-empty while it holds back its kind
};

/// The one open presentation of a kind, and how often that kind came again meanwhile.
struct OpenKind {
    // Tells dismiss whether the presentation being closed is the one that opened the kind.
    quint64 identifier = 0;
    quint64 repeats = 0;
    // Log text of the first presentation, kept for the line written on closing because Pending
    // does not hold it.
    QString text;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<FNErrorPresenter> presenter;
    // Exists from the start, so presenter() has something to return before any presenter is
    // installed.
    std::shared_ptr<FNErrorPresenter> headless = std::make_shared<FNHeadlessErrorPresenter>();
    std::map<quint64, Pending> pending;
    std::map<QString, OpenKind> openKinds;
    // Starts at 1, which leaves 0, the default in a presentation, to mean that none was assigned.
    quint64 nextIdentifier = 1;
};

State &state()
{
    static State s;
    return s;
}

// The silenced identifiers live in the application's preferences, under the key they have always
// had there; the lock keeps two silencings at once from losing one.
const QString kSilencedKey = QStringLiteral("FNSuppressedAlerts");

std::mutex &silencedMutex()
{
    static std::mutex m;
    return m;
}

QStringList storedSilenced()
{
    return UserDefaults::standardUserDefaults().objectForKey(kSilencedKey).toStringList();
}

// Normalises before writing: "b", "", "a", "b" is stored as "a", "b". An empty result removes the
// key instead of storing an empty list. Callers hold silencedMutex().
void storeSilenced(QStringList identifiers)
{
    identifiers.removeAll(QString());
    identifiers.sort();
    identifiers.removeDuplicates();
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    if (identifiers.isEmpty())
        defaults.removeObjectForKey(kSilencedKey);
    else
        defaults.setObject(identifiers, kSilencedKey);
}

// On the application's thread, or with no application, the presenter runs before this returns;
// from another thread the call is queued.
void deliver(FNErrorPresentation presentation)
{
    auto show = [presentation = std::move(presentation)] {
        // The presenter is looked up when this runs, not when it is queued, so one installed in
        // between receives the presentation.
        FNErrorWindow::presenter()->present(presentation);
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        QMetaObject::invokeMethod(app, foundation::handOff(std::move(show)), Qt::QueuedConnection);
    else
        show();
}

/// The presentation's text as one log line.
QString logText(const FNErrorPresentation &p)
{
    return p.informativeText.isEmpty() ? p.messageText : p.messageText + QStringLiteral(" - ") + p.informativeText;
}

/// Takes an identifier for `p` and records it as pending; false (and the repeat counted) when `p`
/// is of a kind held back by an open one.
bool admit(FNErrorPresentation &p, Pending entry, const QString &kind)
{
    // Stays 0 for a presentation without a kind and for the first of its kind; both are admitted
    // below.
    quint64 repeats = 0;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        if (!kind.isEmpty()) {
            const auto open = s.openKinds.find(kind);
            if (open != s.openKinds.end())
                repeats = ++open->second.repeats;
        }
        if (repeats == 0) {
            p.identifier = s.nextIdentifier++;
            if (!kind.isEmpty()) {
                // The kind is recorded in both tables under the same lock, so another thread
                // registering the same kind sees either no open one or a complete entry.
                s.openKinds[kind] = OpenKind{p.identifier, 0, logText(p)};
                entry.kind = kind;
            }
            s.pending.emplace(p.identifier, std::move(entry));
            return true;
        }
    }
    // Every repeat is counted, but only the 1st, 2nd, 4th, 8th... is written: a peer that causes
    // it a hundred thousand times gets seventeen lines.
    if ((repeats & (repeats - 1)) == 0)
        FNLogError(QStringLiteral("Not shown, one like it is open (%1 times now): %2").arg(repeats).arg(logText(p)));
    return false;
}

QString joined(const QStringList &parts)
{
    QStringList nonEmpty;
    for (const QString &p : parts)
        if (!p.isEmpty())
            nonEmpty << p;
    return nonEmpty.join(QStringLiteral("\n\n"));
}

} // namespace

void FNLogErrorPresentation(const FNErrorPresentation &presentation)
{
    if (presentation.error)
        FNLogError(*presentation.error);
    else
        FNLogError(QStringLiteral("Alert: %1 - %2").arg(presentation.messageText, presentation.informativeText));
}

void FNHeadlessErrorPresenter::present(const FNErrorPresentation &presentation)
{
    FNLogErrorPresentation(presentation);
    std::lock_guard lock(m_mutex);
    m_presentations.push_back(presentation);
}

std::vector<FNErrorPresentation> FNHeadlessErrorPresenter::presentations() const
{
    std::lock_guard lock(m_mutex);
    return m_presentations;
}

void FNHeadlessErrorPresenter::clear()
{
    std::lock_guard lock(m_mutex);
    m_presentations.clear();
}

void FNErrorWindow::registerError(const Error &error)
{
    registerError(error, FNErrorWindowOptionNone, {});
}

void FNErrorWindow::registerError(const Error &error, FNErrorWindowOptions options,
                                  std::weak_ptr<FNErrorRecoveryAttempter> delegate)
{
    const QVariantMap &info = error.userInfo();
    FNErrorPresentation p;
    p.error = error;
    // The user info can add the warning flag but does not clear one the caller passed.
    p.options = options | (info.value(FNErrorIsWarning).toBool() ? FNErrorWindowOptionWarning : FNErrorWindowOptionNone);
    p.dontShowAgainIdentifier = info.value(FNErrorDontShowAgain).toString();
    p.showsDetails = !info.value(FNErrorSupressesDetailsDisplay).toBool();
    p.recoveryOptions = info.value(NSLocalizedRecoveryOptionsErrorKey).toStringList();
    const QString title = error.title();
    const QString description = error.localizedDescription();
    const QString suggestion = info.value(NSLocalizedRecoverySuggestionErrorKey).toString();
    // With a title, the description moves down into the body: title "T", description "D" and
    // suggestion "S" give headline "T" and body "D", a blank line, "S". An empty part leaves no
    // gap.
    if (!title.isEmpty()) {
        p.messageText = title;
        p.informativeText = joined({description, suggestion});
    } else {
        p.messageText = description;
        p.informativeText = suggestion;
    }
    // Checked before admit, so a silenced error takes no identifier, opens no kind and is not
    // counted as a repeat.
    if (isSilenced(p.dontShowAgainIdentifier))
        return;
    // The "error" and "alert" prefixes keep an alert's message from matching an error's kind.
    const QString kind = (options & FNErrorWindowOptionOnePerKind)
        ? QStringLiteral("error %1 %2").arg(error.domain()).arg(error.code())
        : QString();
    // admit writes the identifier into p, so it has to run before p is moved on to deliver.
    if (admit(p, Pending{error, std::move(delegate), {}}, kind))
        deliver(std::move(p));
}

void FNErrorWindow::registerAlertWithMessage(const QString &message, const QString &informativeText, FNErrorWindowOptions options)
{
    FNErrorPresentation p;
    p.messageText = message;
    p.informativeText = informativeText;
    p.showsDetails = false;
    p.options = options;
    // Only the message makes the kind: alerts with the same message but different informative text
    // count as repeats.
    const QString kind = (options & FNErrorWindowOptionOnePerKind) ? QStringLiteral("alert ") + message : QString();
    if (admit(p, Pending{}, kind))
        deliver(std::move(p));
}

void FNErrorWindow::dismiss(quint64 identifier, int optionIndex, bool dontShowAgain)
{
    Pending entry;
    OpenKind closed;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.pending.find(identifier);
        if (it == s.pending.end())
            return;
        // Taking the entry out under the lock is what makes a second dismissal of the same
        // identifier return above, so recovery is not attempted twice.
        entry = std::move(it->second);
        s.pending.erase(it);
        // An entry without a kind finds nothing here, since admit stores no empty kind. The
        // identifier is compared because setPresenter clears the kinds: a newer presentation may
        // have opened the same kind since, and closing the old one must not release it.
        if (const auto open = s.openKinds.find(entry.kind); open != s.openKinds.end() && open->second.identifier == identifier) {
            closed = std::move(open->second);
            s.openKinds.erase(open);
        }
    }
    if (closed.repeats > 0)
        FNLogError(QStringLiteral("Closed; %1 more like it were not shown: %2").arg(closed.repeats).arg(closed.text));
    const QVariantMap &info = entry.error.userInfo();
    if (dontShowAgain)
        silence(info.value(FNErrorDontShowAgain).toString());
    // With two options, indexes 0 and 1 go on to recovery, while -1 or 2 ends here. A plain alert
    // has no options, so its "OK" at index 0 ends here too, after any silencing is stored.
    const qsizetype optionCount = info.value(NSLocalizedRecoveryOptionsErrorKey).toStringList().size();
    if (optionIndex < 0 || optionIndex >= optionCount)
        return;
    // The locked pointer keeps the delegate alive during the recovery call. The attempter in the
    // user info is used when the delegate was not given or is gone.
    std::shared_ptr<FNErrorRecoveryAttempter> attempter = entry.delegate.lock();
    if (!attempter)
        attempter = info.value(NSRecoveryAttempterErrorKey).value<std::shared_ptr<FNErrorRecoveryAttempter>>();
    if (attempter)
        attempter->attemptRecoveryFromError(entry.error, optionIndex);
}

void FNErrorWindow::setPresenter(std::shared_ptr<FNErrorPresenter> presenter)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.presenter = std::move(presenter);
    // The pending entries stay, so presentations of the former presenter can still be dismissed
    // and recovered.
    s.openKinds.clear();
}

std::shared_ptr<FNErrorPresenter> FNErrorWindow::presenter()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.presenter ? s.presenter : s.headless;
}

QStringList FNErrorWindow::dontShowAgainIdentifiers()
{
    QStringList list = storedSilenced();
    list.sort();
    return list;
}

void FNErrorWindow::setDontShowAgainIdentifiers(const QStringList &identifiers)
{
    std::lock_guard lock(silencedMutex());
    storeSilenced(identifiers);
}

bool FNErrorWindow::isSilenced(const QString &identifier)
{
    return !identifier.isEmpty() && storedSilenced().contains(identifier);
}

void FNErrorWindow::silence(const QString &identifier)
{
    if (identifier.isEmpty())
        return;
    std::lock_guard lock(silencedMutex());
    QStringList identifiers = storedSilenced();
    if (identifiers.contains(identifier))
        return;
    storeSilenced(identifiers << identifier);
}
