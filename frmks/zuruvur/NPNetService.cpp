/*
 * Wraps one network service as its delegate, turning resolve and TXT record callbacks into
 * notifications posted with this object as sender. Starting attaches the delegate, monitors the
 * service and resolves it if that has not happened yet; stopping undoes this. A failed resolve
 * leads to a retry alert, and a shared flag tells delayed code whether the object still exists.
 */
#include "zuruvur/NPNetService.h"

#include "zuruvur/NPAlert.h"
#include "zuruvur/NPServiceText.h"
#include "zuruvur/Zuruvur.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNDebugCenter.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

QString describeService(const NetService *service)
{
    return service ? NPServiceDescription(*service) : QStringLiteral("(null)");
}

} // namespace

NPNetService::NPNetService(std::shared_ptr<NetService> service) : m_service(std::move(service))
{
    FN_ASSERT(m_service != nullptr, "service != nil");
}

NPNetService::~NPNetService()
{
    *m_alive = false;
    // Detaches the delegate, since the shared service may outlive this object.
    stop();
}

void NPNetService::start()
{
    if (m_isStarted)
        return;
    m_isStarted = true;
    // Set before any request, so that no callback is missed.
    m_service->setDelegate(this);
    m_service->startMonitoring();
    if (!m_isResolved)
        m_service->resolveWithTimeout(0);
}

void NPNetService::stop()
{
    if (!m_isStarted)
        return;
    m_isStarted = false;
    m_service->setDelegate(nullptr);
    m_service->stopMonitoring();
    // Only an unfinished resolve has to be cancelled.
    if (!m_isResolved)
        m_service->stop();
}

void NPNetService::netServiceWillResolve(NetService *sender)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s", __func__, qPrintable(describeService(sender)));
}

void NPNetService::netServiceDidResolveAddress(NetService *sender)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s", __func__, qPrintable(describeService(sender)));
    // Set before posting, so observers already see the new state. It survives a stop, and a later
    // start then only monitors.
    m_isResolved = true;
    NotificationCenter::defaultCenter().postNotification(NPNetServiceDidResolveNotification, this);
}

void NPNetService::netServiceDidNotResolve(NetService *sender, const Error &error)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s %s", __func__, qPrintable(describeService(sender)),
                 qPrintable(error.debugDescription()));
    // Asked once the platform's callback has returned: the alert runs an event loop of its own.
    const std::weak_ptr<bool> alive = m_alive;
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive, error] {
        if (const auto a = alive.lock(); a && *a)
            askToResolveAgain(error);
    });
}

void NPNetService::askToResolveAgain(const Error &error)
{
    const NPAlert alert{
        QStringLiteral("Net Service Did Not Resolve"),
        QStringLiteral("The net service with name '%1' and type '%2' did not resolve.\n\nClick the Resolve button "
                       "to try again.\n\nError: %3")
            .arg(m_service->name(), m_service->type(), NPErrorDictionaryDescription(error.code())),
        {QStringLiteral("Resolve"), QStringLiteral("Cancel")}};
    // The alert's event loop may destroy this object, so the flag is held outside it and checked
    // before any member is read.
    const std::weak_ptr<bool> alive = m_alive;
    const int answer = NPRunAlert(alert);
    const auto a = alive.lock();
    // Index 0 is Resolve. The service may have been stopped or resolved while the alert was open,
    // and then the answer no longer matters.
    if (answer == 0 && a && *a && m_isStarted && !m_isResolved)
        m_service->resolveWithTimeout(0);
}

void NPNetService::netServiceDidStop(NetService *sender)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s", __func__, qPrintable(describeService(sender)));
}

void NPNetService::netServiceDidUpdateTXTRecordData(NetService *sender, const QByteArray &data)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s %s", __func__, qPrintable(describeService(sender)),
                 qPrintable(QString::fromLatin1(data.toHex())));
    NotificationCenter::defaultCenter().postNotification(NPNetServiceDidUpdateTXTRecordNotification, this);
}
