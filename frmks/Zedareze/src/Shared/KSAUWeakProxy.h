#pragma once
/// What a connection exports in place of the object that takes its calls: the proxy holds the
/// object weakly, so that the connection does not keep it alive. Calls reach the object while it
/// lives (optionally on the main thread, the caller's thread waiting so that replies follow the
/// object's answer); once it is gone they are swallowed, and questions about it are answered from
/// the class it had.

#include "Shared/KSAUProxyTarget.h"

#include <memory>

class KSAUWeakProxy : public XPCExportedObject
{
public:
    /// Delivers on the calling thread.
    static std::shared_ptr<KSAUWeakProxy> proxyWithTarget(const std::shared_ptr<KSAUProxyTarget> &target);
    static std::shared_ptr<KSAUWeakProxy> proxyWithTarget(const std::shared_ptr<KSAUProxyTarget> &target,
                                                          bool runOnMainThread);

    std::shared_ptr<KSAUProxyTarget> target() const { return m_target.lock(); }
    void setTarget(const std::weak_ptr<KSAUProxyTarget> &target) { m_target = target; }
    const KSAUProxyTargetClass &targetClass() const { return m_targetClass; }
    void setTargetClass(KSAUProxyTargetClass targetClass) { m_targetClass = std::move(targetClass); }
    bool runOnMainThread() const { return m_runOnMainThread; }
    void setRunOnMainThread(bool runOnMainThread) { m_runOnMainThread = runOnMainThread; }

    std::optional<XPCMethod> methodSignatureForSelector(const QString &selector) const;
    /// The call of a selector with its arguments, delivered to the target.
    void forwardInvocation(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply);
    bool respondsToSelector(const QString &selector) const override;
    bool conformsToProtocol(const QString &protocolName) const;
    bool isKindOfClass(const QString &className) const;
    QString description() const;

    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override
    {
        forwardInvocation(selector, arguments, std::move(reply));
    }

private:
    KSAUWeakProxy(const std::shared_ptr<KSAUProxyTarget> &target, bool runOnMainThread);

    std::weak_ptr<KSAUProxyTarget> m_target;
    KSAUProxyTargetClass m_targetClass;
    bool m_runOnMainThread = false;
};
