// The speaker collection's rules, on a scripted browser and a virtual clock: how records of one
// device merge into one speaker, when it is added, what keeps it or removes it, and when it is
// switched on again. One table; each row is a short script of what the network and the user do.

#include "ScriptedDiscovery.h"

#include "TestEnv.h"
#include "dnssd/NetService.h"
#include "engine/CWRemoteSpeaker.h"
#include "speakers/ASDSpeakerCabinet.h"

#include <QCoreApplication>
#include <QSet>
#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using scripted::Service;

/// A Cast speaker as far as the collection sees one.
class CastSpeaker final : public CWSpeaker, public ASDChromecastSpeakerRecord
{
public:
    // The record passed in must not be null, since name() and longIdentifier() read straight
    // through it with no text of their own. After setNetService() they answer from the new record.
    explicit CastSpeaker(ASDNetServiceRef service) : m_service(std::move(service)) {}
    unsigned speakerType() const override { return CWSpeakerTypeChromecast; }
    QString name() const override { return m_service->name(); }
    QString longIdentifier() const override { return m_service->name(); }
    // Both switches change the state within the call and use no network, so a Cast row needs no
    // receiver and never passes through connecting or disconnecting here.
    void connect() override { setSpeakerState(CWSpeakerStateConnected); }
    void disconnect() override { setSpeakerState(CWSpeakerStateIdle); }
    ASDNetServiceRef netService() const override { return m_service; }
    void setNetService(const ASDNetServiceRef &service) override { m_service = service; }
    bool isBonjourZombie() const override { return m_zombie; }
    // Only stores the flag for isBonjourZombie(); render() shows it as " z". Setting it does not
    // touch the state, so a connected speaker stays connected as a zombie.
    void setBonjourZombie(bool zombie) override { m_zombie = zombie; }

private:
    ASDNetServiceRef m_service;
    bool m_zombie = false;
};

// Replaces the cabinet's per-speaker decisions with lookups in two name sets that the script
// fills, and makes Cast speakers that need no receiver. The rest of the cabinet's behaviour is
// inherited, so that is what the rows exercise.
class TestCabinet final : public ASDSpeakerCabinet
{
public:
    using ASDSpeakerCabinet::ASDSpeakerCabinet;
    // Answers from the set at the moment of the call. A script therefore names the speaker before
    // it publishes the record, as the Lounge row does.
    bool autoStartForSpeaker(const std::shared_ptr<CWSpeaker> &speaker) override
    {
        return autoStart.contains(speaker->name());
    }
    bool shouldHideSpeaker(const std::shared_ptr<CWSpeaker> &speaker) override { return hide.contains(speaker->name()); }
    std::shared_ptr<CWSpeaker> newChromecastSpeaker(const ASDNetServiceRef &service) override
    {
        return std::make_shared<CastSpeaker>(service);
    }
    // Keyed by the speaker's display name, "Lounge", not by the record name "H3@Lounge".
    QSet<QString> autoStart;
    QSet<QString> hide;
};

// Builds TXT record data from "key=value" pairs separated by semicolons: one length byte, then the
// entry. "pk=K1;act=2" becomes 5, "pk=K1", 5, "act=2", 12 bytes in all. The length has a single
// byte, so an entry may have at most 255 bytes; the longest in the table have 252. A value cannot
// contain a semicolon.
QByteArray txtData(const QString &pairs)
{
    QByteArray data;
    // Empty parts are dropped, so empty text gives empty data rather than a single entry of length
    // zero.
    for (const QString &pair : pairs.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QByteArray entry = pair.toUtf8();
        data += char(entry.size());
        data += entry;
    }
    return data;
}

QByteArray loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
}

// What a script step can do. SpeakerCollection::run() carries out one at a time and, Wait apart,
// settles the cabinet afterwards, so a step finds the results of the one before it complete. The
// brackets name the Step fields that are read.
enum class Do {
    Publish,    // found and resolved (type, name, txt)
    Find,       // found, not resolved yet
    Resolve,    // the found record resolves (type, name, txt)
    Vanish,     // the record goes (type, name)
    ChangeTXT,  // a new TXT record for a published record
    Wait,       // virtual seconds pass
    Connected,  // the named speaker is playing (as its connect chain would leave it)
    Connecting, // the named speaker is connecting
    Desert,     // the named speaker reports that it lost its receiver
    Disconnect, // the user switches the named speaker off
    Rebrowse,   // browsing stops and starts again (sleep and wake)
    AutoStart,  // the user set the named speaker to start by itself
    Hide,       // the user hid the named speaker
    Expect,     // the list: "+adds name/records[ z][ a][ ~partner] ...", "hidden=n" when any
    ExpectLog,  // the notifications so far, in order
};

// One line of a script. The helpers below fill it by position, so the order of the fields matters;
// fields that a step does not use stay empty.
struct Step
{
    Do what;
    QString type;
    QString name;
    // TXT pairs for the steps that publish, resolve or change a record; the expected text for
    // Expect and ExpectLog.
    QString text;
    // Virtual seconds, read by Wait alone.
    double seconds = 0;
};

// These constants must stay above kRows: within one source file, globals are initialised in the
// order they are written, and the table copies their values while it is being built.
const QString raop = CWRAOPServiceType;
const QString ap = CWAirPlayServiceType;
const QString svs = CWZizaridSpeakerServiceType;
const QString cast = CWChromecastServiceType;

Step publish(const QString &type, const QString &name, const QString &txt) { return {Do::Publish, type, name, txt}; }
Step vanish(const QString &type, const QString &name) { return {Do::Vanish, type, name}; }
Step changeTXT(const QString &type, const QString &name, const QString &txt) { return {Do::ChangeTXT, type, name, txt}; }
Step wait(double seconds) { return {Do::Wait, {}, {}, {}, seconds}; }
// The text is compared whole with render(), so order and spacing count, and so does the number of
// additions since the row began.
Step expect(const QString &list) { return {Do::Expect, {}, {}, list}; }
Step expectLog(const QString &log) { return {Do::ExpectLog, {}, {}, log}; }
// For the steps that take only a name. Rebrowse goes through here too, with an empty name.
Step on(Do what, const QString &name) { return {what, {}, name}; }

struct Row
{
    // Doubles as the test's name through rowName(), so it must stay unique once its punctuation
    // and spaces have turned into underscores.
    const char *name;
    QList<Step> steps;
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter;
// otherwise it would dump the bytes of the Row.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// 64 characters, one more than the longest name that BoundsOnRecords below sees accepted.
const QString kLongName = QString(64, QLatin1Char('n'));

// "tp=TCP" makes a speaker's connect fail at its first check, before any network: a connect shows
// only as the speaker's auto-start flag.
const QList<Row> kRows = {
    {"HomePod waits for its AirPlay record and takes both",
     {publish(raop, "A1@Kitchen", "pk=K1;am=AudioAccessory5,1"), expect("+0"), wait(0.5),
      publish(ap, "Kitchen", "pk=K1;am=AudioAccessory5,1;deviceid=A1"), expect("+1 Kitchen/2"), wait(5),
      expect("+1 Kitchen/2")}},
    {"other receiver added on its RAOP record; its late AirPlay record joins the same speaker",
     {publish(raop, "B2@Den", "pk=K2;am=AirPort10,115"), expect("+1 Den/1"), wait(0.5),
      publish(ap, "Den", "pk=K2;am=AirPort10,115;deviceid=B2"), expect("+1 Den/1"), wait(2), expect("+1 Den/2"),
      wait(5), expect("+1 Den/2")}},
    {"a late AirPlay record in restricted mode removes the speaker of its device",
     {publish(raop, "B3@Nook", "pk=K3;am=AirPort10,115"), expect("+1 Nook/1"),
      publish(ap, "Nook", "pk=K3;act=2"), wait(2), expect("+1")}},
    {"Mac with only a RAOP record is added when the merge time-out passes",
     {publish(raop, "C4@Studio", "pk=K4;am=MacBookPro18,1"), wait(1.9), expect("+0"), wait(0.1),
      expect("+1 Studio/1"), wait(5), expect("+1 Studio/1")}},
    {"an AirPlay record alone never makes a speaker",
     {publish(ap, "Loft", "pk=K5;am=AppleTV6,2"), wait(5), expect("+0")}},
    {"restricted receiver mode is never added",
     {publish(raop, "D6@Office", "pk=K6;am=AudioAccessory1,1"), publish(ap, "Office", "pk=K6;am=AudioAccessory1,1;act=2"),
      wait(3), expect("+0")}},
    {"a speaker whose AirPlay record turns restricted is removed",
     {publish(raop, "D7@Hall", "pk=K7;am=AudioAccessory1,1"), publish(ap, "Hall", "pk=K7;am=AudioAccessory1,1"),
      expect("+1 Hall/2"), changeTXT(ap, "Hall", "pk=K7;am=AudioAccessory1,1;act=2"), expect("+1"),
      changeTXT(ap, "Hall", "pk=K7;am=AudioAccessory1,1;act=0"), wait(3), expect("+2 Hall/2")}},
    {"own receiver is added at once",
     {publish(svs, "E8@Mac mini", "am=Macmini9,1;ksst=svs"), expect("+1 Mac mini/1")}},
    {"records of an idle speaker vanish: it goes",
     {publish(raop, "F9@Bath", "am=AirPort"), expect("+1 Bath/1"), vanish(raop, "F9@Bath"), expect("+1")}},
    {"a connected speaker keeps playing without records and takes them back without a second speaker",
     {publish(raop, "G1@Bar", "am=AirPort"), on(Do::Connected, "Bar"), vanish(raop, "G1@Bar"), expect("+1 Bar/1 z"),
      wait(10), publish(raop, "G1@Bar", "am=AirPort"), expect("+1 Bar/1")}},
    {"a zombie that is switched off leaves the list",
     {publish(raop, "G3@Pool", "am=AirPort"), on(Do::Connected, "Pool"), vanish(raop, "G3@Pool"), expect("+1 Pool/1 z"),
      on(Do::Disconnect, "Pool"), expect("+1")}},
    {"after browsing starts again a playing speaker takes the records found anew and follows their TXT",
     {publish(raop, "G4@Sauna", "pk=K8;am=AudioAccessory1,1"), publish(ap, "Sauna", "pk=K8;am=AudioAccessory1,1"),
      on(Do::Connected, "Sauna"), on(Do::Rebrowse, {}), publish(raop, "G4@Sauna", "pk=K8;am=AudioAccessory1,1"),
      publish(ap, "Sauna", "pk=K8;am=AudioAccessory1,1"), expect("+1 Sauna/2"),
      changeTXT(ap, "Sauna", "pk=K8;am=AudioAccessory1,1;act=2"), expect("+1")}},
    {"a zombie that deserts is removed",
     {publish(raop, "G2@Yard", "am=AirPort"), on(Do::Connected, "Yard"), vanish(raop, "G2@Yard"),
      on(Do::Desert, "Yard"), expect("+1")}},
    {"auto-start speaker is switched on one second after it is added",
     {on(Do::AutoStart, "Lounge"), publish(raop, "H3@Lounge", "am=AirPort;tp=TCP"), wait(0.99),
      expect("+1 Lounge/1"), wait(0.01), expect("+1 Lounge/1 a")}},
    {"deserted auto-start speaker is switched on again when it returns",
     {on(Do::AutoStart, "Patio"), publish(raop, "H4@Patio", "am=AirPort;tp=TCP"), wait(2), on(Do::Connected, "Patio"),
      on(Do::Desert, "Patio"), vanish(raop, "H4@Patio"), expect("+1"), wait(30),
      publish(raop, "H4@Patio", "am=AirPort;tp=TCP"), wait(0.99), expect("+2 Patio/1"), wait(0.01),
      expect("+2 Patio/1 a")}},
    {"auto-start speaker that deserted long after it was lost is left off",
     {on(Do::AutoStart, "Porch"), publish(raop, "H5@Porch", "am=AirPort;tp=TCP"), wait(2), on(Do::Connected, "Porch"),
      on(Do::Desert, "Porch"), wait(20), on(Do::Desert, "Porch"), vanish(raop, "H5@Porch"),
      publish(raop, "H5@Porch", "am=AirPort;tp=TCP"), wait(2), expect("+2 Porch/1")}},
    {"speaker lost while playing is switched on again within a minute",
     {publish(raop, "J6@Attic", "am=AirPort;tp=TCP"), on(Do::Connected, "Attic"), vanish(raop, "J6@Attic"),
      on(Do::Desert, "Attic"), expect("+1"), wait(59), publish(raop, "J6@Attic", "am=AirPort;tp=TCP"), wait(1),
      expect("+2 Attic/1 a")}},
    {"speaker lost while playing more than a minute ago stays off",
     {publish(raop, "J7@Shed", "am=AirPort;tp=TCP"), on(Do::Connected, "Shed"), vanish(raop, "J7@Shed"),
      on(Do::Desert, "Shed"), wait(61), publish(raop, "J7@Shed", "am=AirPort;tp=TCP"), wait(2), expect("+2 Shed/1")}},
    {"a speaker that was never on stays off when it returns",
     {publish(raop, "J8@Gym", "am=AirPort;tp=TCP"), vanish(raop, "J8@Gym"), publish(raop, "J8@Gym", "am=AirPort;tp=TCP"),
      wait(2), expect("+2 Gym/1")}},
    {"removing a connecting speaker tells of the removal at once and of the disconnect when idle",
     {publish(raop, "K9@Garage", "am=AirPort"), on(Do::Connecting, "Garage"), vanish(raop, "K9@Garage"),
      expectLog("add Garage, will Garage, did Garage, disconnected")}},
    {"Cast group record is never a speaker; a Cast record waits for its TXT record",
     {publish(cast, "Everywhere", "md=Google Cast Group;fn=Everywhere"), publish(cast, "TV", ""), expect("+0"),
      changeTXT(cast, "TV", "md=Chromecast;fn=TV"), expect("+1 TV/cast")}},
    {"connected Cast speaker whose record vanishes stays as a zombie",
     {publish(cast, "Box", "md=Chromecast"), on(Do::Connected, "Box"), vanish(cast, "Box"), expect("+1 Box/cast z"),
      publish(cast, "Box", "md=Chromecast"), expect("+1 Box/cast")}},
    {"stereo partner joins the speaker of its pair instead of the list",
     {publish(raop, "L1@Left", "pk=P1;am=AudioAccessory1,1;tsid=AB12"), publish(ap, "Left", "pk=P1;am=AudioAccessory1,1;tsid=AB12"),
      publish(raop, "L2@Right", "pk=P2;am=AudioAccessory1,1;tsid=ab12"), publish(ap, "Right", "pk=P2;am=AudioAccessory1,1;tsid=ab12"),
      expect("+1 Left/2 p ~Right")}},
    {"a HomePod that becomes paired is made again as a paired speaker",
     {publish(raop, "L3@Solo", "pk=P3;am=AudioAccessory1,1"), publish(ap, "Solo", "pk=P3;am=AudioAccessory1,1"),
      expect("+1 Solo/2"), changeTXT(ap, "Solo", "pk=P3;am=AudioAccessory1,1;tsid=CD34"), expect("+2 Solo/2 p")}},
    {"hidden speaker keeps its records aside",
     {on(Do::Hide, "Cellar"), publish(raop, "M1@Cellar", "am=AirPort"), expect("+0 hidden=1")}},
    {"a hidden HomePod whose records change keeps one set of them aside",
     {on(Do::Hide, "Attic"), publish(raop, "H1@Attic", "pk=H1;am=AudioAccessory5,1"),
      publish(ap, "Attic", "pk=H1;am=AudioAccessory5,1;deviceid=H1"), expect("+0 hidden=1"),
      changeTXT(ap, "Attic", "pk=H1;am=AudioAccessory5,1;deviceid=H1;vv=1"),
      changeTXT(ap, "Attic", "pk=H1;am=AudioAccessory5,1;deviceid=H1;vv=2"),
      changeTXT(ap, "Attic", "pk=H1;am=AudioAccessory5,1;deviceid=H1;vv=3"), expect("+0 hidden=1")}},
    {"records out of bounds are not used",
     {publish(raop, "N1@" + kLongName, "am=AirPort"), publish(raop, "N2@Big", "am=AirPort;x=" + QString(250, 'x') + ";"
      + QStringList(40, "y=" + QString(250, 'y')).join(";")), expect("+0")}},
    {"a merge key beyond its bounds falls back to name and port",
     {publish(raop, "N3@Wide", "am=MacBook1,1;pk=" + QString(200, 'k')), publish(raop, "N4@Tall", "am=MacBook1,1;pk=" + QString(200, 'k')),
      wait(2), expect("+2 Wide/1 Tall/1")}},
};

// Runs one row against a fresh cabinet, so no speaker, record or count carries over from another
// row. Scripted browsers feed the cabinet, its notifications fill adds and log, and render() turns
// its lists into one line to compare.
class SpeakerCollection : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        // The clock and the browsers are handed to the cabinet and also kept here, so that steps
        // can move time and produce records. Virtual time moves only through clock->advance().
        clock = std::make_shared<scripted::Clock>();
        discovery = std::make_shared<scripted::Discovery>();
        cabinet = std::make_unique<TestCabinet>(nullptr, ASDSpeakerCabinet::Environment{discovery, clock});
        // The observer is attached before the clock first moves, so the additions and removals of
        // the whole script are counted.
        for (const QString &name : {CWSpeakerCabinetDidAddSpeakerNotification, CWSpeakerCabinetWillRemoveSpeakerNotification,
                                    CWSpeakerCabinetDidRemoveSpeakerNotification,
                                    CWSpeakerCabinetDidRemoveAndDisconnectSpeakersNotification}) {
            observer.observe(name, cabinet.get(), [this](const Notification &n) {
                // Only the first three branches use the speaker. The last one logs a bare word and
                // must not read it, as that notification may carry no speaker under this key.
                const auto speaker = n.userInfo.value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>();
                if (n.name == CWSpeakerCabinetDidAddSpeakerNotification) {
                    // Counts additions and never goes down. A speaker that leaves and returns
                    // therefore reads "+2", which is how a row tells a kept speaker from one that
                    // was made again.
                    ++adds;
                    log << "add " + speaker->name();
                } else if (n.name == CWSpeakerCabinetWillRemoveSpeakerNotification) {
                    log << "will " + speaker->name();
                } else if (n.name == CWSpeakerCabinetDidRemoveSpeakerNotification) {
                    log << "did " + speaker->name();
                } else {
                    log << QStringLiteral("disconnected");
                }
            });
        }
        // The first pass of the loop starts browsing.
        clock->advance(0.001, [this] { settle(); });
        // Steps reach into the browsers without a check, so a row stops here if browsing has not
        // begun.
        ASSERT_TRUE(discovery->browsers.value(raop)->browsing);
    }

    /// Lets the pending-services queue and the main loop finish what they were given.
    void settle()
    {
        // This waits in real time, up to 20 seconds, while the virtual clock stands still.
        // Settling therefore cannot bring a time-out closer: at 1.9 virtual seconds the Studio row
        // stays at 1.9 however long the queue takes.
        ASSERT_TRUE(testenv::waitUntil(
            [this] {
                QCoreApplication::processEvents();
                // Work passes from the main loop to the queue and back, so one pass is not enough.
                // Events are delivered first; if the queue still has blocks, the whole check is
                // repeated.
                if (cabinet->_pendingQueueBlocks() != 0)
                    return false;
                // Delivers what the finished blocks posted to the main loop. That may queue new
                // blocks, which is why the count is read once more at the end.
                QCoreApplication::processEvents();
                // A removed speaker is no longer in allSpeakers() but may still be disconnecting.
                // Without the second list the Garage row could read its log before "disconnected"
                // arrives.
                for (const auto &speaker : cabinet->allSpeakers() + removedWaiting()) {
                    const auto state = speaker->state();
                    // Only this state holds up settling. A speaker that a script has put in the
                    // connecting state may stay there.
                    if (state == CWSpeakerStateDisconnecting)
                        return false;
                }
                return cabinet->_pendingQueueBlocks() == 0;
            },
            std::chrono::seconds(20)));
    }

    // Speakers that a script switched on, offered only while the cabinet still holds removed ones.
    // Some may still be listed as well; settle() then merely looks at the same state twice.
    QList<std::shared_ptr<CWSpeaker>> removedWaiting() const { return cabinet->hasRemovedSpeakers() ? removed : QList<std::shared_ptr<CWSpeaker>>{}; }

    // The first listed speaker of that display name, or null. Steps that use it assert the result,
    // so a wrong name in a script ends the row instead of crashing it.
    std::shared_ptr<CWSpeaker> speakerNamed(const QString &name) const
    {
        for (const auto &speaker : cabinet->allSpeakers()) {
            if (speaker->name() == name)
                return speaker;
        }
        return nullptr;
    }

    // Writes the cabinet's state as the text that Expect compares. "+1 Left/2 p ~Right" means one
    // addition so far and one listed speaker, Left, which has two records, is stereo paired and
    // has Right as its partner. "+0 hidden=1" means nothing was added and one entry is kept aside.
    QString render() const
    {
        QStringList parts{QStringLiteral("+%1").arg(adds)};
        // Speakers appear in the cabinet's own order, so a row with two of them, such as "+2
        // Wide/1 Tall/1", checks that order too.
        for (const auto &speaker : cabinet->allSpeakers()) {
            QString part = speaker->name();
            if (const auto remote = std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker)) {
                part += QStringLiteral("/%1").arg(remote->netServices().size());
                // The marks come in a fixed order: z, a, p, then the partner. Changing it would
                // break the expected texts in the table.
                if (remote->isBonjourZombie())
                    part += QStringLiteral(" z");
                if (remote->didAutoStart())
                    part += QStringLiteral(" a");
                if (remote->isStereoPaired())
                    part += QStringLiteral(" p");
                if (const auto partner = remote->pairedSpeaker())
                    part += QStringLiteral(" ~") + partner->name();
            } else if (const auto *castSpeaker = dynamic_cast<const CastSpeaker *>(speaker.get())) {
                part += QStringLiteral("/cast");
                if (castSpeaker->isBonjourZombie())
                    part += QStringLiteral(" z");
            }
            parts << part;
        }
        // Left out when nothing is hidden, so rows without hidden speakers need not mention it.
        if (!cabinet->hiddenServices().isEmpty())
            parts << QStringLiteral("hidden=%1").arg(cabinet->hiddenServices().size());
        return parts.join(QLatin1Char(' '));
    }

    // The last record published under this type and name. An unknown key is inserted as a null
    // pointer, so a script must publish a record before it changes or withdraws it. The reference
    // holds only until another key is inserted.
    std::shared_ptr<Service> &service(const QString &type, const QString &name) { return services[type + name]; }

    // Carries out one step and then settles. A failed ASSERT leaves only this function; the test
    // body has to notice it and stop the row.
    void run(const Step &step)
    {
        const auto after = [this] { settle(); };
        switch (step.what) {
        case Do::Publish:
        case Do::Find: {
            auto &record = service(step.type, step.name);
            // Publishing always makes a new object, even for a name used before, so a record that
            // returns is not the one that vanished. The map then holds the new one, and later
            // steps act on that.
            record = std::make_shared<Service>(step.type, step.name);
            // The record is announced while still unresolved. Other than for Cast, Publish
            // resolves it below within the same step, with no settling in between; Find leaves it
            // as it is.
            discovery->browsers.value(step.type)->find(record);
            if (step.what == Do::Publish && step.type == cast) {
                // With empty text, as for "TV", the Cast record stays bare until a ChangeTXT step
                // gives it its data.
                if (!step.text.isEmpty()) {
                    // A Cast record usually arrives with its TXT record.
                    record = std::make_shared<Service>(step.type, step.name);
                    // This second object is resolved before the browser reports it, so the
                    // collection meets a Cast record that already has its TXT data. It also
                    // replaces the bare one in the map, so a later Vanish or ChangeTXT acts on it.
                    record->resolve(8009, {loopback(8009)}, txtData(step.text));
                    discovery->browsers.value(step.type)->find(record);
                }
            } else if (step.what == Do::Publish) {
                // The map already contains this record, so the first one of a row gets port 7001
                // and the next new name 7002. Publishing a name again does not enlarge the map: in
                // the Bar row the record returns on 7001. The port matters because the merge key
                // falls back to name and port. The address keeps port 7000 throughout.
                record->resolve(7000 + int(services.size()), {loopback(7000)}, txtData(step.text));
            }
            break;
        }
        case Do::Resolve:
            service(step.type, step.name)->resolve(7000, {loopback(7000)}, txtData(step.text));
            break;
        case Do::Vanish:
            // The browser is given the very object it last reported. The entry stays in the map,
            // so the ports of later records do not shift.
            discovery->browsers.value(step.type)->remove(service(step.type, step.name));
            break;
        case Do::ChangeTXT:
            // The text is the full set of pairs, not a difference, so scripts repeat the pairs
            // that stay the same.
            service(step.type, step.name)->updateTXT(txtData(step.text));
            break;
        case Do::Wait:
            // The clock gets settle() to run as it advances, so this step returns without the call
            // at the end. Scripts split a wait to pin a limit from both sides: Studio is absent
            // after 1.9 seconds and there after 0.1 more.
            clock->advance(step.seconds, after);
            return;
        case Do::Connected:
        case Do::Connecting: {
            const auto speaker = speakerNamed(step.name);
            ASSERT_TRUE(speaker) << qPrintable(step.name);
            // A Cast speaker connects by its own connect(), which is only a state change here. For
            // the others the state is set directly, since a real connect would need a receiver.
            if (step.what == Do::Connected && speaker->speakerType() == CWSpeakerTypeChromecast)
                speaker->connect();
            else
                speaker->setSpeakerState(step.what == Do::Connected ? CWSpeakerStateConnected : CWSpeakerStateConnecting);
            // Noted while the speaker can still be found by name. Once its record vanishes it may
            // leave the list, and settle() would have no other way to follow its disconnect.
            removed << speaker;
            break;
        }
        case Do::Desert: {
            // Only remote speakers can desert. A Cast speaker would give null here and fail the
            // step.
            const auto speaker = std::dynamic_pointer_cast<CWRemoteSpeaker>(speakerNamed(step.name));
            ASSERT_TRUE(speaker) << qPrintable(step.name);
            speaker->noteSpeakerDeserted();
            break;
        }
        case Do::Disconnect: {
            const auto speaker = speakerNamed(step.name);
            ASSERT_TRUE(speaker) << qPrintable(step.name);
            speaker->disconnect();
            break;
        }
        case Do::Rebrowse:
            // Stopping and starting follow each other without settling in between. Nothing is
            // published again by this step; the script does that itself, as the Sauna row shows.
            cabinet->stopNetBrowsers();
            cabinet->startNetBrowsers();
            break;
        case Do::AutoStart:
            // Only the set changes; the cabinet is not told. The name takes effect when
            // autoStartForSpeaker() is next asked, and hiding works the same way.
            cabinet->autoStart << step.name;
            break;
        case Do::Hide:
            cabinet->hide << step.name;
            break;
        case Do::Expect:
            // Compared as std::string so that a mismatch prints both texts readably. It does not
            // end the row; later steps still run.
            EXPECT_EQ(render().toStdString(), step.text.toStdString());
            break;
        case Do::ExpectLog:
            // The log is never cleared, so the expected text must list everything since the start
            // of the row.
            EXPECT_EQ(log.join(QStringLiteral(", ")).toStdString(), step.text.toStdString());
            break;
        }
        after();
    }

    std::shared_ptr<scripted::Clock> clock;
    std::shared_ptr<scripted::Discovery> discovery;
    // Declared after the clock and the browsers, and so destroyed before them.
    std::unique_ptr<TestCabinet> cabinet;
    NotificationObserver observer;
    // Keyed by type and name together, since one device may publish the same name under several
    // types.
    QHash<QString, std::shared_ptr<Service>> services;
    // Filled when a script connects a speaker, not when one is removed; removedWaiting() decides
    // when it counts. It also keeps those speakers alive until the row ends.
    QList<std::shared_ptr<CWSpeaker>> removed;
    int adds = 0;
    QStringList log;
};

TEST_P(SpeakerCollection, FollowsTheScript)
{
    int index = 0;
    for (const Step &step : GetParam().steps) {
        // Numbers the steps from 0, so "step 2" in a failure is the third entry of the row's
        // script.
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        run(step);
        // Catches fatal failures from run() and from settle() inside it. Going on would run the
        // remaining steps on a cabinet in an unknown state.
        if (HasFatalFailure())
            return;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters
// become underscores: "a zombie that deserts is removed" becomes
// "a_zombie_that_deserts_is_removed".
std::string rowName(const ::testing::TestParamInfo<Row> &info)
{
    std::string name;
    // The cast matters because isalnum() is undefined for negative values, which a plain char may
    // have.
    for (const char *c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rules, SpeakerCollection, ::testing::ValuesIn(kRows), rowName);

// The rules read by themselves.
TEST(SpeakerCollectionRules, MergeKeyAndModels)
{
    // The merge key is the pk value if there is one; when pk is missing or empty, as in the iMac
    // case, it is name and port, "Name-7000". The last two cases show that a Cast group must match
    // the md value in full: one extra character and it no longer counts.
    const struct {
        QString txt;
        QString uniqueID;
        bool macOrHomePod;
        bool castGroup;
    } cases[] = {
        {"pk=abc", "abc", false, false},
        {"am=AudioAccessory6,1", "Name-7000", true, false},
        {"am=iMac21,1;pk=", "Name-7000", true, false},
        {"am=AppleTV6,2", "Name-7000", false, false},
        {"am=Macmini9,1", "Name-7000", true, false},
        {"md=Google Cast Group", "Name-7000", false, true},
        {"md=Google Cast Group2", "Name-7000", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.txt));
        // The text is encoded and then parsed by NetService, so the rules see a dictionary made
        // the same way as from record data.
        const ASDTXTRecord txt = NetService::dictionaryFromTXTRecordData(txtData(c.txt));
        EXPECT_EQ(ASDSpeakerCabinet::uniqueIDForServiceWithName("Name", 7000, txt), c.uniqueID);
        EXPECT_EQ(ASDSpeakerCabinet::isProbablyMacOrHomePod(txt), c.macOrHomePod);
        EXPECT_EQ(ASDSpeakerCabinet::isChromecastGroupData(txt), c.castGroup);
    }
    // A value that is not UTF-8 counts as absent.
    ASDTXTRecord broken;
    // The byte 0xff never occurs in UTF-8. The bad pk must lead to the name and port key, and the
    // bad am must not count as a Mac although it starts with "MacBook".
    broken.insert("pk", QByteArray("\xff\xfe"));
    broken.insert("am", QByteArray("MacBook\xff"));
    EXPECT_EQ(ASDSpeakerCabinet::uniqueIDForServiceWithName("Name", 7000, broken), "Name-7000");
    EXPECT_FALSE(ASDSpeakerCabinet::isProbablyMacOrHomePod(broken));
}

TEST(SpeakerCollectionRules, BoundsOnRecords)
{
    EXPECT_TRUE(ASDSpeakerCabinet::checkedTXTRecord("Name", 7000, txtData("a=b")));
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord("", 7000, {}));
    // The name's limit from both sides: 64 characters are refused, 63 accepted.
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord(QString(64, 'n'), 7000, {}));
    EXPECT_TRUE(ASDSpeakerCabinet::checkedTXTRecord(QString(63, 'n'), 7000, {}));
    // The explicit length keeps the zero byte inside the name. Without it the string would end at
    // "a", an ordinary name.
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord(QString::fromUtf8("a\0b", 3), 7000, {}));
    // One more than the largest port that fits in 16 bits.
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord("Name", 65536, {}));
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord("Name", -2, {}));
    // One byte more than 8192. The "Big" row exceeds this with entries that are each of legal
    // length: 11 bytes for am, 253 for x and 40 times 253 for y, 10384 in all.
    EXPECT_FALSE(ASDSpeakerCabinet::checkedTXTRecord("Name", 7000, QByteArray(8193, 1)));
}

} // namespace
