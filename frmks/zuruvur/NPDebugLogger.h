#pragma once
/// The debug channel "Bonjour": switching it on also opens the service browser window two seconds
/// later.

#include "virirez/FNDebugger.h"

#include <memory>

class NPDebugLogger : public FNDebugLogger
{
public:
    using FNDebugLogger::FNDebugLogger;

    /// The one logger of the channel "Bonjour".
    static std::shared_ptr<NPDebugLogger> zuruvurLogger();
    /// Shows the shared browser window.
    static void showZuruvurer();

    void setActive(bool active) override;
};
