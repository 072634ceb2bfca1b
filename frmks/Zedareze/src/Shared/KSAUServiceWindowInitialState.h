#pragma once
/// The host's answer to a request for a unit's interface: its view's frame and window, the
/// endpoint of the per-view connection, the render context that shows its layers, and how the
/// client may resize the view.

#include "Shared/KSAUViewSizingPolicy.h"
#include "Shared/KSAUSecureCoding.h"
#include "xpc/XPCCoding.h"
#include "xpc/XPCListenerEndpoint.h"

#include <QRectF>

#include <memory>

class KSAUServiceWindowInitialState : public XPCObject, public KSAUSecureCoding<KSAUServiceWindowInitialState>
{
public:
    static inline const QString className = QStringLiteral("KSAUServiceWindowInitialState");

    KSAUServiceWindowInitialState(const QRectF &frame, qint64 windowID, quint32 contextID,
                                  XPCListenerEndpoint endpoint, std::shared_ptr<const KSAUViewSizingPolicy> sizingPolicy);
    /// Stands in a view controller until the host's answer arrives: zero frame, window and
    /// context, an empty endpoint (which cannot be sent), the default policy.
    static std::shared_ptr<KSAUServiceWindowInitialState> placeholder();

    const QRectF &frame() const { return m_frame; }
    qint64 windowID() const { return m_windowID; }
    quint32 contextID() const { return m_contextID; }
    const XPCListenerEndpoint &endpoint() const { return m_endpoint; }
    const std::shared_ptr<const KSAUViewSizingPolicy> &sizingPolicy() const { return m_sizingPolicy; }

    QString xpcClassName() const override { return className; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    QRectF m_frame;
    qint64 m_windowID = 0;
    quint32 m_contextID = 0;
    XPCListenerEndpoint m_endpoint;
    std::shared_ptr<const KSAUViewSizingPolicy> m_sizingPolicy;
};
