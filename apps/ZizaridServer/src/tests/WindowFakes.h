/*
 * Imitates the application around the main window: public fields hold what the window reads, and
 * its requests are appended to lists, so a test sets the fields, acts, then compares the lists.
 * WindowDelegate owns the sender manager and the remote-control fake and hands both out by
 * reference; speaker clients come in through the manager's fields. Requests recorded as text do
 * not change the state they ask about, so a test makes that change itself. Time runs separately:
 * timers made by the clock's scheduler fire inside advance, on the caller's stack.
 */
#pragma once
// What the main window's tests share: a linked sender with speakers and sources, a delegate that
// the test sets the receive state and session of, preferences of the test's own, and a clock that
// fires the window's timers only when the test moves it on.

#include "ControllerFakes.h"
#include "SVSPreferences.h"
#include "mainwindow/SVSMainWindowController.h"

#include "foundation/UserDefaults.h"

#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace windowtest {

/// A sender whose speakers, sources and remote-control abilities the test sets.
class SpeakerClient final : public FakeClient
{
public:
    explicit SpeakerClient(const QString &name) : FakeClient(name, name) {}
    bool canRemoteControl() const override { return remoteControl; }
    bool isUpgradableVersion() const override { return upgradable; }
    SVSRemoteSpeakerList remoteSpeakerList() const override { return speakers; }
    std::optional<SVSAudioSourceList> sourceList() const override { return sources; }
    void setSpeakerVolume(double volume, const QString &identifier) override
    {
        // Logged only; the speaker's entry in speakers keeps its old volume. A volume of 0.5 for
        // "den" reads "volume 0.5 den". The identifier is filled in last, so a percent sign in it
        // is not taken for a placeholder.
        calls << QStringLiteral("volume %1 %2").arg(volume).arg(identifier);
    }
    void selectSource(const SVSAudioSource &source) override { calls << QStringLiteral("source ") + source.identifier(); }

    /// Adds a speaker as the sender reports it.
    void addSpeaker(const QString &identifier, const QString &name, const QString &type, bool connected = false,
                    double volume = 0.5)
    {
        speakers.addSpeakers({QVariantMap{{QStringLiteral("longIdentifier"), identifier},
                                          {QStringLiteral("name"), name},
                                          {QStringLiteral("type"), type},
                                          {QStringLiteral("password"), false},
                                          {QStringLiteral("connected"), connected},
                                          {QStringLiteral("volume"), volume}}});
    }
    /// The sender says the speaker is (not) playing now.
    void setConnected(const QString &identifier, bool connected)
    {
        // The identifier has to match one given to addSpeaker, as nothing else in this map names
        // the speaker.
        speakers.changeSpeakerConnected(
            {{QStringLiteral("longIdentifier"), identifier}, {QStringLiteral("connected"), connected}});
    }

    bool remoteControl = true, upgradable = false;
    SVSRemoteSpeakerList speakers;
    std::optional<SVSAudioSourceList> sources;
};

/// The senders on the network, as the window reads them.
class WindowManager final : public SVSZizaridManagerInterface
{
public:
    void start() override {}
    void stop() override {}
    std::shared_ptr<SVSZizaridClientInterface> currentZizarid() const override { return linked; }
    // The flag is ignored: closed senders appear if the test put them in browsed.
    QList<std::shared_ptr<SVSZizaridClientInterface>> zizaridsIncludingClosed(bool) const override { return browsed; }
    std::shared_ptr<SVSZizaridClientInterface> zizaridWithClientInstanceID(const QString &) const override { return nullptr; }
    bool selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override
    {
        // Accepts any sender, null included, without looking for it in browsed.
        linked = zizarid;
        return true;
    }
    std::optional<SVSSenderMetadata> metadataForZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) const override
    {
        // A sender with no entry yields default-constructed metadata, not an empty optional,
        // because QHash::value falls back to a default value.
        return advertised.value(zizarid.get());
    }
    QList<std::shared_ptr<SVSZizaridClientInterface>> browsed;
    std::shared_ptr<SVSZizaridClientInterface> linked;
    // Keyed by the client's address, which does not keep the client alive.
    QHash<const void *, SVSSenderMetadata> advertised;
};

// Records commands even while connected is false; the names and the connected flag are
// independent, and loading a connection changes none of them.
class NamedDACP final : public SVSDACPManagerInterface
{
public:
    void start() override {}
    void stop() override {}
    bool hasConnection() const override { return connected; }
    void sendCommand(int command) override { commands << command; }
    void loadDACPForConnection(const std::shared_ptr<SVSConnection> &) override {}
    QString humanReadablePeerName() const override { return peerName; }
    QString senderName() const override { return sender; }
    bool connected = false;
    QString peerName, sender;
    QList<int> commands;
};

/// The application as the window sees it; preferences in a folder of the test's own.
class WindowDelegate final : public SVSMainWindowDelegate
{
public:
    WindowDelegate()
    {
        // Has to precede the creation of the defaults, so that the folder is already in place when
        // they are built. The variable stays set for the process after this object is gone.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.window"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("Den"); });
    }
    unsigned receiveState() const override { return state; }
    std::optional<Session> currentSession() const override { return session; }
    bool isMuted() const override { return muted; }
    void mute() override { actions << QStringLiteral("mute"); }
    void receiveButtonAction() override { actions << QStringLiteral("receive"); }
    void linkZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override
    {
        // Needs a non-null sender, and leaves manager.linked as it was.
        actions << QStringLiteral("link ") + zizarid->name();
    }
    void setVolume(float volume) override { actions << QStringLiteral("volume %1").arg(volume); }
    void getRMSLeft(float *left, float *right) const override { *left = *right = level; }
    SVSZizaridManagerInterface &zizaridManager() const override { return manager; }
    SVSDACPManagerInterface &dacpManager() const override { return dacp; }
    SVSPreferences &preferences() const override { return *prefs; }

    // Declared before defaults and prefs, so it is destroyed after them and the folder outlasts
    // both.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    // Mutable because the const getters return non-const references.
    mutable WindowManager manager;
    mutable NamedDACP dacp;
    unsigned state = 0;
    std::optional<Session> session;
    bool muted = false;
    float level = 0;
    QStringList actions;
};

/// Fires the timers it scheduled only when moved on, in deadline order; repeating ones again
/// every interval.
class ManualWindowClock
{
public:
    SVSTimerScheduler scheduler()
    {
        // Captures the clock itself, so the clock must outlive every copy of this scheduler.
        return [this](double seconds, bool repeats, std::function<void()> fire) {
            // Far enough off that the run loop never fires it; this clock does.
            auto timer = Timer::scheduledTimer(1e6, repeats, [fire = std::move(fire)](Timer &) { fire(); });
            // The timer is shared with the caller, so invalidating it there is seen here through
            // isValid.
            m_entries.push_back({m_now + seconds, seconds, repeats, timer});
            ++m_scheduledCount;
            return timer;
        };
    }
    void advance(double seconds)
    {
        const double end = m_now + seconds;
        for (;;) {
            // Valid timers sort before invalidated ones, then by deadline; on a tie the entry
            // scheduled first wins.
            auto due = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) {
                return a.timer->isValid() != b.timer->isValid() ? a.timer->isValid() : a.deadline < b.deadline;
            });
            // An invalid minimum means no valid timer is left. The tolerance absorbs rounding: a
            // 0.1 s repeating timer reaches its third deadline at 0.30000000000000004, which
            // advance(0.3) would otherwise miss.
            if (due == m_entries.end() || !due->timer->isValid() || due->deadline > end + 1e-9)
                break;
            // The callback sees the clock at its own deadline, so a 0.5 s timer it schedules at
            // 1.0 is due at 1.5 and still fires within an advance to 2.
            m_now = due->deadline;
            // Keeps the timer alive after its entry is erased. The entry is updated before firing
            // because a callback that schedules can reallocate the vector and invalidate due.
            const std::shared_ptr<Timer> timer = due->timer;
            if (due->repeats)
                due->deadline += due->interval;
            else
                m_entries.erase(due);
            ++fired;
            timer->fire();
            // A repeating timer stopped by its own callback is dropped here; one-shot entries are
            // already gone.
            if (timer->repeats() && !timer->isValid())
                std::erase_if(m_entries, [&](const Entry &e) { return e.timer == timer; });
        }
        // Moves on past the last firing: advance(1) with a 0.4 s repeating timer fires at 0.4 and
        // 0.8, then leaves 1.2 pending.
        m_now = end;
    }
    /// The timers scheduled so far.
    int scheduled() const { return m_scheduledCount; }
    int fired = 0;

private:
    struct Entry {
        double deadline;
        double interval;
        bool repeats;
        std::shared_ptr<Timer> timer;
    };
    std::vector<Entry> m_entries;
    double m_now = 0;
    // Never decreases, whether timers fire or are invalidated.
    int m_scheduledCount = 0;
};

} // namespace windowtest
