/*
 * Implements the controller's interfaces in memory, with public fields in place of real services.
 * A test sets the fields that decide the answers, drives the controller, and then compares the
 * recorded lists and counters. FakeManager::browse() and FakeDACP::setConnected() also post the
 * change notification of the manager they replace, with the fake as sender. Writing the fields
 * directly changes the answers but posts nothing.
 */
#pragma once
// Fakes of what the receiving application's controller talks to: the sender manager and its
// clients, the DACP manager, the windows (recording what they are told) and the password stores.

#include "Glue/SVSAppController.h"

#include "dezovurodarazar/SVSTrackInfo.h"
#include "foundation/NotificationCenter.h"

#include <QStringList>

#include <functional>
#include <memory>

// Speaker requests and remote commands go into one list, so a test can check their order across
// both kinds. No request changes the client's other fields.
class FakeClient : public SVSZizaridClientInterface
{
public:
    FakeClient(QString name, QString instance) : mName(std::move(name)), mInstance(std::move(instance)) {}
    QString name() const override { return mName; }
    QString clientInstanceID() const override { return mInstance; }
    bool canReverseConnect() const override { return canReverse; }
    // Recorded even when the answer is false, so a refused request can be told from one never
    // made. Identifier "ab" is recorded as "connect ab".
    bool connectToSpeakerWithIdentifier(const QString &identifier) override
    {
        calls << QStringLiteral("connect ") + identifier;
        return connectSucceeds;
    }
    bool disconnectSpeakerWithIdentifier(const QString &identifier) override
    {
        calls << QStringLiteral("disconnect ") + identifier;
        return disconnectSucceeds;
    }
    SVSSenderMetadata currentMetadata() const override { return metadata; }
    void remoteControlCommand(const QString &command) override { calls << command; }

    bool canReverse = true, connectSucceeds = true, disconnectSucceeds = true;
    SVSSenderMetadata metadata;
    QStringList calls;

private:
    QString mName, mInstance;
};

// The browsed clients and the current one are independent: browse() does not select a client, and
// selectZizarid() does not add one to the list.
class FakeManager final : public SVSZizaridManagerInterface
{
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    std::shared_ptr<SVSZizaridClientInterface> currentZizarid() const override { return current; }
    // The flag is ignored, since these clients have no closed state.
    QList<std::shared_ptr<SVSZizaridClientInterface>> zizaridsIncludingClosed(bool) const override
    {
        // Copied one by one, because a list of FakeClient pointers does not convert to a list of
        // interface pointers.
        QList<std::shared_ptr<SVSZizaridClientInterface>> all;
        for (const auto &client : browsed)
            all << client;
        return all;
    }
    // An empty identifier finds nothing, even if a client's own ID is empty. Among clients with
    // the same ID the first one browsed wins.
    std::shared_ptr<SVSZizaridClientInterface> zizaridWithClientInstanceID(const QString &identifier) const override
    {
        for (const auto &client : browsed)
            if (!identifier.isEmpty() && client->clientInstanceID() == identifier)
                return client;
        return nullptr;
    }
    // Accepts any client, also one never browsed; null clears the selection. No notification is
    // posted.
    bool selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override
    {
        current = zizarid;
        return true;
    }
    void browse(const std::shared_ptr<FakeClient> &client)
    {
        // Added before the post, so an observer that reads the list finds the new client.
        browsed << client;
        NotificationCenter::defaultCenter().postNotification(SVSZizaridManagerZizaridsDidChangeNotification, this);
    }
    QList<std::shared_ptr<FakeClient>> browsed;
    std::shared_ptr<SVSZizaridClientInterface> current;
    int starts = 0, stops = 0;
};

class FakeDACP final : public SVSDACPManagerInterface
{
public:
    void start() override {}
    void stop() override {}
    bool hasConnection() const override { return connected; }
    // Recorded whether or not a connection is set, so the list shows what the controller sent, not
    // what would have arrived.
    void sendCommand(int command) override { commands << command; }
    // Only remembers the connection; hasConnection() changes through setConnected() or the field.
    void loadDACPForConnection(const std::shared_ptr<SVSConnection> &connection) override { loaded << connection; }
    // Posts on each call, even when the value stays the same.
    void setConnected(bool value)
    {
        connected = value;
        NotificationCenter::defaultCenter().postNotification(SVSDACPManagerConnectionDidChangeNotification, this);
    }
    bool connected = false;
    QList<int> commands;
    QList<std::shared_ptr<SVSConnection>> loaded;
};

/// Records what the controller tells the windows; a tour exists when `hasTour` says so, and its
/// completion is kept for the test to run.
class RecordingInterface final : public SVSHeadlessUserInterface
{
public:
    // A bool is recorded as a digit: true gives "showMainWindow 1". The call does not set
    // mainWindowMade or mainWindowVisible, which the test sets itself.
    void showMainWindow(bool withStatusItem) override { calls << QStringLiteral("showMainWindow %1").arg(withStatusItem); }
    void showStatusItem() override { calls << QStringLiteral("showStatusItem"); }
    void removeStatusItemIfNecessary() override { calls << QStringLiteral("removeStatusItemIfNecessary"); }
    void setMainWindowStatusItem(bool has) override { calls << QStringLiteral("setMainWindowStatusItem %1").arg(has); }
    void mainWindowApplicationWillTerminate() override { calls << QStringLiteral("mainWindowApplicationWillTerminate"); }
    // Leaves no entry in calls; only the latest configuration is kept, in tourConfig.
    bool makeTourWindow(const QString &config) override
    {
        tourConfig = config;
        return hasTour;
    }
    void beginTour(std::function<void()> completion) override
    {
        calls << QStringLiteral("beginTour");
        tourCompletion = std::move(completion);
    }
    void showReleaseNotes(const QString &context) override { calls << QStringLiteral("showReleaseNotes ") + context; }
    bool hasMainWindow() const override { return mainWindowMade; }
    bool isMainWindowVisible() const override { return mainWindowVisible; }
    void setMuted(bool muted) override { calls << QStringLiteral("setMuted %1").arg(muted); }
    void updateVolume() override { calls << QStringLiteral("updateVolume"); }
    void enableSpeakerEditing(bool enabled) override { calls << QStringLiteral("enableSpeakerEditing %1").arg(enabled); }
    void clearMetadata() override { calls << QStringLiteral("clearMetadata"); }
    void updateZizaridMetadata(const SVSSenderMetadata &m) override { calls << QStringLiteral("updateZizaridMetadata ") + m.trackTitle; }
    void setTrackInfo(const std::shared_ptr<SVSTrackInfo> &track) override
    {
        // A null track is recorded as "setTrackInfo (none)", which keeps it apart from a track
        // with an empty title.
        calls << QStringLiteral("setTrackInfo ") + (track ? track->title() : QStringLiteral("(none)"));
    }
    /// The last of the calls that show a track.
    QString lastTrackCall() const
    {
        // Searched from the end: after "setTrackInfo A" and "setMuted 1" the answer is
        // "setTrackInfo A". The first two kinds carry a title and are matched by prefix,
        // clearMetadata as a whole. Without any of them the answer is an empty string.
        for (auto it = calls.crbegin(); it != calls.crend(); ++it)
            if (it->startsWith(QLatin1String("setTrackInfo")) || it->startsWith(QLatin1String("updateZizaridMetadata"))
                || *it == QLatin1String("clearMetadata"))
                return *it;
        return {};
    }
    QStringList calls;
    bool hasTour = false;
    bool mainWindowMade = false;
    bool mainWindowVisible = false;
    QString tourConfig;
    // Empty until beginTour() is called; calling it before that throws std::bad_function_call.
    std::function<void()> tourCompletion;
};

// Has no password at any time: setting one reports no error and stores nothing.
class FixedPasswordStore final : public SVSServerPasswordStore
{
public:
    std::optional<QString> password(Error *) override { return std::nullopt; }
    ErrorOr setPassword(const QString &) override { return std::nullopt; }
};

/// A password store in memory, or one that has no service behind it.
class MemoryPasswordStore final : public SVSServerPasswordStore
{
public:
    explicit MemoryPasswordStore(bool available = true) : available(available) {}
    std::optional<QString> password(Error *error) override
    {
        // No value can mean a failure or simply no password stored; only the failure fills in the
        // error. The caller may pass null if it does not need to tell them apart.
        if (!available) {
            if (error)
                *error = Error(NSOSStatusErrorDomain, -25291);
            return std::nullopt;
        }
        return stored;
    }
    ErrorOr setPassword(const QString &password) override
    {
        if (!available)
            return Error(NSOSStatusErrorDomain, -25291);
        // An empty password clears the store, so password() then answers no value rather than an
        // empty string.
        stored = password.isEmpty() ? std::nullopt : std::optional<QString>(password);
        return std::nullopt;
    }
    // Can be changed between calls to make the service vanish or return; the stored password is
    // kept meanwhile.
    bool available;
    std::optional<QString> stored;
};
