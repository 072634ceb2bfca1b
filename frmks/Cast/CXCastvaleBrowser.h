#pragma once
/// A DNS-SD browser for Cast devices ("_googlecast._tcp." in "local."), on the shared work loop:
/// each device found becomes a CXCastvaleService, and the delegate hears of it, and of its going,
/// on the main thread.

#include "Cast/CXCastvaleService.h"

#include <QHash>
#include <QList>

#include <memory>

class CXCastvaleBrowser;
class NetService;
class NetServiceBrowser;

class CXCastvaleBrowserDelegate
{
public:
    virtual ~CXCastvaleBrowserDelegate() = default;
    virtual void castvaleBrowserDidFindService(CXCastvaleBrowser *browser, const std::shared_ptr<CXCastvaleService> &service) {}
    virtual void castvaleBrowserDidRemoveService(CXCastvaleBrowser *browser, const std::shared_ptr<CXCastvaleService> &service) {}
};

class CXCastvaleBrowser : public std::enable_shared_from_this<CXCastvaleBrowser>
{
public:
    static std::shared_ptr<CXCastvaleBrowser> init();
    /// The process's one browser, made on first use, resolving every device it finds and running
    /// from then on: whoever wants the devices around asks it rather than browsing again.
    static std::shared_ptr<CXCastvaleBrowser> sharedCastvaleBrowser();
    ~CXCastvaleBrowser();

    std::shared_ptr<CXCastvaleBrowserDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<CXCastvaleBrowserDelegate> &delegate);
    /// Whether every service found is resolved at once.
    bool resolve() const;
    void setResolve(bool resolve);

    void start();
    void stop();
    QList<std::shared_ptr<CXCastvaleService>> services() const;

private:
    class Listener;
    CXCastvaleBrowser() = default;
    void didFind(const std::shared_ptr<NetService> &service);
    void didRemove(const std::shared_ptr<NetService> &service);

    std::unique_ptr<NetServiceBrowser> _browser; // on the shared work loop
    std::unique_ptr<Listener> m_listener;
    QHash<const NetService *, std::shared_ptr<CXCastvaleService>> _services;
    bool _resolve = false;
    std::weak_ptr<CXCastvaleBrowserDelegate> _delegate;
};
