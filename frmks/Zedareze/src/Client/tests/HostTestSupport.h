#pragma once
// What the connection and registration tests share: a clock moved by hand, a scripted host at
// the other end of a real socket pair, and a client whose "launch" of a host service hands the
// host its end.

#include "ClientTestSupport.h"

#include "Client/KSAUConnectionThread.h"
#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUInitialState.h"

#include <deque>
#include <functional>

namespace zedareze::client_test {

/// Time that moves only when told; queued work becomes due as it passes.
class ManualClock : public KSAUClientClock
{
public:
    QDateTime now() const override;
    void after(DispatchQueue &queue, double seconds, DispatchQueue::Block block) override;
    bool wait(KSAUSignal &signal, double seconds) override;

    /// Moves time on by `seconds`, running what comes due in order, each on its queue, waiting for
    /// that queue after each.
    void advance(double seconds);
    /// Seconds since the clock was made.
    double elapsed() const;
    /// Every delay asked for so far, in order.
    QList<double> delays() const;

private:
    struct Due
    {
        qint64 at;
        quint64 order;
        DispatchQueue *queue;
        DispatchQueue::Block block;
    };
    mutable std::mutex m_mutex;
    const QDateTime m_start = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    qint64 m_offset = 0; // milliseconds
    quint64 m_order = 0;
    std::vector<Due> m_due;
    QList<double> m_delays;
};

/// The host's side of the host-service connection, answering registrations as scripted.
class FakeHost : public XPCExportedObject, public std::enable_shared_from_this<FakeHost>
{
public:
    enum class Answer {
        Status,       // nil state and the scripted status
        State,        // an initial state and status 0
        Never,        // kept; answered only by `answerKept`
        WrongClass,   // a value of a class the protocol does not allow
        OutOfRange,   // a status that is no 32-bit number
    };
    struct Script
    {
        Answer answer = Answer::Status;
        qint64 status = 0;
    };

    /// The host's connections run on `thread`, which must outlive the host (a call under way may
    /// hold the host's last reference).
    FakeHost(ManualClock *clock, KSAUConnectionThread &thread) : m_clock(clock), m_thread(thread) {}
    /// What the next registrations get, in order; once used up, `fallback`.
    void script(std::deque<Script> scripts, Script fallback = {Answer::Never, 0});
    /// Takes the host end of a connection; the connection runs on the host's own thread.
    void attach(UniqueFd hostEnd);
    /// Closes every connection from the host's side, as a host that ends would.
    void dropConnections();

    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;

    /// Clock times (seconds) at which registration calls arrived.
    QList<double> registrationTimes() const;
    QStringList selectors() const;
    int connections() const;
    /// Answers every kept registration with a nil state and `status`.
    void answerKept(qint64 status);
    /// How view requests are answered: State (a window state), WrongClass, or Never.
    void setViewAnswer(Answer answer);
    /// Asks the client, over the first connection, to sample `pid`.
    void requestSample(qint64 pid);

private:
    ManualClock *m_clock;
    KSAUConnectionThread &m_thread;
    mutable std::mutex m_mutex;
    std::deque<Script> m_scripts;
    Script m_fallback;
    std::vector<std::shared_ptr<XPCConnection>> m_connections;
    QList<double> m_registrationTimes;
    QStringList m_selectors;
    std::vector<XPCReplyBlock> m_kept;
    Answer m_viewAnswer = Answer::State;
};

/// What a completion was called with, and how often.
struct Outcome
{
    mutable std::mutex mutex;
    int calls = 0;
    qint32 status = 0;
    std::shared_ptr<const KSAUInitialState> state;

    KSAURegistrationCompletion completion();
    int count() const;
    qint32 lastStatus() const;
    bool hasState() const;
};

/// A client that runs inside the daemon path, whose launches of a host service are counted and
/// reach the fake host (or nothing while the host is unreachable).
struct HostFixture
{
    /// `customize` adjusts the client's environment before the client is made.
    explicit HostFixture(const std::function<void(ZedarezeClientEnvironment &)> &customize = {});
    ~HostFixture();

    BundleFolder folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    KSAUConnectionThread hostThread;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(clock.get(), hostThread);
    std::atomic<int> launches{0};
    std::atomic<bool> reachable{true};
    /// Runs inside a launch, before the connection is handed back (the race tests use it).
    std::function<void()> duringLaunch;
    std::shared_ptr<ZedarezeClient> client;

    /// A fresh unit, so that no load error of another test sticks to it.
    KSAURegistrationPtr registration(bool liveParameters = false);
    HostServiceKey key(const KSAURegistrationPtr &registration) const;
    /// A fresh unit registered (without waiting) over a connection made first, its first attempt
    /// run: the call is on its way to the host.
    KSAURegistrationPtr registerConnected(Outcome &outcome, bool notifyOnInvalidation = false);
    /// Waits until the registration queue has run everything queued so far.
    void drain();
};

} // namespace zedareze::client_test
