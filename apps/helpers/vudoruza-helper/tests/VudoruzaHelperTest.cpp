// The helper program as the script grabbers start it: its command-line checks and their exit
// statuses, its results on the environment's session bus, its polling floor, and its end with
// the process it serves.

#include "scripting/DistributedNotificationCenter.h"
#include "vudoruza/VudoruzaHelperProtocol.h"
#include "TestEnv.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// The built program itself, started as a process of its own, so the tests see just what a grabber
// would: exit statuses, posts on the bus and the files its script leaves.
QString helperPath()
{
    return testenv::binaryDir() + QStringLiteral("/lib/vudoruza/") + VudoruzaHelper::programName;
}

// Passed as HOST-PID where the host's end is not under test: this process outlives the helper, so
// the host check passes at start and at later polls.
QString ourPid()
{
    return QString::number(QCoreApplication::applicationPid());
}

// Replaces a file of the same name, which lets one folder serve several cases. A failed open is
// recorded as a test failure, but the path is still returned and the test goes on.
QString writeFile(const QString &folder, const QString &name, const QByteArray &contents, bool executable)
{
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    // Closing flushes the buffered bytes, so the contents are complete before a helper can read or
    // run the file.
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner);
    return path;
}

/// A script that counts its runs in "runs" beside it and prints what "output" beside it holds,
/// or fails with status 3 while "fail" is there.
QString countingScript(const QString &folder)
{
    // The run is noted before "fail" is looked at, so failed runs count too. Without an "output"
    // file, cat's complaint is dropped and the final exit 0 hides its status: the run succeeds
    // with empty output, which means "not running".
    return writeFile(folder, QStringLiteral("org.example.Counted"),
                     "#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "echo run >> \"$dir/runs\"\n"
                     "if [ -f \"$dir/fail\" ]; then echo 'player is busy' >&2; exit 3; fi\n"
                     "cat \"$dir/output\" 2>/dev/null\n"
                     "exit 0\n",
                     true);
}

// Counts newlines, one for each "echo run". A file that cannot be opened gives 0, so a script that
// never ran needs no special case.
int countLines(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

/// Every result posted under one notification name, with its sender.
struct Results {
    struct Result {
        QString sender;
        QVariantMap userInfo;
    };
    // Declared before the observer, so it is built before the callback can fill it and destroyed
    // after the observer is gone.
    std::vector<Result> posts;
    DistributedNotificationObserver observer;

    // The callback holds this object's address, so a Results has to stay where it was built; the
    // tests keep it as a local variable.
    explicit Results(const QString &name)
        : observer(name, [this](const QString &sender, const QVariantMap &userInfo) { posts.push_back({sender, userInfo}); })
    {
    }
    // True once at least `count` posts are there; more may have come, and later ones still can.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return testenv::waitUntil([&] { return posts.size() >= count; }, timeout);
    }
};

// The pid keeps test processes running side by side apart, and the serial keeps calls within one
// process apart, so a late post from an earlier helper is not taken for a new one. The third call,
// for "floor" in process 4242, ends in "test-floor-4242-3".
QString uniqueNotificationName(const char *what)
{
    static int serial = 0;
    return QStringLiteral("com.rizudoza.vudoruza.test-%1-%2-%3").arg(QLatin1String(what)).arg(getpid()).arg(++serial);
}

TEST(VudoruzaHelperTest, EachBadCommandLineEndsWithItsOwnStatus)
{
    const QString folder = testenv::tempDir();
    const QString script = countingScript(folder);
    // Its contents would do as a script; the execute bit is all it lacks, so status 7 can come
    // only from that.
    const QString notExecutable = writeFile(folder, QStringLiteral("plain"), "#!/bin/sh\necho '{}'\n", false);
    const QString badQuery = writeFile(folder, QStringLiteral("bad.mpris"), "{\"busNames\": \"vlc\"}", false);
    const QString emptyQuery = writeFile(folder, QStringLiteral("empty.mpris"), "{}", false);
    const QString id = QStringLiteral("org.example.Counted");
    const QString note = uniqueNotificationName("status");
    // Arguments stand in the helper's own order: bundle identifier, script, notification,
    // application's notification, interval, host pid. A wrong number of them ends with 0, not an
    // error status. Each later row spoils one thing, except the one lacking both script and
    // notification, which pins the order of the checks. 2147483647 lies above the highest pid
    // Linux gives out, so no process can have it.
    struct Case {
        const char *what;
        QStringList arguments;
        int status;
    } cases[] = {
        {"five arguments", {id, script, note, QString(), QStringLiteral("1")}, 0},
        {"no arguments", {}, 0},
        {"no script path", {id, QString(), note, QString(), QStringLiteral("1"), ourPid()}, 2},
        // The script is checked before the notification name.
        {"neither script nor notification", {id, QString(), QString(), QString(), QStringLiteral("1"), ourPid()}, 2},
        {"relative script path", {id, QStringLiteral("scripts/org.example.Counted"), note, QString(), QStringLiteral("1"), ourPid()}, 6},
        {"no file at the path", {id, folder + QStringLiteral("/missing"), note, QString(), QStringLiteral("1"), ourPid()}, 7},
        {"a folder at the path", {id, folder, note, QString(), QStringLiteral("1"), ourPid()}, 7},
        {"program not executable", {id, notExecutable, note, QString(), QStringLiteral("1"), ourPid()}, 7},
        {"player query of the wrong form", {id, badQuery, note, QString(), QStringLiteral("1"), ourPid()}, 7},
        {"player query naming no player", {id, emptyQuery, note, QString(), QStringLiteral("1"), ourPid()}, 7},
        {"no notification name", {id, script, QString(), QString(), QStringLiteral("1"), ourPid()}, 3},
        {"host pid 0", {id, script, note, QString(), QStringLiteral("1"), QStringLiteral("0")}, 4},
        {"host pid not a number", {id, script, note, QString(), QStringLiteral("1"), QStringLiteral("me")}, 4},
        {"host pid of no process", {id, script, note, QString(), QStringLiteral("1"), QStringLiteral("2147483647")}, 5},
        // -1 would have signal 0 reach every process we may signal, and say yes.
        {"negative host pid", {id, script, note, QString(), QStringLiteral("1"), QStringLiteral("-1")}, 5},
    };
    for (const Case &c : cases) {
        const testenv::ProcessResult result = testenv::run(helperPath(), c.arguments, std::chrono::seconds(10));
        // A helper that let a bad command line through would stay and poll, so a timeout here
        // means a check did not catch its case.
        EXPECT_FALSE(result.timedOut) << c.what;
        EXPECT_EQ(result.exitCode, c.status) << c.what << ": " << result.err.constData();
    }
    // None of them ran the script.
    EXPECT_EQ(countLines(folder + QStringLiteral("/runs")), 0);
}

TEST(VudoruzaHelperTest, AScriptsOutputBecomesTheResultsUserInfo)
{
    const QString folder = testenv::tempDir();
    const QString script = countingScript(folder);
    const QByteArray track = R"({"name":"Song","artist":"Band","album":"Record","length":61})";
    // The expected descriptor is compared byte for byte: the track's trailing newline must be
    // gone, and "null" must arrive as data, distinct from the empty user info of an application
    // that is not running. In "two objects" each half is valid JSON, but the whole is not.
    struct Case {
        const char *what;
        QByteArray output; // empty: no output file
        bool fails;
        enum { NoUserInfo, Descriptor, ErrorDictionary } expected;
        QByteArray descriptor;
    } cases[] = {
        {"a track", track + "\n", false, Case::Descriptor, track},
        {"nothing plays", "null", false, Case::Descriptor, "null"},
        {"not running: no output", {}, false, Case::NoUserInfo, {}},
        {"not running: white space", " \n\n", false, Case::NoUserInfo, {}},
        {"output that is no JSON", "Song by Band\n", false, Case::ErrorDictionary, {}},
        {"JSON that is no object", "[\"Song\"]", false, Case::ErrorDictionary, {}},
        {"two objects", track + track, false, Case::ErrorDictionary, {}},
        {"the script fails", track, true, Case::ErrorDictionary, {}},
    };
    for (const Case &c : cases) {
        // The cases share one folder, so what the previous one left must go first; an old "fail"
        // would turn the next case into an error.
        QFile::remove(folder + QStringLiteral("/output"));
        QFile::remove(folder + QStringLiteral("/fail"));
        if (!c.output.isEmpty())
            writeFile(folder, QStringLiteral("output"), c.output, false);
        if (c.fails)
            writeFile(folder, QStringLiteral("fail"), {}, false);
        const QString note = uniqueNotificationName("output");
        // Observing starts before the helper does, since its first result comes from the run at
        // start and would otherwise be lost.
        Results results(note);
        ASSERT_TRUE(results.observer.isObserving());
        QProcess helper;
        // With an hour between polls, only the run at start can post while the case lasts.
        helper.start(helperPath(), {QStringLiteral("org.example.Counted"), script, note, QString(), QStringLiteral("3600"), ourPid()});
        ASSERT_TRUE(results.waitForCount(1)) << c.what;
        testenv::stopProcess(helper);
        // A reference into the vector, which a further post could move; nothing below waits for
        // posts before the case ends.
        const QVariantMap &info = results.posts.front().userInfo;
        switch (c.expected) {
        case Case::NoUserInfo:
            EXPECT_TRUE(info.isEmpty()) << c.what;
            break;
        case Case::Descriptor:
            EXPECT_EQ(info.value(VudoruzaHelper::descriptorDataKey).toByteArray(), c.descriptor) << c.what;
            EXPECT_FALSE(info.contains(VudoruzaHelper::errorDictionaryKey)) << c.what;
            EXPECT_FALSE(info.value(VudoruzaHelper::grabUIDKey).toString().isEmpty()) << c.what;
            break;
        case Case::ErrorDictionary:
            EXPECT_FALSE(info.contains(VudoruzaHelper::descriptorDataKey)) << c.what;
            EXPECT_FALSE(info.value(VudoruzaHelper::errorDictionaryKey).toMap().isEmpty()) << c.what;
            EXPECT_FALSE(info.value(VudoruzaHelper::grabUIDKey).toString().isEmpty()) << c.what;
            break;
        }
        // The script's exit status and its standard error reach the grabber, the message without
        // the newline that echo adds.
        if (c.fails) {
            const QVariantMap error = info.value(VudoruzaHelper::errorDictionaryKey).toMap();
            EXPECT_EQ(error.value(QStringLiteral("exitStatus")).toInt(), 3);
            EXPECT_EQ(error.value(QStringLiteral("message")).toString(), QStringLiteral("player is busy"));
        }
    }
}

TEST(VudoruzaHelperTest, PollsEveryIntervalButNeverMoreOftenThanOnceASecond)
{
    const QString folder = testenv::tempDir();
    const QString script = countingScript(folder);
    writeFile(folder, QStringLiteral("output"), "{\"name\":\"Song\"}", false);
    const QString note = uniqueNotificationName("floor");
    Results results(note);
    QProcess helper;
    // Half a second asked: the helper runs once at start, then once a second.
    helper.start(helperPath(), {QStringLiteral("org.example.Counted"), script, note, QString(), QStringLiteral("0.5"), ourPid()});
    ASSERT_TRUE(results.waitForCount(1));
    // The condition never holds, so this lasts the full 3.3 seconds while results go on arriving.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(3300));
    const size_t posts = results.posts.size();
    testenv::stopProcess(helper);
    // Runs at about 0, 1, 2 and 3 seconds give four posts, and the bounds allow one either way for
    // timing. Were the half second honoured, there would be about seven.
    EXPECT_GE(posts, 3u);
    EXPECT_LE(posts, 5u);
    // One result a run (the last run may have been cut short by the end).
    const int runs = countLines(folder + QStringLiteral("/runs"));
    // The script notes its run before it prints, so a posted result has its line in "runs"
    // already.
    EXPECT_GE(runs, int(posts));
    EXPECT_LE(runs, int(posts) + 1);
    // Every run is a run of its own.
    QSet<QString> uids;
    for (const auto &post : results.posts)
        uids.insert(post.userInfo.value(VudoruzaHelper::grabUIDKey).toString());
    // The set drops duplicates, so equal sizes mean that no two posts share an identifier.
    EXPECT_EQ(uids.size(), qsizetype(results.posts.size()));
}

TEST(VudoruzaHelperTest, EndsWithStatusZeroAtTheNextPollOnceItsHostIsGone)
{
    const QString folder = testenv::tempDir();
    const QString script = countingScript(folder);
    QProcess host;
    // A host that is not the helper's parent: this test starts both, so the signal at a parent's
    // death plays no part and only the poll can notice the end.
    host.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(host.waitForStarted());
    const QString note = uniqueNotificationName("host");
    Results results(note);
    QProcess helper;
    helper.start(helperPath(), {QStringLiteral("org.example.Counted"), script, note, QString(), QStringLiteral("1"),
                                QString::number(host.processId())});
    ASSERT_TRUE(results.waitForCount(1));
    EXPECT_EQ(helper.state(), QProcess::Running);
    testenv::stopProcess(host);
    // Polls come a second apart, so five seconds leave ample room for the next one.
    ASSERT_TRUE(helper.waitForFinished(5000));
    // Tells an exit of the helper's own from death by a signal, which would count as a crash.
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0);
}

TEST(VudoruzaHelperTest, EndsAtOnceWhenTheProcessThatStartedItIsKilled)
{
    const QString folder = testenv::tempDir();
    const QString script = countingScript(folder);
    const QString note = uniqueNotificationName("parent");
    Results results(note);
    // A shell starts the helper for itself and says the helper's pid. With an hour between
    // polls, only the end of its parent can end the helper within seconds.
    QProcess parent;
    // The shell takes the helper's path as $0, the script as $1 and the notification name as $2.
    // $$ stays the shell's own pid even in the background command, so the shell is both parent and
    // host. Without the final wait it would exit at once and take the helper with it.
    parent.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" org.example.Counted \"$1\" \"$2\" '' 3600 $$ & echo $!; wait"),
                                        helperPath(), script, note});
    ASSERT_TRUE(parent.waitForReadyRead(5000));
    const qint64 helperPid = parent.readLine().trimmed().toLongLong();
    // Text that is no number reads as 0, and a kill of pid 0 would signal this test's own process
    // group.
    ASSERT_GT(helperPid, 0);
    // The helper asks for the parent-death signal first thing in main, so once it has posted a
    // result the request is in place and the shell may be killed.
    ASSERT_TRUE(results.waitForCount(1));
    ASSERT_FALSE(testenv::processHasEnded(helperPid));
    ::kill(pid_t(parent.processId()), SIGKILL);
    parent.waitForFinished(5000);
    EXPECT_TRUE(testenv::waitUntil([&] { return testenv::processHasEnded(helperPid); }, std::chrono::seconds(5)));
    // The helper is the shell's child, not a QProcess of this test, so nothing here would stop it
    // on failure; it is killed rather than left behind.
    if (!testenv::processHasEnded(helperPid))
        ::kill(pid_t(helperPid), SIGKILL);
}

} // namespace
