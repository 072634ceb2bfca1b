#pragma once
/// The seven protocols spoken between the client framework and the host services. Both ends build
/// their interfaces from these declarations, so selectors, argument order and the classes allowed
/// for every argument and reply value are one definition. Scalars travel as numbers; a size or
/// point as an array of two numbers, edge insets as four (top, left, bottom, right); a colour as
/// the registered class "NSColor".

#include "xpc/XPCConnection.h"
#include "xpc/XPCInterface.h"

#include <QColor>
#include <QMarginsF>
#include <QPointF>
#include <QSizeF>

#include <memory>
#include <optional>

// Wire names of the classes that the protocols name.
inline const QString KSAUClassRegistration = QStringLiteral("KSAURegistration");
inline const QString KSAUClassSecureEvent = QStringLiteral("KSAUSecureEvent");
inline const QString KSAUClassClientWindowState = QStringLiteral("KSAUClientWindowState");
inline const QString KSAUClassViewSizingPolicy = QStringLiteral("KSAUViewSizingPolicy");
inline const QString KSAUClassServiceWindowInitialState = QStringLiteral("KSAUServiceWindowInitialState");
inline const QString KSAUClassInitialState = QStringLiteral("KSAUInitialState");
inline const QString KSAUClassParameterTree = QStringLiteral("AUParameterTree");
inline const QString KSAUClassAudioUnitPreset = QStringLiteral("AUAudioUnitPreset");
inline const QString KSAUClassColor = QStringLiteral("NSColor");

std::shared_ptr<const XPCInterface> ZedarezeHostXPCInterface();
/// Its one method is optional: a client that does not implement it refuses the call.
std::shared_ptr<const XPCInterface> ZedarezeClientXPCInterface();
std::shared_ptr<const XPCInterface> KSAUHealthCheckProtocol();
std::shared_ptr<const XPCInterface> ZedarezeHostProcessorXPCInterface();
std::shared_ptr<const XPCInterface> ZedarezeWrapperUnitXPCInterface();
std::shared_ptr<const XPCInterface> ZedarezeHostViewControllerXPCInterface();
std::shared_ptr<const XPCInterface> ZedarezeClientViewControllerXPCInterace();

/// Selectors a protocol declares as optional (an implementer may leave them out).
bool KSAUIsOptionalSelector(const QString &protocolName, const QString &selector);

// Geometry arguments in their wire form, and back: none unless the value has exactly the right
// count of finite numbers.
QVariant KSAUWireValue(const QSizeF &size);
QVariant KSAUWireValue(const QPointF &point);
/// Insets as top, left, bottom, right.
QVariant KSAUWireInsets(const QMarginsF &insets);
std::optional<QSizeF> KSAUSizeFromWire(const QVariant &value);
std::optional<QPointF> KSAUPointFromWire(const QVariant &value);
std::optional<QMarginsF> KSAUInsetsFromWire(const QVariant &value);

/// An accent colour crossing to the hosts: red, green, blue and alpha, each from 0 to 1.
class KSAUColorValue : public XPCObject
{
public:
    explicit KSAUColorValue(const QColor &color) : m_color(color) {}
    const QColor &color() const { return m_color; }
    QString xpcClassName() const override { return KSAUClassColor; }
    void encodeWithCoder(XPCKeyedArchiver &coder) const override;
    static void registerClass();

private:
    QColor m_color;
};

/// The host's check that a client view still answers: pings through the asynchronous proxy when
/// the remote interface adopts the health-check protocol, and invalidates the connection when no
/// answer comes within `timeout` (5 s). Call it on the connection's thread, which must run an event
/// loop.
void enforceHealth(const std::shared_ptr<XPCConnection> &connection, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
