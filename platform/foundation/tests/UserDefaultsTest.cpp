/*
 * Checks UserDefaults against real property list files in a throwaway configuration folder. The
 * fixture points XDG_CONFIG_HOME at that folder before the test body runs, so the objects are
 * created inside the body to get their paths there. A typical check writes through one object and
 * then looks from another side: the bytes on disk, a second object on the same domain, a replaced
 * file or another process. Setters return an empty optional on success, which is why they stand
 * inside ASSERT_FALSE with has_value(). Some tests also change process-wide state, such as a
 * resource limit, a handler or HOME.
 */
#include "foundation/UserDefaults.h"

#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListSerialization.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QSize>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Each test gets its own configuration folder.
class UserDefaultsTest : public ::testing::Test
{
protected:
    // configDir() is only named here, not created, so the mode check on the folder sees it as
    // UserDefaults made it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_savedXdg = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir()));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", m_savedXdg); }

    QString configDir() const { return m_dir.path() + "/config"; }
    // Hidden files are listed too, so a leftover temporary file shows up even under a dotted name.
    // Sorting by name gives the comparisons a fixed order.
    QStringList filesInConfigDir() const
    {
        return QDir(configDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static QVariantMap readPlistFile(const QString &path)
    {
        return PropertyListSerialization::propertyListWithData(readFile(path)).toMap();
    }
    // Returns void because ASSERT_TRUE needs it; a failure leaves only this helper, and the
    // calling test goes on. The parent folder is made first, as a test may write here before
    // UserDefaults has.
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    QTemporaryDir m_dir;
    QByteArray m_savedXdg;
};

} // namespace

TEST_F(UserDefaultsTest, TypedGettersAnswerAbsentForMissingOrWrongTypes)
{
    UserDefaults defaults("com.rizudoza.test.types");
    // The byte array gives its length, since the literal would otherwise end at its leading zero
    // byte.
    const QVariantMap stored{
        {"string", "text"},
        {"numeric string", "42"},
        {"integer", 42},
        {"real", -2.75},
        {"huge real", 1e300},
        {"bool", true},
        {"data", QByteArray("\x00\x01", 2)},
        {"strings", QStringList{"a", "b"}},
        {"mixed", QVariantList{"a", 1}},
        {"dict", QVariantMap{{"k", "v"}}},
    };
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        ASSERT_FALSE(defaults.setObject(it.value(), it.key()).has_value()) << it.key().toStdString();

    // The five flags only say whether a getter answers at all. The optionals hold the exact number
    // or bool expected, and an empty one means no answer.
    struct Expected
    {
        const char *key;
        bool string, stringArray, array, dictionary, data;
        std::optional<qint64> integer;
        std::optional<double> real;
        std::optional<bool> boolean;
    };
    // Strings are not turned into numbers, even when they look like one. Numbers convert among
    // themselves: -2.75 is cut towards zero to the integer -2, and true reads as 1 and 1.0. 1e300
    // lies beyond the qint64 range of about 9.2e18, so it has no integer answer, yet it is still a
    // double and counts as true. The list with a number in it answers as an array but not as a
    // string array.
    const Expected table[] = {
        {"string", true, false, false, false, false, {}, {}, {}},
        {"numeric string", true, false, false, false, false, {}, {}, {}},
        {"integer", false, false, false, false, false, 42, 42.0, true},
        {"real", false, false, false, false, false, -2, -2.75, true},
        {"huge real", false, false, false, false, false, {}, 1e300, true},
        {"bool", false, false, false, false, false, 1, 1.0, true},
        {"data", false, false, false, false, true, {}, {}, {}},
        {"strings", false, true, true, false, false, {}, {}, {}},
        {"mixed", false, false, true, false, false, {}, {}, {}},
        {"dict", false, false, false, true, false, {}, {}, {}},
        {"missing", false, false, false, false, false, {}, {}, {}},
    };
    for (const Expected &e : table) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(defaults.stringForKey(e.key).has_value(), e.string);
        EXPECT_EQ(defaults.stringArrayForKey(e.key).has_value(), e.stringArray);
        EXPECT_EQ(defaults.arrayForKey(e.key).has_value(), e.array);
        EXPECT_EQ(defaults.dictionaryForKey(e.key).has_value(), e.dictionary);
        EXPECT_EQ(defaults.dataForKey(e.key).has_value(), e.data);
        EXPECT_EQ(defaults.integerForKey(e.key), e.integer);
        EXPECT_EQ(defaults.doubleForKey(e.key), e.real);
        // Only presence is compared for float, since 1e300 is too large for one and an answer is
        // still expected.
        EXPECT_EQ(defaults.floatForKey(e.key).has_value(), e.real.has_value());
        EXPECT_EQ(defaults.boolForKey(e.key), e.boolean);
    }
    EXPECT_EQ(defaults.stringArrayForKey("strings"), QStringList({"a", "b"}));
    EXPECT_EQ(defaults.dataForKey("data"), QByteArray("\x00\x01", 2));
    // No such key was stored. Together with the zero below this shows that a missing key and a
    // stored false stay distinct.
    EXPECT_EQ(defaults.boolForKey("integer zero"), std::nullopt);
    ASSERT_FALSE(defaults.setInteger(0, "zero").has_value());
    EXPECT_EQ(defaults.boolForKey("zero"), false);
    EXPECT_FALSE(defaults.objectForKey("missing").isValid());
}

TEST_F(UserDefaultsTest, RegisteredDefaultsLieUnderStoredValues)
{
    UserDefaults defaults("com.rizudoza.test.registered");
    // The unsupported QPoint is left out on its own and the other entries still register. The
    // second call merges into the first: it replaces "name" and leaves the timeout at 2.0.
    defaults.registerDefaults({{"bonjourMergeTimeout", 2.0}, {"name", "first"}, {"bad", QVariant::fromValue(QPoint())}});
    defaults.registerDefaults({{"name", "second"}});
    EXPECT_EQ(defaults.doubleForKey("bonjourMergeTimeout"), 2.0);
    EXPECT_EQ(defaults.stringForKey("name"), QString("second"));
    EXPECT_FALSE(defaults.objectForKey("bad").isValid());

    ASSERT_FALSE(defaults.setDouble(3.5, "bonjourMergeTimeout").has_value());
    EXPECT_EQ(defaults.doubleForKey("bonjourMergeTimeout"), 3.5);
    // The stored 3.5 hides the registered 2.0, while "name" comes from the registrations alone.
    EXPECT_EQ(defaults.dictionaryRepresentation(),
              QVariantMap({{"bonjourMergeTimeout", 3.5}, {"name", "second"}}));
    // Only what was set reaches the file.
    EXPECT_EQ(readPlistFile(defaults.filePath()), QVariantMap({{"bonjourMergeTimeout", 3.5}}));

    ASSERT_FALSE(defaults.removeObjectForKey("bonjourMergeTimeout").has_value());
    EXPECT_EQ(defaults.doubleForKey("bonjourMergeTimeout"), 2.0);

    // Registrations belong to their object.
    UserDefaults other("com.rizudoza.test.registered");
    EXPECT_FALSE(other.objectForKey("name").isValid());
}

TEST_F(UserDefaultsTest, WritesReplaceTheFileWithMode0600AndLeaveNoTemporaryFile)
{
    UserDefaults defaults("com.rizudoza.zizarid");
    EXPECT_EQ(defaults.filePath(), configDir() + "/com.rizudoza.zizarid.plist");
    const QVariantMap board{{"speakerCabinet", QVariantMap{{"hidden", QVariantList{"x"}}}}};
    ASSERT_FALSE(defaults.setObject(board, "audioBoard").has_value());
    ASSERT_FALSE(defaults.setObject("é ✓", "name").has_value());

    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(defaults.filePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(configDir()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The lock file stays beside the data file; a further name here would be a temporary file left
    // behind.
    EXPECT_EQ(filesInConfigDir(), QStringList({"com.rizudoza.zizarid.plist", "com.rizudoza.zizarid.plist.lock"}));

    // Starts as the wrong format, so that the check below passes only if the parser has set it.
    PropertyListFormat format = PropertyListFormat::XML;
    const QVariant onDisk = PropertyListSerialization::propertyListWithData(readFile(defaults.filePath()), &format);
    EXPECT_EQ(format, PropertyListFormat::Binary);
    EXPECT_EQ(onDisk, QVariantMap({{"audioBoard", board}, {"name", "é ✓"}}));
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheOldFileAndValues)
{
    UserDefaults defaults("com.rizudoza.test.failing");
    ASSERT_FALSE(defaults.setObject("kept", "a").has_value());
    const QByteArray before = readFile(defaults.filePath());

    // A write that runs out of room part-way: the file-size limit stops it after a few bytes.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
    // instead, which the test can look at.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards without privileges. The
    // old size plus 16 bytes has no room for the 4096-byte value: with an old file of 60 bytes,
    // writing stops at 76.
    limited.rlim_cur = rlim_t(before.size() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ErrorOr error = defaults.setObject(QByteArray(4096, 'x'), "big");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The checks wait until the limit and the handler are restored, because a failing ASSERT
    // leaves the test at once.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(error->code(), EFBIG);
    EXPECT_EQ(readFile(defaults.filePath()), before);
    // The value must not linger in memory either, or this object would disagree with the file.
    EXPECT_FALSE(defaults.objectForKey("big").isValid());
    EXPECT_EQ(defaults.stringForKey("a"), QString("kept"));
    EXPECT_EQ(filesInConfigDir(), QStringList({"com.rizudoza.test.failing.plist", "com.rizudoza.test.failing.plist.lock"}));
}

TEST_F(UserDefaultsTest, RefusesValuesThatAreNotPropertyLists)
{
    UserDefaults defaults("com.rizudoza.test.refuse");
    // A bad type at the top, one buried in a list inside a dictionary, and 18446744073709551615,
    // which is too large for a qint64.
    const QVariant bad[] = {QVariant::fromValue(QPoint(1, 2)), QVariantMap{{"k", QVariantList{QVariant::fromValue(QSize())}}},
                            QVariant::fromValue<quint64>(~quint64(0))};
    for (const QVariant &value : bad) {
        const ErrorOr error = defaults.setObject(value, "k");
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->is(NSCocoaErrorDomain, NSPropertyListWriteInvalidError));
    }
    EXPECT_FALSE(QFile::exists(defaults.filePath()));
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyLogsOnceAndIsReplacedOnlyBySettingAValue)
{
    // Static, because a message handler is a plain function pointer and its lambda cannot capture.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtWarningMsg)
            warnings << text;
    });
    // The first has the start of a binary property list with nonsense after it; the second is well
    // formed, but its top level is an array instead of a dictionary.
    const QByteArray cases[] = {
        QByteArray("bplist00 garbage that is not a property list at all........................"),
        PropertyListSerialization::dataWithPropertyList(QVariantList{1, 2}, PropertyListFormat::XML),
    };
    for (const QByteArray &content : cases) {
        warnings.clear();
        UserDefaults defaults("com.rizudoza.test.corrupt");
        writeFile(defaults.filePath(), content);
        EXPECT_FALSE(defaults.objectForKey("a").isValid());
        EXPECT_TRUE(defaults.dictionaryRepresentation().isEmpty());
        EXPECT_EQ(warnings.size(), 1);
        // Removing a key that is not there succeeds without rewriting the file, so the damaged
        // bytes stay as they were and no second warning appears.
        ASSERT_FALSE(defaults.removeObjectForKey("a").has_value());
        EXPECT_EQ(readFile(defaults.filePath()), content);
        EXPECT_EQ(warnings.size(), 1);

        ASSERT_FALSE(defaults.setInteger(7, "a").has_value());
        EXPECT_EQ(readPlistFile(defaults.filePath()), QVariantMap({{"a", qint64(7)}}));
        ASSERT_FALSE(defaults.removePersistentDomainForName(defaults.suiteName()).has_value());
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.first().contains("com.rizudoza.test.corrupt.plist")) << warnings.first().toStdString();
}

TEST_F(UserDefaultsTest, OnlyARegularFileOfATakableSizeIsRead)
{
    // What a process has read in all, from /proc/self/io.
    const auto bytesRead = [] {
        // rchar counts the bytes that the whole process has taken in through read calls. The label
        // "rchar: " is 7 characters long, so for "rchar: 1234" at position 0, with the line break
        // at 11, mid(7, 4) yields 1234. Without the label the answer is -1, which the ASSERT_GE
        // below turns into a failure.
        const QByteArray io = readFile("/proc/self/io");
        const qsizetype at = io.indexOf("rchar: ");
        return at < 0 ? qint64(-1) : io.mid(at + 7, io.indexOf('\n', at) - at - 7).toLongLong();
    };
    // Each entry puts something at the preferences path that a plain read would hang on or not
    // finish cheaply: opening a FIFO waits for a writer, /dev/zero has no end, and the sparse file
    // claims 1073741824 bytes while taking hardly any disk space.
    const struct
    {
        const char *name;
        std::function<void(const QString &path)> make;
    } cases[] = {
        {"a FIFO", [](const QString &path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
        {"a link to /dev/zero", [](const QString &path) { ASSERT_TRUE(QFile::link("/dev/zero", path)); }},
        {"a sparse file of 1 GiB",
         [](const QString &path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_TRUE(file.resize(qint64(1) << 30));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults defaults("com.rizudoza.test.special");
        QDir().mkpath(configDir());
        c.make(defaults.filePath());
        const qint64 before = bytesRead();
        ASSERT_GE(before, 0);

        // Loads on another thread, so that a read which blocks is noticed after 10 seconds instead
        // of hanging the whole run.
        auto load = std::async(std::launch::async, [&] { return defaults.objectForKey("a"); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the blocked reader go so that the test can end.
            QFile writer(defaults.filePath());
            (void)writer.open(QIODevice::WriteOnly);
            // Opening the writing end lets a reader waiting on the FIFO go on, and closing it
            // gives that reader its end of file.
            writer.close();
            load.wait();
            ADD_FAILURE() << "loading the preferences blocked";
            QFile::remove(defaults.filePath());
            continue;
        }
        EXPECT_FALSE(load.get().isValid());
        // The limit is 1 MiB for everything the process read meanwhile, far below the 1 GiB of the
        // sparse file.
        EXPECT_LT(bytesRead() - before, 1 << 20);

        // Setting a value puts a real preferences file in its place.
        ASSERT_FALSE(defaults.setInteger(7, "a").has_value());
        EXPECT_EQ(defaults.integerForKey("a"), 7);
        // isFile() follows links, so isSymLink() is needed to show that the link itself was
        // replaced and not written through.
        EXPECT_TRUE(QFileInfo(defaults.filePath()).isFile() && !QFileInfo(defaults.filePath()).isSymLink());
        ASSERT_FALSE(defaults.removePersistentDomainForName(defaults.suiteName()).has_value());
    }
}

TEST_F(UserDefaultsTest, ReadsNoticeAFileReplacedFromOutside)
{
    UserDefaults defaults("com.rizudoza.audiounit");
    ASSERT_FALSE(defaults.setObject(QVariantMap{{"x", 1}}, "AUConfigs").has_value());
    EXPECT_TRUE(defaults.dictionaryForKey("AUConfigs").has_value());

    // Another process replaces the file as we do, by rename.
    const QString temporary = defaults.filePath() + ".other";
    writeFile(temporary, PropertyListSerialization::dataWithPropertyList(QVariantMap{{"AUPresets", true}},
                                                                         PropertyListFormat::XML));
    // QFile::rename() does not overwrite an existing file, so the old one has to go first.
    ASSERT_TRUE(QFile::remove(defaults.filePath()));
    ASSERT_TRUE(QFile::rename(temporary, defaults.filePath()));
    EXPECT_FALSE(defaults.objectForKey("AUConfigs").isValid());
    EXPECT_EQ(defaults.boolForKey("AUPresets"), true);

    // And removes it.
    ASSERT_TRUE(QFile::remove(defaults.filePath()));
    EXPECT_FALSE(defaults.objectForKey("AUPresets").isValid());

    // Two objects on one domain in this process see each other's writes at once.
    UserDefaults second("com.rizudoza.audiounit");
    ASSERT_FALSE(second.setBool(false, "flag").has_value());
    EXPECT_EQ(defaults.boolForKey("flag"), false);
    // The second change comes right after the read of the first, so a reader that still relied on
    // what it had just loaded would answer false.
    ASSERT_FALSE(second.setBool(true, "flag").has_value());
    EXPECT_EQ(defaults.boolForKey("flag"), true);
}

TEST_F(UserDefaultsTest, PostsDidChangeOnlyWhenAValueChanges)
{
    UserDefaults defaults("com.rizudoza.test.notify");
    UserDefaults other("com.rizudoza.test.notify");
    int posts = 0;
    NotificationObserver observer;
    observer.observe(NSUserDefaultsDidChangeNotification, &defaults, [&](const Notification &n) {
        EXPECT_EQ(n.object, &defaults);
        ++posts;
    });
    ASSERT_FALSE(defaults.setInteger(1, "a").has_value());
    EXPECT_EQ(posts, 1);
    ASSERT_FALSE(defaults.setInteger(1, "a").has_value());
    EXPECT_EQ(posts, 1);
    // A real with the same numeric value is a change of type, and is stored.
    ASSERT_FALSE(defaults.setDouble(1.0, "a").has_value());
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(defaults.objectForKey("a").typeId(), QMetaType::Double);
    ASSERT_FALSE(defaults.removeObjectForKey("a").has_value());
    ASSERT_FALSE(defaults.removeObjectForKey("a").has_value());
    // Only the first removal changes something, so the count goes from 2 to 3 and not to 4.
    EXPECT_EQ(posts, 3);
    // Another object's change is posted with that object.
    ASSERT_FALSE(other.setInteger(2, "b").has_value());
    EXPECT_EQ(posts, 3);
}

TEST_F(UserDefaultsTest, TwoProcessesWritingOneSuiteLoseNothing)
{
    const QString suite = "com.rizudoza.test.shared";
    const int perWriter = 150;
    // Both writers get this path as their last argument. The file appears only once both have
    // started and this process has done its early read.
    const QString go = m_dir.path() + "/go";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", configDir());
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char *prefix : {"first", "second"}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(FOUNDATION_DEFAULTS_WRITER, {suite, prefix, QString::number(perWriter), go});
        ASSERT_TRUE(process->waitForStarted());
        writers.push_back(std::move(process));
    }
    UserDefaults defaults(suite);
    // Read early so that what this object holds goes stale while the others write.
    defaults.objectForKey("first0");
    writeFile(go, "go");
    for (int i = 0; i < perWriter; ++i)
        ASSERT_FALSE(defaults.setInteger(i, QString("own%1").arg(i)).has_value());
    for (auto &process : writers) {
        ASSERT_TRUE(process->waitForFinished(60000));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
    }
    const QVariantMap all = defaults.dictionaryRepresentation();
    // Three writers with 150 distinct keys each make 450; a writer that saved a stale copy over
    // the others' entries would leave fewer.
    EXPECT_EQ(all.size(), 3 * perWriter);
    for (const char *prefix : {"first", "second", "own"})
        for (int i = 0; i < perWriter; ++i)
            EXPECT_EQ(defaults.integerForKey(QString("%1%2").arg(prefix).arg(i)), i) << prefix << i;
    // Nothing was registered on this object, so its dictionary must equal the file exactly.
    EXPECT_EQ(readPlistFile(defaults.filePath()), all);
}

TEST_F(UserDefaultsTest, FolderComesFromXdgConfigHomeElseHome)
{
    EXPECT_EQ(UserDefaults("a.b").filePath(), configDir() + "/a.b.plist");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    // A relative XDG_CONFIG_HOME counts as unset, so the folder falls back to .config under HOME,
    // just as it does without the variable below.
    qputenv("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(UserDefaults("a.b").filePath(), m_dir.path() + "/.config/a.b.plist");
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDefaults("a.b").filePath(), m_dir.path() + "/.config/a.b.plist");
    qputenv("HOME", savedHome);
}

TEST_F(UserDefaultsTest, StandardDefaultsUseTheApplicationDomainAndDomainsCanBeRemoved)
{
    UserDefaults::setStandardUserDefaultsDomain("com.rizudoza.foundation-tests");
    UserDefaults &standard = UserDefaults::standardUserDefaults();
    EXPECT_EQ(&standard, &UserDefaults::standardUserDefaults());
    EXPECT_EQ(standard.suiteName(), "com.rizudoza.foundation-tests");
    EXPECT_EQ(standard.filePath(), configDir() + "/com.rizudoza.foundation-tests.plist");

    UserDefaults suite("com.rizudoza.audiounit");
    ASSERT_FALSE(suite.setObject(QVariantMap{{"uid", 1}}, "AUConfigs").has_value());
    EXPECT_EQ(standard.persistentDomainForName("com.rizudoza.audiounit").value("AUConfigs"), QVariantMap({{"uid", 1}}));
    ASSERT_FALSE(standard.removePersistentDomainForName("com.rizudoza.audiounit").has_value());
    EXPECT_FALSE(QFile::exists(suite.filePath()));
    EXPECT_FALSE(suite.objectForKey("AUConfigs").isValid());
    // Removing a domain that has no file counts as success.
    EXPECT_FALSE(standard.removePersistentDomainForName("com.rizudoza.absent").has_value());
}

TEST(UserDefaultsDeathTest, DomainNamesMustBeFileNames)
{
    // EXPECT_DEATH runs the statement in a child process and matches the text against its error
    // output. The first name would climb out of the configuration folder; the second is empty.
    EXPECT_DEATH(UserDefaults("../escape"), "Invalid parameter not satisfying");
    EXPECT_DEATH(UserDefaults(""), "Invalid parameter not satisfying");
}
