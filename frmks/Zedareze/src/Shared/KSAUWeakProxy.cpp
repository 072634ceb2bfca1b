// The weak proxy exported on the per-unit and per-view connections.

#include "Shared/KSAUWeakProxy.h"

#include "foundation/DispatchQueue.h"

#include <QCoreApplication>
#include <QThread>

std::shared_ptr<KSAUWeakProxy> KSAUWeakProxy::proxyWithTarget(const std::shared_ptr<KSAUProxyTarget> &target)
{
    return proxyWithTarget(target, false);
}

std::shared_ptr<KSAUWeakProxy> KSAUWeakProxy::proxyWithTarget(const std::shared_ptr<KSAUProxyTarget> &target,
                                                              bool runOnMainThread)
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<KSAUWeakProxy>(new KSAUWeakProxy(target, runOnMainThread));
}

// The class is recorded while the target is certainly alive, because it cannot be asked once the
// weak pointer has expired. A null target leaves an empty class.
KSAUWeakProxy::KSAUWeakProxy(const std::shared_ptr<KSAUProxyTarget> &target, bool runOnMainThread)
    : m_target(target), m_targetClass(target ? target->proxyTargetClass() : KSAUProxyTargetClass{}),
      m_runOnMainThread(runOnMainThread)
{
}

// A live target is asked first. The recorded class answers when the target is gone and also when
// the live target knows no such selector.
std::optional<XPCMethod> KSAUWeakProxy::methodSignatureForSelector(const QString &selector) const
{
    if (const auto target = m_target.lock())
        if (auto signature = target->methodSignatureForSelector(selector))
            return signature;
    return m_targetClass.instanceMethodSignatureForSelector(selector);
}

void KSAUWeakProxy::forwardInvocation(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply)
{
    // This strong reference lasts until the call returns, so the target cannot be destroyed
    // halfway, even while the main thread is awaited.
    const auto target = m_target.lock();
    // The reply block is dropped uncalled here, so a caller must not count on an answer from a
    // dead target.
    if (!target)
        return;
    // Without an application object there is no main thread to compare with, and this is false.
    const bool onMainThread = QCoreApplication::instance() &&
                              QThread::currentThread() == QCoreApplication::instance()->thread();
    // Already on the main thread the call is made directly, since a sync onto the queue of the
    // waiting thread would never finish.
    if (!m_runOnMainThread || onMainThread) {
        target->invoke(selector, arguments, std::move(reply));
        return;
    }
    // The connection's thread waits, so that a reply is sent only after the target has answered.
    DispatchQueue::main().sync([&] { target->invoke(selector, arguments, std::move(reply)); });
}

// A no from the live target is not final: the recorded class may still say yes. The two queries
// below work the same way.
bool KSAUWeakProxy::respondsToSelector(const QString &selector) const
{
    if (const auto target = m_target.lock())
        if (target->respondsToSelector(selector))
            return true;
    return m_targetClass.instancesRespondToSelector(selector);
}

bool KSAUWeakProxy::conformsToProtocol(const QString &protocolName) const
{
    if (const auto target = m_target.lock())
        if (target->conformsToProtocol(protocolName))
            return true;
    return m_targetClass.conformsToProtocol(protocolName);
}

bool KSAUWeakProxy::isKindOfClass(const QString &className) const
{
    if (const auto target = m_target.lock())
        if (target->isKindOfClass(className))
            return true;
    return m_targetClass.isSubclassOf(className);
}

QString KSAUWeakProxy::description() const
{
    const auto target = m_target.lock();
    // The target's text is inserted last, so a percent sign followed by a digit inside it is not
    // taken for a placeholder.
    return QStringLiteral("<KSAUWeakProxy: 0x%1 target=%2>")
        .arg(reinterpret_cast<quintptr>(this), 0, 16)
        .arg(target ? target->description() : QStringLiteral("(null)"));
}
