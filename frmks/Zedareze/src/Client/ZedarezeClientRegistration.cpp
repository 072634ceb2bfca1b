// Registering unit instances with their host service: first attempts spaced per service, retries
// with a growing delay, a time limit per attempt, and a completion that runs exactly once.

#include "Client/ZedarezeClient.h"

#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUQueueAffinity.h"
#include "xpc/XPCError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Carries a registration through a chain of attempts at its host service and gives the caller one
// result. A flow holds the request and its completion; each attempt has its own one-shot guard,
// for which the reply, the time-out and the dropped connection compete. The next start time per
// service and the retry handlers are state of the client, used under its lock. Scheduling,
// time-outs and retries run on registrationQueue, and delayed steps hold the client weakly, so
// they do nothing once it is gone.
void registrationLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeClient>(function, [message] { return message; });
}

/// A reply the protocol allows but that carries no usable status: the state (or nil) and a
/// signed 32-bit number.
std::optional<std::pair<std::shared_ptr<const KSAUInitialState>, qint32>> registrationReply(const QVariantList &values)
{
    // Exactly two values are expected; any other count is refused here, so the at() calls below
    // stay in range.
    if (values.size() != 2)
        return std::nullopt;
    std::shared_ptr<const KSAUInitialState> state;
    // A null or invalid first value stands for nil and leaves the state empty. A value that is
    // present but of another class refuses the whole reply instead of passing as nil.
    if (!values.at(0).isNull() && values.at(0).isValid()) {
        state = XPCObjectCast<KSAUInitialState>(values.at(0));
        if (!state)
            return std::nullopt;
    }
    const QVariant &statusValue = values.at(1);
    bool ok = false;
    const double number = statusValue.toDouble(&ok);
    // Going through a double lets fractions, NaN, infinities and numbers beyond 32 bits be refused
    // before the cast: 7.0 becomes 7, while 1.5 and 2147483648 are refused. A double holds every
    // qint32 exactly, so no valid status is lost.
    if (!ok || !std::isfinite(number) || number != std::floor(number) || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return std::make_pair(state, qint32(number));
}

} // namespace

// Gives the seconds to wait after the given attempt failed, doubling from 0.25 up to a ceiling of
// 2: attempts 1, 2, 3 and 4 give 0.25, 0.5, 1 and 2. An attempt below 1 is treated like 1, because
// the exponent is held at zero.
double KSAURegistrationRetryDelay(int attempt)
{
    return std::min(0.25 * std::pow(2.0, std::max(attempt - 1, 0)), 2.0);
}

/// One registration from its start to its one completion.
struct ZedarezeClient::RegistrationFlow
{
    KSAURegistrationPtr registration;
    // Attempts with an equal key share one spacing, and their retry handlers are filed under it.
    HostServiceKey key;
    // Set only when the label yielded a key, so the proxy lookup and the key above speak of the
    // same service.
    std::optional<QString> hostServiceLabel;
    double rate = 0;
    quint32 channels = 0;
    QVariantMap settings;
    bool wait = false;
    // When set, a dropped connection ends the flow with KSAUErrorHostUnavailable instead of
    // leading to a retry.
    bool notifyOnInvalidation = false;
    // Seconds for one attempt, not for the whole flow.
    double timeout = 0;

    // The completion state: the caller's completion runs once, whoever gets there first.
    std::mutex lock;
    bool didComplete = false;
    KSAURegistrationCompletion completion;

    // Lets a delayed attempt see that the flow has ended. The answer can be outdated as soon as
    // the lock is released, so complete() makes its own check.
    bool completed()
    {
        std::lock_guard guard(lock);
        return didComplete;
    }

    // Moves the completion out under the lock but calls it after the release, so a callback that
    // comes back into this flow does not block on the lock. Later calls return without any effect,
    // whatever their status.
    void complete(std::shared_ptr<const KSAUInitialState> state, qint32 status)
    {
        KSAURegistrationCompletion callback;
        {
            std::lock_guard guard(lock);
            if (didComplete)
                return;
            didComplete = true;
            callback = std::move(completion);
        }
        // The failure is stored before the callback runs. registerWithRegistration looks at this
        // value first and, while it is not zero, answers without starting a flow.
        if (status != 0 && registration->descriptor())
            registration->descriptor()->setLastLoadError(status);
        if (callback)
            callback(std::move(state), status);
    }
};

/// One attempt: its reply, its time-out and its retry after a dropped connection race for the
/// guard; the first to pass it acts.
struct ZedarezeClient::RegistrationAttempt
{
    std::shared_ptr<RegistrationFlow> flow;
    // Counts from 1; compared with KSAURegistrationMaximumAttempts to choose between a retry and
    // the final failure.
    int number = 0;
    // Names this attempt's entry among the retry handlers of its service, so finishing it leaves
    // the handlers of other attempts in place.
    QUuid uuid = QUuid::createUuid();

    std::mutex lock;
    bool passed = false;

    QString description() const
    {
        const KSAURegistration &registration = *flow->registration;
        return (registration.descriptor() ? registration.descriptor()->description() : QStringLiteral("<no descriptor>"))
               + QLatin1Char(' ') + registration.uuid();
    }

    // Answers true once in the attempt's life. Whoever gets true has to see the attempt through to
    // a completion or a retry, because the others then drop out.
    bool pass()
    {
        std::lock_guard guard(lock);
        if (passed)
            return false;
        passed = true;
        return true;
    }
};

// The time of day, the delays and the blocking wait in this flow all go through this clock, so one
// set in the environment governs them together.
KSAUClientClock &ZedarezeClient::clock() const
{
    return m_environment.clock ? *m_environment.clock : *KSAUClientClock::system();
}

// Without a label the service key comes from the registration's descriptor.
void ZedarezeClient::registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                              const QVariantMap &settings, bool wait, bool validate,
                                              bool notifyOnInvalidation, KSAURegistrationCompletion completion)
{
    registerWithRegistration(registration, std::nullopt, rate, channels, settings, wait, validate, notifyOnInvalidation,
                             std::move(completion));
}

// Leaves notifyOnInvalidation off, so a dropped connection is retried while attempts remain.
void ZedarezeClient::registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                              const QVariantMap &settings, bool wait, bool validate,
                                              KSAURegistrationCompletion completion)
{
    registerWithRegistration(registration, std::nullopt, rate, channels, settings, wait, validate, false, std::move(completion));
}

void ZedarezeClient::registerWithRegistration(const KSAURegistrationPtr &registration, double rate, quint32 channels,
                                              const QVariantMap &settings, KSAURegistrationCompletion completion)
{
    registerWithRegistration(registration, std::nullopt, rate, channels, settings, false, false, false, std::move(completion));
}

// Fills in a flow, then either queues it and returns, or blocks until there is a result or the
// time allowance is used up. In the waiting case the completion runs on the calling thread before
// this returns. A null registration returns at once, without a completion call.
void ZedarezeClient::registerWithRegistration(const KSAURegistrationPtr &registration, const std::optional<QString> &hostServiceLabel,
                                              double rate, quint32 channels, const QVariantMap &settings, bool wait,
                                              bool validate, bool notifyOnInvalidation, KSAURegistrationCompletion completion)
{
    if (!registration)
        return;
    if (validate)
        registrationLog(QStringLiteral("register"), registration->description() + QStringLiteral(" validating..."));

    auto flow = std::make_shared<RegistrationFlow>();
    flow->registration = registration;
    // A label counts only if it yields a key; otherwise both the key and the label are set as if
    // none had been given.
    const std::optional<HostServiceKey> labelKey = hostServiceLabel ? hostServiceKey(*hostServiceLabel) : std::nullopt;
    flow->key = labelKey ? *labelKey : hostServiceKey(registration->descriptor());
    flow->hostServiceLabel = labelKey ? hostServiceLabel : std::nullopt;
    flow->rate = rate;
    flow->channels = channels;
    flow->settings = settings;
    flow->wait = wait;
    flow->notifyOnInvalidation = notifyOnInvalidation;
    // Read once, so all attempts of the flow and the caller's wait use the same limit.
    flow->timeout = KSAUDescriptor::instantiationTimeout();

    // An earlier load error is answered on the caller's thread before this returns, even when wait
    // is false, and nothing is queued.
    if (registration->descriptor() && registration->descriptor()->lastLoadError() != 0) {
        if (completion)
            completion(nullptr, KSAURegistrationStatusHasLoadError);
        return;
    }

    // Only this branch hands the caller's completion to the flow; the waiting branch keeps it and
    // calls it itself.
    if (!wait) {
        flow->completion = std::move(completion);
        registrationQueue->async([weakClient = weak_from_this(), flow] {
            if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
                client->startRegistrationFlow(flow);
        });
        return;
    }

    // The caller waits here (never on the registration queue) while the flow runs there; the
    // flow's later result, after the caller gave up, only fills the boxes.
    struct Boxes
    {
        std::mutex lock;
        std::shared_ptr<const KSAUInitialState> state;
        qint32 status = KSAUErrorTookTooLong;
        KSAUSignal done;
    };
    // Shared by this call and the flow's completion, so a result that arrives after the wait has
    // ended still finds the boxes alive.
    const auto boxes = std::make_shared<Boxes>();
    flow->completion = [boxes](std::shared_ptr<const KSAUInitialState> state, qint32 status) {
        {
            std::lock_guard guard(boxes->lock);
            boxes->state = std::move(state);
            boxes->status = status;
        }
        // Signalled after both values are stored, so the woken caller reads the finished pair.
        boxes->done.signal();
    };
    // This returns once the start is queued, not once the flow is done, because
    // startRegistrationFlow only enqueues; the actual waiting happens below.
    syncIfNeeded(*registrationQueue, [this, flow] { startRegistrationFlow(flow); });
    // The allowance is the attempt limit times the maximum number of attempts: with 4 attempts of
    // 5 seconds it would be 20 seconds. The spacing and retry delays are not added, so they use up
    // part of it.
    const bool answered = clock().wait(boxes->done, KSAURegistrationMaximumAttempts * flow->timeout);
    if (!completion)
        return;
    if (!answered) {
        completion(nullptr, KSAUErrorTookTooLong);
        return;
    }
    std::shared_ptr<const KSAUInitialState> state;
    qint32 status = 0;
    {
        std::lock_guard guard(boxes->lock);
        state = boxes->state;
        status = boxes->status;
    }
    completion(std::move(state), status);
}

// Enqueues even when it is already called on the queue, so the first attempt is scheduled from a
// queue step of its own.
void ZedarezeClient::startRegistrationFlow(const std::shared_ptr<RegistrationFlow> &flow)
{
    registrationQueue->async([weakClient = weak_from_this(), flow] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->scheduleRegistrationAttempt(flow, 1, KSAURegistrationAttemptSpacing);
    });
}

// Reserves the next free start time of the service and runs the attempt then. With a spacing of
// 0.5, three flows asking for the same service at the same moment would start after 0, 0.5 and 1
// second.
void ZedarezeClient::scheduleRegistrationAttempt(const std::shared_ptr<RegistrationFlow> &flow, int attempt, double spacing)
{
    const QDateTime now = clock().now();
    QDateTime start = now;
    {
        std::lock_guard guard(lock);
        const QDateTime next = nextRegistrationAttemptDates.value(flow->key);
        // A service without an entry yields an invalid date, and a date in the past no longer
        // holds anyone back; both leave the start at now.
        if (next.isValid() && next > now)
            start = next;
        // Counting from the start rather than from now is what lines up several callers. The read
        // above and this insert need the same lock hold, or two flows could take the same start
        // time.
        nextRegistrationAttemptDates.insert(flow->key, start.addMSecs(qint64(std::llround(spacing * 1000))));
    }
    clock().after(*registrationQueue, double(now.msecsTo(start)) / 1000.0, [weakClient = weak_from_this(), flow, attempt] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->performRegistrationAttempt(flow, attempt);
    });
}

// Waits out the delay for the failed attempt, then reserves a start time like a first attempt, so
// retries keep the spacing too. After attempt 2 fails, attempt 3 is scheduled 0.5 seconds later.
// The maximum is not checked here: callers must do that first.
void ZedarezeClient::retryRegistration(const std::shared_ptr<RegistrationFlow> &flow, int attempt)
{
    clock().after(*registrationQueue, KSAURegistrationRetryDelay(attempt), [weakClient = weak_from_this(), flow, attempt] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->scheduleRegistrationAttempt(flow, attempt + 1, KSAURegistrationAttemptSpacing);
    });
}

// Runs one attempt in a fixed order: find a proxy, file the retry handler, send the call, start
// the time limit. A flow that has completed meanwhile stops here, which ends a retry that was
// still waiting.
void ZedarezeClient::performRegistrationAttempt(const std::shared_ptr<RegistrationFlow> &flow, int number)
{
    if (flow->completed())
        return;
    auto attempt = std::make_shared<RegistrationAttempt>();
    attempt->flow = flow;
    attempt->number = number;
    registrationLog(QStringLiteral("performRegistrationAttempt"),
                    attempt->description() + QStringLiteral(" register attempt ") + QString::number(number) + QLatin1Char('/')
                        + QString::number(KSAURegistrationMaximumAttempts));

    // An asynchronous registration's set-up is queued behind this attempt, which finds no
    // connection yet and is retried after the first delay.
    const std::optional<XPCRemoteObjectProxy> proxy =
        registrationHostProxy(*flow->registration, flow->hostServiceLabel, flow->wait ? SetUp::Synchronous : SetUp::Asynchronous);
    // Nothing has been sent and no handler is filed yet, so this failure bypasses the guard. On
    // the last attempt the caller gets KSAUErrorHostUnavailable, unlike the time-out path, which
    // ends with KSAUErrorTookTooLong.
    if (!proxy) {
        invalidateConnection(flow->key, nullptr);
        if (number >= KSAURegistrationMaximumAttempts)
            flow->complete(nullptr, KSAUErrorHostUnavailable);
        else
            retryRegistration(flow, number);
        return;
    }

    {
        // Filed before the call is sent, so a connection lost during the call already finds the
        // handler. The handler keeps the attempt, and through it the flow, alive until it is
        // removed.
        std::lock_guard guard(lock);
        inFlightRegistrationRetryHandlers[flow->key].insert(attempt->uuid, [weakClient = weak_from_this(), attempt] {
            if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
                client->registrationConnectionDropped(attempt);
        });
    }
    const std::weak_ptr<ZedarezeClient> weakClient = weak_from_this();
    // A reply the protocol refuses (wrong class, broken frame) or a host that does not know the
    // call counts as no answer: the attempt fails now instead of at its time-out. A broken
    // connection is left to the retry that its invalidation runs.
    const XPCRemoteObjectProxy call = proxy->connection()->remoteObjectProxyWithErrorHandler([weakClient, attempt](const Error &error) {
        registrationLog(QStringLiteral("performRegistrationAttempt"),
                        attempt->description() + QStringLiteral(" register failed: ") + error.debugDescription());
        if (error.code() == NSXPCConnectionInterrupted || error.code() == NSXPCConnectionInvalid)
            return;
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->registrationQueue->async([weakClient, attempt] {
                if (const std::shared_ptr<ZedarezeClient> strong = weakClient.lock())
                    strong->registrationTimedOut(attempt);
            });
    });
    // The arguments follow the parts of the selector in order. The unsigned channels value is
    // widened to qint64, which holds each of its values unchanged.
    call.invoke(QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
                {XPCObjectValue(flow->registration), flow->rate, qint64(flow->channels), flow->settings},
                [weakClient, attempt](const QVariantList &values) {
                    const std::shared_ptr<ZedarezeClient> client = weakClient.lock();
                    if (!client)
                        return;
                    const auto reply = registrationReply(values);
                    // An unusable reply takes the time-out path, so it leads to a retry or, on the
                    // last attempt, to KSAUErrorTookTooLong.
                    if (!reply) {
                        registrationLog(QStringLiteral("performRegistrationAttempt"),
                                        attempt->description() + QStringLiteral(" register reply refused"));
                        client->registrationQueue->async([weakClient, attempt] {
                            if (const std::shared_ptr<ZedarezeClient> strong = weakClient.lock())
                                strong->registrationTimedOut(attempt);
                        });
                        return;
                    }
                    client->registrationReplied(attempt, reply->first, reply->second);
                });
    // This timer is not cancelled when a reply arrives; it then fails to pass the guard and does
    // nothing.
    clock().after(*registrationQueue, flow->timeout, [weakClient, attempt] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->registrationTimedOut(attempt);
    });
}

// Any status the host sends ends the flow without a retry, provided the reply wins the guard.
// KSAUErrorNotFound needs no win: it completes the flow even after a time-out has set up a retry,
// which then finds the flow completed.
void ZedarezeClient::registrationReplied(const std::shared_ptr<RegistrationAttempt> &attempt,
                                         std::shared_ptr<const KSAUInitialState> state, qint32 status)
{
    // The host could not find the unit: that holds whatever became of the attempt.
    if (status == KSAUErrorNotFound)
        attempt->flow->complete(state, status);
    if (!attempt->pass())
        return;
    // The guard is taken before this hop to the queue, so a time-out that runs in between cannot
    // start a retry as well.
    registrationQueue->async([weakClient = weak_from_this(), attempt, state = std::move(state), status] {
        const std::shared_ptr<ZedarezeClient> client = weakClient.lock();
        if (!client)
            return;
        client->removeRetryHandler(*attempt);
        // KSAUErrorNotFound was already delivered before the guard, so only the handler's removal
        // was left to do for it.
        if (status != KSAUErrorNotFound)
            attempt->flow->complete(state, status);
    });
}

// Ends an attempt that got no usable answer, whether its time ran out, its reply was refused or
// its call failed.
void ZedarezeClient::registrationTimedOut(const std::shared_ptr<RegistrationAttempt> &attempt)
{
    if (!attempt->pass())
        return;
    removeRetryHandler(*attempt);
    if (attempt->number >= KSAURegistrationMaximumAttempts)
        attempt->flow->complete(nullptr, KSAUErrorTookTooLong);
    else
        retryRegistration(attempt->flow, attempt->number);
}

// Reached through the handler filed under the service's key. With notifyOnInvalidation the caller
// hears of the drop at once, even if attempts remain; otherwise a drop counts like a time-out.
void ZedarezeClient::registrationConnectionDropped(const std::shared_ptr<RegistrationAttempt> &attempt)
{
    if (!attempt->pass())
        return;
    removeRetryHandler(*attempt);
    if (attempt->flow->notifyOnInvalidation)
        attempt->flow->complete(nullptr, KSAUErrorHostUnavailable);
    else if (attempt->number < KSAURegistrationMaximumAttempts)
        retryRegistration(attempt->flow, attempt->number);
    else
        attempt->flow->complete(nullptr, KSAUErrorTookTooLong);
}

void ZedarezeClient::removeRetryHandler(const RegistrationAttempt &attempt)
{
    std::lock_guard guard(lock);
    // Looked up with find, so a service without handlers does not gain an empty entry; a missing
    // service or uuid is simply ignored.
    const auto handlers = inFlightRegistrationRetryHandlers.find(attempt.flow->key);
    if (handlers != inFlightRegistrationRetryHandlers.end())
        handlers->remove(attempt.uuid);
}
