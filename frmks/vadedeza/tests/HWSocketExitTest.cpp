// A socket whose last owner goes while the application object is being destroyed (a queued call
// that never ran) must not stop the program from ending.

#include <QProcess>

#include <gtest/gtest.h>

TEST(HWSocketAtExit, ASocketReleasedWhileTheApplicationIsDestroyedLetsTheProgramEnd)
{
    QProcess helper;
    helper.start(QStringLiteral(ZZ_SOCKET_EXIT_HELPER), {});
    ASSERT_TRUE(helper.waitForStarted(10000));
    const bool ended = helper.waitForFinished(20000);
    if (!ended) {
        helper.kill();
        helper.waitForFinished(5000);
    }
    ASSERT_TRUE(ended) << "the program did not end within 20 s";
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
    const QByteArray output = helper.readAllStandardOutput();
    EXPECT_TRUE(output.contains("ended")) << output.toStdString();
    EXPECT_FALSE(output.contains("the queued call ran")) << "the call was to stay queued";
}
