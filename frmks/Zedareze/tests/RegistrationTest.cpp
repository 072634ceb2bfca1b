// A registered unit instance as it crosses to a host service: identity by uuid, its port names,
// its description, its round trip through the archiver, what an absent key gives, what a hostile
// peer could send instead, and the same archive read by Python's plistlib.

#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUServiceConstants.h"

#include "TestEnv.h"
#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks what a registration keeps and what it refuses when it travels as a property list.
// Registrations are either archived from live objects or written by hand as field maps, and both
// kinds go through the same decoder, where a null result means refusal. Descriptors are compared
// by pointer, because a decoded uid has to lead back to the descriptor this process already
// shares. The launch bundle identifier and the scanner path are process-wide, so tests that change
// them also put them back.
const QString kUuid = QStringLiteral("6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b");

// Archives the registration as the one value of a message. The descriptor list has to stay empty:
// everything a registration carries is in the body itself.
QByteArray archive(const std::shared_ptr<KSAURegistration> &registration)
{
    std::vector<int> descriptors;
    Error error;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues({XPCObjectValue(registration)}, &descriptors, &error);
    EXPECT_FALSE(body.isEmpty()) << error.debugDescription().toStdString();
    EXPECT_TRUE(descriptors.empty());
    return body;
}

// KSAURegistration is the one class listed for the one expected value; the descriptor nested in it
// is not listed here and still has to decode. An unarchiving error becomes null, which the refusal
// tests rely on.
std::shared_ptr<const KSAURegistration> decode(const QByteArray &body)
{
    Error error;
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{KSAURegistration::className}}, {}, &error);
    if (!values)
        return nullptr;
    return XPCObjectCast<KSAURegistration>(values->at(0));
}

/// A registration written by hand, fields as given.
std::shared_ptr<const KSAURegistration> decodeFields(QVariantMap fields)
{
    fields.insert(XPCClassKey, KSAURegistration::className);
    // The list around the map matches the archiver's layout, in which the body is an array of
    // values.
    return decode(PropertyListSerialization::dataWithPropertyList(QVariantList{fields}, PropertyListFormat::Binary));
}

// Has the uid of the fixture's `descriptor`, so a registration decoded with it should answer that
// very object.
const QVariantMap descriptorField{{XPCClassKey, KSAUDescriptorValue::className},
                                  {QStringLiteral("uid"), QStringLiteral("aufx.zzte.regi")},
                                  {QStringLiteral("name"), QStringLiteral("Wire Unit")}};

class RegistrationTest : public ::testing::Test
{
protected:
    // The class is registered before anything is decoded. The bundle identifier becomes the prefix
    // of the port names the tests expect, and TearDown clears it so that it does not leak into
    // other tests.
    void SetUp() override
    {
        KSAURegistration::registerClass();
        KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("com.rizudoza.Zizarid"));
        descriptor = KSAUDescriptor::initWithUid(QStringLiteral("aufx.zzte.regi"), QStringLiteral("ZZ Test"),
                                                 QStringLiteral("Wire Unit"), false, false);
        other = KSAUDescriptor::initWithUid(QStringLiteral("aufx.zzte.othr"), QStringLiteral("ZZ Test"),
                                            QStringLiteral("Other Unit"), false, false);
        ASSERT_TRUE(descriptor && other);
    }
    void TearDown() override { KSAUBundle::setLaunchBundleIdentifier(std::nullopt); }

    KSAUDescriptorPtr descriptor;
    KSAUDescriptorPtr other;
};

} // namespace

TEST_F(RegistrationTest, IdentityIsTheUuidAndThePortsAreNamedFromIt)
{
    // `a` and `b` share a uuid but not a unit, `a` and `c` a unit but not a uuid, which separates
    // the two as sources of identity. `b` leaves out the flag to show that it defaults to false.
    const KSAURegistration a(descriptor, kUuid, true);
    const KSAURegistration b(other, kUuid);
    const KSAURegistration c(descriptor, QStringLiteral("another"), true);
    EXPECT_TRUE(a == b) << "one uuid, two descriptors";
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(b.liveParameters());

    EXPECT_EQ(a.remotePortName(), QStringLiteral("com.rizudoza.Zizarid.zedareze.") + kUuid);
    // The tap's name has the uuid in upper case, while a string that is not a uuid, like
    // "another", is kept as it stands.
    EXPECT_EQ(a.visualizerTapPortName(), QStringLiteral("com.rizudoza.Zedareze.audioUnitVisualizerTap.") + kUuid.toUpper());
    EXPECT_EQ(c.visualizerTapPortName(), QStringLiteral("com.rizudoza.Zedareze.audioUnitVisualizerTap.another"));
    // Without an identifier the prefix is empty and the name starts with the dot. This stays in
    // force for the rest of the test, so `fromConfig` below gets such a name too.
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
    EXPECT_EQ(KSAURegistration(descriptor, QStringLiteral("u1")).remotePortName(), QStringLiteral(".zedareze.u1"));

    // The address differs from run to run, so a pattern stands in for it; the anchors hold the
    // rest of the text to an exact match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^<KSAURegistration: 0x[0-9a-f]+><%1> Wire Unit aufx\\.zzte\\.regi "
                                                  "liveParameters=true$").arg(kUuid))
                    .match(a.description()).hasMatch())
        << a.description().toStdString();
    EXPECT_TRUE(c.description().endsWith(QStringLiteral("> Wire Unit aufx.zzte.regi liveParameters=true")));

    // From a slot's configuration: its unit, uid and live-parameters flag.
    const auto config = KSAUInstanceConfig::initWithDescriptor(other, kUuid, false, true);
    const KSAURegistration fromConfig(*config);
    EXPECT_EQ(fromConfig.descriptor(), other);
    EXPECT_EQ(fromConfig.uuid(), kUuid);
    EXPECT_TRUE(fromConfig.liveParameters());
    EXPECT_EQ(fromConfig.remotePortName(), QStringLiteral(".zedareze.") + kUuid);
    EXPECT_TRUE(b.description().endsWith(QStringLiteral("> Other Unit aufx.zzte.othr liveParameters=false")));
}

TEST_F(RegistrationTest, ComesBackWholeAndAbsentKeysGiveTheirDefaults)
{
    const auto sent = std::make_shared<KSAURegistration>(descriptor, kUuid, true);
    const auto back = decode(archive(sent));
    ASSERT_TRUE(back);
    // Pointer equality: an equal copy of the descriptor would fail here.
    EXPECT_EQ(back->descriptor(), descriptor) << "the receiving side answers its own descriptor of that uid";
    EXPECT_EQ(back->uuid(), kUuid);
    EXPECT_EQ(back->remotePortName(), sent->remotePortName());
    EXPECT_TRUE(back->liveParameters());

    // The port name is read from the message and not worked out again from the uuid. The launch
    // identifier is set here, so a recomputed name would not be empty.
    const auto bare = decodeFields({{QStringLiteral("descriptor"), descriptorField}, {QStringLiteral("uuid"), kUuid}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->remotePortName(), QString());
    EXPECT_FALSE(bare->liveParameters());
    EXPECT_EQ(bare->descriptor(), descriptor);
}

TEST_F(RegistrationTest, HostileFormsAreRefused)
{
    // Takes the map by value, so `whole` and `descriptorField` stay unchanged from case to case.
    // An existing key is replaced, a new one added.
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    // These same fields decode in the test above, so each case built on them is refused for its
    // one change alone.
    const QVariantMap whole{{QStringLiteral("descriptor"), descriptorField}, {QStringLiteral("uuid"), kUuid}};
    struct Case {
        const char *what;
        QVariantMap fields;
    };
    // The cases cover required keys left out, values of the wrong type, and keys the class does
    // not know, both in the registration and in its nested descriptor. The plain dictionary has a
    // valid uid and lacks just the class key.
    const Case cases[] = {
        {"no uuid", {{QStringLiteral("descriptor"), descriptorField}}},
        {"no descriptor", {{QStringLiteral("uuid"), kUuid}}},
        {"a uuid that is a number", with(whole, QStringLiteral("uuid"), qint64(7))},
        {"a port name that is data", with(whole, QStringLiteral("remotePortName"), QByteArray("x"))},
        {"live parameters as text", with(whole, QStringLiteral("liveParameters"), QStringLiteral("yes"))},
        {"a descriptor that is a plain dictionary", with(whole, QStringLiteral("descriptor"),
                                                         QVariantMap{{QStringLiteral("uid"), QStringLiteral("aufx.zzte.regi")}})},
        {"a descriptor without a uid", with(whole, QStringLiteral("descriptor"),
                                            QVariantMap{{XPCClassKey, KSAUDescriptorValue::className}})},
        {"a descriptor field it does not have", with(whole, QStringLiteral("descriptor"),
                                                     with(descriptorField, QStringLiteral("path"), QStringLiteral("/tmp")))},
        {"a field the class does not have", with(whole, QStringLiteral("command"), QStringLiteral("rm"))},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(decodeFields(c.fields)) << c.what;
}

// A unit a message names is the process's shared descriptor, made from its uid when none is known
// yet: reading the message never waits for a scan of every installed unit, which takes seconds.
TEST_F(RegistrationTest, AnUnknownUnitInAMessageIsMadeFromItsUidWithoutAScan)
{
    QTemporaryDir scratch;
    // The script creates this file if it is ever run, so its absence is the evidence that no scan
    // took place.
    const QString marker = scratch.filePath(QStringLiteral("scanned"));
    const QString scanner = scratch.filePath(QStringLiteral("scanner"));
    QFile script(scanner);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ntouch '" + QFile::encodeName(marker) + "'\nexit 1\n");
    // Closing writes out the buffered text and gives up the write handle; Linux refuses to execute
    // a file that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    KSAUDescriptor::setScannerPath(scanner);

    QVariantMap unknown = descriptorField;
    // The uid must be one this process has not met, or the lookup would find an existing
    // descriptor and the path under test would not run.
    unknown.insert(QStringLiteral("uid"), QStringLiteral("aumu.zzte.nscn"));
    const auto decoded = decodeFields({{QStringLiteral("descriptor"), unknown}, {QStringLiteral("uuid"), kUuid}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->descriptor()->uid(), QStringLiteral("aumu.zzte.nscn"));
    EXPECT_EQ(decoded->descriptor()->name(), QStringLiteral("Wire Unit"));
    // Asked after decoding, so that the message is the first to bring up this uid; the lookup must
    // then give the same pointer.
    EXPECT_EQ(KSAUDescriptor::initWithUid(QStringLiteral("aumu.zzte.nscn")), decoded->descriptor()) << "the shared one";
    // The condition is never true, so this waits the full half second and gives a scan in the
    // background time to leave its marker.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(500)); // a scan started on the side
    EXPECT_FALSE(QFile::exists(marker)) << "the catalogue was scanned to read a message";
    KSAUDescriptor::setScannerPath(QString());
}

TEST_F(RegistrationTest, PythonsPlistlibReadsTheArchiveAndWritesOneWeRead)
{
    // Python reads ours and answers a registration of its own for another unit.
    const QByteArray body = archive(std::make_shared<KSAURegistration>(descriptor, kUuid, true));
    // The script answers on two streams: JSON on standard output says what it read, and standard
    // error carries the binary property list for us to decode. The answer has no port name, to try
    // the default with another writer's archive.
    const QString script = QStringLiteral(R"(
import json, plistlib, sys
values = plistlib.loads(sys.stdin.buffer.read())
reg = values[0]
print(json.dumps({"class": reg["$class"], "uuid": reg["uuid"], "port": reg["remotePortName"],
                  "live": reg["liveParameters"], "descriptorClass": reg["descriptor"]["$class"],
                  "uid": reg["descriptor"]["uid"]}))
answer = [{"$class": "KSAURegistration", "uuid": "from-python", "liveParameters": False,
           "descriptor": {"$class": "KSAUDescriptor", "uid": "aufx.zzte.othr", "name": "Other Unit"}}]
sys.stderr.buffer.write(plistlib.dumps(answer, fmt=plistlib.FMT_BINARY))
)");
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
    ASSERT_TRUE(python.waitForStarted());
    python.write(body);
    // The script reads its input to the end, so without this it would wait forever for more.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(30000));
    // Checked before standard error is decoded, since a failed script would have left a traceback
    // there instead of an archive.
    ASSERT_EQ(python.exitCode(), 0);
    const QJsonObject read = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    EXPECT_EQ(read.value("class").toString(), QStringLiteral("KSAURegistration"));
    EXPECT_EQ(read.value("uuid").toString(), kUuid);
    EXPECT_EQ(read.value("port").toString(), QStringLiteral("com.rizudoza.Zizarid.zedareze.") + kUuid);
    EXPECT_TRUE(read.value("live").toBool());
    EXPECT_EQ(read.value("descriptorClass").toString(), QStringLiteral("KSAUDescriptor"));
    EXPECT_EQ(read.value("uid").toString(), QStringLiteral("aufx.zzte.regi"));

    const auto back = decode(python.readAllStandardError());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid(), QStringLiteral("from-python"));
    // The uid written by Python leads to the fixture's own `other`, compared by pointer.
    EXPECT_EQ(back->descriptor(), other);
    EXPECT_EQ(back->remotePortName(), QString());
}
