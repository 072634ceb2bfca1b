#include "foundation/FileChangeSource.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// The file's own changes: its contents, and its end (deleted, renamed away, or its last link gone).
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What happens to the name in its folder: a file created, moved in or out, deleted or written.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE;

} // namespace

std::unique_ptr<FileChangeSource> FileChangeSource::sourceForPath(const QString &path, Handler handler)
{
    if (path.isEmpty())
        return nullptr;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<FileChangeSource> source(new FileChangeSource(fd, path, std::move(handler)));
    const QFileInfo info(path);
    source->m_fileName = info.fileName();
    source->m_folderWatch = inotify_add_watch(fd, QFile::encodeName(info.absolutePath()).constData(), kFolderEvents | IN_ONLYDIR);
    source->watchFile();
    if (source->m_folderWatch < 0 && source->m_fileWatch < 0)
        return nullptr;
    source->m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(source->m_notifier.get(), &QSocketNotifier::activated, source->m_notifier.get(),
                     [raw = source.get()] { raw->readEvents(); });
    return source;
}

FileChangeSource::FileChangeSource(int fd, QString path, Handler handler) : m_fd(fd), m_path(std::move(path)), m_handler(std::move(handler))
{
}

FileChangeSource::~FileChangeSource()
{
    cancel();
}

void FileChangeSource::cancel()
{
    if (m_notifier) {
        // The handler may cancel from inside the notifier's own signal: let it finish first.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    m_handler = nullptr;
    if (m_fd >= 0)
        ::close(m_fd); // drops every watch with it
    m_fd = -1;
    m_fileWatch = m_folderWatch = -1;
}

void FileChangeSource::watchFile()
{
    // A new file under the name is another inode: adding the watch again follows it (adding it
    // for the same inode only answers the watch it has).
    const int watch = inotify_add_watch(m_fd, QFile::encodeName(m_path).constData(), kFileEvents);
    if (watch >= 0)
        m_fileWatch = watch;
}

void FileChangeSource::readEvents()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    bool renamedIn = false;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event)) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                changed = renamedIn = true; // events were lost: look again, and follow the name
                continue;
            }
            if (event->wd == m_fileWatch && m_fileWatch >= 0) {
                if (event->mask & IN_IGNORED) {
                    m_fileWatch = -1; // the file is gone; its folder tells when it comes back
                    continue;
                }
                changed = true;
            } else if (event->wd == m_folderWatch && event->len > 0
                       && QFile::decodeName(QByteArray(event->name, qsizetype(strnlen(event->name, event->len)))) == m_fileName) {
                changed = true;
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    renamedIn = true;
            } else if (event->wd == m_folderWatch && (event->mask & IN_IGNORED)) {
                m_folderWatch = -1;
            }
        }
    }
    if (renamedIn)
        watchFile();
    if (changed && m_handler) {
        // The handler may cancel this source (or destroy it): call a copy, and touch nothing after.
        const Handler handler = m_handler;
        handler();
    }
}
