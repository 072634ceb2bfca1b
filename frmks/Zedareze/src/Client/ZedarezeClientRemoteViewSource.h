#pragma once
/// The effect container's source of hosted interfaces: asks the host-service client for the
/// interface of an instance, and answers the client view controller's view, which keeps its
/// controller alive. `install` also makes the client build those controllers and lets it end a
/// host's modal session.

#include "Views/KSAURemoteViewSource.h"

#include <memory>

class ZedarezeClient;
class ZedarezeClientViewController;

class ZedarezeClientRemoteViewSource : public KSAURemoteViewSource
{
public:
    /// Without a client the shared one is asked at each request.
    explicit ZedarezeClientRemoteViewSource(std::shared_ptr<ZedarezeClient> client = nullptr);

    void requestRemoteView(const std::shared_ptr<KSAUInstance> &instance, const QMargins &insets,
                           Completion completion) override;

    /// Answers `completion` with the controller's view, which then keeps its controller; with
    /// nothing when there is no controller.
    static void answerWithView(const std::shared_ptr<ZedarezeClientViewController> &controller, const Completion &completion);

    /// Makes the client build client view controllers and end modal sessions through them.
    static void installViewControllerFactory();
    /// The same, and `source` becomes the process's source of hosted interfaces (not owned).
    static void install(ZedarezeClientRemoteViewSource *source);

private:
    std::shared_ptr<ZedarezeClient> m_client;
};
