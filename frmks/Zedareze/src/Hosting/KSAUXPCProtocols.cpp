// The protocol declarations shared by the client framework and the host services.

#include "Hosting/KSAUXPCProtocols.h"

#include "Logging/KSAUDebugLogger.h"
#include "xpc/XPCError.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QVariantList>

#include <cmath>
#include <QTimer>

#include <atomic>

namespace {

// Builds the interface objects that both ends of a connection share, converts geometry to and from
// its wire arrays, and archives accent colours. Each protocol function fills one interface on its
// first call and returns the same shared const object afterwards. In addMethod the second argument
// holds one class set per argument of the selector, and a third holds those for the values of the
// reply block. The geometry decoders rest on one strict number reader, and the health check at the
// end relies on the ping protocol that the client view's interface adopts.
const XPCClassSet kNumber{XPCClassNSNumber};
const XPCClassSet kString{XPCClassNSString};
// The property list classes, for settings dictionaries whose nested values may be of any of these
// kinds.
const XPCClassSet kPlist{XPCClassNSDictionary, XPCClassNSArray, XPCClassNSNumber, XPCClassNSData,
                         XPCClassNSString, XPCClassNSDate};
const XPCClassSet kGeometry{XPCClassNSArray, XPCClassNSNumber};
// For methods whose block takes no values, such as a bare completion. It is passed explicitly,
// while methods without a reply leave the argument out.
const QList<XPCClassSet> kNoValues{};

XPCClassSet only(const QString &className)
{
    return {className};
}

// Gives the numbers only if the value is a list of exactly `count` entries that all convert. For a
// count of 2, {10, 20} passes, while {10} or {10, 20, 30} gives none.
std::optional<QList<double>> numbersFromWire(const QVariant &value, int count)
{
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() != count)
        return std::nullopt;
    QList<double> numbers;
    for (const QVariant &entry : list) {
        bool ok = false;
        const double number = entry.toDouble(&ok);
        // NaN and the infinities convert without an error, so they need a test of their own.
        if (!ok || !std::isfinite(number))
            return std::nullopt;
        numbers.append(number);
    }
    return numbers;
}

} // namespace

std::shared_ptr<const XPCInterface> ZedarezeHostXPCInterface()
{
    // The lambda runs on the first call only; C++ guarantees a single initialisation even when
    // several threads arrive at once.
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeHostXPCInterface"));
        p->addMethod(QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"), {kString});
        // The four sets stand for registration, rate, channels and settings, in selector order.
        // The completion block is not counted among them: its two values, an initial state and a
        // number, are described by the reply list.
        p->addMethod(QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
                     {only(KSAUClassRegistration), kNumber, kNumber, kPlist},
                     QList<XPCClassSet>{only(KSAUClassInitialState), kNumber});
        p->addMethod(QStringLiteral("viewControllerForRegistrationWithRegistration:insets:completion:"),
                     {only(KSAUClassRegistration), kGeometry},
                     QList<XPCClassSet>{only(KSAUClassServiceWindowInitialState)});
        p->addMethod(QStringLiteral("hostAppThemeChangedWithAccentColor:"), {only(KSAUClassColor)});
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> ZedarezeClientXPCInterface()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeClientXPCInterface"));
        p->addMethod(QStringLiteral("runDebugSamplerWithPid:"), {kNumber});
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> KSAUHealthCheckProtocol()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("KSAUHealthCheckProtocol"));
        // The selector's only argument is the reply block itself, hence no argument classes and an
        // empty reply list.
        p->addMethod(QStringLiteral("pingWithResponse:"), {}, kNoValues);
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> ZedarezeHostProcessorXPCInterface()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeHostProcessorXPCInterface"));
        p->addMethod(QStringLiteral("setSettingsWithSettings:"), {kPlist});
        p->addMethod(QStringLiteral("setPresetWithPreset:settings:"), {only(KSAUClassAudioUnitPreset)},
                     QList<XPCClassSet>{kPlist});
        p->addMethod(QStringLiteral("getPresetWithPreset:"), {}, QList<XPCClassSet>{only(KSAUClassAudioUnitPreset)});
        p->addMethod(QStringLiteral("setRateWithRate:channels:completion:"), {kNumber, kNumber}, kNoValues);
        p->addMethod(QStringLiteral("resetWithCompletion:"), {}, kNoValues);
        p->addMethod(QStringLiteral("setValueWithValue:for:"), {kNumber, kNumber});
        p->addMethod(QStringLiteral("getValueForParameterWithParam:completion:"), {kNumber},
                     QList<XPCClassSet>{kNumber});
        p->addMethod(QStringLiteral("activate"), {});
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> ZedarezeWrapperUnitXPCInterface()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeWrapperUnitXPCInterface"));
        p->addMethod(QStringLiteral("settingsDidChangeWithPlist:"), {kPlist});
        p->addMethod(QStringLiteral("parameterTreeUpdatedWithTree:"), {only(KSAUClassParameterTree)});
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> ZedarezeHostViewControllerXPCInterface()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeHostViewControllerXPCInterface"));
        p->addMethod(QStringLiteral("clientWindowUpdatedWithState:isLiveResize:"),
                     {only(KSAUClassClientWindowState), kNumber});
        p->addMethod(QStringLiteral("hostWindowDidNotHandleEventWithEvent:"), {only(KSAUClassSecureEvent)});
        p->addMethod(QStringLiteral("prepareForCleanup"), {});
        p->addMethod(QStringLiteral("beginTrackingDragWithLocation:"), {kGeometry});
        return p;
    }();
    return protocol;
}

std::shared_ptr<const XPCInterface> ZedarezeClientViewControllerXPCInterace()
{
    static const std::shared_ptr<const XPCInterface> protocol = [] {
        auto p = std::make_shared<XPCInterface>(QStringLiteral("ZedarezeClientViewControllerXPCInterace"));
        p->addMethod(QStringLiteral("startModalSession"), {});
        p->addMethod(QStringLiteral("stopModalSession"), {});
        p->addMethod(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"),
                     {kGeometry, only(KSAUClassViewSizingPolicy)},
                     QList<XPCClassSet>{only(KSAUClassClientWindowState)});
        p->addMethod(QStringLiteral("mouseDownOnServiceWindowWithDown:"), {}, kNoValues);
        p->addMethod(QStringLiteral("serviceWindowDidNotHandleEventWithEvent:"), {only(KSAUClassSecureEvent)});
        p->addMethod(QStringLiteral("serviceDidBeginSheetWithSize:"), {kGeometry});
        p->addMethod(QStringLiteral("serviceDidEndSheet"), {});
        // Without this, enforceHealth would find no conformance on the interface and return
        // without sending a ping.
        p->adoptProtocol(*KSAUHealthCheckProtocol());
        return p;
    }();
    return protocol;
}

// Both names must match, so the same selector under another protocol counts as required.
bool KSAUIsOptionalSelector(const QString &protocolName, const QString &selector)
{
    return protocolName == QStringLiteral("ZedarezeClientXPCInterface") &&
           selector == QStringLiteral("runDebugSamplerWithPid:");
}

QVariant KSAUWireValue(const QSizeF &size)
{
    return QVariantList{size.width(), size.height()};
}

QVariant KSAUWireValue(const QPointF &point)
{
    return QVariantList{point.x(), point.y()};
}

// The wire order differs from the constructor order of QMarginsF. QMarginsF(1, 2, 3, 4), which is
// left, top, right, bottom, goes out as {2, 1, 4, 3}, and KSAUInsetsFromWire swaps it back to the
// same margins.
QVariant KSAUWireInsets(const QMarginsF &insets)
{
    return QVariantList{insets.top(), insets.left(), insets.bottom(), insets.right()};
}

// Only the form is checked: {-5, 10} decodes to a size with a negative width.
std::optional<QSizeF> KSAUSizeFromWire(const QVariant &value)
{
    const auto numbers = numbersFromWire(value, 2);
    return numbers ? std::optional<QSizeF>(QSizeF(numbers->at(0), numbers->at(1))) : std::nullopt;
}

std::optional<QPointF> KSAUPointFromWire(const QVariant &value)
{
    const auto numbers = numbersFromWire(value, 2);
    return numbers ? std::optional<QPointF>(QPointF(numbers->at(0), numbers->at(1))) : std::nullopt;
}

std::optional<QMarginsF> KSAUInsetsFromWire(const QVariant &value)
{
    const auto n = numbersFromWire(value, 4);
    // QMarginsF takes left, top, right, bottom.
    return n ? std::optional<QMarginsF>(QMarginsF(n->at(1), n->at(0), n->at(3), n->at(2))) : std::nullopt;
}

// These keys must stay equal to the four names that registerClass declares and reads back.
void KSAUColorValue::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeDouble(m_color.redF(), QStringLiteral("red"));
    coder.encodeDouble(m_color.greenF(), QStringLiteral("green"));
    coder.encodeDouble(m_color.blueF(), QStringLiteral("blue"));
    coder.encodeDouble(m_color.alphaF(), QStringLiteral("alpha"));
}

// Declares each component as a number and registers the function that rebuilds the colour. A
// missing key reads as 1.0, so an archive holding only "red" at 0.5 gives (0.5, 1, 1, 1). A
// component that is present but outside 0 to 1 fails the whole decode.
void KSAUColorValue::registerClass()
{
    // Static because the decoding lambda uses the list without capturing it, after this function
    // has returned.
    static const QStringList components{QStringLiteral("red"), QStringLiteral("green"), QStringLiteral("blue"),
                                        QStringLiteral("alpha")};
    QMap<QString, XPCClassSet> fields;
    for (const QString &component : components)
        fields.insert(component, kNumber);
    XPCClassRegistry::registerClass({KSAUClassColor, fields, [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
        double values[4];
        for (int i = 0; i < 4; ++i) {
            const QString &key = components.at(i);
            values[i] = coder.containsValueForKey(key) ? coder.decodeDoubleForKey(key) : 1.0;
            // Both range comparisons are false for NaN, so the finite test is what stops it.
            if (!std::isfinite(values[i]) || values[i] < 0.0 || values[i] > 1.0) {
                coder.failWithError(XPCError(NSCoderReadCorruptError,
                                             QStringLiteral("colour component %1 out of range").arg(key)));
                return nullptr;
            }
        }
        return std::make_shared<KSAUColorValue>(QColor::fromRgbF(values[0], values[1], values[2], values[3]));
    }});
}

// Sends one ping and arms one single-shot timer; a flag shared by the two closures tells the timer
// whether the reply came first. A peer whose interface lacks the ping protocol is left alone. Each
// call makes a single check, so continued supervision needs repeated calls.
void enforceHealth(const std::shared_ptr<XPCConnection> &connection, std::chrono::milliseconds timeout)
{
    if (!connection)
        return;
    const auto remote = connection->remoteObjectInterface();
    if (!remote || !remote->conformsToProtocol(QStringLiteral("KSAUHealthCheckProtocol")))
        return;
    // The ping and the time-out both run on the connection's thread (the caller's): no thread is
    // held for the wait, and the connection is invalidated where its handlers belong.
    auto answered = std::make_shared<std::atomic_bool>(false);
    // Held weakly so that a pending check does not keep the connection alive. If it has gone by
    // the time-out without an answer, only the log line is written.
    std::weak_ptr<XPCConnection> weak = connection;
    connection->remoteObjectProxy().invoke(QStringLiteral("pingWithResponse:"), {},
                                           [answered](const QVariantList &) { answered->store(true); });
    QTimer::singleShot(timeout, [answered, weak] {
        if (answered->load())
            return;
        KSAUDebugLogger::sharedLogger()->logMessage(QStringLiteral("enforceHealth failed! Invalidating connection"));
        if (const auto connection = weak.lock())
            connection->invalidate();
    });
}
