#pragma once
/// The host's answer to a registration: where the unit's processor connection is made, the
/// unit's latency, parameters (tree, defaults and values at registration), state, presets and
/// sample port. The two value maps never hold a NaN or an infinity.

#include "Shared/KSAUParameterCoding.h"
#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"
#include "xpc/XPCListenerEndpoint.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QVariantMap>

#include <memory>

using KSAUParameterValueMap = QMap<quint32, float>;

class KSAUInitialState : public XPCObject, public KSAUSecureCoding<KSAUInitialState>
{
public:
    static inline const QString className = QStringLiteral("KSAUInitialState");

    /// A NaN or infinite value in either map becomes 0.
    KSAUInitialState(XPCListenerEndpoint endpoint, double latency, std::shared_ptr<AUParameterTree> parameterTree,
                     QString remotePort, KSAUParameterValueMap defaultParameterValues,
                     KSAUParameterValueMap initialParameterValues, QVariantMap settings,
                     QList<AUAudioUnitPreset> factoryPresets = {});

    const XPCListenerEndpoint &endpoint() const { return m_endpoint; }
    void setEndpoint(XPCListenerEndpoint endpoint) { m_endpoint = std::move(endpoint); }
    double latency() const { return m_latency; }
    void setLatency(double latency) { m_latency = latency; }
    const std::shared_ptr<AUParameterTree> &parameterTree() const { return m_parameterTree; }
    void setParameterTree(std::shared_ptr<AUParameterTree> tree) { m_parameterTree = std::move(tree); }
    const QString &remotePortName() const { return m_remotePortName; }
    void setRemotePortName(QString name) { m_remotePortName = std::move(name); }
    const KSAUParameterValueMap &defaultParameterValues() const { return m_defaultParameterValues; }
    const KSAUParameterValueMap &initialParameterValues() const { return m_initialParameterValues; }
    const QVariantMap &settings() const { return m_settings; }
    void setSettings(QVariantMap settings) { m_settings = std::move(settings); }
    const QList<AUAudioUnitPreset> &factoryPresets() const { return m_factoryPresets; }
    void setFactoryPresets(QList<AUAudioUnitPreset> presets) { m_factoryPresets = std::move(presets); }

    /// A value map as JSON: one flat array of key, value, key, value... in the map's order.
    static QByteArray parameterValuesJSON(const KSAUParameterValueMap &values);
    /// The map of such JSON, pairs in any order; none when it is not one (odd length, a key that
    /// is not an unsigned 32-bit integer, a value that is not a number).
    static std::optional<KSAUParameterValueMap> parameterValuesFromJSON(const QByteArray &json);

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    XPCListenerEndpoint m_endpoint;
    double m_latency = 0;
    std::shared_ptr<AUParameterTree> m_parameterTree;
    QString m_remotePortName;
    KSAUParameterValueMap m_defaultParameterValues;
    KSAUParameterValueMap m_initialParameterValues;
    QVariantMap m_settings;
    QList<AUAudioUnitPreset> m_factoryPresets;
};
