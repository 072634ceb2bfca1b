#pragma once
/// How a host service was started: the application it serves, how units are grouped into
/// services, and its debugging switches. Travels to the service as one program argument.

#include <QString>
#include <QStringList>

#include <optional>

/// How units are grouped into host services.
enum class KSAUHostGroupingMode : int {
    uid = 0,
    vendor = 1,
    architecture = 2,
};

class KSAUHostLaunchContext
{
public:
    /// `hostAppName` and `descriptorHint` lose white space and line ends at both ends; one that is
    /// empty then is stored as absent. `bundlePath` is kept as given.
    KSAUHostLaunchContext(QString bundlePath, std::optional<QString> hostAppName, KSAUHostGroupingMode groupingMode,
                          std::optional<QString> descriptorHint, bool logging, bool sampler, bool waitForDebuggerAttach);

    /// The context from its encoded text (URL-safe Base64 without padding of its JSON); none when
    /// any step fails or a required field is missing or of the wrong type.
    static std::optional<KSAUHostLaunchContext> initWithEncodedValue(const QString &encodedValue);
    /// The context that follows the first "--ksau-host-launch-context" among the arguments.
    static std::optional<KSAUHostLaunchContext> initWithArguments(const QStringList &arguments);

    const QString &bundlePath() const { return m_bundlePath; }
    const std::optional<QString> &hostAppName() const { return m_hostAppName; }
    KSAUHostGroupingMode groupingMode() const { return m_groupingMode; }
    const std::optional<QString> &descriptorHint() const { return m_descriptorHint; }
    bool logging() const { return m_logging; }
    bool sampler() const { return m_sampler; }
    bool waitForDebuggerAttach() const { return m_waitForDebuggerAttach; }

    /// JSON with sorted keys (absent strings left out), then URL-safe Base64 without "=".
    std::optional<QString> encodedValue() const;
    /// "--ksau-host-launch-context" and the encoded value; empty when it cannot be encoded.
    QStringList programArguments() const;
    /// What tells host services apart: path, name, grouping and hint joined with "|"; the
    /// debugging switches take no part.
    QString identityKey() const;

    bool operator==(const KSAUHostLaunchContext &other) const = default;

private:
    KSAUHostLaunchContext() = default;

    QString m_bundlePath;
    std::optional<QString> m_hostAppName;
    KSAUHostGroupingMode m_groupingMode = KSAUHostGroupingMode::uid;
    std::optional<QString> m_descriptorHint;
    bool m_logging = false;
    bool m_sampler = false;
    bool m_waitForDebuggerAttach = false;
};
