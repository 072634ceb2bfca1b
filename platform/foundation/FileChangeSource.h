#pragma once
/// Tells when one file changes: written, extended, deleted, or replaced by another file moved or
/// created under its name (how most programs save: write a new file, then rename it over the old).
/// Watches the file itself (through a link too) and the folder that holds it, so a replace is seen
/// even though the watched file is not the one written. Events arrive on the event loop of the
/// thread that made the source; all events read in one go make one call.

#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

class FileChangeSource
{
public:
    using Handler = std::function<void()>;

    /// A source for `path`; none when neither the file nor its folder can be watched.
    static std::unique_ptr<FileChangeSource> sourceForPath(const QString &path, Handler handler);

    ~FileChangeSource();
    FileChangeSource(const FileChangeSource &) = delete;
    FileChangeSource &operator=(const FileChangeSource &) = delete;

    /// Stops watching; the handler is not called any more.
    void cancel();
    const QString &path() const { return m_path; }
    /// Whether the file itself is watched now (it existed when the source was made or came back).
    bool watchesFile() const { return m_fileWatch >= 0; }

private:
    FileChangeSource(int fd, QString path, Handler handler);
    void readEvents();
    void watchFile();

    int m_fd;
    const QString m_path;
    QString m_fileName;
    Handler m_handler;
    int m_fileWatch = -1;
    int m_folderWatch = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
