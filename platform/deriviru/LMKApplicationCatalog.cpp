/*
 * Keeps an index of the desktop's application entries and matches sound streams, running processes
 * and file paths against it. Lookups that need the index take m_mutex and call index(), which
 * rebuilds it through readIndex() when the data folders or their modification times differ from
 * the stored ones. The entries lie in one vector, and the hashes by path, id, name and program
 * hold positions in it. runningApplications() collects streams and processes before it takes the
 * lock, then turns both into positions, so that an application is listed once. isSameApplication()
 * compares two references without the index.
 */
#include "deriviru/LMKApplicationCatalog.h"

#include "dadodez/DadodezModelList.h"
#include "deriviru/LMKApplicationStreams.h"
#include "deriviru/LMKPulseOperations.h"
#include "virirez/FNDesktopEntry.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

struct LMKApplicationCatalog::Entry {
    QString path;
    QString id;
    QString name;
    QString icon;
    QString executable; ///< as the entry's Exec finds it
    QString program;    ///< the same, canonical; empty when it is not there
    bool listed = true; ///< not NoDisplay

    // Makes a new reference on each call, with the id standing in for a missing name.
    std::shared_ptr<FNApplicationReference> reference() const
    {
        return std::make_shared<FNApplicationReference>(path, id, name.isEmpty() ? id : name, executable, icon);
    }
};

// The hashes refer to entries by position, so the vector may only be appended to once they are
// filled.
struct LMKApplicationCatalog::Index {
    // Kept to notice when the list of data folders itself changes.
    QStringList dataDirs;
    /// Every folder the entries may lie in, with its modification time (-1 when it is missing).
    std::vector<std::pair<QString, qint64>> folders;
    std::vector<Entry> entries; ///< in order of precedence
    QHash<QString, int> byPath;
    QHash<QString, int> byID;   ///< lower case
    QHash<QString, int> byName; ///< lower case; the first entry of a name
    QHash<QString, QList<int>> byProgram;
};

namespace {

// In nanoseconds, so that two changes within one second can differ: 5 s and 20 ns give 5000000020.
qint64 modificationTime(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Subfolders are listed one by one, because a file added to a subfolder changes that folder's time
// but not its parent's.
std::vector<std::pair<QString, qint64>> folderTimes(const QStringList &dataDirs)
{
    std::vector<std::pair<QString, qint64>> folders;
    for (const QString &dir : dataDirs) {
        const QString root = dir + QStringLiteral("/applications");
        // A missing root is recorded too, with -1, so that its later creation makes the list
        // differ and the entries are read again.
        folders.emplace_back(root, modificationTime(root));
        if (folders.back().second < 0)
            continue;
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString folder = it.next();
            folders.emplace_back(folder, modificationTime(folder));
        }
    }
    return folders;
}

// Resolves symbolic links, so that different paths to one program compare equal. The result is
// empty for a file that does not exist; callers test for that, since two missing programs would
// otherwise look the same.
QString canonical(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

/// Of the entries that run a program, the one that stands for it: a listed one before one that
/// menus leave out, one named as the program before others, else the first by precedence.
int preferredEntry(const LMKApplicationCatalog::Index &index, const QList<int> &candidates, const QString &program)
{
    const QString base = QFileInfo(program).fileName();
    int best = -1;
    int bestRank = -1;
    for (int i : candidates) {
        const auto &entry = index.entries[size_t(i)];
        // The last part of a dotted id: "org.example.Player" gives "Player".
        const QString idTail = entry.id.section(QLatin1Char('.'), -1);
        // Being listed weighs more than the name: a listed entry with another name ranks 2, an
        // unlisted one with the right name 1, and one with both 3.
        const int rank = (entry.listed ? 2 : 0) + (lmkstream::sameName(idTail, base) ? 1 : 0);
        // Only a higher rank replaces the choice, so among equals the earliest candidate stays.
        if (rank > bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return best;
}

/// The entry a stream comes from, by the rules capture uses; -1 for none.
int entryForStream(const LMKApplicationCatalog::Index &index, const lmkpulse::SinkInputInfo &stream)
{
    // Ids are tried first, then the name, then the programs, and the first hit decides. The hash
    // keys for ids and names are in lower case, hence toLower().
    for (const QString &id : lmkstream::applicationIDs(stream))
        if (auto it = index.byID.constFind(id.toLower()); it != index.byID.cend())
            return *it;
    if (!stream.applicationName.isEmpty())
        if (auto it = index.byName.constFind(stream.applicationName.toLower()); it != index.byName.cend())
            return *it;
    for (const QString &program : lmkstream::programs(stream))
        if (auto it = index.byProgram.constFind(program); it != index.byProgram.cend())
            return preferredEntry(index, *it, program);
    return -1;
}

/// The programs this user's processes run, this process left out.
QStringList runningPrograms()
{
    QStringList programs;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return programs;
    const uid_t user = ::getuid();
    const pid_t self = ::getpid();
    while (const dirent *item = ::readdir(proc)) {
        char *end = nullptr;
        // Keeps only entries whose whole name is a number: "1234" passes, "self" gives 0, and
        // "12ab" stops at the "a".
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        const QByteArray folder = QByteArray("/proc/") + item->d_name;
        struct stat info {};
        // The folder's owner tells whose process it is. A failed stat mostly means that the
        // process ended after the folder was listed.
        if (::stat(folder.constData(), &info) != 0 || info.st_uid != user)
            continue;
        char target[4096];
        // readlink() adds no terminating zero, so the path is built from the returned length.
        const ssize_t length = ::readlink((folder + "/exe").constData(), target, sizeof target - 1);
        if (length <= 0)
            continue; // a kernel thread, or gone
        // For a program file that was removed or replaced, the kernel appends " (deleted)" to the
        // link. Those ten characters are cut off: "/usr/bin/player (deleted)" becomes
        // "/usr/bin/player".
        QString program = QFile::decodeName(QByteArray(target, int(length)));
        // A program replaced while it runs (an upgrade) still counts as that program.
        if (program.endsWith(QLatin1String(" (deleted)")))
            program.chop(10);
        // A program run by several processes appears several times here; runningApplications()
        // drops the repeats.
        programs << program;
    }
    ::closedir(proc);
    return programs;
}

std::shared_ptr<LMKApplicationCatalog::Index> readIndex(const QStringList &dataDirs)
{
    auto index = std::make_shared<LMKApplicationCatalog::Index>();
    index->dataDirs = dataDirs;
    // The times are taken before the entries are read. A folder that changes during the reading
    // then differs from its stored time, and the next call to index() reads again; the other order
    // could miss that change.
    index->folders = folderTimes(dataDirs);
    FNForEachDesktopEntryFile([&](const QString &path, const QString &) {
        const std::optional<FNDesktopEntry> read = FNDesktopEntry::read(path);
        // Entries marked NoDisplay are kept, unlike hidden ones, because a stream may still belong
        // to them.
        if (!read || read->hidden || read->type != QLatin1String("Application"))
            return false;
        LMKApplicationCatalog::Entry entry;
        entry.path = read->path;
        entry.id = read->id;
        entry.name = read->name;
        entry.icon = read->icon;
        entry.executable = read->executablePath();
        entry.program = canonical(entry.executable);
        entry.listed = !read->noDisplay;
        // The position the entry will have once it is appended below.
        const int i = int(index->entries.size());
        index->byPath.insert(entry.path, i);
        index->byID.insert(entry.id.toLower(), i);
        if (!entry.name.isEmpty() && !index->byName.contains(entry.name.toLower()))
            index->byName.insert(entry.name.toLower(), i);
        // Without this test, all entries whose program is not found would gather under one empty
        // key.
        if (!entry.program.isEmpty())
            index->byProgram[entry.program] << i;
        // Moved only now, because the hashes above still read its fields.
        index->entries.push_back(std::move(entry));
        return false;
    });
    return index;
}

} // namespace

LMKApplicationCatalog &LMKApplicationCatalog::shared()
{
    static LMKApplicationCatalog catalog;
    return catalog;
}

LMKApplicationCatalog::LMKApplicationCatalog() = default;

const LMKApplicationCatalog::Index &LMKApplicationCatalog::index()
{
    const QStringList dataDirs = FNXDGDataDirs();
    // The cheap tests come first; the folders are walked only when an index exists for the same
    // data folders.
    if (!m_index || m_index->dataDirs != dataDirs || m_index->folders != folderTimes(dataDirs))
        m_index = readIndex(dataDirs);
    // The reference points into m_index, which a later call may replace, so it must not be used
    // after m_mutex is released.
    return *m_index;
}

std::vector<LMKRunningApplication> LMKApplicationCatalog::runningApplications()
{
    // Asked before the lock: the sound server may be slow to answer.
    const std::vector<lmkpulse::SinkInputInfo> streams = lmkpulse::sinkInputs();
    const QStringList programs = runningPrograms();

    std::lock_guard lock(m_mutex);
    const Index &index = this->index();
    std::vector<int> playing, running;
    // Ignores -1 and looks in both groups. As the streams are added first, an application that
    // plays and also runs is listed only as playing.
    const auto add = [&](std::vector<int> &group, int i) {
        if (i < 0 || std::find(playing.begin(), playing.end(), i) != playing.end() ||
            std::find(running.begin(), running.end(), i) != running.end())
            return;
        group.push_back(i);
    };
    for (const auto &stream : streams)
        if (stream.pid != ::getpid())
            add(playing, entryForStream(index, stream));
    for (const QString &program : programs) {
        const auto it = index.byProgram.constFind(program);
        if (it == index.byProgram.cend())
            continue;
        // Never -1: a list in byProgram is created together with its first position, so there is
        // at least one candidate.
        const int i = preferredEntry(index, *it, program);
        // An entry that menus leave out is not shown for merely running, though it is shown when
        // it plays.
        if (index.entries[size_t(i)].listed)
            add(running, i);
    }

    std::vector<LMKRunningApplication> result;
    // Each group is sorted by itself, so the playing applications stay ahead of the others
    // whatever their names.
    for (const auto *group : {&playing, &running}) {
        std::vector<LMKRunningApplication> part;
        for (int i : *group)
            part.push_back({index.entries[size_t(i)].reference(), group == &playing});
        std::stable_sort(part.begin(), part.end(), [](const auto &a, const auto &b) {
            return DadodezLocalizedStandardCompare(a.application->displayName(), b.application->displayName()) < 0;
        });
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

std::shared_ptr<FNApplicationReference> LMKApplicationCatalog::applicationWithPath(const QString &path)
{
    const QFileInfo info(path);
    // A folder is refused as well as a missing file.
    if (path.isEmpty() || !info.isFile())
        return nullptr;
    const QString absolute = info.absoluteFilePath();
    {
        // Held for the index lookup only; the fallback at the end works on the file without the
        // lock.
        std::lock_guard lock(m_mutex);
        const Index &index = this->index();
        if (absolute.endsWith(QLatin1String(".desktop"))) {
            if (auto it = index.byPath.constFind(absolute); it != index.byPath.cend())
                return index.entries[size_t(*it)].reference();
        } else if (info.isExecutable()) {
            // Looked up by the canonical path, but the reference keeps the path that was given, so
            // a symbolic link to a program stays the application's path.
            const auto it = index.byProgram.constFind(info.canonicalFilePath());
            // A program without a desktop entry is named after its file, which also serves as its
            // id.
            if (it == index.byProgram.cend())
                return std::make_shared<FNApplicationReference>(absolute, info.fileName(), info.fileName(), absolute, QString());
            // The first entry by precedence, as the reference itself chooses.
            const Entry &entry = index.entries[size_t(it->first())];
            return std::make_shared<FNApplicationReference>(absolute, entry.id, entry.name.isEmpty() ? entry.id : entry.name,
                                                            absolute, entry.icon);
        }
    }
    // A desktop file outside the data folders (a dropped one), or one they do not list.
    return FNApplicationReference::applicationReferenceWithPath(absolute);
}

QString LMKApplicationCatalog::listedPath(const FNApplicationReference &application)
{
    const QString &path = application.path();
    if (path.isEmpty() || path.endsWith(QLatin1String(".desktop")))
        return path;
    // Resolved before the lock is taken, since it has to ask the file system.
    const QString program = canonical(application.executablePath());
    std::lock_guard lock(m_mutex);
    const Index &index = this->index();
    // The id finds the entry, but its program must match as well; otherwise an entry that shares
    // only the id would replace the application's own path.
    const auto it = index.byID.constFind(application.bundleID().toLower());
    if (it != index.byID.cend() && !program.isEmpty() && index.entries[size_t(*it)].program == program)
        return index.entries[size_t(*it)].path;
    return path;
}

bool LMKApplicationCatalog::isSameApplication(const FNApplicationReference &a, const FNApplicationReference &b)
{
    if (!a.path().isEmpty() && a.path() == b.path())
        return true;
    // An empty id proves nothing, so two references without one are the same only if their paths
    // are.
    if (a.bundleID().isEmpty() || a.bundleID() != b.bundleID())
        return false;
    // A reference with a file and one without differ even when their ids agree.
    if (a.path().isEmpty() || b.path().isEmpty())
        return a.path().isEmpty() && b.path().isEmpty(); // sources without a file, known by their id
    const QString program = canonical(a.executablePath());
    // This makes a desktop entry and the program it runs one application, provided that both carry
    // the same id.
    return !program.isEmpty() && program == canonical(b.executablePath());
}
