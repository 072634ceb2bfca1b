#pragma once
/// What a host service offers its client on the service connection: the launch context, the
/// registration of unit instances (each loaded here and answered with its initial state), their
/// interfaces, and the client's accent colour. Keeps the registered units by instance id. Main
/// thread only.

#include "HostService/ZedarezeHostUnit.h"
#include "Shared/KSAUHostLaunchContext.h"
#include "xpc/XPCConnection.h"

#include <QColor>
#include <QHash>
#include <QMarginsF>

#include <memory>
#include <optional>

class ZedarezeHostService : public XPCExportedObject, public std::enable_shared_from_this<ZedarezeHostService>
{
public:
    /// Registers the value classes the protocols carry.
    static std::shared_ptr<ZedarezeHostService> create();
    ~ZedarezeHostService() override;

    /// Serves the host protocol on the connection (not resumed here).
    void serve(const std::shared_ptr<XPCConnection> &connection);

    const std::optional<KSAUHostLaunchContext> &launchContext() const { return m_launchContext; }
    void setLaunchContext(std::optional<KSAUHostLaunchContext> context) { m_launchContext = std::move(context); }
    const std::optional<QColor> &accentColor() const { return m_accentColor; }
    std::shared_ptr<ZedarezeHostUnit> unitForUUID(const QString &uuid) const { return m_units.value(uuid); }
    qsizetype unitCount() const { return m_units.size(); }

    /// What a registration call asks for, every value in range.
    struct RegistrationRequest
    {
        std::shared_ptr<const KSAURegistration> registration;
        double rate = 0;
        std::uint32_t channels = 0;
        QVariantMap settings;
    };
    /// The request of a registration call's arguments; none when any is missing or out of range.
    static std::optional<RegistrationRequest> registrationRequest(const QVariantList &arguments);

    /// Ends every unit (the client has gone).
    void invalidateAll();

    // The host protocol.
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;

private:
    ZedarezeHostService() = default;
    void registerUnit(const QVariantList &arguments, XPCReplyBlock reply);
    void viewController(const std::shared_ptr<const KSAURegistration> &registration, const QMarginsF &insets,
                        XPCReplyBlock reply);
    void removeUnit(const QString &uuid, const std::shared_ptr<ZedarezeHostUnit> &unit);

    std::optional<KSAUHostLaunchContext> m_launchContext;
    std::optional<QColor> m_accentColor;
    QHash<QString, std::shared_ptr<ZedarezeHostUnit>> m_units;
    /// Registrations of a unit that is still loading, answered with the first one's outcome.
    QHash<QString, QList<XPCReplyBlock>> m_waiting;
};
