#pragma once
/// The outside audio daemon's service table, as the host client uses it: it knows services by
/// label, loads and unloads them, and hands out a connection to a loaded one. No daemon exists on
/// this system, so the product has no implementation; the client takes this path only when one is
/// installed (see ZedarezeClientEnvironment).

#include "foundation/Error.h"
#include "xpc/XPCConnection.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

/// How the daemon starts one host service.
struct ECAudiodServiceConfig
{
    QString label;
    QString program;
    QStringList programArguments;
    bool runAtLoad = false;
    bool keepAlive = false;
    /// Variable name -> value (strings).
    QVariantMap environmentVariables;

    bool operator==(const ECAudiodServiceConfig &other) const = default;

    /// Tells two loads of a label apart: a digest over everything above, so any change (a new
    /// executable changes its "KS-UUID") calls for a reload.
    QString signature() const;
};

/// What two configurations share when they start the same host under different labels: the
/// program, the launch context's identity (or the arguments joined with "|" when they hold none)
/// and the environment without "KS-UUID", as "program#identity#KEY=value|KEY=value" (sorted).
QString KSAUServiceConfigurationFingerprint(const ECAudiodServiceConfig &config);

class ECAudiodClient
{
public:
    virtual ~ECAudiodClient() = default;

    virtual QStringList serviceLabels() = 0;
    /// The loaded service of that label; none with the error set when there is none.
    virtual std::optional<ECAudiodServiceConfig> serviceForLabel(const QString &label, Error *error) = 0;
    virtual bool loadService(const ECAudiodServiceConfig &config, Error *error) = 0;
    virtual bool unloadService(const QString &label, Error *error) = 0;
    /// A new connection to the running service of that label; none with the error set when it is
    /// not running (yet).
    virtual std::shared_ptr<XPCConnection> connectionForService(const QString &label, Error *error) = 0;
    /// Whether a client of this process holds a live connection to the service of that label.
    virtual bool hasLiveConnectionForService(const QString &label) = 0;
};

/// Inside the daemon's own process, its connection for a label; this framework's definition has
/// none to give.
std::shared_ptr<XPCConnection> ECAudiodConnectionForServiceLabel(const QString &label);
