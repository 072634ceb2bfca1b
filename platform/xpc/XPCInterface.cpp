// Protocol descriptions for connections.

#include "xpc/XPCInterface.h"

void XPCInterface::addMethod(const QString &selector, QList<XPCClassSet> arguments,
                             std::optional<QList<XPCClassSet>> reply)
{
    m_methods.insert(selector, XPCMethod{selector, std::move(arguments), std::move(reply)});
}

void XPCInterface::adoptProtocol(const XPCInterface &other)
{
    for (const XPCMethod &method : other.m_methods)
        m_methods.insert(method.selector, method);
}

const XPCMethod *XPCInterface::method(const QString &selector) const
{
    const auto found = m_methods.constFind(selector);
    return found == m_methods.constEnd() ? nullptr : &*found;
}
