#pragma once
/// Watches the plugin folders and the bundles directly inside them (one level deep) on a thread of
/// its own with its own event loop, and calls the handler there after each batch of changes. The
/// thread's run loop is also where delayed re-checks the handler asks for run.

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <condition_variable>
#include <mutex>

class KSAUFolderWatcher : public QThread
{
public:
    using Handler = std::function<void()>;

    /// Starts watching at once. Folders that do not exist are left out.
    KSAUFolderWatcher(const QStringList &folders, Handler handler);
    /// Stops the thread and waits for it.
    ~KSAUFolderWatcher() override;

    /// Blocks until the watches are in place (or failed), so that changes made after it are seen.
    void waitUntilWatching();

protected:
    void run() override;

private:
    const QStringList m_folders;
    const Handler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_watching = false;
};
