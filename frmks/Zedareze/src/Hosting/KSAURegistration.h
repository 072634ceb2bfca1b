#pragma once
/// One instance of an audio unit registered with a host service: the unit, the instance's
/// identity, the sample port that goes with it and whether its parameters are live. Sent to the
/// host as an argument of the host protocol; the host decodes it with this same code.

#include "Catalogue/KSAUDescriptor.h"
#include "Instance/KSAUInstanceConfig.h"
#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

/// A descriptor as it crosses to a host: its identity fields only; the receiving side answers
/// the shared descriptor of that uid from its own catalogue.
class KSAUDescriptorValue : public XPCObject
{
public:
    static inline const QString className = QStringLiteral("KSAUDescriptor");

    explicit KSAUDescriptorValue(KSAUDescriptorPtr descriptor) : m_descriptor(std::move(descriptor)) {}
    const KSAUDescriptorPtr &descriptor() const { return m_descriptor; }

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    KSAUDescriptorPtr m_descriptor;
};

class KSAURegistration : public XPCObject, public KSAUSecureCoding<KSAURegistration>
{
public:
    static inline const QString className = QStringLiteral("KSAURegistration");

    /// Live parameters off.
    KSAURegistration(KSAUDescriptorPtr descriptor, const QString &uid);
    /// The port name is the launching application's identifier (empty without one), ".zedareze."
    /// and the uid.
    KSAURegistration(KSAUDescriptorPtr descriptor, const QString &uid, bool liveParameters);
    /// The configuration's unit, uid and live-parameters flag.
    explicit KSAURegistration(const KSAUInstanceConfig &config);

    const KSAUDescriptorPtr &descriptor() const { return m_descriptor; }
    const QString &uuid() const { return m_uuid; }
    const QString &remotePortName() const { return m_remotePortName; }
    bool liveParameters() const { return m_liveParameters; }
    /// Whether the unit runs natively here: asked of the descriptor once, then kept. Not sent.
    bool isNative() const;
    /// The sample-port name of the instance's visualizer tap.
    QString visualizerTapPortName() const;

    /// Registrations are one when their uuids are.
    bool operator==(const KSAURegistration &other) const { return m_uuid == other.m_uuid; }
    size_t hash() const { return qHash(m_uuid); }
    /// "<KSAURegistration: 0x…><uuid> name uid liveParameters=true|false".
    QString description() const;

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    /// Registers this class and the descriptor's with the coder (idempotent).
    static void registerClass();

private:
    struct Decoded
    {
    };
    KSAURegistration(Decoded, KSAUDescriptorPtr descriptor, QString uuid, QString remotePortName, bool liveParameters);

    KSAUDescriptorPtr m_descriptor;
    QString m_uuid;
    QString m_remotePortName;
    bool m_liveParameters = false;
    mutable std::optional<bool> m_isNative;
    mutable std::mutex m_isNativeLock;
};
