// The login item: an autostart entry that the desktop's own validator accepts, that starts the
// program it names (a path with spaces, quotes and a dollar sign included), and that goes again.

#include "virirez/FNDesktopEntry.h"
#include "virirez/FNLoginItem.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

class LoginItem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(config.isValid());
        saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved); }

    QTemporaryDir config;
    QByteArray saved;
};

} // namespace

TEST_F(LoginItem, EntryAppearsStartsTheProgramAndGoes)
{
    const QString programs[] = {
        QStringLiteral("/usr/bin/davudov-ovuraruza"),
        QStringLiteral("/home/a user/My \"Apps\"/$HOME/back\\slash/100%/davudov-ovuraruza"),
    };
    for (const QString &program : programs) {
        SCOPED_TRACE(program.toStdString());
        FNLoginItem item(QStringLiteral("com.rizudoza.DezovurOdarazar"), QStringLiteral("Davudov Ovuraruza"), program);
        EXPECT_EQ(item.path(), config.path() + QStringLiteral("/autostart/com.rizudoza.DezovurOdarazar.desktop"));
        EXPECT_FALSE(item.isEnabled());

        ASSERT_FALSE(item.setEnabled(true));
        EXPECT_TRUE(QFile::exists(item.path()));
        EXPECT_TRUE(item.isEnabled());
        QProcess validate;
        validate.start(QStringLiteral("desktop-file-validate"), {item.path()});
        ASSERT_TRUE(validate.waitForFinished(30000)) << "desktop-file-validate did not run";
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
        const auto entry = FNDesktopEntry::read(item.path());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->execArguments().join(QLatin1Char('|')).toStdString(), program.toStdString());
        EXPECT_EQ(entry->name, QStringLiteral("Davudov Ovuraruza"));

        // Written twice, still one entry.
        ASSERT_FALSE(item.setEnabled(true));
        EXPECT_EQ(QDir(FNLoginItem::autostartFolder()).entryList(QDir::Files).size(), 1);

        ASSERT_FALSE(item.setEnabled(false));
        EXPECT_FALSE(QFile::exists(item.path()));
        EXPECT_FALSE(item.isEnabled());
        // Removing what is not there is no error.
        EXPECT_FALSE(item.setEnabled(false));
    }
}

TEST_F(LoginItem, AnEntrySwitchedOffByTheDesktopCountsAsOff)
{
    FNLoginItem item(QStringLiteral("org.example.Zz"), QStringLiteral("Zz"), QStringLiteral("/usr/bin/zz"));
    ASSERT_FALSE(item.setEnabled(true));
    QFile file(item.path());
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(item.isEnabled());
    // Switching it on again writes a live entry over it.
    ASSERT_FALSE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
}
