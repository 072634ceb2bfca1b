// Hosted interfaces for the effect container, through the host-service client.

#include "Client/ZedarezeClientRemoteViewSource.h"

#include "Client/ZedarezeClient.h"
#include "Client/ZedarezeClientView.h"
#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAURegistration.h"
#include "Instance/KSAUInstance.h"

// Turns an instance into a view that can be shown: a request builds a registration from the
// instance's configuration, asks the client for a view controller and passes that controller's
// view to the completion. Failure arrives as two null pointers. The installation step gives the
// client the factory for these controllers and publishes the source for the process.
ZedarezeClientRemoteViewSource::ZedarezeClientRemoteViewSource(std::shared_ptr<ZedarezeClient> client)
    : m_client(std::move(client))
{
}

void ZedarezeClientRemoteViewSource::requestRemoteView(const std::shared_ptr<KSAUInstance> &instance,
                                                       const QMargins &insets, Completion completion)
{
    const std::shared_ptr<ZedarezeClient> client = m_client ? m_client : ZedarezeClient::shared();
    const KSAUInstanceConfigPtr config = instance ? instance->config() : nullptr;
    // A null instance gives a null config, so this check also covers the use of the instance
    // below.
    if (!client || !config) {
        completion(nullptr, nullptr);
        return;
    }
    const auto registration = std::make_shared<KSAURegistration>(*config);
    const QString label = instance->hostServiceLabel();
    // An empty label is passed as no label, not as a label with empty text.
    client->getViewController(registration, QMarginsF(insets), label.isEmpty() ? std::nullopt : std::optional<QString>(label),
                              [completion](std::shared_ptr<ZedarezeClientViewController> controller) {
                                  answerWithView(controller, completion);
                              });
}

void ZedarezeClientRemoteViewSource::answerWithView(const std::shared_ptr<ZedarezeClientViewController> &controller,
                                                    const Completion &completion)
{
    if (!controller) {
        completion(nullptr, nullptr);
        return;
    }
    ZedarezeClientView *view = controller->view();
    // Must come before the completion, which receives raw pointers only and so cannot keep the
    // controller alive itself.
    view->retainController(controller);
    completion(view, controller.get());
}

void ZedarezeClientRemoteViewSource::installViewControllerFactory()
{
    ZedarezeClient::setViewControllerFactory(
        [](const KSAURegistrationPtr &registration, const std::shared_ptr<const KSAUServiceWindowInitialState> &state) {
            return ZedarezeClientViewController::create(state, registration);
        });
    ZedarezeClient::setEndModalSessionHandler([] { ZedarezeClientViewController::stopModalSession(); });
}

void ZedarezeClientRemoteViewSource::install(ZedarezeClientRemoteViewSource *source)
{
    // The factory is set first, so it is in place by the time the source can be reached through
    // setShared.
    installViewControllerFactory();
    KSAURemoteViewSource::setShared(source);
}
