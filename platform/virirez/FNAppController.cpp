#include "virirez/FNAppController.h"

#include "foundation/Assert.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNDebugger.h"

#include <atomic>

namespace {
std::atomic<FNAppController *> g_controller{nullptr};
}

FNAppController::FNAppController()
{
    FNAppController *expected = nullptr;
    FN_ASSERT(g_controller.compare_exchange_strong(expected, this),
              "Only one application controller may exist");
}

FNAppController::~FNAppController()
{
    FNAppController *expected = this;
    g_controller.compare_exchange_strong(expected, nullptr);
}

FNAppController *FNAppController::sharedController()
{
    return g_controller.load();
}

QList<std::shared_ptr<FNDebugger>> FNAppController::debuggers() const
{
    return {FNDebugLogger::loggerWithName(QStringLiteral("Application"))};
}

void FNAppController::installDebuggers()
{
    for (const auto &debugger : debuggers())
        FNDebugCenter::sharedCenter().registerDebugger(debugger);
    FNDebugCenter::sharedCenter().followDefaults(UserDefaults::standardUserDefaults());
}
