#pragma once
/// The base of each application's controller. One controller exists per process; the running one
/// is reachable from anywhere through `sharedController`.

#include <QList>

#include <memory>

class FNDebugger;

class FNAppController
{
public:
    FNAppController();
    virtual ~FNAppController();
    FNAppController(const FNAppController &) = delete;
    FNAppController &operator=(const FNAppController &) = delete;

    /// The application's controller; null before it is made and after it is gone.
    static FNAppController *sharedController();

    /// The application's debug channels. The base offers "Application" (start-up messages);
    /// subclasses answer this list followed by their own.
    virtual QList<std::shared_ptr<FNDebugger>> debuggers() const;
    /// Registers `debuggers()` with the debug centre (so that the stored set of active channels
    /// reaches each debugger's own switch) and lets the centre follow the channels stored in the
    /// application's own defaults. Called once the controller is complete.
    void installDebuggers();
};
