// The scripting objects over the session bus: what scripts list, choose and change, what they may
// not make, what a speaker's connect answers, and that bad input from the bus changes nothing.

#include "AppTestSupport.h"
#include "TestEnv.h"
#include "app/CWScriptingModel.h"
#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "foundation/NotificationCenter.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWAudioTarget.h"
#include "virirez/FNApplicationReference.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>

using namespace std::chrono_literals;

namespace {

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

const QString kRoot = CWScriptingModel::kRootPath;
const QString kApp = CWScriptingModel::kApplicationInterface;
const QString kProps = QStringLiteral("org.freedesktop.DBus.Properties");

/// A speaker that passes through "connecting" and takes only the password "sesame" when it
/// needs one.
class PasswordSpeaker : public apptest::FakeSpeaker
{
public:
    using apptest::FakeSpeaker::FakeSpeaker;
    void handleScriptConnectToSpeakers(const QVariantMap &arguments) override
    {
        lastPassword = arguments.value(QStringLiteral("password")).toString();
        setSpeakerState(CWSpeakerStateConnecting);
        if (!holdConnecting)
            finish();
    }
    QString name() const override { return renamedTo.isEmpty() ? apptest::FakeSpeaker::name() : renamedTo; }
    void setState(std::uint32_t state) { setSpeakerState(state); }
    /// As a speaker renamed by its receiver: same identifier, new name, and it says so.
    void rename(const QString &name)
    {
        renamedTo = name;
        NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeNameNotification, notificationObject());
    }
    void finish()
    {
        if (needsPassword && lastPassword != QStringLiteral("sesame")) {
            reportErrorToDelegate(Error(QStringLiteral("CWZizaridErrorDomain"), -1401,
                                        {{NSLocalizedDescriptionKey, QStringLiteral("The password was not accepted.")}}));
            setSpeakerState(CWSpeakerStateIdle);
        } else {
            setSpeakerState(CWSpeakerStateConnected);
        }
    }
    bool needsPassword = false;
    bool holdConnecting = false;
    QString lastPassword;
    QString renamedTo;
};

std::shared_ptr<LMKAudioDevice> inputDevice(const QString &uid)
{
    LMKAudioDeviceInfo info;
    info.uid = uid;
    info.isInput = true;
    info.name = uid;
    return std::make_shared<LMKAudioDevice>(info, true);
}

class ScriptingModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        const QString dir = testenv::tempDir();
        // Applications on disk: two programs and a file that is none.
        editor = apptest::writeScript(dir + "/editor", "exit 0");
        player = apptest::writeScript(dir + "/player", "exit 0");
        notAnApp = dir + "/notes.txt";
        QFile file(notAnApp);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));

        CWScriptingEnvironment environment;
        environment.board = [this] { return board; };
        environment.rememberedApplications = [this] { return remembered; };
        environment.defaultApplicationPaths = [this] { return defaults; };
        environment.inputDevices = [this] { return devices; };
        environment.systemAudioTarget = [] { return std::shared_ptr<CWAudioTarget>(CWAudioTarget::systemAudioTarget()); };
        model = std::make_unique<CWScriptingModel>(environment);
        // The model and the script each have a connection of their own on the bus.
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "zz-scripting-service"));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "zz-scripting-client"));
        ASSERT_TRUE(service->isConnected() && client->isConnected());
        ASSERT_TRUE(model->registerOn(*service));
    }
    void TearDown() override
    {
        model.reset();
        QDBusConnection::disconnectFromBus("zz-scripting-service");
        QDBusConnection::disconnectFromBus("zz-scripting-client");
    }

    QDBusMessage call(const QString &path, const QString &interface, const QString &member, const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service->baseService(), path, interface, member);
        message.setArguments(args);
        QDBusPendingCall pending = client->asyncCall(message, 20000);
        EXPECT_TRUE(testenv::waitUntil([&] { return pending.isFinished(); }, 25s)) << member.toStdString();
        return pending.reply();
    }
    QVariant get(const QString &path, const QString &interface, const QString &name)
    {
        const QDBusMessage reply = call(path, kProps, "Get", {interface, name});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    QStringList paths(const QString &name)
    {
        QStringList list;
        const QVariant value = get(kRoot, kApp, name);
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusObjectPath path;
            argument >> path;
            list << path.path();
        }
        argument.endArray();
        return list;
    }
    QString current() { return qdbus_cast<QDBusObjectPath>(get(kRoot, kApp, "CurrentSource")).path(); }
    ManagedObjects managed()
    {
        const QDBusMessage reply = call(kRoot, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return qdbus_cast<ManagedObjects>(reply.arguments().value(0));
    }
    /// Adds a speaker to the cabinet and says so, as the cabinet does.
    std::shared_ptr<PasswordSpeaker> addSpeaker(const QString &name)
    {
        auto speaker = std::make_shared<PasswordSpeaker>(name);
        board->cabinet->speakers << speaker;
        NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidAddSpeakerNotification, board->cabinet.get(),
                                                             {{CWSpeakerCabientSpeakerKey, QVariant::fromValue<std::shared_ptr<CWSpeaker>>(speaker)}});
        return speaker;
    }

    QStringList log;
    std::shared_ptr<apptest::FakeBoard> board = std::make_shared<apptest::FakeBoard>(log, std::nullopt);
    std::optional<QVariantList> remembered;
    QStringList defaults;
    std::vector<std::shared_ptr<LMKAudioDevice>> devices;
    QString editor, player, notAnApp;
    std::unique_ptr<CWScriptingModel> model;
    std::unique_ptr<QDBusConnection> service, client;
};

/// Keeps the "Connected" and "Name" values of the PropertiesChanged signals it is given, and the
/// paths of the objects announced as added.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    QList<bool> connectedValues() const { return m_connected; }
    QStringList names() const { return m_names; }
    QStringList added() const { return m_added; }

public Q_SLOTS:
    void changed(const QDBusMessage &message)
    {
        const QVariantMap changed = qdbus_cast<QVariantMap>(message.arguments().value(1));
        if (message.arguments().value(0).toString() != CWScriptingModel::kSpeakerInterface)
            return;
        if (changed.contains("Connected"))
            m_connected << changed.value("Connected").toBool();
        if (changed.contains("Name"))
            m_names << changed.value("Name").toString();
    }
    void interfacesAdded(const QDBusMessage &message)
    {
        m_added << qdbus_cast<QDBusObjectPath>(message.arguments().value(0)).path();
    }

private:
    QList<bool> m_connected;
    QStringList m_names;
    QStringList m_added;
};

} // namespace

TEST(ScriptingPaths, EscapesEveryByteButLettersAndDigits)
{
    const struct
    {
        QString text, element;
    } cases[] = {
        {"AB12cd", "AB12cd"},
        {"00:11:22:33:44:55@Kitchen", "00_3a11_3a22_3a33_3a44_3a55_40Kitchen"},
        {"a_b", "a_5fb"}, // the escape character itself is escaped, so no two texts meet
        {"", "_"},
        {"Küche", "K_c3_bcche"},
        {"a/b c", "a_2fb_20c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CWScriptingModel::escapePathElement(c.text), c.element) << c.text.toStdString();
}

TEST_F(ScriptingModel, SourceListsKeepOneSourceForEachApplicationThatIsThere)
{
    // The same application twice gives one source; one gone from disk and a file that is no
    // application give none; a dictionary entry names its path; other entries are skipped.
    remembered = QVariantList{editor, editor, testenv::tempDir() + "/gone", notAnApp,
                              QVariantMap{{"LMKAppSelectorSpecialPath", player}}, 42};
    devices = {inputDevice("mic-a"), inputDevice("mic-b"), inputDevice("mic-c")};
    model->refresh();
    const QStringList applications = paths("ApplicationSources");
    ASSERT_EQ(applications.size(), 2);
    EXPECT_EQ(get(applications[0], CWScriptingModel::kApplicationSourceInterface, "ApplicationFile").toString(), editor);
    EXPECT_EQ(get(applications[1], CWScriptingModel::kApplicationSourceInterface, "ApplicationFile").toString(), player);

    // An unplugged device's source goes; the others keep their objects and ids; a new one is appended.
    const QStringList before = paths("DeviceSources");
    ASSERT_EQ(before.size(), 3);
    const qint64 idC = get(before[2], CWScriptingModel::kSourceInterface, "UniqueID").toLongLong();
    devices = {inputDevice("mic-d"), inputDevice("mic-c"), inputDevice("mic-a")};
    model->refresh();
    const QStringList after = paths("DeviceSources");
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_FALSE(after.contains(before[1]));
    EXPECT_EQ(get(after[1], CWScriptingModel::kSourceInterface, "UniqueID").toLongLong(), idC);

    // Ids are unique across every kind of source.
    QSet<qint64> ids;
    for (const QString &path : paths("ApplicationSources") + after + paths("SystemAudioSources"))
        ids.insert(get(path, CWScriptingModel::kSourceInterface, "UniqueID").toLongLong());
    EXPECT_EQ(ids.size(), 6);

    // Without remembered applications the default list is read; the list only grows.
    remembered.reset();
    defaults = {player, editor};
    model->refresh();
    EXPECT_EQ(paths("ApplicationSources"), applications);
}

TEST_F(ScriptingModel, CurrentSourceIsChosenAndReadBack)
{
    devices = {inputDevice("mic-a"), inputDevice("mic-b")};
    remembered = QVariantList{editor, player};
    model->refresh();
    EXPECT_EQ(current(), "/") << "no source captures yet";

    const QStringList deviceSources = paths("DeviceSources");
    ASSERT_EQ(call(kRoot, kProps, "Set", {kApp, "CurrentSource", QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(deviceSources[1]))))}).type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(board->target && board->target->isAudioDeviceTarget());
    EXPECT_EQ(board->target->audioDevice()->deviceUID(), "mic-b") << "the capture switched to that device";
    EXPECT_EQ(current(), deviceSources[1]);

    const QString system = paths("SystemAudioSources").value(0);
    call(kRoot, kProps, "Set", {kApp, "CurrentSource", QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(system))))});
    EXPECT_TRUE(board->target->isSystemAudioTarget());
    EXPECT_EQ(current(), system);

    // Removing the current application source makes the first remaining one current; the last
    // one is never removed. Remembered applications come back on the next look, so a script-made
    // source is the one removed.
    const QStringList applications = paths("ApplicationSources");
    const QDBusMessage made = call(kRoot, kApp, "MakeSource", {"application", player, 0});
    const QString madePath = qdbus_cast<QDBusObjectPath>(made.arguments().value(0)).path();
    call(kRoot, kProps, "Set", {kApp, "CurrentSource", QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(madePath))))});
    ASSERT_EQ(current(), madePath) << "the made source captures the same application as a listed one, and is asked first";
    ASSERT_EQ(call(kRoot, kApp, "RemoveApplicationSource", {QVariant::fromValue(QDBusObjectPath(madePath))}).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(paths("ApplicationSources"), applications);
    EXPECT_EQ(current(), applications[0]);
    EXPECT_EQ(board->target->applicationReference()->path(), editor);
    // Volume linking goes to the cabinet.
    board->cabinet->canLink = true;
    call(kRoot, kProps, "Set", {kApp, "VolumeLinked", QVariant::fromValue(QDBusVariant(true))});
    EXPECT_TRUE(board->cabinet->links);
    EXPECT_TRUE(get(kRoot, kApp, "VolumeLinked").toBool());
}

TEST_F(ScriptingModel, ScriptsMakeApplicationSourcesOnly)
{
    remembered = QVariantList{editor};
    model->refresh();
    // The last application source is never removed.
    const QString only = paths("ApplicationSources").value(0);
    EXPECT_EQ(call(kRoot, kApp, "RemoveApplicationSource", {QVariant::fromValue(QDBusObjectPath(only))}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(paths("ApplicationSources"), QStringList{only});

    const struct
    {
        QString kind;
        QString error; // empty: made
    } cases[] = {
        {"application", {}},
        {"device", CWScriptingModel::kReceiversCantHandleCommandError},
        {"system", CWScriptingModel::kReceiversCantHandleCommandError},
        {"speaker", "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const auto &c : cases) {
        const ManagedObjects before = managed();
        const QDBusMessage reply = call(kRoot, kApp, "MakeSource", {c.kind, player, 0});
        if (c.error.isEmpty()) {
            ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
            const QString made = qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
            EXPECT_EQ(paths("ApplicationSources").value(0), made) << "inserted at the index asked";
            EXPECT_EQ(get(made, CWScriptingModel::kApplicationSourceInterface, "ApplicationFile").toString(), player);
        } else {
            EXPECT_EQ(reply.errorName(), c.error) << c.kind.toStdString();
            EXPECT_FALSE(reply.errorMessage().isEmpty());
            EXPECT_EQ(managed().keys(), before.keys()) << c.kind.toStdString();
        }
    }
}

TEST_F(ScriptingModel, BadInputGetsAnErrorAndChangesNothing)
{
    remembered = QVariantList{editor, player};
    devices = {inputDevice("mic-a")};
    auto speaker = addSpeaker("Kitchen");
    model->refresh();
    const QString appSource = paths("ApplicationSources").value(0);
    call(kRoot, kProps, "Set", {kApp, "CurrentSource", QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(appSource))))});
    const QString speakerPath = paths("AllSpeakers").value(0);
    const QString huge(100000, QChar('x'));
    const auto path = [](const QString &p) { return QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(p)))); };

    const struct
    {
        const char *what;
        QString path, interface, member;
        QVariantList args;
        QString error;
    } cases[] = {
        {"unknown object", kRoot + "/speakers/nobody", CWScriptingModel::kSpeakerInterface, "Connect", {QString()}, "org.freedesktop.DBus.Error.UnknownObject"},
        {"unknown method", kRoot, kApp, "Explode", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"speaker method on the application", kRoot, CWScriptingModel::kSpeakerInterface, "Disconnect", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
        {"connect with a number", speakerPath, CWScriptingModel::kSpeakerInterface, "Connect", {42}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"connect with a huge password", speakerPath, CWScriptingModel::kSpeakerInterface, "Connect", {huge}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"make with a huge path", kRoot, kApp, "MakeSource", {"application", huge, -1}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"make without arguments", kRoot, kApp, "MakeSource", {}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"make at an index past the end", kRoot, kApp, "MakeSource", {"application", player, 9}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"make from a file that is no application", kRoot, kApp, "MakeSource", {"application", notAnApp, -1}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"current source not a source", kRoot, kProps, "Set", {kApp, "CurrentSource", path(speakerPath)}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"current source as a string", kRoot, kProps, "Set", {kApp, "CurrentSource", QVariant::fromValue(QDBusVariant(appSource))}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"volume linked as a string", kRoot, kProps, "Set", {kApp, "VolumeLinked", QVariant::fromValue(QDBusVariant(QString("yes")))}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"read-only property", speakerPath, kProps, "Set", {CWScriptingModel::kSpeakerInterface, "Connected", QVariant::fromValue(QDBusVariant(true))}, "org.freedesktop.DBus.Error.PropertyReadOnly"},
        {"unknown property", kRoot, kProps, "Get", {kApp, "Nothing"}, "org.freedesktop.DBus.Error.UnknownProperty"},
        {"application file not an application", appSource, kProps, "Set", {CWScriptingModel::kApplicationSourceInterface, "ApplicationFile", QVariant::fromValue(QDBusVariant(notAnApp))}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {"remove a device source", kRoot, kApp, "RemoveApplicationSource", {QVariant::fromValue(QDBusObjectPath(paths("DeviceSources").value(0)))}, "org.freedesktop.DBus.Error.InvalidArgs"},
    };
    for (const auto &c : cases) {
        const ManagedObjects before = managed();
        const QString currentBefore = current();
        const QDBusMessage reply = call(c.path, c.interface, c.member, c.args);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.what;
        EXPECT_EQ(reply.errorName(), c.error) << c.what << ": " << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.errorMessage().isEmpty()) << c.what;
        EXPECT_EQ(managed(), before) << c.what;
        EXPECT_EQ(current(), currentBefore) << c.what;
        EXPECT_EQ(speaker->state(), CWSpeakerStateIdle) << c.what;
        EXPECT_TRUE(speaker->lastPassword.isEmpty()) << c.what;
    }
}

TEST_F(ScriptingModel, ConnectAnswersWhenConnectedAndSaysWhenThePasswordIsWrong)
{
    auto kitchen = addSpeaker("Kitchen");
    auto office = addSpeaker("Office");
    office->needsPassword = true;
    model->refresh();
    const QStringList speakers = paths("AllSpeakers");
    ASSERT_EQ(speakers.size(), 2);
    EXPECT_EQ(speakers[0], kRoot + "/speakers/id_2eKitchen");
    EXPECT_EQ(get(speakers[0], CWScriptingModel::kSpeakerInterface, "UniqueID").toString(), "id.Kitchen");

    // What a script watching the speaker sees.
    SignalRecorder recorder;
    ASSERT_TRUE(client->connect(service->baseService(), speakers[0], kProps, "PropertiesChanged", &recorder,
                                SLOT(changed(QDBusMessage))));

    // Connecting is not connected: the call waits until the speaker is.
    kitchen->holdConnecting = true;
    QDBusMessage message = QDBusMessage::createMethodCall(service->baseService(), speakers[0], CWScriptingModel::kSpeakerInterface, "Connect");
    message << QString();
    QDBusPendingCall pending = client->asyncCall(message, 20000);
    ASSERT_TRUE(testenv::waitUntil([&] { return kitchen->state() == CWSpeakerStateConnecting; }, 10s));
    EXPECT_FALSE(get(speakers[0], CWScriptingModel::kSpeakerInterface, "Connected").toBool());
    EXPECT_FALSE(pending.isFinished());
    EXPECT_TRUE(recorder.connectedValues().isEmpty()) << "nothing said while connecting";
    kitchen->finish();
    ASSERT_TRUE(testenv::waitUntil([&] { return pending.isFinished(); }, 10s));
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.connectedValues().isEmpty(); }, 10s)) << "no PropertiesChanged";
    EXPECT_EQ(recorder.connectedValues(), QList<bool>{true});
    EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
    EXPECT_TRUE(get(speakers[0], CWScriptingModel::kSpeakerInterface, "Connected").toBool());

    // A wrong password is an error that says so; the right one connects.
    QDBusMessage wrong = call(speakers[1], CWScriptingModel::kSpeakerInterface, "Connect", {QString("guess")});
    EXPECT_EQ(wrong.errorName(), CWScriptingModel::kWrongPasswordError);
    EXPECT_TRUE(wrong.errorMessage().contains("Wrong password")) << wrong.errorMessage().toStdString();
    EXPECT_EQ(office->lastPassword, "guess");
    EXPECT_EQ(office->state(), CWSpeakerStateIdle);
    QDBusMessage right = call(speakers[1], CWScriptingModel::kSpeakerInterface, "Connect", {QString("sesame")});
    EXPECT_EQ(right.type(), QDBusMessage::ReplyMessage) << right.errorMessage().toStdString();
    EXPECT_EQ(office->state(), CWSpeakerStateConnected);

    EXPECT_EQ(call(speakers[0], CWScriptingModel::kSpeakerInterface, "Disconnect").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateIdle);
}

// A connect that comes while the speaker is still switching off is made once it is off: the
// end of the old session is not its answer.
TEST_F(ScriptingModel, AConnectWhileTheSpeakerSwitchesOffConnectsOnceItIsOff)
{
    auto kitchen = addSpeaker("Kitchen");
    model->refresh();
    const QStringList speakers = paths("AllSpeakers");
    ASSERT_EQ(speakers.size(), 1);
    kitchen->setState(CWSpeakerStateConnected);
    kitchen->setState(CWSpeakerStateDisconnecting);

    QDBusMessage message = QDBusMessage::createMethodCall(service->baseService(), speakers[0], CWScriptingModel::kSpeakerInterface, "Connect");
    message << QString("sesame");
    QDBusPendingCall pending = client->asyncCall(message, 20000);
    // The call has reached the model once a later one is answered.
    EXPECT_FALSE(get(speakers[0], CWScriptingModel::kSpeakerInterface, "Connected").toBool());
    EXPECT_FALSE(pending.isFinished());
    EXPECT_TRUE(kitchen->lastPassword.isEmpty()) << "a speaker switching off was asked to connect";

    kitchen->setState(CWSpeakerStateIdle);
    ASSERT_TRUE(testenv::waitUntil([&] { return pending.isFinished(); }, 10s));
    EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
    EXPECT_EQ(kitchen->lastPassword, "sesame");
    EXPECT_EQ(kitchen->state(), CWSpeakerStateConnected);
}

TEST_F(ScriptingModel, SpeakersAddedOrRenamedAreAnnouncedWhenTheCabinetSaysSo)
{
    const QString path = kRoot + "/speakers/id_2eKitchen";
    // What the model said when it went on the bus is on its way out before any answer of its, so
    // once one is here the matches below cannot catch those first signals.
    EXPECT_TRUE(paths("AllSpeakers").isEmpty());
    SignalRecorder recorder;
    ASSERT_TRUE(client->connect(service->baseService(), kRoot, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                &recorder, SLOT(interfacesAdded(QDBusMessage))));
    ASSERT_TRUE(client->connect(service->baseService(), path, kProps, "PropertiesChanged", &recorder, SLOT(changed(QDBusMessage))));
    // A call answered means the signal matches above are in place on the bus.
    paths("AllSpeakers");

    auto kitchen = addSpeaker("Kitchen");
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.added().isEmpty(); }, 10s)) << "no InterfacesAdded";
    EXPECT_EQ(recorder.added().join(' ').toStdString(), path.toStdString());
    EXPECT_EQ(paths("AllSpeakers"), QStringList{path});

    kitchen->rename("Pantry");
    ASSERT_TRUE(testenv::waitUntil([&] { return !recorder.names().isEmpty(); }, 10s)) << "no PropertiesChanged";
    EXPECT_EQ(recorder.names(), QStringList{"Pantry"});
    EXPECT_EQ(get(path, CWScriptingModel::kSpeakerInterface, "Name").toString(), "Pantry");
    EXPECT_EQ(recorder.added().join(' ').toStdString(), path.toStdString()) << "a renamed speaker keeps its object";
}

#include "ScriptingModelTest.moc"
