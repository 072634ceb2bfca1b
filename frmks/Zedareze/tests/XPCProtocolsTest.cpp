// The protocols between client and host services: every selector with its argument and reply
// classes against the table of the protocols, one call of each protocol over a real connection,
// refusals of what a declaration does not allow, and the health check.

#include "Hosting/KSAUXPCProtocols.h"

#include "TestEnv.h"
#include "xpc/UnixPacketSocket.h"
#include "xpc/XPCError.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace {

// Each set names the classes one argument or reply position may hold. The table below gives one
// set per position and compares it whole, so a class missing from a declaration fails the test
// just as an extra one does.
const XPCClassSet num{XPCClassNSNumber};
const XPCClassSet str{XPCClassNSString};
// A dictionary of the unit's state holds property-list values.
const XPCClassSet dict{XPCClassNSDictionary, XPCClassNSArray, XPCClassNSNumber, XPCClassNSData, XPCClassNSString,
                       XPCClassNSDate};
// Sizes, points and insets: arrays of numbers.
const XPCClassSet geo{XPCClassNSArray, XPCClassNSNumber};
// For positions that take one class of their own, which has no constant here.
XPCClassSet cls(const char *name) { return {QString::fromLatin1(name)}; }
// A one-way call has no reply at all, which is different from replies({}), a reply block that is
// called with no values. The comparison of `reply` keeps the two apart: nullopt never equals an
// empty list.
const std::optional<QList<XPCClassSet>> oneWay = std::nullopt;
std::optional<QList<XPCClassSet>> replies(QList<XPCClassSet> values) { return values; }

// The expected declaration of one selector. `arguments` leaves out the reply block even though the
// selector has a part for it: registerWithRegistration:rate:channels:settings:completion: has five
// parts but four argument sets, and the fifth part is described by `reply`.
struct Row {
    const char *selector;
    QList<XPCClassSet> arguments;
    std::optional<QList<XPCClassSet>> reply;
};

// Pairs the interface under test with the name it must report and its rows, which are in the order
// of declaration.
struct Protocol {
    std::shared_ptr<const XPCInterface> interface;
    const char *name;
    QList<Row> rows;
};

QList<Protocol> expectedProtocols()
{
    // The order of the rows counts, because the selectors are compared as a list. The last part of
    // a selector may be the reply whatever it is called: setPresetWithPreset:settings: has one
    // argument, and its settings come back in the reply. The names must match protocolName()
    // letter for letter, so spellings such as Interace stay as they are.
    return {
        {ZedarezeHostXPCInterface(), "ZedarezeHostXPCInterface",
         {{"applyLaunchContextWithEncodedLaunchContext:", {str}, oneWay},
          {"registerWithRegistration:rate:channels:settings:completion:", {cls("KSAURegistration"), num, num, dict},
           replies({cls("KSAUInitialState"), num})},
          {"viewControllerForRegistrationWithRegistration:insets:completion:", {cls("KSAURegistration"), geo},
           replies({cls("KSAUServiceWindowInitialState")})},
          {"hostAppThemeChangedWithAccentColor:", {cls("NSColor")}, oneWay}}},
        {ZedarezeClientXPCInterface(), "ZedarezeClientXPCInterface", {{"runDebugSamplerWithPid:", {num}, oneWay}}},
        {KSAUHealthCheckProtocol(), "KSAUHealthCheckProtocol", {{"pingWithResponse:", {}, replies({})}}},
        {ZedarezeHostProcessorXPCInterface(), "ZedarezeHostProcessorXPCInterface",
         {{"setSettingsWithSettings:", {dict}, oneWay},
          {"setPresetWithPreset:settings:", {cls("AUAudioUnitPreset")}, replies({dict})},
          {"getPresetWithPreset:", {}, replies({cls("AUAudioUnitPreset")})},
          {"setRateWithRate:channels:completion:", {num, num}, replies({})},
          {"resetWithCompletion:", {}, replies({})},
          {"setValueWithValue:for:", {num, num}, oneWay},
          {"getValueForParameterWithParam:completion:", {num}, replies({num})},
          {"activate", {}, oneWay}}},
        {ZedarezeWrapperUnitXPCInterface(), "ZedarezeWrapperUnitXPCInterface",
         {{"settingsDidChangeWithPlist:", {dict}, oneWay},
          {"parameterTreeUpdatedWithTree:", {cls("AUParameterTree")}, oneWay}}},
        {ZedarezeHostViewControllerXPCInterface(), "ZedarezeHostViewControllerXPCInterface",
         {{"clientWindowUpdatedWithState:isLiveResize:", {cls("KSAUClientWindowState"), num}, oneWay},
          {"hostWindowDidNotHandleEventWithEvent:", {cls("KSAUSecureEvent")}, oneWay},
          {"prepareForCleanup", {}, oneWay},
          {"beginTrackingDragWithLocation:", {geo}, oneWay}}},
        {ZedarezeClientViewControllerXPCInterace(), "ZedarezeClientViewControllerXPCInterace",
         {{"startModalSession", {}, oneWay},
          {"stopModalSession", {}, oneWay},
          {"requestSizeChangeWithSize:sizingPolicy:changed:", {geo, cls("KSAUViewSizingPolicy")},
           replies({cls("KSAUClientWindowState")})},
          {"mouseDownOnServiceWindowWithDown:", {}, replies({})},
          {"serviceWindowDidNotHandleEventWithEvent:", {cls("KSAUSecureEvent")}, oneWay},
          {"serviceDidBeginSheetWithSize:", {geo}, oneWay},
          {"serviceDidEndSheet", {}, oneWay},
          {"pingWithResponse:", {}, replies({})}}},
    };
}

/// Records what it is sent and answers calls with the values the test gives per selector.
class ProtocolObject : public XPCExportedObject
{
public:
    // A selector with no entry is answered with an empty list, which suits replies without values.
    // These three containers are not under the mutex, so a test fills them before it makes the
    // call.
    QHash<QString, QVariantList> answers;
    // Selectors the object says it does not respond to, although its interface declares them.
    QSet<QString> unimplemented;
    // Selectors whose calls are recorded but whose reply block is never called.
    QSet<QString> silent;

    bool respondsToSelector(const QString &selector) const override { return !unimplemented.contains(selector); }
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override
    {
        {
            // The lock covers only the append and is released before the reply is sent, so
            // whatever the reply sets off may call received() without a deadlock.
            std::lock_guard lock(m_mutex);
            m_received.append({selector, arguments});
        }
        // One-way calls come with an empty reply block, which must not be called.
        if (reply && !silent.contains(selector))
            reply(answers.value(selector));
    }
    // Returns a copy made under the lock, so a test can poll it and read entries while further
    // calls are being recorded.
    QList<std::pair<QString, QVariantList>> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    mutable std::mutex m_mutex;
    QList<std::pair<QString, QVariantList>> m_received;
};

// Two connected ends in one process: `caller` sends, and `callee` hands what arrives to `object`.
// When `exported` is given the two ends work from different declarations, which lets a test send
// what the receiving side does not allow.
struct Link {
    std::shared_ptr<ProtocolObject> object = std::make_shared<ProtocolObject>();
    std::shared_ptr<XPCConnection> caller, callee;
    bool invalidated = false;

    Link(std::shared_ptr<const XPCInterface> declared, std::shared_ptr<const XPCInterface> exported = nullptr)
    {
        UniqueFd a, b;
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(UnixPacketSocket::makePair(a, b));
        caller = XPCConnection::connectionWithSocket(std::move(a));
        callee = XPCConnection::connectionWithSocket(std::move(b));
        caller->setRemoteObjectInterface(declared);
        // The handler holds `this`, so a Link has to stay where it was built and must not be
        // copied or moved.
        caller->setInvalidationHandler([this] { invalidated = true; });
        callee->setExportedInterface(exported ? exported : declared);
        callee->setExportedObject(object);
        // Interfaces, object and handler are all in place before either end is resumed, so no
        // message can meet a half-configured end.
        caller->resume();
        callee->resume();
    }
    ~Link()
    {
        // The members still exist while this body runs, so a handler called during invalidate()
        // finds its flag.
        caller->invalidate();
        callee->invalidate();
    }
};

} // namespace

TEST(XPCProtocolsTest, EveryProtocolDeclaresItsSelectorsInOrderWithTheirClasses)
{
    for (const Protocol &protocol : expectedProtocols()) {
        SCOPED_TRACE(protocol.name);
        // Fatal, since the lines below dereference the interface.
        ASSERT_TRUE(protocol.interface);
        EXPECT_EQ(protocol.interface->protocolName(), QString::fromLatin1(protocol.name));
        QList<QString> expectedSelectors;
        for (const Row &row : protocol.rows)
            expectedSelectors.append(QString::fromLatin1(row.selector));
        // Comparing whole lists catches a missing, added or reordered selector, which the look-up
        // of single rows below would not.
        EXPECT_EQ(protocol.interface->selectors(), expectedSelectors);
        for (const Row &row : protocol.rows) {
            SCOPED_TRACE(row.selector);
            const XPCMethod *method = protocol.interface->method(QString::fromLatin1(row.selector));
            ASSERT_NE(method, nullptr);
            EXPECT_EQ(method->arguments, row.arguments);
            // Also tells a one-way method (nullopt) from one whose reply carries no values (an
            // empty list).
            EXPECT_EQ(method->reply, row.reply);
        }
    }
    // Having pingWithResponse: among its selectors is not enough: the interface must also report
    // that it conforms to the health check, while the host's view controller interface must not.
    EXPECT_TRUE(ZedarezeClientViewControllerXPCInterace()->conformsToProtocol(QStringLiteral("KSAUHealthCheckProtocol")));
    EXPECT_FALSE(ZedarezeHostViewControllerXPCInterface()->conformsToProtocol(QStringLiteral("KSAUHealthCheckProtocol")));
    EXPECT_TRUE(KSAUIsOptionalSelector(QStringLiteral("ZedarezeClientXPCInterface"), QStringLiteral("runDebugSamplerWithPid:")));
    EXPECT_FALSE(KSAUIsOptionalSelector(QStringLiteral("ZedarezeHostXPCInterface"),
                                        QStringLiteral("applyLaunchContextWithEncodedLaunchContext:")));
}

TEST(XPCProtocolsTest, OneCallOfEachProtocolCrossesAConnection)
{
    KSAUColorValue::registerClass();
    // `answer` is nullopt for a one-way call and an empty list for a reply without values, so it
    // decides whether a reply block is passed at all.
    struct Call {
        std::shared_ptr<const XPCInterface> protocol;
        QString selector;
        QVariantList arguments;
        std::optional<QVariantList> answer;
    };
    // Nested on purpose: the array inside the dictionary, with a number and a string in it, needs
    // the element classes to be allowed as well as the dictionary.
    const QVariantMap settings{{QStringLiteral("gain"), 0.5}, {QStringLiteral("names"), QVariantList{1, QStringLiteral("x")}}};
    const QList<Call> calls{
        {ZedarezeHostXPCInterface(), QStringLiteral("hostAppThemeChangedWithAccentColor:"),
         {XPCObjectValue(std::make_shared<KSAUColorValue>(QColor::fromRgbF(0.25, 0.5, 1.0, 1.0)))}, std::nullopt},
        {ZedarezeClientXPCInterface(), QStringLiteral("runDebugSamplerWithPid:"), {qint64(4321)}, std::nullopt},
        {KSAUHealthCheckProtocol(), QStringLiteral("pingWithResponse:"), {}, QVariantList{}},
        {ZedarezeHostProcessorXPCInterface(), QStringLiteral("getValueForParameterWithParam:completion:"),
         {qint64(7)}, QVariantList{0.75}},
        {ZedarezeWrapperUnitXPCInterface(), QStringLiteral("settingsDidChangeWithPlist:"), {settings}, std::nullopt},
        {ZedarezeHostViewControllerXPCInterface(), QStringLiteral("beginTrackingDragWithLocation:"),
         {KSAUWireValue(QPointF(10.5, -3))}, std::nullopt},
        {ZedarezeClientViewControllerXPCInterace(), QStringLiteral("mouseDownOnServiceWindowWithDown:"), {},
         QVariantList{}},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.selector.toStdString());
        // A new pair for each call, so the first entry received is certainly this call's.
        Link link(call.protocol);
        if (call.answer)
            link.object->answers.insert(call.selector, *call.answer);
        std::optional<QVariantList> answered;
        std::optional<Error> failed;
        // A reply block is passed only where the protocol declares a reply; one-way calls get an
        // empty one.
        link.caller->remoteObjectProxyWithErrorHandler([&](const Error &error) { failed = error; })
            .invoke(call.selector, call.arguments,
                    call.answer ? XPCReplyBlock([&](const QVariantList &values) { answered = values; }) : XPCReplyBlock());
        // A failure ends the wait too, so an error is reported at once with its description and
        // not as a timeout after 20 seconds.
        ASSERT_TRUE(testenv::waitUntil([&] { return !link.object->received().isEmpty() || failed; }, 20s));
        ASSERT_FALSE(failed) << failed->debugDescription().toStdString();
        const auto received = link.object->received().first();
        EXPECT_EQ(received.first, call.selector);
        // Fatal, because at(0) is read below.
        ASSERT_EQ(received.second.size(), call.arguments.size());
        if (call.answer) {
            ASSERT_TRUE(testenv::waitUntil([&] { return answered.has_value() || failed; }, 20s));
            EXPECT_EQ(*answered, *call.answer);
        }
        // The colour arrives as an object of its own, so its value is compared and not the variant
        // that holds it.
        if (call.selector == QStringLiteral("hostAppThemeChangedWithAccentColor:")) {
            const auto color = XPCObjectCast<KSAUColorValue>(received.second.at(0));
            ASSERT_TRUE(color);
            EXPECT_EQ(color->color(), QColor::fromRgbF(0.25, 0.5, 1.0, 1.0));
        } else if (call.selector == QStringLiteral("beginTrackingDragWithLocation:")) {
            EXPECT_EQ(KSAUPointFromWire(received.second.at(0)), QPointF(10.5, -3));
        } else if (!call.arguments.isEmpty()) {
            // What is left are plain values (numbers and the settings dictionary), which compare
            // directly.
            EXPECT_EQ(received.second, call.arguments);
        }
    }
}

TEST(XPCProtocolsTest, TheOptionalSamplerCallIsRefusedByAClientWithoutIt)
{
    Link link(ZedarezeClientXPCInterface());
    // The interface still declares the selector; only respondsToSelector() now answers false for
    // it.
    link.object->unimplemented.insert(QStringLiteral("runDebugSamplerWithPid:"));
    link.caller->remoteObjectProxy().invoke(QStringLiteral("runDebugSamplerWithPid:"), {qint64(99)});
    // Nothing reaches the object, and the connection stays valid.
    EXPECT_FALSE(testenv::waitUntil([&] { return !link.object->received().isEmpty(); }, 300ms));
    EXPECT_FALSE(link.invalidated);
}

TEST(XPCProtocolsTest, ArgumentsOfClassesTheDeclarationDoesNotNameAreRefusedBeforeTheObject)
{
    KSAUColorValue::registerClass();
    // A peer whose idea of the protocol is wrong: it sends a colour where an event belongs.
    auto lax = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeClientViewControllerXPCInterace"));
    // The sending side must itself allow the colour, or the call would not show what the receiving
    // side refuses.
    lax->addMethod(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"), {cls("NSColor")});
    // Declared alike on both sides, so this call is the valid one.
    lax->addMethod(QStringLiteral("serviceDidBeginSheetWithSize:"), {geo});
    Link link(lax, ZedarezeClientViewControllerXPCInterace());
    link.caller->remoteObjectProxy().invoke(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"),
                                            {XPCObjectValue(std::make_shared<KSAUColorValue>(QColor(Qt::red)))});
    link.caller->remoteObjectProxy().invoke(QStringLiteral("serviceDidBeginSheetWithSize:"),
                                            {KSAUWireValue(QSizeF(320, 240))});
    // The valid call is sent second. A single entry that is the sheet call shows both that the
    // colour was dropped and that the connection went on working after it.
    ASSERT_TRUE(testenv::waitUntil([&] { return !link.object->received().isEmpty(); }, 20s));
    const auto received = link.object->received();
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().first, QStringLiteral("serviceDidBeginSheetWithSize:"));
    EXPECT_EQ(KSAUSizeFromWire(received.first().second.at(0)), QSizeF(320, 240));
}

TEST(XPCProtocolsTest, GeometryWireFormsTakeOnlyFiniteNumbersOfTheRightCount)
{
    EXPECT_EQ(KSAUInsetsFromWire(KSAUWireInsets(QMarginsF(2, 1, 4, 3))), QMarginsF(2, 1, 4, 3));
    // The wire order is top, left, bottom, right, while QMarginsF takes left, top, right, bottom:
    // margins of (2, 1, 4, 3) travel as 1, 2, 3, 4. The round trip above would pass with any
    // consistent order, so the order is pinned here.
    EXPECT_EQ(KSAUWireInsets(QMarginsF(2, 1, 4, 3)), QVariant(QVariantList{1.0, 2.0, 3.0, 4.0}));
    // In turn: no value, too few numbers, too many, one that is not finite, an element that is not
    // a number, and a string in place of the array.
    const QVariant bad[] = {QVariant(), QVariant(QVariantList{1.0}), QVariant(QVariantList{1.0, 2.0, 3.0}),
                            QVariant(QVariantList{1.0, std::numeric_limits<double>::infinity()}),
                            QVariant(QVariantList{1.0, QStringLiteral("x")}), QVariant(QStringLiteral("1,2"))};
    for (const QVariant &value : bad) {
        EXPECT_FALSE(KSAUSizeFromWire(value));
        EXPECT_FALSE(KSAUPointFromWire(value));
    }
    // Two numbers make a valid size or point, but insets need four.
    EXPECT_FALSE(KSAUInsetsFromWire(QVariantList{1.0, 2.0}));
}

TEST(XPCProtocolsTest, HealthCheckInvalidatesAClientViewThatDoesNotAnswer)
{
    Link silent(ZedarezeClientViewControllerXPCInterace());
    silent.object->silent.insert(QStringLiteral("pingWithResponse:"));
    // No limit is given, so the default applies. The two waits below bracket it: the connection
    // must still be valid 2 seconds after the ping was seen, and be invalidated within 30 more.
    enforceHealth(silent.caller);
    ASSERT_TRUE(testenv::waitUntil([&] { return !silent.object->received().isEmpty(); }, 20s));
    EXPECT_EQ(silent.object->received().first().first, QStringLiteral("pingWithResponse:"));
    EXPECT_FALSE(testenv::waitUntil([&] { return silent.invalidated; }, 2s));
    ASSERT_TRUE(testenv::waitUntil([&] { return silent.invalidated; }, 30s));

    Link answering(ZedarezeClientViewControllerXPCInterace());
    enforceHealth(answering.caller, 300ms);
    ASSERT_TRUE(testenv::waitUntil([&] { return !answering.object->received().isEmpty(); }, 20s));
    // One second is more than three times the 300 ms limit, so an answer that failed to call off
    // the invalidation would show.
    EXPECT_FALSE(testenv::waitUntil([&] { return answering.invalidated; }, 1s));

    // A protocol that does not adopt the check is left alone: nothing is sent.
    Link other(ZedarezeHostViewControllerXPCInterface());
    // With a limit of 10 ms, a ping or an invalidation would have ample time to show within the
    // 300 ms waited.
    enforceHealth(other.caller, 10ms);
    EXPECT_FALSE(testenv::waitUntil([&] { return other.invalidated || !other.object->received().isEmpty(); }, 300ms));
}
