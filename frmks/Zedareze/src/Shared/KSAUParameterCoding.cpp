// The coding of parameter trees and presets.

#include "Shared/KSAUParameterCoding.h"

#include "xpc/XPCError.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <cmath>

namespace {
// The encoders, the decoders and the registration at the end all share these keys, and both ends
// of a connection must spell them alike: a field sent under another key counts as absent here and
// takes its default. kName serves nodes and presets, and kChildren serves groups and the tree.
const QString kChildren = QStringLiteral("children");
const QString kIdentifier = QStringLiteral("identifier");
const QString kName = QStringLiteral("name");
const QString kAddress = QStringLiteral("address");
const QString kMin = QStringLiteral("minValue");
const QString kMax = QStringLiteral("maxValue");
const QString kUnit = QStringLiteral("unit");
const QString kUnitName = QStringLiteral("unitName");
const QString kFlags = QStringLiteral("flags");
const QString kValueStrings = QStringLiteral("valueStrings");
const QString kDependents = QStringLiteral("dependentParameters");
const QString kValue = QStringLiteral("value");
const QString kNumber = QStringLiteral("number");

/// A node travels as one of these; the tree itself only at the top.
class NodeValue : public XPCObject
{
public:
    // The node must not be null, since the class name and the encoding both read through it.
    // encodedChildren skips null children, and the decoders wrap nodes they have just made.
    explicit NodeValue(AUParameterNodePtr node) : m_node(std::move(node)) {}
    const AUParameterNodePtr &node() const { return m_node; }
    // The class name picks the decoder at the far end, so it has to follow the same isGroup() test
    // that picks the fields in encodeWithCoder.
    QString xpcClassName() const override { return m_node->isGroup() ? KSAUClassAUParameterGroup : KSAUClassAUParameter; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;

private:
    AUParameterNodePtr m_node;
};

// Null children are left out, so {A, null, B} travels as a list of two. A group among the children
// calls this again from its own encodeWithCoder, which is how deeper levels get written.
QVariantList encodedChildren(const QList<AUParameterNodePtr> &children)
{
    QVariantList list;
    for (const AUParameterNodePtr &child : children)
        if (child)
            list.append(XPCObjectValue(std::make_shared<NodeValue>(child)));
    return list;
}

void NodeValue::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeObject(m_node->identifier(), kIdentifier);
    coder.encodeObject(m_node->displayName(), kName);
    // isGroup() is what makes the two casts valid: a group ends here with identifier, name and
    // children, and anything else is taken to be a parameter.
    if (m_node->isGroup()) {
        coder.encodeObject(encodedChildren(static_cast<const AUParameterGroup &>(*m_node).children()), kChildren);
        return;
    }
    const auto &parameter = static_cast<const AUParameter &>(*m_node);
    const AUParameterDescription &d = parameter.description();
    // Sent as a signed number. An address that turns negative in this cast is refused by
    // decodeParameter.
    coder.encodeInt64(qint64(d.address), kAddress);
    coder.encodeDouble(d.minValue, kMin);
    coder.encodeDouble(d.maxValue, kMax);
    coder.encodeInt64(d.unit, kUnit);
    coder.encodeObject(d.unitName, kUnitName);
    coder.encodeInt64(d.flags, kFlags);
    coder.encodeObject(QVariant(d.valueStrings), kValueStrings);
    // The addresses go as 64-bit integers because decodeParameter checks each element's type and
    // refuses anything but an integer.
    QVariantList dependents;
    for (AUParameterAddress address : d.dependentParameters)
        dependents.append(qint64(address));
    coder.encodeObject(dependents, kDependents);
    coder.encodeDouble(parameter.storedValue(), kValue);
}

// Leaves the error on the coder, where later coder.error() checks find it, and answers false so
// that a bool decoder can return the call directly. Decoders that give an object return null
// themselves.
bool fail(XPCKeyedUnarchiver &coder, const QString &why)
{
    coder.failWithError(XPCError(NSCoderReadCorruptError, why));
    return false;
}

/// The children as decoded: each a node object; anything else fails the decoding.
bool decodeChildren(XPCKeyedUnarchiver &coder, QList<AUParameterNodePtr> *children)
{
    // The error is looked at before the value, so that a refused list is not mistaken for an
    // absent one.
    const QVariant value = coder.decodeObjectForKey(kChildren);
    if (coder.error())
        return false;
    // No list at all is valid and means no children.
    if (!value.isValid())
        return true;
    if (value.typeId() != QMetaType::QVariantList)
        return fail(coder, QStringLiteral("parameter children that are not a list"));
    for (const QVariant &element : value.toList()) {
        // The allowed classes include the array class for the list itself, so a list inside the
        // list has to be caught here: the cast gives null for whatever is not a NodeValue.
        const auto node = XPCObjectCast<NodeValue>(element);
        if (!node)
            return fail(coder, QStringLiteral("a parameter child that is not a node"));
        children->append(node->node());
    }
    return true;
}

/// Absent gives the empty string; the field's allowed class keeps anything but text out.
QString stringField(XPCKeyedUnarchiver &coder, const QString &key)
{
    return coder.decodeObjectForKey(key).toString();
}

// A missing key gives `absent`, while a number that cannot be held gives none and fails the coder.
// For example 1e39 is a finite double but lies above the largest float, about 3.4e38, so it is
// refused, as is NaN.
std::optional<double> finiteField(XPCKeyedUnarchiver &coder, const QString &key, double absent)
{
    if (!coder.containsValueForKey(key))
        return absent;
    const double value = coder.decodeDoubleForKey(key);
    // Parameters hold single precision: a double beyond its range would become an infinity.
    if (!std::isfinite(float(value))) {
        fail(coder, QStringLiteral("parameter %1 is not a finite single-precision number").arg(key));
        return std::nullopt;
    }
    return value;
}

// Reads every field first, then checks for errors once, then checks ranges and list elements. The
// parameter is made only at the end, so a failure leaves no half-filled node behind.
XPCObjectRef decodeParameter(XPCKeyedUnarchiver &coder)
{
    AUParameterDescription d;
    d.identifier = stringField(coder, kIdentifier);
    d.name = stringField(coder, kName);
    d.unitName = stringField(coder, kUnitName);
    const qint64 address = coder.decodeInt64ForKey(kAddress);
    // A parameter sent without these fields gets the range 0 to 1 and the value 0.
    const auto minValue = finiteField(coder, kMin, 0.0);
    const auto maxValue = finiteField(coder, kMax, 1.0);
    const auto value = finiteField(coder, kValue, 0.0);
    const qint64 unit = coder.decodeInt64ForKey(kUnit);
    const qint64 flags = coder.decodeInt64ForKey(kFlags);
    const QVariant strings = coder.decodeObjectForKey(kValueStrings);
    const QVariant dependents = coder.decodeObjectForKey(kDependents);
    // coder.error() covers the text, integer and list fields; the three optionals must hold a
    // value before they are dereferenced below.
    if (coder.error() || !minValue || !maxValue || !value)
        return nullptr;
    // Checked while still 64 bits wide, because unit and flags are narrowed to 32 below:
    // 4294967295 passes, but 4294967296 would become 0 without this test.
    if (address < 0 || unit < 0 || unit > 0xFFFFFFFFLL || flags < 0 || flags > 0xFFFFFFFFLL) {
        fail(coder, QStringLiteral("a parameter number out of range"));
        return nullptr;
    }
    d.address = AUParameterAddress(address);
    d.minValue = AUValue(*minValue);
    d.maxValue = AUValue(*maxValue);
    d.unit = std::uint32_t(unit);
    d.flags = std::uint32_t(flags);
    // An absent list converts to an empty one, so the loop does nothing. Elements are tested one
    // by one because toString() would quietly turn a number into text.
    for (const QVariant &string : strings.toList()) {
        if (string.typeId() != QMetaType::QString) {
            fail(coder, QStringLiteral("a parameter value name that is not text"));
            return nullptr;
        }
        d.valueStrings.append(string.toString());
    }
    for (const QVariant &dependent : dependents.toList()) {
        // Either integer width is accepted; text or a floating-point number fails the whole
        // parameter.
        if (dependent.typeId() != QMetaType::LongLong && dependent.typeId() != QMetaType::Int) {
            fail(coder, QStringLiteral("a dependent parameter that is not an address"));
            return nullptr;
        }
        d.dependentParameters.append(AUParameterAddress(dependent.toLongLong()));
    }
    // Wrapped in a NodeValue because that is the type decodeChildren casts to when it collects the
    // nodes.
    return std::make_shared<NodeValue>(std::make_shared<AUParameter>(d, AUValue(*value)));
}

// Decoding its children list builds the nodes below first, so a group is made only once everything
// under it has decoded. One bad descendant therefore fails the group too.
XPCObjectRef decodeGroup(XPCKeyedUnarchiver &coder)
{
    const QString identifier = stringField(coder, kIdentifier);
    const QString name = stringField(coder, kName);
    QList<AUParameterNodePtr> children;
    if (coder.error() || !decodeChildren(coder, &children))
        return nullptr;
    return std::make_shared<NodeValue>(std::make_shared<AUParameterGroup>(identifier, name, std::move(children)));
}

// Holds the array class for the list and both node classes for its elements. The tree's class is
// left out, as a tree is not a node.
const XPCClassSet kNodeClasses{XPCClassNSArray, KSAUClassAUParameter, KSAUClassAUParameterGroup};
const XPCClassSet kText{XPCClassNSString};
const XPCClassSet kNumberClass{XPCClassNSNumber};
} // namespace

void KSAUParameterTreeValue::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    // A null tree is sent as an empty list, so the receiver gets a tree without children, not a
    // null one.
    coder.encodeObject(encodedChildren(m_tree ? m_tree->children() : QList<AUParameterNodePtr>()), kChildren);
}

void KSAUPresetValue::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeInt64(m_preset.number, kNumber);
    coder.encodeObject(m_preset.name, kName);
}

// Must run before any of these classes is decoded, as it ties each class name to its allowed
// fields and its decoder. A new field needs an entry here besides its lines in the encoder and the
// decoder.
void KSAURegisterParameterClasses()
{
    XPCClassRegistry::registerClass({KSAUClassAUParameter,
                                     {{kIdentifier, kText},
                                      {kName, kText},
                                      {kAddress, kNumberClass},
                                      {kMin, kNumberClass},
                                      {kMax, kNumberClass},
                                      {kUnit, kNumberClass},
                                      {kUnitName, kText},
                                      {kFlags, kNumberClass},
                                      {kValueStrings, {XPCClassNSArray, XPCClassNSString}},
                                      {kDependents, {XPCClassNSArray, XPCClassNSNumber}},
                                      {kValue, kNumberClass}},
                                     decodeParameter});
    // kNodeClasses contains the group class itself, which is what lets groups nest.
    XPCClassRegistry::registerClass(
        {KSAUClassAUParameterGroup, {{kIdentifier, kText}, {kName, kText}, {kChildren, kNodeClasses}}, decodeGroup});
    XPCClassRegistry::registerClass({KSAUClassAUParameterTree,
                                     {{kChildren, kNodeClasses}},
                                     [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
                                         // Only the children travel for a tree, so the receiver
                                         // builds a new root around the decoded nodes.
                                         QList<AUParameterNodePtr> children;
                                         if (!decodeChildren(coder, &children))
                                             return nullptr;
                                         return std::make_shared<KSAUParameterTreeValue>(
                                             AUParameterTree::createTreeWithChildren(std::move(children)));
                                     }});
    XPCClassRegistry::registerClass({KSAUClassAUAudioUnitPreset,
                                     {{kNumber, kNumberClass}, {kName, kText}},
                                     [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
                                         // The number is taken as sent, negative ones included;
                                         // only a decoding error refuses the preset.
                                         const qint64 number = coder.decodeInt64ForKey(kNumber);
                                         const QString name = stringField(coder, kName);
                                         if (coder.error())
                                             return nullptr;
                                         return std::make_shared<KSAUPresetValue>(AUAudioUnitPreset{number, name});
                                     }});
}
