// The host's answer to a registration and its coding.

#include "Shared/KSAUInitialState.h"

#include "Shared/KSAUValueCoding.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {
// encodeWithCoder() and the reader in registerClass() share these keys; they also stand in the
// archive itself, so a renamed key cuts off peers that use the old one.
const QString kRemotePort = QStringLiteral("remotePort");
const QString kEndpoint = QStringLiteral("endpoint");
const QString kLatency = QStringLiteral("latency");
const QString kParameterTree = QStringLiteral("parameterTree");
const QString kDefaultValues = QStringLiteral("defaultParameterValues");
const QString kInitialValues = QStringLiteral("initialParameterValues");
const QString kSettings = QStringLiteral("settings");
const QString kFactoryPresets = QStringLiteral("factoryPresets");

const XPCClassSet kPlistClasses{XPCClassNSDictionary, XPCClassNSArray, XPCClassNSNumber,
                                XPCClassNSData,       XPCClassNSString, XPCClassNSDate};

// JSON has no NaN or infinity: Qt writes them as null, and parameterValuesFromJSON() refuses a
// whole array for one null. Zeroing the value here saves the other parameters.
KSAUParameterValueMap withNonFiniteZeroed(KSAUParameterValueMap values)
{
    for (float &value : values)
        if (!std::isfinite(value))
            value = 0.0f;
    return values;
}

// A field that is no byte array or does not parse gives an empty map, not a failed decode; errors
// of the coder itself are left to the caller's check.
KSAUParameterValueMap valuesField(XPCKeyedUnarchiver &coder, const QString &key)
{
    const QVariant json = coder.decodeObjectForKey(key);
    if (json.typeId() != QMetaType::QByteArray)
        return {};
    // Zeroed again after parsing, since a number such as 1e300 is finite as a double but becomes
    // infinite as a float.
    return withNonFiniteZeroed(KSAUInitialState::parameterValuesFromJSON(json.toByteArray()).value_or(KSAUParameterValueMap()));
}
} // namespace

KSAUInitialState::KSAUInitialState(XPCListenerEndpoint endpoint, double latency,
                                   std::shared_ptr<AUParameterTree> parameterTree, QString remotePort,
                                   KSAUParameterValueMap defaultParameterValues,
                                   KSAUParameterValueMap initialParameterValues, QVariantMap settings,
                                   QList<AUAudioUnitPreset> factoryPresets)
    : m_endpoint(std::move(endpoint)), m_latency(latency), m_parameterTree(std::move(parameterTree)),
      m_remotePortName(std::move(remotePort)), m_defaultParameterValues(withNonFiniteZeroed(std::move(defaultParameterValues))),
      m_initialParameterValues(withNonFiniteZeroed(std::move(initialParameterValues))), m_settings(std::move(settings)),
      m_factoryPresets(std::move(factoryPresets))
{
}

// Writes address and value by turns in one flat array: 0.5 at address 7 and 1 at address 9 become
// [7,0.5,9,1]. The keys of a JSON object would have to be strings.
QByteArray KSAUInitialState::parameterValuesJSON(const KSAUParameterValueMap &values)
{
    QJsonArray flat;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // The wide type keeps addresses above 2147483647 positive; the reader refuses negative
        // ones.
        flat.append(qint64(it.key()));
        flat.append(double(it.value()));
    }
    return QJsonDocument(flat).toJson(QJsonDocument::Compact);
}

std::optional<KSAUParameterValueMap> KSAUInitialState::parameterValuesFromJSON(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Malformed text gives a null document, which is no array. An empty array is valid and gives
    // an empty map, distinct from none.
    if (!document.isArray() || document.array().size() % 2 != 0)
        return std::nullopt;
    const QJsonArray flat = document.array();
    KSAUParameterValueMap values;
    for (qsizetype i = 0; i < flat.size(); i += 2) {
        const QJsonValue key = flat.at(i), value = flat.at(i + 1);
        if (!key.isDouble() || !value.isDouble())
            return std::nullopt;
        const double address = key.toDouble();
        // Checked before the cast, because turning a double outside the range of quint32 into one
        // is undefined; 4294967295 is the largest address, and 1.5 is refused, not cut to 1.
        if (address < 0 || address > 4294967295.0 || address != std::floor(address))
            return std::nullopt;
        // With a repeated address the last value wins: [7,0.5,7,1] gives 1 at address 7.
        values.insert(quint32(address), float(value.toDouble()));
    }
    return values;
}

void KSAUInitialState::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    coder.encodeObject(m_remotePortName, kRemotePort);
    coder.encodeObject(QVariant::fromValue(m_endpoint), kEndpoint);
    coder.encodeDouble(m_latency, kLatency);
    // The tree and the presets travel inside wrapper values; the reader casts back to the same
    // wrapper types, so both sides must change together.
    coder.encodeObject(XPCObjectValue(std::make_shared<KSAUParameterTreeValue>(m_parameterTree)), kParameterTree);
    coder.encodeObject(parameterValuesJSON(m_defaultParameterValues), kDefaultValues);
    coder.encodeObject(parameterValuesJSON(m_initialParameterValues), kInitialValues);
    coder.encodeObject(m_settings, kSettings);
    QVariantList presets;
    for (const AUAudioUnitPreset &preset : m_factoryPresets)
        presets.append(XPCObjectValue(std::make_shared<KSAUPresetValue>(preset)));
    coder.encodeObject(presets, kFactoryPresets);
}

// Gives the registry the classes allowed under each key and the function that rebuilds the object,
// which returns null to refuse. A field added to encodeWithCoder() needs an entry and a read here.
void KSAUInitialState::registerClass()
{
    XPCClassRegistry::registerClass(
        {className,
         {{kRemotePort, {XPCClassNSString}},
          {kEndpoint, {XPCClassListenerEndpoint}},
          {kLatency, {XPCClassNSNumber}},
          {kParameterTree, {KSAUClassAUParameterTree}},
          {kDefaultValues, {XPCClassNSData}},
          {kInitialValues, {XPCClassNSData}},
          {kSettings, kPlistClasses},
          {kFactoryPresets, {XPCClassNSArray, KSAUClassAUAudioUnitPreset}}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             // Read in this order, stopping at the first required key that is missing.
             if (!KSAURequireKey(coder, className, kRemotePort))
                 return nullptr;
             const QString remotePort = coder.decodeObjectForKey(kRemotePort).toString();
             // The error is checked before the next key is asked for, so a failed read ends the
             // decoding at once.
             if (coder.error() || !KSAURequireKey(coder, className, kEndpoint))
                 return nullptr;
             const QVariant endpoint = coder.decodeObjectForKey(kEndpoint);
             if (coder.error() || endpoint.typeId() != qMetaTypeId<XPCListenerEndpoint>() ||
                 !KSAURequireKey(coder, className, kParameterTree))
                 return nullptr;
             const auto tree = XPCObjectCast<KSAUParameterTreeValue>(coder.decodeObjectForKey(kParameterTree));
             if (coder.error() || !tree || !KSAURequireKey(coder, className, kFactoryPresets))
                 return nullptr;
             const QVariant presetsValue = coder.decodeObjectForKey(kFactoryPresets);
             if (coder.error() || presetsValue.typeId() != QMetaType::QVariantList)
                 return nullptr;
             QList<AUAudioUnitPreset> presets;
             for (const QVariant &element : presetsValue.toList()) {
                 const auto preset = XPCObjectCast<KSAUPresetValue>(element);
                 // One foreign element refuses the whole state; presets are not dropped singly.
                 if (!preset)
                     return nullptr;
                 presets.append(preset->preset());
             }
             // Latency, both value maps and settings are not demanded by KSAURequireKey; one error
             // check after the last covers the four reads.
             const double latency = coder.decodeDoubleForKey(kLatency);
             KSAUParameterValueMap defaults = valuesField(coder, kDefaultValues);
             KSAUParameterValueMap initial = valuesField(coder, kInitialValues);
             const QVariant settings = coder.decodeObjectForKey(kSettings);
             if (coder.error())
                 return nullptr;
             // Settings of another type become an empty map and do not fail the decoding.
             return std::make_shared<KSAUInitialState>(
                 endpoint.value<XPCListenerEndpoint>(), latency, tree->tree(), remotePort, std::move(defaults),
                 std::move(initial), settings.typeId() == QMetaType::QVariantMap ? settings.toMap() : QVariantMap(),
                 std::move(presets));
         }});
}
