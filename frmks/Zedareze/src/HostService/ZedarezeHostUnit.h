#pragma once
/// One registered unit instance inside a host service: the effect, loaded in this process, with
/// its sample receive port, and the processor connections its client's proxy makes to it. It
/// answers the processor protocol and tells the proxies when the unit's state or parameters
/// change here (through its view). Lives on the main thread; the effect's receive thread renders
/// without anything of this class in its way.

#include "HostService/ZedarezeHostConnections.h"
#include "Hosting/KSAURegistration.h"
#include "Instance/KSAUInstance.h"
#include "Shared/KSAUInitialState.h"
#include "xpc/XPCListener.h"

#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class ZedarezeHostView;

class ZedarezeHostUnit : public XPCExportedObject,
                         public XPCListenerDelegate,
                         public std::enable_shared_from_this<ZedarezeHostUnit>
{
public:
    using Loaded = std::function<void(std::shared_ptr<KSAUInitialState> state, qint32 status)>;

    /// Loads the registration's unit with the settings at the rate and channel count, opens its
    /// sample port, and answers the initial state, or none and a status: 6000 when this host
    /// does not have the unit, 6001 when the port cannot be opened, else the load's own status.
    static std::shared_ptr<ZedarezeHostUnit> load(std::shared_ptr<const KSAURegistration> registration, double rate,
                                                  std::uint32_t channels, const QVariantMap &settings, Loaded loaded);
    ~ZedarezeHostUnit() override;

    const std::shared_ptr<const KSAURegistration> &registration() const { return m_registration; }
    const std::shared_ptr<KSAUInstance> &instance() const { return m_instance; }
    /// The state as it is now, with the endpoint of this unit's processor connections.
    std::shared_ptr<KSAUInitialState> initialState();
    bool isLoaded() const { return m_loaded; }
    /// Ended: by a failed load, by `invalidate`.
    bool isInvalidated() const { return m_invalidated; }

    /// Called when the last processor connection has gone and none came back within the grace
    /// time: the owner then ends the unit.
    void setAbandonedHandler(std::function<void()> handler) { m_abandoned = std::move(handler); }
    /// Stops the port, the connections and the view, and unloads the unit. Idempotent.
    void invalidate();

    /// The unit's view, when one is shown (made by the owner).
    std::shared_ptr<ZedarezeHostView> view() const { return m_view; }
    void setView(std::shared_ptr<ZedarezeHostView> view);

    /// A parameter was changed here (by the unit's own interface): applied to every copy of the
    /// unit, and the proxies hear of the new state shortly after.
    void parameterChangedByView(AudioUnitParameterID parameter, float value);

    std::size_t connectionCount() const { return m_connections.count(); }

    // XPCExportedObject: the processor protocol.
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    // XPCListenerDelegate.
    bool shouldAcceptNewConnection(XPCListener &listener, std::shared_ptr<XPCConnection> connection) override;

    /// How long a unit without processor connections stays loaded, waiting for its proxy to
    /// come back (a reload closes the connection and registers again).
    static constexpr int kAbandonGraceMilliseconds = 3000;

private:
    explicit ZedarezeHostUnit(std::shared_ptr<const KSAURegistration> registration);
    void finishLoad(OSStatus status, Loaded loaded);
    std::shared_ptr<AUParameterTree> parameterTree(KSAUParameterValueMap *defaults, KSAUParameterValueMap *values);
    void announceSettings();
    void announceParameterTree();
    void forEachProxy(const std::function<void(const XPCRemoteObjectProxy &)> &call);

    std::shared_ptr<const KSAURegistration> m_registration;
    std::shared_ptr<KSAUInstance> m_instance;
    std::shared_ptr<XPCListener> m_listener;
    ZedarezeHostConnections m_connections;
    std::shared_ptr<ZedarezeHostView> m_view;
    std::function<void()> m_abandoned;
    QTimer m_abandonTimer;
    QTimer m_settingsTimer;
    NotificationCenter::Token m_parameterListObservation = 0;
    bool m_loaded = false;
    bool m_invalidated = false;
};
