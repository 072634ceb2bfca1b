// The window values that cross to the host services: their round trips, their defaults for
// absent keys, and the forms a hostile peer could send, which are refused.

#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUValueCoding.h"
#include "Shared/KSAUViewSizingPolicy.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/UnixPacketSocket.h"

#include "XPCTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <unistd.h>

namespace {

/// One value through the archiver and back, as a connection carries it.
std::optional<QVariant> roundTripObject(const XPCObjectRef &object, const QString &className)
{
    // Descriptors travel beside the body: the archiver collects them here, and the body refers to
    // one by its index, like the fd of 0 in endpointField.
    std::vector<int> descriptors;
    Error error;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues({XPCObjectValue(object)}, &descriptors, &error);
    EXPECT_FALSE(body.isEmpty()) << error.debugDescription().toStdString();
    std::vector<UniqueFd> received;
    // The archiver hands out plain ints, while each UniqueFd closes what it holds. Duplicating
    // gives the receiving side descriptors of its own, as a socket would, and avoids closing one
    // twice.
    for (int fd : descriptors)
        received.emplace_back(::dup(fd));
    // The allowed classes are given per value: one value, with className as the only class
    // accepted for it.
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{className}}, std::move(received), &error);
    if (!values)
        return std::nullopt;
    return values->at(0);
}

/// A message with one object written by hand, fields as given.
std::optional<QVariant> decodeClassFields(const QString &className, QVariantMap fields, std::vector<UniqueFd> fds = {})
{
    // QVariantMap::insert replaces an existing entry, so className wins over a class key already
    // present in the fields.
    fields.insert(XPCClassKey, className);
    // The property list is written directly, without the archiver, so that a test can leave out
    // fields, add unknown ones or give them the wrong type. The outer list holds one entry, the
    // object's dictionary.
    const QByteArray body = PropertyListSerialization::dataWithPropertyList(QVariantList{fields}, PropertyListFormat::Binary);
    Error error;
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{className}}, std::move(fds), &error);
    if (!values)
        return std::nullopt;
    return values->at(0);
}

std::vector<UniqueFd> oneDescriptor()
{
    UniqueFd a, b;
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns one. The other end, b, closes on return, as the decoding tests
    // need only a.
    EXPECT_TRUE(UnixPacketSocket::makePair(a, b));
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(a));
    return fds;
}

// The fd is an index into the descriptors passed with the message. With oneDescriptor() index 0
// names that socket, and with an empty list it names nothing, which gets the endpoint refused.
const QVariantMap endpointField{{QStringLiteral("endpoint"),
                                 QVariantMap{{XPCClassKey, XPCClassListenerEndpoint}, {QStringLiteral("fd"), qint64(0)}}}};

class WindowValuesTest : public ::testing::Test
{
protected:
    // Runs before each test, since the unarchiver is told classes by name only and no test should
    // rely on another having run first.
    void SetUp() override { KSAUForceLinkSwiftClasses(); }
};

} // namespace

TEST_F(WindowValuesTest, EachValueComesBackEqual)
{
    // All four combinations of the two flags are tried, so swapped flags show up: (true, false)
    // would come back as (false, true).
    for (const auto &policy : {KSAUViewSizingPolicy(), KSAUViewSizingPolicy(true, false), KSAUViewSizingPolicy(false, true),
                               KSAUViewSizingPolicy(true, true)}) {
        const auto decoded = roundTripObject(std::make_shared<KSAUViewSizingPolicy>(policy), KSAUViewSizingPolicy::className);
        ASSERT_TRUE(decoded);
        const auto back = XPCObjectCast<KSAUViewSizingPolicy>(*decoded);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == policy);
    }

    const KSAUClientWindowState state(QRectF(10.5, -20, 640, 480), 3, true, false, true, 2, 77, 78);
    const auto decodedState = roundTripObject(std::make_shared<KSAUClientWindowState>(state), KSAUClientWindowState::className);
    ASSERT_TRUE(decodedState);
    const auto stateBack = XPCObjectCast<KSAUClientWindowState>(*decodedState);
    ASSERT_TRUE(stateBack);
    EXPECT_TRUE(*stateBack == state);
    // Only the last field differs, 78 against 79. This proves that the comparison looks at that
    // field, without which the check above could pass with the field lost.
    EXPECT_FALSE(*stateBack == KSAUClientWindowState(QRectF(10.5, -20, 640, 480), 3, true, false, true, 2, 77, 79));

    const auto initial = std::make_shared<KSAUServiceWindowInitialState>(
        QRectF(0, 0, 300, 200), 91, 0xFFFFFFF0u, makeTestEndpoint(), std::make_shared<KSAUViewSizingPolicy>(true, false));
    const auto decodedInitial = roundTripObject(initial, KSAUServiceWindowInitialState::className);
    ASSERT_TRUE(decodedInitial);
    const auto initialBack = XPCObjectCast<KSAUServiceWindowInitialState>(*decodedInitial);
    ASSERT_TRUE(initialBack);
    EXPECT_EQ(initialBack->frame(), QRectF(0, 0, 300, 200));
    EXPECT_EQ(initialBack->windowID(), 91);
    // 0xFFFFFFF0 is 4294967280, above the largest signed 32-bit value, so the id must survive
    // without being clamped or losing its top bit.
    EXPECT_EQ(initialBack->contextID(), 0xFFFFFFF0u);
    // The endpoint comes back on a duplicated descriptor with another number, so its validity is
    // checked and not its equality.
    EXPECT_TRUE(initialBack->endpoint().isValid());
    EXPECT_TRUE(*initialBack->sizingPolicy() == KSAUViewSizingPolicy(true, false));
}

TEST_F(WindowValuesTest, AbsentKeysGiveTheirDefaults)
{
    // With no fields given, the message holds just the class key.
    const auto state = decodeClassFields(KSAUClientWindowState::className, {});
    ASSERT_TRUE(state);
    EXPECT_TRUE(*XPCObjectCast<KSAUClientWindowState>(*state) == KSAUClientWindowState());

    const auto policy = decodeClassFields(KSAUViewSizingPolicy::className, {});
    ASSERT_TRUE(policy);
    EXPECT_TRUE(*XPCObjectCast<KSAUViewSizingPolicy>(*policy) == KSAUViewSizingPolicy());

    QVariantMap fields = endpointField;
    // (1 << 32) + 5 is 4294967301, whose low 32 bits are 5. A context id that is too large is cut
    // down and not refused. The endpoint has no default, so it has to be supplied for the decoding
    // to succeed.
    fields.insert(QStringLiteral("contextID"), qint64((1LL << 32) + 5));
    const auto initial = decodeClassFields(KSAUServiceWindowInitialState::className, fields, oneDescriptor());
    ASSERT_TRUE(initial);
    const auto back = XPCObjectCast<KSAUServiceWindowInitialState>(*initial);
    EXPECT_EQ(back->contextID(), 5u);
    EXPECT_EQ(back->frame(), QRectF());
    EXPECT_EQ(back->windowID(), 0);
    // An absent policy still gives an object, with both flags false, so it can be dereferenced
    // without a null check.
    EXPECT_FALSE(back->sizingPolicy()->canResizeHorizontally());
    EXPECT_FALSE(back->sizingPolicy()->canResizeVertically());

    // A placeholder built in the process may lack a valid endpoint, whereas a decoded state
    // without one is refused.
    const auto placeholder = KSAUServiceWindowInitialState::placeholder();
    EXPECT_FALSE(placeholder->endpoint().isValid());
    EXPECT_EQ(placeholder->contextID(), 0u);
    EXPECT_TRUE(*placeholder->sizingPolicy() == KSAUViewSizingPolicy());
}

TEST_F(WindowValuesTest, HostileFormsAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        QString className;
        QVariantMap fields;
        // True for the rows whose endpoint has to be good, so that the policy or the context id is
        // the reason for the refusal.
        bool withDescriptor;
    };
    const QString state = KSAUClientWindowState::className;
    const QString initial = KSAUServiceWindowInitialState::className;
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    // Absent keys have defaults, so the state and policy rows hold only the field under test, and
    // that field alone causes the refusal. One bad field refuses the whole object; it is not
    // replaced by its default.
    const Case cases[] = {
        {"a frame of three numbers", state, {{QStringLiteral("frame"), QVariantList{1.0, 2.0, 3.0}}}, false},
        {"a frame with NaN", state, {{QStringLiteral("frame"), QVariantList{1.0, nan, 3.0, 4.0}}}, false},
        {"a frame that is a string", state, {{QStringLiteral("frame"), QStringLiteral("{{0,0},{1,1}}")}}, false},
        {"a window number that is text", state, {{QStringLiteral("windowID"), QStringLiteral("7")}}, false},
        {"a window number that is a fraction", state, {{QStringLiteral("windowID"), 7.5}}, false},
        {"a field the class does not have", state, {{QStringLiteral("command"), QStringLiteral("rm")}}, false},
        {"a flag that is a dictionary", KSAUViewSizingPolicy::className,
         {{QStringLiteral("canResizeVertically"), QVariantMap{{QStringLiteral("a"), 1}}}}, false},
        {"no endpoint", initial, {{QStringLiteral("windowID"), qint64(1)}}, false},
        {"an endpoint without its descriptor", initial, endpointField, false},
        {"a policy of another class", initial,
         with(endpointField, QStringLiteral("sizingPolicy"),
              QVariantMap{{XPCClassKey, state}, {QStringLiteral("windowID"), qint64(1)}}), true},
        {"a context id that is a string", initial, with(endpointField, QStringLiteral("contextID"), QStringLiteral("5")),
         true},
    };
    for (const Case &c : cases) {
        std::vector<UniqueFd> fds;
        if (c.withDescriptor)
            fds = oneDescriptor();
        EXPECT_FALSE(decodeClassFields(c.className, c.fields, std::move(fds))) << c.what;
    }
}

TEST_F(WindowValuesTest, SecureCodingIsOnForEachClassAndSwitchesPerClass)
{
    EXPECT_TRUE(KSAUViewSizingPolicy::supportsSecureCoding());
    EXPECT_TRUE(KSAUClientWindowState::supportsSecureCoding());
    EXPECT_TRUE(KSAUServiceWindowInitialState::supportsSecureCoding());
    KSAUClientWindowState::setSupportsSecureCoding(false);
    EXPECT_FALSE(KSAUClientWindowState::supportsSecureCoding());
    EXPECT_TRUE(KSAUViewSizingPolicy::supportsSecureCoding());
    // The switch is static state that outlives the test, so it is put back for whatever runs next.
    KSAUClientWindowState::setSupportsSecureCoding(true);
}
