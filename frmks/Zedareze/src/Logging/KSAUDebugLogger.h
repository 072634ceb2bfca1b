#pragma once
/// The audio-unit framework's one debug channel, "Audio Unit". A host lists it among its debug
/// channels and switches it on; the two further switches tell the hosting side whether to start
/// its debug sampler and whether to log at all.

#include "virirez/FNDebugger.h"

#include <QDebug>
#include <QString>

#include <atomic>
#include <memory>

class KSAUDebugLogger : public FNDebugger
{
public:
    /// The process's one logger, made on first use and registered with the debug centre.
    static std::shared_ptr<KSAUDebugLogger> sharedLogger();

    KSAUDebugLogger() = default;

    QString debuggerName() const override;

    /// Switches logging on.
    void activate() { setEnabled(true); }
    /// Writes "[Audio Unit] message" and a new line to the error log while the logger is enabled
    /// (or its channel is switched on in the debug centre); nothing otherwise.
    void logMessage(const QString &message) const;

    bool enabled() const;
    void setEnabled(bool enabled) { m_enabled.store(enabled); }
    bool samplerEnabled() const { return m_samplerEnabled.load(); }
    void setSamplerEnabled(bool enabled) { m_samplerEnabled.store(enabled); }
    /// Whether the hosting side logs at all. Also switches the channel in the debug centre.
    bool isActive() const { return m_active.load(); }
    void setActive(bool active) override;

private:
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_samplerEnabled{false};
    std::atomic<bool> m_active{false};
};

/// A value as text, the way the debug stream prints it (strings without quotes, no spaces added).
template<typename T>
QString KSAUDebugDescription(const T &value)
{
    QString text;
    QDebug(&text).noquote().nospace() << value;
    return text;
}

/// Logs any value that QDebug can print through the shared logger; the text is made whether or
/// not the logger writes.
template<typename T>
void KSAUDebugLog(const T &value)
{
    KSAUDebugLogger::sharedLogger()->logMessage(KSAUDebugDescription(value));
}

/// Logs a message as it stands through the shared logger.
inline void KSAUDebugLog(const QString &message)
{
    KSAUDebugLogger::sharedLogger()->logMessage(message);
}
