// inotify watches on the plugin folders, read on the watcher's own event loop.

#include "Catalogue/KSAUFolderWatcher.h"

#include "Logging/KSAUDebugLogger.h"
#include "foundation/HandOff.h"

#include <QDir>
#include <QHash>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Turns inotify events on a set of folders into plain "something changed" calls. run() opens the
// descriptor on the watcher's own thread, has Watches register the folders and their subfolders,
// and then serves a socket notifier from the event loop. An activation drains the descriptor and
// calls the handler once if anything was read. Watches is used on that thread alone, while
// m_watching is shared with waitUntilWatching() under m_mutex.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE
                                   | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

/// The watches of one inotify descriptor: plugin folders and the bundles in them.
class Watches
{
public:
    explicit Watches(int fd) : m_fd(fd) {}

    void addFolder(const QString &folder, bool top)
    {
        const int wd = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), kFolderEvents);
        // IN_ONLYDIR makes the call fail for anything but a directory, so a plain file is skipped
        // here just like a missing folder.
        if (wd < 0)
            return;
        m_paths.insert(wd, {folder, top});
        if (!top)
            return;
        // Listed only after the folder's own watch is set, so a bundle created in between is in
        // the listing, in the events or in both. Adding it twice is harmless: inotify gives the
        // same descriptor again and the entry is replaced.
        for (const QString &bundle : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
            addFolder(folder + QLatin1Char('/') + bundle, false);
    }

    /// Reads what is waiting; answers whether anything changed.
    bool read()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            // The descriptor is non-blocking, so an empty queue ends the loop with -1; on a
            // blocking one this would hang the event loop.
            if (n <= 0)
                return changed;
            for (ssize_t offset = 0; offset < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                // `len` counts the name with its padding and is 0 for events about the watched
                // folder itself.
                offset += ssize_t(sizeof(inotify_event) + event->len);
                handle(*event);
                changed = true;
            }
        }
    }

private:
    struct Watched
    {
        QString path;
        bool top = false;
    };

    void handle(const inotify_event &event)
    {
        // The kernel has dropped this watch, after a deletion for example, so its descriptor no
        // longer stands for a path.
        if (event.mask & IN_IGNORED) {
            m_paths.remove(event.wd);
            return;
        }
        const auto it = m_paths.constFind(event.wd);
        // Only directories directly inside a top folder go on from here, which keeps the watching
        // one level deep.
        if (it == m_paths.cend() || !it->top || !(event.mask & IN_ISDIR) || event.len == 0)
            return;
        // A bundle that arrives is watched too, so that its files being written are seen.
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            addFolder(it->path + QLatin1Char('/') + QFile::decodeName(event.name), false);
    }

    int m_fd;
    QHash<int, Watched> m_paths;
};

} // namespace

KSAUFolderWatcher::KSAUFolderWatcher(const QStringList &folders, Handler handler)
    : m_folders(folders), m_handler(std::move(handler))
{
    setObjectName(QStringLiteral("com.rizudoza.zedareze.fsevents"));
    start();
}

KSAUFolderWatcher::~KSAUFolderWatcher()
{
    quit();
    wait();
    // The thread's end is ordered before this by Qt's own join, which ThreadSanitizer cannot see.
    foundation::tsanAcquire(this);
}

void KSAUFolderWatcher::waitUntilWatching()
{
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [this] { return m_watching; });
}

void KSAUFolderWatcher::run()
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        KSAUDebugLogger::sharedLogger()->logMessage(
            QStringLiteral("Folder watching failed: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    {
        // Declared before the notifier and so destroyed after it, because the notifier's lambda
        // refers to it. The enclosing block ends both before the descriptor is closed.
        Watches watches(fd);
        std::unique_ptr<QSocketNotifier> notifier;
        if (fd >= 0) {
            for (const QString &folder : m_folders)
                watches.addFolder(folder, true);
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this, &watches] {
                if (watches.read())
                    m_handler();
            });
        }
        {
            std::lock_guard lock(m_mutex);
            // Set even when inotify could not be opened, or waitUntilWatching() would block for
            // ever.
            m_watching = true;
        }
        m_ready.notify_all();
        exec();
    }
    if (fd >= 0)
        ::close(fd);
    foundation::tsanRelease(this);
}
