#pragma once
/// Which architecture a host service runs as: that of this process, or translated as x86_64.

#include <QHashFunctions>
#include <QString>

#include <functional>
#include <optional>

class KSAUHostArchitecture
{
public:
    enum Case {
        currentProcess,
        x86_64,
    };

    constexpr KSAUHostArchitecture(Case value) : m_case(value) {}

    /// true: `currentProcess`; false: `x86_64`.
    static KSAUHostArchitecture initWithSupportedOnCurrentArchitecture(bool supportedOnCurrentArchitecture);
    /// "x86_64" (in any case) gives `x86_64`, "arm64" `currentProcess`, anything else the fallback.
    static KSAUHostArchitecture initWithEnvironmentValue(const std::optional<QString> &environmentValue,
                                                         KSAUHostArchitecture fallback);
    /// Exactly "arm64" or "x86_64"; anything else gives none.
    static std::optional<KSAUHostArchitecture> initWithLabelComponent(const QString &labelComponent);

    Case value() const { return m_case; }
    /// "x86_64", or for `currentProcess` the architecture this process was built for.
    QString labelComponent() const;
    QString environmentValue() const { return labelComponent(); }
    /// "x86_64" or "current-process".
    QString cacheComponent() const;

    bool operator==(const KSAUHostArchitecture &other) const = default;

private:
    Case m_case;
};

inline size_t qHash(KSAUHostArchitecture architecture, size_t seed = 0)
{
    return qHash(int(architecture.value()), seed);
}

template<>
struct std::hash<KSAUHostArchitecture>
{
    size_t operator()(KSAUHostArchitecture architecture) const noexcept { return std::hash<int>()(architecture.value()); }
};
