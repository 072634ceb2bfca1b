#pragma once
/// The interface of one hosted unit: a window of the host's own on the X display, with the
/// plugin's X11 interface inside it, and the per-view connections through which the client's
/// view controller keeps it informed. The client shows the window by embedding it (its id is
/// both the window number and the context the client shows). Main thread only.

#include "HostService/ZedarezeHostConnections.h"
#include "HostService/ZedarezeHostWindow.h"
#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "audiotoolbox/AudioUnitX11UI.h"
#include "xpc/XPCListener.h"

#include <QMarginsF>
#include <QTimer>

#include <memory>
#include <vector>

class ZedarezeHostUnit;

class ZedarezeHostView : public XPCExportedObject,
                         public XPCListenerDelegate,
                         public std::enable_shared_from_this<ZedarezeHostView>
{
public:
    /// Opens the unit's X11 interface in a new window, the interface placed inside the insets.
    /// None, with `*status` set: kAudioUnitErr_InvalidProperty without an X display or an X11
    /// interface the host can offer, kAudioUnitErr_Uninitialized without a loaded unit, else the
    /// interface's own failure.
    static std::shared_ptr<ZedarezeHostView> create(const std::shared_ptr<ZedarezeHostUnit> &unit,
                                                    const QMarginsF &insets, OSStatus *status);
    ~ZedarezeHostView() override;

    /// The answer to the client: frame, window, context, endpoint and sizing policy.
    std::shared_ptr<KSAUServiceWindowInitialState> windowState() const;
    /// The host's window, which holds the interface.
    unsigned long windowID() const;
    /// The interface's own window inside it.
    unsigned long interfaceWindowID() const { return m_ui ? m_ui->widget() : 0; }
    /// The client window as last reported.
    std::shared_ptr<const KSAUClientWindowState> clientWindowState() const { return m_clientState; }

    /// Raises the window among the host's.
    void activate();
    /// Ends the interface, the window and the connections. Idempotent.
    void close();
    bool isClosed() const { return m_closed; }

    // The host side of the per-view protocol.
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    bool shouldAcceptNewConnection(XPCListener &listener, std::shared_ptr<XPCConnection> connection) override;

    /// How often the interface is fed values and given its idle call.
    static constexpr int kIdleIntervalMilliseconds = 33;

private:
    ZedarezeHostView(const std::shared_ptr<ZedarezeHostUnit> &unit, const QMarginsF &insets,
                     std::unique_ptr<ZedarezeHostWindow> window);
    void interfaceAskedForSize(QSize size);
    void fitWindow(QSize interfaceSize);

    std::weak_ptr<ZedarezeHostUnit> m_unit;
    QMarginsF m_insets;
    std::unique_ptr<ZedarezeHostWindow> m_window;
    std::unique_ptr<AudioUnitX11UI> m_ui;
    std::shared_ptr<XPCListener> m_listener;
    ZedarezeHostConnections m_connections;
    std::shared_ptr<const KSAUClientWindowState> m_clientState;
    QTimer m_idleTimer;
    bool m_closed = false;
};
