// A file watched for changes: every way a program changes a file it owns is seen, each through
// the event loop, and nothing else is.

#include "foundation/FileChangeSource.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// True only if the file opened and took all the bytes. The file closes on return, so the whole
// change is on its way before a test starts to wait.
bool writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate)
{
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

/// Waits a little for calls that must not come.
void settle()
{
    // The condition is never true, so the full 200 ms pass while the event loop runs and any stray
    // call gets its chance to arrive.
    testenv::waitUntil([] { return false; }, 200ms);
}

// A folder of its own for each instance, numbered by the shared counter, so that changes made for
// one case don't reach the source of another. The handler holds a pointer to this object, so it
// must stay where it was built.
struct Watched
{
    QString folder = QDir(testenv::tempDir()).filePath(QStringLiteral("watched-%1").arg(++counter));
    QString path = folder + QStringLiteral("/NowPlaying.txt");
    int calls = 0;
    std::unique_ptr<FileChangeSource> source;
    static inline int counter = 0;

    explicit Watched(bool create = true)
    {
        QDir().mkpath(folder);
        // Written before the source exists, so that the first content doesn't count as a change.
        if (create)
            writeFile(path, "first\n");
        source = FileChangeSource::sourceForPath(path, [this] { ++calls; });
    }
    // The count runs from construction and the test is for at least that many, so a change
    // reported more than once still passes.
    bool seen(int atLeast = 1) { return testenv::waitUntil([&] { return calls >= atLeast; }, 5s); }
};

TEST(FileChangeSource, SeesEveryWayTheFileChanges)
{
    struct Case
    {
        const char *what;
        bool fileExists;
        std::function<bool(const Watched &)> change;
    } cases[] = {
        {"written in place", true, [](const Watched &w) { return writeFile(w.path, "second\n"); }},
        {"appended to", true, [](const Watched &w) { return writeFile(w.path, "more\n", QIODevice::WriteOnly | QIODevice::Append); }},
        {"deleted", true, [](const Watched &w) { return QFile::remove(w.path); }},
        {"replaced by a rename over it", true,
         [](const Watched &w) {
             // In the same folder as the target, so the rename stays within one file system and
             // replaces the file in one step.
             const QString temporary = w.folder + QStringLiteral("/.NowPlaying.txt.new");
             return writeFile(temporary, "replaced\n") && std::rename(qPrintable(temporary), qPrintable(w.path)) == 0;
         }},
        {"created where there was none", false, [](const Watched &w) { return writeFile(w.path, "new\n"); }},
    };
    for (const Case &c : cases) {
        Watched watched(c.fileExists);
        // A source is expected even where the file is missing, because its folder exists;
        // watchesFile then tells the two situations apart.
        ASSERT_NE(watched.source, nullptr) << c.what;
        EXPECT_EQ(watched.source->watchesFile(), c.fileExists) << c.what;
        settle();
        EXPECT_EQ(watched.calls, 0) << c.what << ": called before any change";
        ASSERT_TRUE(c.change(watched)) << c.what;
        EXPECT_TRUE(watched.seen()) << c.what;
    }
}

TEST(FileChangeSource, FollowsTheNewFileAfterAReplaceAndIgnoresItsNeighbours)
{
    Watched watched;
    ASSERT_NE(watched.source, nullptr);
    const QString temporary = watched.folder + QStringLiteral("/.save");
    ASSERT_TRUE(writeFile(temporary, "replaced\n"));
    ASSERT_EQ(std::rename(qPrintable(temporary), qPrintable(watched.path)), 0);
    ASSERT_TRUE(watched.seen());
    // Lets late calls from the replace arrive before the count is taken, or they would pass for
    // calls about the other file.
    settle();

    // Another file in the same folder is no change of ours.
    const int afterReplace = watched.calls;
    ASSERT_TRUE(writeFile(watched.folder + QStringLiteral("/Other.txt"), "other\n"));
    settle();
    EXPECT_EQ(watched.calls, afterReplace);

    // The file now under the name is the one watched: a write to it through a link from another
    // folder (which the folder alone would not tell) is seen.
    const QString elsewhere = QDir(testenv::tempDir()).filePath(QStringLiteral("hardlink-%1").arg(getpid()));
    // A hard link is a second name for the same file, so a write through it changes the watched
    // file without touching an entry in the watched folder.
    ASSERT_EQ(::link(qPrintable(watched.path), qPrintable(elsewhere)), 0);
    settle();
    // Counted after the link has settled, because making a link changes the file's attributes and
    // may itself cause a call.
    const int beforeWrite = watched.calls;
    ASSERT_TRUE(writeFile(elsewhere, "through the link\n", QIODevice::WriteOnly | QIODevice::Append));
    EXPECT_TRUE(watched.seen(beforeWrite + 1));
}

TEST(FileChangeSource, CancelledOrWithoutAFolderItCallsNothing)
{
    Watched watched;
    ASSERT_NE(watched.source, nullptr);
    watched.source->cancel();
    ASSERT_TRUE(writeFile(watched.path, "after cancel\n"));
    settle();
    EXPECT_EQ(watched.calls, 0);

    // A missing folder gives no source at all, unlike a missing file in an existing folder. An
    // empty path gives none either.
    EXPECT_EQ(FileChangeSource::sourceForPath(testenv::tempDir() + QStringLiteral("/no-such-folder/NowPlaying.txt"), [] {}), nullptr);
    EXPECT_EQ(FileChangeSource::sourceForPath(QString(), [] {}), nullptr);
}

TEST(FileChangeSource, AHandlerMayDestroyItsSource)
{
    Watched watched;
    ASSERT_NE(watched.source, nullptr);
    // Takes the place of the source that Watched made, which is destroyed by the assignment. The
    // handler counts first and resets last, since the reset may free the closure and its captures
    // along with the source.
    watched.source = FileChangeSource::sourceForPath(watched.path, [&watched] {
        ++watched.calls;
        watched.source.reset();
    });
    ASSERT_TRUE(writeFile(watched.path, "one\n"));
    ASSERT_TRUE(watched.seen());
    EXPECT_EQ(watched.source, nullptr);
    ASSERT_TRUE(writeFile(watched.path, "two\n"));
    settle();
    // Still 1 after the second write: the destroyed source makes no further calls.
    EXPECT_EQ(watched.calls, 1);
}

} // namespace
