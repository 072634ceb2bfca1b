// Protocol descriptions for connections.

#include "xpc/XPCInterface.h"

// Keeps methods in a hash for lookup and their selectors in a list for order; redeclaring one
// replaces its entry but not its place. Adoption copies the methods and the flattened protocol
// names, so later changes to the adopted interface do not carry over.
void XPCInterface::addMethod(const QString &selector, QList<XPCClassSet> arguments,
                             std::optional<QList<XPCClassSet>> reply)
{
    if (!m_methods.contains(selector))
        m_order.append(selector);
    m_methods.insert(selector, XPCMethod{selector, std::move(arguments), std::move(reply)});
}

void XPCInterface::adoptProtocol(const XPCInterface &other)
{
    for (const QString &selector : other.m_order) {
        const XPCMethod &method = other.m_methods[selector];
        addMethod(method.selector, method.arguments, method.reply);
    }
    m_adopted.append(other.m_protocolName);
    m_adopted.append(other.m_adopted);
}

bool XPCInterface::conformsToProtocol(const QString &protocolName) const
{
    return protocolName == m_protocolName || m_adopted.contains(protocolName);
}

const XPCMethod *XPCInterface::method(const QString &selector) const
{
    const auto found = m_methods.constFind(selector);
    // The pointer leads into the hash, so a later addMethod or adoptProtocol can invalidate it.
    return found == m_methods.constEnd() ? nullptr : &*found;
}
