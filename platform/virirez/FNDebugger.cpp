/*
 * Forwards a debugger's switch and state to the shared debug centre under its channel name, and
 * owns the logger table and the mutex that guards it.
 */
#include "virirez/FNDebugger.h"

#include "virirez/FNDebugCenter.h"

void FNDebugger::setActive(bool active)
{
    FNDebugCenter::sharedCenter().setDebuggerActive(debuggerName(), active);
}

bool FNDebugger::isActive() const
{
    return FNDebugCenter::sharedCenter().isDebuggerActive(debuggerName());
}

std::mutex &FNDebugLogger::registryMutex()
{
    // Created at the first call, so loggers can be requested during static initialisation too.
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<FNDebugLogger::Key, std::shared_ptr<FNDebugLogger>, FNDebugLogger::KeyHash> &
FNDebugLogger::registry()
{
    static std::unordered_map<Key, std::shared_ptr<FNDebugLogger>, KeyHash> loggers;
    return loggers;
}

void FNDebugLogger::registerWithCenter(const std::shared_ptr<FNDebugLogger> &logger)
{
    FNDebugCenter::sharedCenter().registerDebugger(logger);
}
