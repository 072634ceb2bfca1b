// The class facts of objects exported through weak proxies.

#include "Shared/KSAUProxyTarget.h"

bool KSAUProxyTargetClass::isSubclassOf(const QString &className) const
{
    // Nothing walks up the hierarchy here, so `superclasses` must list every ancestor, not just
    // the direct one.
    return name == className || superclasses.contains(className);
}

bool KSAUProxyTargetClass::conformsToProtocol(const QString &protocolName) const
{
    for (const auto &protocol : protocols)
        if (protocol && protocol->protocolName() == protocolName)
            return true;
    return false;
}

// The exclusion wins: an optional method left out by the class answers false here, although
// instanceMethodSignatureForSelector still finds its signature.
bool KSAUProxyTargetClass::instancesRespondToSelector(const QString &selector) const
{
    return !unimplementedSelectors.contains(selector) && instanceMethodSignatureForSelector(selector).has_value();
}

// When two protocols declare the selector, the earlier in the list decides. The method is returned
// as a copy, so it does not depend on the protocol's lifetime.
std::optional<XPCMethod> KSAUProxyTargetClass::instanceMethodSignatureForSelector(const QString &selector) const
{
    for (const auto &protocol : protocols)
        if (protocol)
            if (const XPCMethod *method = protocol->method(selector))
                return *method;
    return std::nullopt;
}

QString KSAUProxyTarget::description() const
{
    return QStringLiteral("<%1: 0x%2>")
        .arg(proxyTargetClass().name)
        .arg(reinterpret_cast<quintptr>(this), 0, 16);
}
