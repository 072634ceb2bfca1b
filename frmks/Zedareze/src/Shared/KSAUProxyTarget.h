#pragma once
/// An object that a connection reaches through a weak proxy: it answers the peer's calls and says
/// what its class is, so that the proxy can still answer questions about it once it is gone.

#include "xpc/XPCExportedObject.h"
#include "xpc/XPCInterface.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

/// What a class offers, taken once: its name, its superclasses, the protocols it adopts and the
/// selectors its instances answer beyond those protocols' methods.
struct KSAUProxyTargetClass {
    QString name;
    QStringList superclasses;
    QList<std::shared_ptr<const XPCInterface>> protocols;
    /// Selectors of the adopted protocols that instances do not implement (optional methods).
    QSet<QString> unimplementedSelectors;

    bool isSubclassOf(const QString &className) const;
    bool conformsToProtocol(const QString &protocolName) const;
    bool instancesRespondToSelector(const QString &selector) const;
    /// The method of an adopted protocol with that selector, or none.
    std::optional<XPCMethod> instanceMethodSignatureForSelector(const QString &selector) const;
};

class KSAUProxyTarget : public XPCExportedObject
{
public:
    virtual KSAUProxyTargetClass proxyTargetClass() const = 0;

    bool respondsToSelector(const QString &selector) const override
    {
        return proxyTargetClass().instancesRespondToSelector(selector);
    }
    virtual std::optional<XPCMethod> methodSignatureForSelector(const QString &selector) const
    {
        return proxyTargetClass().instanceMethodSignatureForSelector(selector);
    }
    virtual bool conformsToProtocol(const QString &protocolName) const
    {
        return proxyTargetClass().conformsToProtocol(protocolName);
    }
    virtual bool isKindOfClass(const QString &className) const
    {
        return proxyTargetClass().isSubclassOf(className);
    }
    /// "<ClassName: 0x…>", as the object describes itself in logs.
    virtual QString description() const;
};
