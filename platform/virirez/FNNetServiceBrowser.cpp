/*
 * Passes what a NetServiceBrowser reports to its delegate on to the default notification centre.
 * The object is the delegate of its own m_browser from construction to destruction, and whether it
 * is browsing is asked of m_browser rather than kept here. Finds and removals become
 * notifications, while a search that fails is only logged.
 */
#include "virirez/FNNetServiceBrowser.h"

#include "foundation/NotificationCenter.h"
#include "virirez/FNLogError.h"

FNNetServiceBrowser::FNNetServiceBrowser(const QString &serviceType)
    : m_serviceType(serviceType)
{
    m_browser.setDelegate(this);
}

FNNetServiceBrowser::~FNNetServiceBrowser()
{
    // m_browser is destroyed after this body has run; without a delegate it can no longer call
    // into an object that is half gone.
    m_browser.setDelegate(nullptr);
}

void FNNetServiceBrowser::startBrowser()
{
    if (!m_browser.isSearching())
        m_browser.searchForServicesOfType(m_serviceType, QStringLiteral("local."));
}

void FNNetServiceBrowser::stopBrowser()
{
    m_browser.stop();
}

std::shared_ptr<NetService> FNNetServiceBrowser::serviceFromNotification(const Notification &notification)
{
    // Gives a null pointer when the value under the key is not a NetService record, so a caller
    // should test the result.
    return notification.userInfo.value(FNNetServiceBrowserUserInfoKey).value<std::shared_ptr<NetService>>();
}

void FNNetServiceBrowser::netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &service,
                                                          bool)
{
    // The variant holds a shared pointer of its own, which keeps the record alive as long as the
    // notification's user info.
    NotificationCenter::defaultCenter().postNotification(FNNetServiceBrowserDidFindServiceNotificationName, this,
                                                         {{FNNetServiceBrowserUserInfoKey, QVariant::fromValue(service)}});
}

void FNNetServiceBrowser::netServiceBrowserDidRemoveService(NetServiceBrowser *,
                                                            const std::shared_ptr<NetService> &service, bool)
{
    NotificationCenter::defaultCenter().postNotification(FNNetServiceBrowserDidRemoveServiceNotificationName, this,
                                                         {{FNNetServiceBrowserUserInfoKey, QVariant::fromValue(service)}});
}

void FNNetServiceBrowser::netServiceBrowserDidNotSearch(NetServiceBrowser *, const Error &error)
{
    FNLogError(QStringLiteral("Cannot browse for %1: %2").arg(m_serviceType, error.debugDescription()));
}
