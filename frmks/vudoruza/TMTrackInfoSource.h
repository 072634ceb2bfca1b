#pragma once
/// How one application's track can be read: a source type, the capabilities it offers, and a
/// meta value whose meaning depends on the type (see `TMTrackInfoFactory`).

#include <QString>

#include <cstdint>
#include <memory>

class TMTrackInfoSource
{
public:
    enum : uint64_t {
        /// A script run in the helper program names the application; `meta` is its identifier.
        TMTrackInfoSourceTypeScript = 0,
        /// A grabber class of its own; `meta` is the class name.
        TMTrackInfoSourceTypeClass = 1,
        /// A now-playing text file the application writes; `meta` is its path.
        TMTrackInfoSourceTypeNowPlayingFile = 2,
        /// A web browser; `meta` is the browser's identifier.
        TMTrackInfoSourceTypeBrowser = 3,
    };
    /// Capability bits; a source made without capabilities has both.
    enum : uint64_t { TMTrackInfoCapability1 = 1, TMTrackInfoCapability2 = 2, TMTrackInfoCapabilityAll = 3 };

    static std::shared_ptr<TMTrackInfoSource> sourceWithType(uint64_t sourceType, const QString &meta)
    {
        return sourceWithType(sourceType, meta, TMTrackInfoCapabilityAll);
    }
    static std::shared_ptr<TMTrackInfoSource> sourceWithType(uint64_t sourceType, const QString &meta, uint64_t capabilities)
    {
        return std::make_shared<TMTrackInfoSource>(sourceType, meta, capabilities);
    }

    TMTrackInfoSource(uint64_t sourceType, QString meta, uint64_t capabilities)
        : m_sourceType(sourceType), m_capabilities(capabilities), m_meta(std::move(meta))
    {
    }

    /// Whether every asked bit is set.
    bool hasCapabilities(uint64_t capabilities) const { return (m_capabilities & capabilities) == capabilities; }
    uint64_t sourceType() const { return m_sourceType; }
    uint64_t capabilities() const { return m_capabilities; }
    const QString &meta() const { return m_meta; }

private:
    uint64_t m_sourceType;
    uint64_t m_capabilities;
    QString m_meta;
};
