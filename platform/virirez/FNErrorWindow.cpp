#include "virirez/FNErrorWindow.h"

#include "virirez/FNError.h"
#include "virirez/FNLogError.h"

#include "foundation/HandOff.h"

#include <QCoreApplication>
#include <QThread>

#include <map>

namespace {

struct Pending {
    Error error;
    std::weak_ptr<FNErrorRecoveryAttempter> delegate;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<FNErrorPresenter> presenter;
    std::shared_ptr<FNErrorPresenter> headless = std::make_shared<FNHeadlessErrorPresenter>();
    std::map<quint64, Pending> pending;
    QSet<QString> silenced;
    quint64 nextIdentifier = 1;
};

State &state()
{
    static State s;
    return s;
}

void deliver(FNErrorPresentation presentation)
{
    auto show = [presentation = std::move(presentation)] {
        FNErrorWindow::presenter()->present(presentation);
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        QMetaObject::invokeMethod(app, foundation::handOff(std::move(show)), Qt::QueuedConnection);
    else
        show();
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
    p.options = options;
    p.dontShowAgainIdentifier = info.value(FNErrorDontShowAgain).toString();
    p.showsDetails = !info.value(FNErrorSupressesDetailsDisplay).toBool();
    p.recoveryOptions = info.value(NSLocalizedRecoveryOptionsErrorKey).toStringList();
    const QString title = error.title();
    const QString description = error.localizedDescription();
    const QString suggestion = info.value(NSLocalizedRecoverySuggestionErrorKey).toString();
    if (!title.isEmpty()) {
        p.messageText = title;
        p.informativeText = joined({description, suggestion});
    } else {
        p.messageText = description;
        p.informativeText = suggestion;
    }
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        if (!p.dontShowAgainIdentifier.isEmpty() && s.silenced.contains(p.dontShowAgainIdentifier))
            return;
        p.identifier = s.nextIdentifier++;
        s.pending.emplace(p.identifier, Pending{error, std::move(delegate)});
    }
    deliver(std::move(p));
}

void FNErrorWindow::registerAlertWithMessage(const QString &message, const QString &informativeText)
{
    FNErrorPresentation p;
    p.messageText = message;
    p.informativeText = informativeText;
    p.showsDetails = false;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        p.identifier = s.nextIdentifier++;
        s.pending.emplace(p.identifier, Pending{});
    }
    deliver(std::move(p));
}

void FNErrorWindow::dismiss(quint64 identifier, int optionIndex, bool dontShowAgain)
{
    Pending entry;
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        auto it = s.pending.find(identifier);
        if (it == s.pending.end())
            return;
        entry = std::move(it->second);
        s.pending.erase(it);
        const QString silence = entry.error.userInfo().value(FNErrorDontShowAgain).toString();
        if (dontShowAgain && !silence.isEmpty())
            s.silenced.insert(silence);
    }
    const QVariantMap &info = entry.error.userInfo();
    const qsizetype optionCount = info.value(NSLocalizedRecoveryOptionsErrorKey).toStringList().size();
    if (optionIndex < 0 || optionIndex >= optionCount)
        return;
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
}

std::shared_ptr<FNErrorPresenter> FNErrorWindow::presenter()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.presenter ? s.presenter : s.headless;
}

QStringList FNErrorWindow::dontShowAgainIdentifiers()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    QStringList list(s.silenced.begin(), s.silenced.end());
    list.sort();
    return list;
}

void FNErrorWindow::setDontShowAgainIdentifiers(const QStringList &identifiers)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.silenced = QSet<QString>(identifiers.begin(), identifiers.end());
}
