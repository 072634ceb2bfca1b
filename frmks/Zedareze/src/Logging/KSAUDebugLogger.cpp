// The "Audio Unit" debug channel.

#include "Logging/KSAUDebugLogger.h"

#include "virirez/FNDebugCenter.h"

namespace {

// Gives the audio-unit code one shared logger, registered with the debug centre, whose lines are
// written when either its own switch or the centre's switch for the channel is on.
const QString kChannel = QStringLiteral("Audio Unit");

} // namespace

std::shared_ptr<KSAUDebugLogger> KSAUDebugLogger::sharedLogger()
{
    // The initialiser runs once even when threads race here, so one logger is registered.
    static const std::shared_ptr<KSAUDebugLogger> logger = [] {
        auto made = std::make_shared<KSAUDebugLogger>();
        FNDebugCenter::sharedCenter().registerDebugger(made);
        return made;
    }();
    return logger;
}

QString KSAUDebugLogger::debuggerName() const
{
    return kChannel;
}

bool KSAUDebugLogger::enabled() const
{
    return m_enabled.load() || FNDebugCenter::sharedCenter().isDebuggerActive(kChannel);
}

void KSAUDebugLogger::setActive(bool active)
{
    FNDebugger::setActive(active);
    m_active.store(active);
}

void KSAUDebugLogger::logMessage(const QString &message) const
{
    if (enabled())
        FNLogDebuggerMessage(kChannel, message);
}
