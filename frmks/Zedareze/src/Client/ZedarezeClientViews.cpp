// Requests for a unit's interface window, which the host draws and the client view shows.

#include "Client/ZedarezeClient.h"

#include "foundation/HandOff.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Instance/KSAUMainQueue.h"
#include "Shared/KSAUServiceWindowInitialState.h"

#include <QThreadPool>

#include <atomic>
#include <mutex>

namespace {

// Fetches the description of a hosted interface's window from the host and turns it into a view
// controller through a replaceable factory. A request made on the main thread is first moved to
// the thread pool, where the host proxy is set up synchronously and the call is sent. The reply or
// the error ends in one completion, and the controller variant then hops to the main queue to run
// the factory there. The factory is the state shared by all clients, and it is read and written
// under one lock.
std::mutex &factoryLock()
{
    static std::mutex mutex;
    return mutex;
}

// Hold factoryLock() for as long as the returned reference is in use; the function itself takes no
// lock.
KSAUViewControllerFactory &viewControllerFactory()
{
    static KSAUViewControllerFactory factory;
    return factory;
}

} // namespace

void ZedarezeClient::setViewControllerFactory(KSAUViewControllerFactory factory)
{
    std::lock_guard guard(factoryLock());
    // The factory is looked up when a reply is delivered, so a request already under way uses the
    // new one.
    viewControllerFactory() = std::move(factory);
}

void ZedarezeClient::viewControllerForRegistration(const KSAURegistrationPtr &registration, const QMarginsF &insets,
                                                   const std::optional<QString> &hostServiceLabel,
                                                   KSAUServiceWindowCompletion completion)
{
    if (!registration || !completion)
        return;
    // Setting a connection up may take seconds: never on the main thread.
    if (KSAUIsMainThread()) {
        QThreadPool::globalInstance()->start(std::function<void()>(foundation::handOff(
            [weakClient = weak_from_this(), registration, insets, hostServiceLabel, completion] {
                // The weak pointer keeps a queued request from prolonging the client's life. If
                // the client still exists, the same method runs again, now off the main thread,
                // and so falls through to the connection set-up.
                if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
                    client->viewControllerForRegistration(registration, insets, hostServiceLabel, completion);
                else
                    completion(nullptr);
            })));
        return;
    }
    const std::optional<XPCRemoteObjectProxy> proxy = registrationHostProxy(*registration, hostServiceLabel, SetUp::Synchronous);
    if (!proxy) {
        completion(nullptr);
        return;
    }
    // The caller hears once: from the reply, or with none when the call failed (a broken
    // connection, a reply of a class the protocol does not allow).
    const auto answered = std::make_shared<std::atomic_bool>(false);
    const auto answer = [answered, completion](std::shared_ptr<const KSAUServiceWindowInitialState> state) {
        // The exchange returns the former value: the first answer sees false and is delivered, a
        // later one sees true and is dropped. Being a single atomic step, it lets only one of two
        // racing answers through.
        if (!answered->exchange(true))
            completion(std::move(state));
    };
    const QString description = registration->description();
    proxy->connection()
        ->remoteObjectProxyWithErrorHandler([answer, description](const Error &error) {
            debugLog<ZedarezeClient>(QStringLiteral("viewControllerForRegistration"), [&] {
                return description + QStringLiteral(" view request failed: ") + error.debugDescription();
            });
            answer(nullptr);
        })
        .invoke(QStringLiteral("viewControllerForRegistrationWithRegistration:insets:completion:"),
                {XPCObjectValue(registration), KSAUWireInsets(insets)},
                [answer](const QVariantList &values) {
                    answer(XPCObjectCast<KSAUServiceWindowInitialState>(values.value(0)));
                });
}

void ZedarezeClient::getViewController(const KSAURegistrationPtr &registration, const QMarginsF &viewInsets,
                                       const std::optional<QString> &hostServiceLabel, KSAUViewControllerCompletion controller)
{
    if (!controller)
        return;
    viewControllerForRegistration(registration, viewInsets, hostServiceLabel,
                                  [registration, controller](std::shared_ptr<const KSAUServiceWindowInitialState> state) {
                                      // The completion can run on a pool thread, while controllers
                                      // belong to the main thread.
                                      DispatchQueue::main().async([registration, controller, state] {
                                          KSAUViewControllerFactory factory;
                                          {
                                              std::lock_guard guard(factoryLock());
                                              // Copied so that the factory runs with the lock
                                              // released; one that called setViewControllerFactory
                                              // under this non-recursive mutex would deadlock.
                                              factory = viewControllerFactory();
                                          }
                                          // A failed request and an unset factory look the same to
                                          // the caller: both give nullptr.
                                          controller(state && factory ? factory(registration, state) : nullptr);
                                      });
                                  });
}
