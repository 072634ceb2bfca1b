#pragma once
/// Where an effect container gets the interface of a unit that runs in a host service: the
/// host-service client answers with a view that shows the host's window and the controller that
/// keeps it in step. Until a source is set the container has no way to show such a unit and says
/// that its hosting service is restarting.

#include <QMargins>

#include <functional>
#include <memory>

class KSAUInstance;
class QObject;
class QWidget;

class KSAURemoteViewSource
{
public:
    /// The view (owned by whoever takes it) and its controller; both nullptr when none can be made.
    /// May be called on any thread.
    using Completion = std::function<void(QWidget *view, QObject *viewController)>;

    virtual ~KSAURemoteViewSource() = default;
    /// Asks for the interface of `instance`, a unit hosted out of process.
    virtual void requestRemoteView(const std::shared_ptr<KSAUInstance> &instance, const QMargins &insets,
                                   Completion completion) = 0;

    /// The process's source; nullptr until one is set.
    static KSAURemoteViewSource *shared();
    /// Not owned; set nullptr before it goes away.
    static void setShared(KSAURemoteViewSource *source);
};
