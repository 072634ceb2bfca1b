// The host's answer to a registration: its round trip with a parameter tree and presets, the
// value maps' JSON form (read by Python's json too), the NaN rule, what an absent key gives or
// fails, and the forms a hostile host could send instead.

#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUValueCoding.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/UnixPacketSocket.h"

#include "XPCTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <unistd.h>

namespace {

// Decodes initial states from two sources and compares what comes out. roundTrip archives a real
// object, duplicates its descriptors and passes both to decodeBody; decodeFields writes the
// property list by hand, lets the caller alter it, and ends in the same decodeBody. A refusal
// therefore looks the same on both paths: an empty optional, or a null pointer from roundTrip. The
// sample tree built here has one parameter at the top and one inside a group, so nesting is
// covered as well as values.
std::shared_ptr<AUParameterTree> sampleTree()
{
    AUParameterDescription gain{QStringLiteral("gain"), QStringLiteral("Gain"), 0, -70.f, 6.f, 13, QStringLiteral("dB"),
                                0xC0000000u, {}, {}};
    AUParameterDescription mode{QStringLiteral("mode"), QStringLiteral("Mode"), 7, 0.f, 2.f, 1, QString(), 0x40000000u,
                                {QStringLiteral("Soft"), QStringLiteral("Medium"), QStringLiteral("Hard")}, {0}};
    auto group = std::make_shared<AUParameterGroup>(QStringLiteral("drive"), QStringLiteral("Drive"),
                                                    QList<AUParameterNodePtr>{std::make_shared<AUParameter>(mode, 1.f)});
    return AUParameterTree::createTreeWithChildren({std::make_shared<AUParameter>(gain, -3.f), group});
}

// Takes ownership of the descriptors and gives nullopt on any refusal; the error text is dropped.
// The class list has a single entry, for a body of one value, which is why element 0 is the whole
// result.
std::optional<QVariant> decodeBody(const QByteArray &body, std::vector<UniqueFd> fds)
{
    Error error;
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{KSAUInitialState::className}}, std::move(fds), &error);
    if (!values)
        return std::nullopt;
    return values->at(0);
}

// Null means that decoding failed or gave an object of another class, so callers assert on the
// result before using it.
std::shared_ptr<const KSAUInitialState> roundTrip(const std::shared_ptr<KSAUInitialState> &state)
{
    std::vector<int> descriptors;
    Error error;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues({XPCObjectValue(state)}, &descriptors, &error);
    EXPECT_FALSE(body.isEmpty()) << error.debugDescription().toStdString();
    std::vector<UniqueFd> received;
    // The decoding side owns its descriptors as UniqueFd, so it gets duplicates and not the
    // numbers the archiver listed, much as a socket would deliver new ones.
    for (int fd : descriptors)
        received.emplace_back(::dup(fd));
    const auto value = decodeBody(body, std::move(received));
    return value ? XPCObjectCast<KSAUInitialState>(*value) : nullptr;
}

/// An initial state written by hand: the required keys, with `change` applied.
std::optional<QVariant> decodeFields(const std::function<void(QVariantMap &)> &change)
{
    QVariantMap fields{
        {XPCClassKey, KSAUInitialState::className},
        {QStringLiteral("remotePort"), QStringLiteral("port")},
        {QStringLiteral("endpoint"), QVariantMap{{XPCClassKey, XPCClassListenerEndpoint}, {QStringLiteral("fd"), qint64(0)}}},
        {QStringLiteral("parameterTree"), QVariantMap{{XPCClassKey, QStringLiteral("AUParameterTree")}}},
        {QStringLiteral("factoryPresets"), QVariantList{}},
    };
    // Runs after the required keys are in place, so a change can remove one, replace one or add an
    // optional one.
    change(fields);
    UniqueFd a, b;
    EXPECT_TRUE(UnixPacketSocket::makePair(a, b));
    std::vector<UniqueFd> fds;
    // One descriptor accompanies the body, to go with the endpoint's "fd" entry of 0. The other
    // end stays in this function until decoding has returned, so the pair is still connected while
    // it is read.
    fds.push_back(std::move(a));
    // The fields are wrapped in a list because a body is a list of values, even when it carries
    // one.
    return decodeBody(PropertyListSerialization::dataWithPropertyList(QVariantList{fields}, PropertyListFormat::Binary),
                      std::move(fds));
}

class InitialStateTest : public ::testing::Test
{
protected:
    // Runs before each test body, so the call comes ahead of any encoding or decoding.
    void SetUp() override { KSAUForceLinkSwiftClasses(); }
};

} // namespace

TEST_F(InitialStateTest, ComesBackWholeWithItsTreeAndPresets)
{
    const QVariantMap settings{{QStringLiteral("lv2state"), QByteArray("\x01\x02", 2)},
                               {QStringLiteral("name"), QStringLiteral("Warm")},
                               {QStringLiteral("list"), QVariantList{1, 2.5, QStringLiteral("x")}}};
    // The two value maps differ at both addresses (0 and -3, 1 and 2), so a mix-up of defaults and
    // initial values would fail the comparisons below.
    auto state = std::make_shared<KSAUInitialState>(makeTestEndpoint(), 0.0125, sampleTree(), QStringLiteral("com.x.zedareze.u"),
                                                    KSAUParameterValueMap{{0, 0.f}, {7, 1.f}},
                                                    KSAUParameterValueMap{{0, -3.f}, {7, 2.f}}, settings,
                                                    QList<AUAudioUnitPreset>{{0, QStringLiteral("Init")}, {1, QStringLiteral("Wide")}});
    const auto back = roundTrip(state);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->endpoint().isValid());
    EXPECT_EQ(back->latency(), 0.0125);
    EXPECT_EQ(back->remotePortName(), QStringLiteral("com.x.zedareze.u"));
    EXPECT_EQ(back->defaultParameterValues(), state->defaultParameterValues());
    EXPECT_EQ(back->initialParameterValues(), state->initialParameterValues());
    EXPECT_EQ(back->settings(), settings);
    EXPECT_EQ(back->factoryPresets(), state->factoryPresets());

    ASSERT_TRUE(back->parameterTree());
    const auto all = back->parameterTree()->allParameters();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0]->description(), state->parameterTree()->allParameters()[0]->description());
    EXPECT_EQ(all[1]->description(), state->parameterTree()->allParameters()[1]->description());
    EXPECT_EQ(all[0]->storedValue(), -3.f);
    // The tree holds 1 at address 7 while the initial-value map holds 2. Reading 1 here shows that
    // decoding keeps the two apart and does not apply the map to the tree.
    EXPECT_EQ(back->parameterTree()->parameterWithAddress(7)->value(), 1.f);
    ASSERT_EQ(back->parameterTree()->children().size(), 2);
    // Child 1 has to be the group itself: a decoder that lifted "mode" out of it would still give
    // two parameters and two children.
    EXPECT_TRUE(back->parameterTree()->children()[1]->isGroup());
    EXPECT_EQ(back->parameterTree()->children()[1]->displayName(), QStringLiteral("Drive"));
}

TEST_F(InitialStateTest, NaNAndInfinityBecomeZeroAndTheMapsTravelAsFlatJSON)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto state = std::make_shared<KSAUInitialState>(makeTestEndpoint(), 0, sampleTree(), QStringLiteral("p"),
                                                    KSAUParameterValueMap{{1, nan}, {2, 0.5f}},
                                                    KSAUParameterValueMap{{1, inf}, {2, -inf}}, QVariantMap());
    // Checked before any encoding: the new object already reports zero. JSON has no form for NaN
    // or infinity, so such a value could not be written as a number later.
    EXPECT_EQ(state->defaultParameterValues().value(1), 0.f);
    EXPECT_EQ(state->initialParameterValues().value(1), 0.f);
    EXPECT_EQ(state->initialParameterValues().value(2), 0.f);
    const auto back = roundTrip(state);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->defaultParameterValues(), (KSAUParameterValueMap{{1, 0.f}, {2, 0.5f}}));
    EXPECT_TRUE(back->factoryPresets().isEmpty());

    EXPECT_EQ(KSAUInitialState::parameterValuesJSON({}), QByteArray("[]"));
    // Addresses and values alternate in one array, in ascending order of address whatever order
    // they were given in. 4294967295 is the largest 32-bit address and has to come out in full
    // digits, with no exponent or rounding.
    EXPECT_EQ(KSAUInitialState::parameterValuesJSON({{4294967295u, 0.25f}, {3, -1.f}}), QByteArray("[3,-1,4294967295,0.25]"));
    struct Case {
        const char *json;
        std::optional<KSAUParameterValueMap> expected;
    };
    // Reading accepts pairs in any order, and an empty list is a valid empty map, distinct from
    // nullopt. An address must be a whole number that fits 32 unsigned bits, so -1, 1.5 and
    // 4294967296 fail, as does a list of odd length. One bad entry refuses the whole text; no
    // partial map is returned.
    const Case cases[] = {
        {"[]", KSAUParameterValueMap{}},
        {"[9,0.5,2,1]", KSAUParameterValueMap{{2, 1.f}, {9, 0.5f}}},
        {"[1]", std::nullopt},
        {"[1,\"a\"]", std::nullopt},
        {"[-1,0]", std::nullopt},
        {"[4294967296,0]", std::nullopt},
        {"[1.5,0]", std::nullopt},
        {"{\"1\":0}", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KSAUInitialState::parameterValuesFromJSON(c.json), c.expected) << c.json;

    // Python's json reads the form and writes one back in another order.
    QProcess python;
    // The script pairs even positions with odd ones, reverses the pairs and doubles the values:
    // [1,0.25,70000,-2] goes in and [70000, -4, 1, 0.5] comes out. The spaces after the commas,
    // which Python writes by default, have to be accepted too.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import json,sys; f=json.loads(sys.stdin.read()); "
                                                       "p=list(zip(f[0::2], f[1::2])); "
                                                       "print(json.dumps([x for k, v in reversed(p) for x in (k, v * 2)]))")});
    ASSERT_TRUE(python.waitForStarted());
    python.write(KSAUInitialState::parameterValuesJSON({{1, 0.25f}, {70000, -2.f}}));
    // The script reads to the end of its input, so without this it would never answer and the wait
    // below would run out.
    python.closeWriteChannel();
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(KSAUInitialState::parameterValuesFromJSON(python.readAllStandardOutput()),
              (KSAUParameterValueMap{{1, 0.5f}, {70000, -4.f}}));
}

TEST_F(InitialStateTest, AbsentKeysGiveDefaultsOrFail)
{
    const auto minimal = decodeFields([](QVariantMap &) {});
    ASSERT_TRUE(minimal);
    const auto state = XPCObjectCast<KSAUInitialState>(*minimal);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->latency(), 0.0);
    EXPECT_TRUE(state->defaultParameterValues().isEmpty());
    EXPECT_TRUE(state->initialParameterValues().isEmpty());
    EXPECT_TRUE(state->settings().isEmpty());
    // A tree with only its class key is valid and simply has no parameters.
    EXPECT_TRUE(state->parameterTree()->allParameters().isEmpty());

    auto decodes = [](const std::function<void(QVariantMap &)> &change) { return decodeFields(change).has_value(); };
    // factoryPresets is required although it may be empty: the list in decodeFields passes, a
    // missing key does not.
    for (const char *required : {"remotePort", "endpoint", "parameterTree", "factoryPresets"})
        EXPECT_FALSE(decodes([&](QVariantMap &f) { f.remove(QString::fromLatin1(required)); })) << "without " << required;

    // The maps and the settings never make it fail.
    const auto lenient = decodeFields([](QVariantMap &f) {
        // Bytes that are not complete JSON give an empty map and leave the other map intact. The
        // leniency is for the content: a map sent as text in place of bytes is refused in the next
        // test.
        f.insert(QStringLiteral("defaultParameterValues"), QByteArray("[1,"));
        f.insert(QStringLiteral("initialParameterValues"), QByteArray("[1,0.5]"));
        // Settings of the wrong type count as empty, whereas a settings dictionary that holds an
        // encoded object makes the whole state fail.
        f.insert(QStringLiteral("settings"), QStringLiteral("not a dictionary"));
    });
    ASSERT_TRUE(lenient);
    const auto lenientState = XPCObjectCast<KSAUInitialState>(*lenient);
    EXPECT_TRUE(lenientState->defaultParameterValues().isEmpty());
    EXPECT_EQ(lenientState->initialParameterValues(), (KSAUParameterValueMap{{1, 0.5f}}));
    EXPECT_TRUE(lenientState->settings().isEmpty());
}

TEST_F(InitialStateTest, HostileFormsAreRefused)
{
    const QVariantMap parameter{{XPCClassKey, QStringLiteral("AUParameter")}, {QStringLiteral("address"), qint64(1)}};
    auto tree = [](const QVariant &children) {
        return QVariantMap{{XPCClassKey, QStringLiteral("AUParameterTree")}, {QStringLiteral("children"), children}};
    };
    // The map is taken by value, so each case alters its own copy and the shared parameter stays
    // as it was.
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        QString key;
        QVariant value;
    };
    // Each case changes one key of an otherwise accepted state. The numbers are picked to fit the
    // wire type but not the field: -8e303 is finite as a double yet far beyond a float's range of
    // about 3.4e38, and 1 << 33 is 8589934592, more than 32 bits can hold.
    const Case cases[] = {
        {"presets that are not a list", "factoryPresets", QStringLiteral("Init")},
        {"a preset of another class", "factoryPresets",
         QVariantList{QVariantMap{{XPCClassKey, QStringLiteral("AUParameter")}}}},
        {"a preset that is a plain dictionary", "factoryPresets", QVariantList{QVariantMap{{QStringLiteral("number"), 1}}}},
        {"a tree of another class", "parameterTree", QVariantMap{{XPCClassKey, QStringLiteral("AUAudioUnitPreset")}}},
        {"tree children that are not nodes", "parameterTree", tree(QVariantList{QStringLiteral("x")})},
        {"a parameter address below zero", "parameterTree", tree(QVariantList{with(parameter, "address", qint64(-1))})},
        {"a parameter range of NaN", "parameterTree", tree(QVariantList{with(parameter, "minValue", nan)})},
        {"a parameter value beyond single precision", "parameterTree", tree(QVariantList{with(parameter, "value", -8e303)})},
        {"a parameter unit beyond 32 bits", "parameterTree", tree(QVariantList{with(parameter, "unit", qint64(1) << 33)})},
        {"a parameter field it does not have", "parameterTree", tree(QVariantList{with(parameter, "script", "x")})},
        {"a tree nested inside a group", "parameterTree",
         tree(QVariantList{QVariantMap{{XPCClassKey, QStringLiteral("AUParameterGroup")},
                                       {QStringLiteral("children"), QVariantList{tree(QVariantList{})}}}})},
        {"a latency that is text", "latency", QStringLiteral("0.1")},
        {"a value map that is text", "defaultParameterValues", QStringLiteral("[1,0]")},
        {"settings holding an object", "settings", QVariantMap{{QStringLiteral("p"), parameter}}},
        {"a remote port that is a number", "remotePort", qint64(5)},
    };
    // insert replaces a required key or adds an optional one such as latency. A fault deep in the
    // tree must refuse the whole state, not just the node that has it.
    for (const Case &c : cases)
        EXPECT_FALSE(decodeFields([&](QVariantMap &f) { f.insert(c.key, c.value); })) << c.what;
}
