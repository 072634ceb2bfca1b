// A registered unit instance and its coding.

#include "Hosting/KSAURegistration.h"

#include "Shared/KSAUServiceConstants.h"
#include "Shared/KSAUValueCoding.h"
#include "xpc/XPCError.h"
#include "xpc/XPCKeyedArchiver.h"
#include "xpc/XPCKeyedUnarchiver.h"

namespace {
// Keys of a registration's archive. The encoder, the table of allowed classes and the decoder
// below all use them, so a key changed on one side of the connection only would no longer be found
// on the other.
const QString kDescriptor = QStringLiteral("descriptor");
const QString kUuid = QStringLiteral("uuid");
const QString kRemotePortName = QStringLiteral("remotePortName");
const QString kLiveParameters = QStringLiteral("liveParameters");

// Keys of the nested descriptor. Its fields are copied under the same names to and from the map
// that KSAUDescriptor itself writes and reads, so they must match that map's keys.
const QString kUid = QStringLiteral("uid");
const QString kVendor = QStringLiteral("vendor");
const QString kName = QStringLiteral("name");
const QString kIsV3 = QStringLiteral("isV3");

// With the identifier "a.b" and the uid "u1" this gives "a.b.zedareze.u1". The result depends on
// the running process, so it is worked out only for a new registration; a decoded one keeps the
// name it was sent.
QString portNameFor(const QString &uid)
{
    return KSAUBundle::launchBundleIdentifier().value_or(QString()) + QStringLiteral(".zedareze.") + uid;
}
} // namespace

// ---- The descriptor's identity ----

void KSAUDescriptorValue::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    // Without a descriptor the map is empty, and the object is written with no identity fields.
    const QVariantMap fields = m_descriptor ? m_descriptor->encodeWithCoder() : QVariantMap();
    for (const QString &key : {kUid, kVendor, kName, kIsV3}) {
        const QVariant value = fields.value(key);
        // Fields without a value are left out of the archive, not written as nulls.
        if (value.isValid() && !value.isNull())
            coder.encodeObject(value, key);
    }
}

void KSAUDescriptorValue::registerClass()
{
    XPCClassRegistry::registerClass(
        {className,
         {{kUid, {XPCClassNSString}}, {kVendor, {XPCClassNSString}}, {kName, {XPCClassNSString}}, {kIsV3, {XPCClassNSNumber}}},
         [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
             QVariantMap fields;
             // An absent text stays absent from the map, so initWithCoder can tell it from an
             // empty one.
             for (const QString &key : {kUid, kVendor, kName})
                 if (const QVariant value = coder.decodeObjectForKey(key); value.isValid())
                     fields.insert(key, value);
             fields.insert(kIsV3, coder.decodeBoolForKey(kIsV3));
             if (coder.error())
                 return nullptr;
             KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithCoder(fields);
             if (!descriptor) {
                 // Setting the coder's error makes an unusable descriptor a decoding failure
                 // instead of a silent null.
                 coder.failWithError(XPCError(NSCoderReadCorruptError, QStringLiteral("KSAUDescriptor without a uid")));
                 return nullptr;
             }
             return std::make_shared<KSAUDescriptorValue>(std::move(descriptor));
         }});
}

// ---- The registration ----

KSAURegistration::KSAURegistration(KSAUDescriptorPtr descriptor, const QString &uid)
    : KSAURegistration(std::move(descriptor), uid, false)
{
}

KSAURegistration::KSAURegistration(KSAUDescriptorPtr descriptor, const QString &uid, bool liveParameters)
    : KSAURegistration(Decoded{}, std::move(descriptor), uid, portNameFor(uid), liveParameters)
{
}

KSAURegistration::KSAURegistration(const KSAUInstanceConfig &config)
    : KSAURegistration(config.descriptor(), config.uid(), config.liveParameters())
{
}

// Takes every member as given. The private tag keeps this constructor apart from the public ones,
// which derive the port name from the uid.
KSAURegistration::KSAURegistration(Decoded, KSAUDescriptorPtr descriptor, QString uuid, QString remotePortName,
                                   bool liveParameters)
    : m_descriptor(std::move(descriptor)), m_uuid(std::move(uuid)), m_remotePortName(std::move(remotePortName)),
      m_liveParameters(liveParameters)
{
}

bool KSAURegistration::isNative() const
{
    // The lock covers the test, the question to the descriptor and the store, so concurrent
    // callers ask only once. Without a descriptor the answer is false, and it is kept as well.
    std::lock_guard lock(m_isNativeLock);
    if (!m_isNative)
        m_isNative = m_descriptor && m_descriptor->isSupportedOnCurrentArchitecture();
    return *m_isNative;
}

QString KSAURegistration::visualizerTapPortName() const
{
    // Derived from the uuid on each call, so it needs no field in the archive.
    return KSAUVisualizerTapPortName(m_uuid);
}

QString KSAURegistration::description() const
{
    return QStringLiteral("<KSAURegistration: 0x%1><%2> %3 %4 liveParameters=%5")
        .arg(reinterpret_cast<quintptr>(this), 0, 16)
        .arg(m_uuid, m_descriptor ? m_descriptor->name() : QString(), m_descriptor ? m_descriptor->uid() : QString(),
             m_liveParameters ? QStringLiteral("true") : QStringLiteral("false"));
}

void KSAURegistration::encodeWithCoder(XPCKeyedArchiver &coder) const
{
    // The descriptor is no coder object itself, so it travels inside a KSAUDescriptorValue.
    coder.encodeObject(XPCObjectValue(std::make_shared<KSAUDescriptorValue>(m_descriptor)), kDescriptor);
    coder.encodeObject(m_uuid, kUuid);
    coder.encodeObject(m_remotePortName, kRemotePortName);
    coder.encodeBool(m_liveParameters, kLiveParameters);
}

void KSAURegistration::registerClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The nested class is registered along with this one, since decoding kDescriptor depends
        // on it.
        KSAUDescriptorValue::registerClass();
        XPCClassRegistry::registerClass(
            {className,
             {{kDescriptor, {KSAUDescriptorValue::className}},
              {kUuid, {XPCClassNSString}},
              {kRemotePortName, {XPCClassNSString}},
              {kLiveParameters, {XPCClassNSNumber}}},
             [](XPCKeyedUnarchiver &coder) -> XPCObjectRef {
                 // The encoder always writes both: a registration without its unit or identity
                 // could be neither loaded nor answered.
                 if (!KSAURequireKey(coder, className, kDescriptor) || !KSAURequireKey(coder, className, kUuid))
                     return nullptr;
                 // The cast gives null for an object of another class, which the test below
                 // refuses.
                 const auto descriptor = XPCObjectCast<KSAUDescriptorValue>(coder.decodeObjectForKey(kDescriptor));
                 const QVariant uuid = coder.decodeObjectForKey(kUuid);
                 // Unlike the descriptor and the uuid, the port name may be missing; it then
                 // becomes an empty string.
                 const QVariant port = coder.decodeObjectForKey(kRemotePortName);
                 const bool live = coder.decodeBoolForKey(kLiveParameters);
                 if (coder.error() || !descriptor)
                     return nullptr;
                 // std::make_shared cannot reach the private constructor, so the object is made
                 // with new.
                 return std::shared_ptr<KSAURegistration>(new KSAURegistration(
                     Decoded{}, descriptor->descriptor(), uuid.toString(), port.isValid() ? port.toString() : QString(), live));
             }});
    });
}
