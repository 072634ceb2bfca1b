/*
 * Checks how an application is recognised from a desktop entry, an executable or a stored property
 * list, and how entries and support folders are found. The fixture builds a small tree of data
 * folders and a bin folder, then points the environment at it, so that lookups by id or by program
 * name meet known files. Some tests move, remove or add files and ask again, so the answers must
 * follow the disk as it is then. The Exec splitting and the machine name need no such tree and are
 * tested without the fixture.
 */
#include "virirez/FNApplicationInfo.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNDesktopEntry.h"
#include "virirez/FNSystem.h"

#include <TestEnv.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Makes the parent folders first, because opening a QFile creates none. A failed ASSERT here
// leaves only this helper: the failure is recorded, but the calling test goes on without the file.
// With executable set, the permissions become read, write and execute for the owner alone.
void writeFile(const QString &path, const QByteArray &contents, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
    file.close();
    if (executable)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A private desktop: a data home and one system data folder with entries, and a bin folder on PATH.
class Applications : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own numbered folder, since nothing deletes the files of the one
        // before: the first works in "/1", the second in "/2".
        root = testenv::tempDir() + "/" + QString::number(++s_count);
        home = root + "/home-data";
        system = root + "/system-data";
        bin = root + "/bin";
        // The order counts: TearDown restores by index, and the new PATH below is built from
        // saved[2].
        saved = {qgetenv("XDG_DATA_HOME"), qgetenv("XDG_DATA_DIRS"), qgetenv("PATH")};
        qputenv("XDG_DATA_HOME", home.toUtf8());
        // The relative folder is there to be dropped: EntriesByIdFollowPrecedenceAndHiddenEntries
        // expects just the home and system folders back.
        qputenv("XDG_DATA_DIRS", (system + ":relative/ignored").toUtf8());
        // The private bin folder comes first, so a bare "tool" or "player" resolves to the scripts
        // written below before anything installed on the machine.
        qputenv("PATH", bin.toUtf8() + ":" + saved[2]);

        writeFile(bin + "/player", "#!/bin/sh\n", true);
        writeFile(bin + "/tool", "#!/bin/sh\n", true);
        writeFile(bin + "/lonely", "#!/bin/sh\n", true);
        // Has a comment line, a translated name, a quoted program with a field code, and a second
        // group whose Name must not replace "Player".
        writeFile(home + "/applications/org.example.Player.desktop",
                  "# comment\n[Desktop Entry]\nType=Application\nName=Player\nName[de]=Spieler\n"
                  "Exec=\"" + bin.toUtf8() + "/player\" --flag %U\nIcon=player-icon\n"
                  "[Desktop Action New]\nName=Not this one\n");
        // Covers three things at once: a sub-folder that becomes part of the id, the escape \s for
        // a space, and a program without a path that must be found through PATH.
        writeFile(system + "/applications/vendor/tool.desktop",
                  "[Desktop Entry]\nType=Application\nName=Vendor\\sTool\nExec=tool %f\n");
        // Same id as the entry in the data home. The different name shows which of the two was
        // read.
        writeFile(system + "/applications/org.example.Player.desktop",
                  "[Desktop Entry]\nType=Application\nName=System Copy\nExec=player\n");
        writeFile(system + "/applications/org.example.Gone.desktop",
                  "[Desktop Entry]\nType=Application\nName=Gone\nExec=tool\n");
        // Hides the usable system entry of the same id: the lookup has to stop here and not fall
        // through to the system folder.
        writeFile(home + "/applications/org.example.Gone.desktop", "[Desktop Entry]\nHidden=true\n");
        writeFile(system + "/applications/org.example.Link.desktop",
                  "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.invalid/\n");
    }
    // The environment and the default locale belong to the whole process. Without this, the German
    // locale set by ReferenceToADesktopEntry would change the names later tests read.
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", saved[0]);
        qputenv("XDG_DATA_DIRS", saved[1]);
        qputenv("PATH", saved[2]);
        QLocale::setDefault(QLocale::c());
    }

    QString root, home, system, bin;
    QList<QByteArray> saved;
    // Static because GoogleTest makes a new fixture object for each test; a plain member would
    // start again at 0.
    static inline int s_count = 0;
};

TEST_F(Applications, ReferenceToADesktopEntry)
{
    const QString path = home + "/applications/org.example.Player.desktop";
    auto reference = FNApplicationReference::applicationReferenceWithPath(path);
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->path(), path);
    EXPECT_EQ(reference->bundleID(), "org.example.Player");
    EXPECT_EQ(reference->displayName(), "Player");
    // Only the program is left of the Exec line: the quotes, "--flag" and "%U" are gone.
    EXPECT_EQ(reference->executablePath(), bin + "/player");
    EXPECT_EQ(reference->iconName(), "player-icon");
    ASSERT_TRUE(reference->fileRef());
    EXPECT_EQ(reference->fileRef()->path(), path);

    // An entry in a sub-folder takes its folder into the id; escapes in values are undone.
    auto tool = FNApplicationReference::applicationReferenceWithPath(system + "/applications/vendor/tool.desktop");
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->bundleID(), "vendor-tool");
    EXPECT_EQ(tool->displayName(), "Vendor Tool");
    EXPECT_EQ(tool->executablePath(), bin + "/tool");

    // The name is chosen when the reference is made, so a new one is asked for. Name[de] serves
    // de_DE through its language alone.
    QLocale::setDefault(QLocale("de_DE"));
    EXPECT_EQ(FNApplicationReference::applicationReferenceWithPath(path)->displayName(), "Spieler");
}

TEST_F(Applications, ReferenceToAnExecutableTakesItsEntrysIdentity)
{
    // Both Player entries run this file, one by its full path and one as "player" through PATH, so
    // precedence has to decide. The reference keeps the executable's path and takes only id and
    // name from the entry.
    auto player = FNApplicationReference::applicationReferenceWithPath(bin + "/player");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->path(), bin + "/player");
    EXPECT_EQ(player->bundleID(), "org.example.Player");
    EXPECT_EQ(player->displayName(), "Player") << "the data home's entry wins over the system copy";

    // No entry runs this program, so its file name serves as both id and name.
    auto lonely = FNApplicationReference::applicationReferenceWithPath(bin + "/lonely");
    ASSERT_TRUE(lonely);
    EXPECT_EQ(lonely->bundleID(), "lonely");
    EXPECT_EQ(lonely->displayName(), "lonely");
}

TEST_F(Applications, NoReferenceToWhatIsNotAnApplication)
{
    writeFile(root + "/notes.txt", "text");
    // Each is refused for its own reason: no such file, a folder, a file that is not executable,
    // an entry of type Link, and an empty path.
    const QString paths[] = {
        root + "/missing.desktop", root, root + "/notes.txt",
        system + "/applications/org.example.Link.desktop", QString(),
    };
    for (const QString &path : paths)
        EXPECT_FALSE(FNApplicationReference::applicationReferenceWithPath(path)) << path.toStdString();
    for (const QVariant &plist : {QVariant(), QVariant("a string"), QVariant(QVariantMap{}),
                                  QVariant(QVariantMap{{"displayName", "only a name"}})})
        EXPECT_FALSE(FNApplicationReference::applicationReferenceWithPlistRepresentation(plist));
}

TEST_F(Applications, PlistRoundTripFollowsAMovedApplicationAndKeepsAMissingOne)
{
    const QString original = system + "/applications/vendor/tool.desktop";
    auto reference = FNApplicationReference::applicationReferenceWithPath(original);
    ASSERT_TRUE(reference);
    // Taken while the entry is still in its first place; the same value is read again after the
    // move and after the removal.
    const QVariant plist = reference->plistRepresentation();
    auto back = FNApplicationReference::applicationReferenceWithPlistRepresentation(plist);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *reference);
    // Equal references must hash alike, or a QSet or QHash would miss them.
    EXPECT_EQ(qHash(*back), qHash(*reference));
    EXPECT_EQ(back->displayName(), reference->displayName());

    // Moved: found again by its id.
    const QString moved = home + "/applications/vendor-tool.desktop";
    QDir().mkpath(home + "/applications");
    ASSERT_TRUE(QFile::rename(original, moved));
    // The stored path is gone by now. The id still matches, as "vendor/tool.desktop" and
    // "vendor-tool.desktop" both give "vendor-tool".
    auto relocated = FNApplicationReference::applicationReferenceWithPlistRepresentation(plist);
    ASSERT_TRUE(relocated);
    EXPECT_EQ(relocated->path(), moved);
    EXPECT_EQ(relocated->bundleID(), "vendor-tool");

    // Gone: the stored identity stays, so the user can be told what is missing.
    ASSERT_TRUE(QFile::remove(moved));
    auto missing = FNApplicationReference::applicationReferenceWithPlistRepresentation(plist);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, *reference);
    EXPECT_EQ(missing->displayName(), "Vendor Tool");
    EXPECT_FALSE(missing->fileRef());
    EXPECT_TRUE(missing->executablePath().isEmpty());
    // Storing the reference again while the application is missing loses nothing, so it can still
    // be found if it returns.
    EXPECT_EQ(missing->plistRepresentation(), plist);
}

TEST_F(Applications, EntriesByIdFollowPrecedenceAndHiddenEntries)
{
    EXPECT_EQ(FNURLForApplicationOnBootVolume("vendor-tool").toLocalFile(),
              system + "/applications/vendor/tool.desktop");
    // The id may also be given with its ".desktop" ending.
    EXPECT_EQ(FNURLForApplicationOnBootVolume("org.example.Player.desktop").toLocalFile(),
              home + "/applications/org.example.Player.desktop");
    EXPECT_TRUE(FNURLForApplicationOnBootVolume("org.example.Gone").isEmpty()) << "hidden in the data home";
    EXPECT_TRUE(FNURLForApplicationOnBootVolume("org.example.Nothing").isEmpty());
    EXPECT_TRUE(FNURLForApplicationOnBootVolume("").isEmpty());
    // The order is the precedence: the data home comes before the system folder.
    EXPECT_EQ(FNXDGDataDirs(), (QStringList{home, system}));
}

TEST(DesktopEntryExec, ArgumentsTable)
{
    // Without the C++ escapes the third line reads sh -c "echo \"hi\" \$HOME": the quoted part
    // stays one argument and loses its backslashes. Field codes such as %U vanish, %% becomes %,
    // and an empty pair of quotes still counts as an argument.
    const std::pair<QString, QStringList> cases[] = {
        {"player --flag %U", {"player", "--flag"}},
        {"\"/opt/My App/run\" %f", {"/opt/My App/run"}},
        {"sh -c \"echo \\\"hi\\\" \\$HOME\"", {"sh", "-c", "echo \"hi\" $HOME"}},
        {"tool 100%%", {"tool", "100%"}},
        {"\"/opt/100%%/run\"", {"/opt/100%/run"}},
        {"  spaced   out  ", {"spaced", "out"}},
        {"\"\" empty", {"", "empty"}},
    };
    for (const auto &[exec, expected] : cases) {
        FNDesktopEntry entry;
        entry.exec = exec;
        EXPECT_EQ(entry.execArguments(), expected) << exec.toStdString();
    }
}

TEST_F(Applications, SupportFoldersAndFileChecks)
{
    const QString name = QCoreApplication::applicationName();
    const QString user = FNAbsolutePathOfUserApplicationSupportFolder();
    EXPECT_EQ(user, home + "/" + name);
    // SetUp makes no such folder, so asking for the path has created it.
    EXPECT_TRUE(FNDirectoryExistsAtPath(user));
    EXPECT_EQ(QFileInfo(user).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    EXPECT_EQ(FNAbsolutePathOfProductApplicationSupportFolder(), system + "/" + name) << "where it would be";
    // Making a sub-folder brings the product's folder into being; the answer must be the same as
    // before it existed.
    QDir().mkpath(system + "/" + name + "/RemoteControl");
    EXPECT_EQ(FNAbsolutePathOfProductApplicationSupportFolder(), system + "/" + name);

    EXPECT_TRUE(FNDirectoryExistsAtPath(system));
    EXPECT_FALSE(FNNonDirectoryExistsAtPath(system));
    EXPECT_TRUE(FNNonDirectoryExistsAtPath(bin + "/tool"));
    EXPECT_FALSE(FNDirectoryExistsAtPath(bin + "/tool"));
    // For a missing path both checks say no, so neither can stand in for the negation of the
    // other.
    EXPECT_FALSE(FNDirectoryExistsAtPath(root + "/nothing"));
    EXPECT_FALSE(FNNonDirectoryExistsAtPath(root + "/nothing"));
    EXPECT_FALSE(FNNonDirectoryExistsAtPath(""));
}

TEST(ApplicationInfo, MachineNameIsTheHostName)
{
    // The zeroed array and the size less one keep a final zero byte, because gethostname need not
    // terminate a name it cuts short.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(FNApplicationInfo::machineName(), QString::fromLocal8Bit(name));
}

} // namespace
