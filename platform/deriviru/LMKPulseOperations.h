#pragma once
/// Requests to the sound server that capture needs, each answered before the call returns.
/// Never call them on the server connection's own thread.

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <vector>

namespace lmkpulse {

inline constexpr uint32_t kInvalidIndex = 0xFFFFFFFFu;

struct ServerInfo {
    QString defaultSink;
    QString defaultSource;
};

struct SinkInfo {
    uint32_t index = kInvalidIndex;
    QString name;
    QString monitorSource;
    uint32_t ownerModule = kInvalidIndex;
    double rate = 0;
    QVariantMap properties;
};

struct SinkInputInfo {
    uint32_t index = kInvalidIndex;
    uint32_t sink = kInvalidIndex;
    qint64 pid = 0; // 0 when the client did not say
    QString applicationName;
    QString applicationID;
    QString binary;
    bool corked = false;
    QVariantMap properties;
};

std::optional<ServerInfo> serverInfo();
std::vector<SinkInfo> sinks();
std::vector<SinkInputInfo> sinkInputs();
std::optional<SinkInputInfo> sinkInput(uint32_t index);

/// The module's index, or kInvalidIndex.
uint32_t loadModule(const QString &name, const QString &arguments);
bool unloadModule(uint32_t index);
bool setDefaultSink(const QString &name);
bool moveSinkInput(uint32_t index, const QString &sink);
/// Suspends the sink (it renders nothing and its streams wait) or lets it run again.
bool suspendSink(const QString &name, bool suspend);

} // namespace lmkpulse
