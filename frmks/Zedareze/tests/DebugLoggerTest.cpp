/*
 * Checks the shared audio unit logger by capturing stderr and comparing the exact bytes written,
 * first with the logger off and then with it on. It also switches the logger through its active
 * flag, reads the same state back from the debug centre, and checks how values of several types
 * become text. The logger is one object for the whole process, so its state carries over from test
 * to test. The first test expects to find it off, and a test that switches it on switches it off
 * again before it ends.
 */
#include "Logging/KSAUDebugLogger.h"

#include "StderrCapture.h"
#include "virirez/FNDebugCenter.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

TEST(DebugLoggerTest, WritesBracketedLinesOnlyWhileEnabled)
{
    const std::shared_ptr<KSAUDebugLogger> logger = KSAUDebugLogger::sharedLogger();
    EXPECT_EQ(logger, KSAUDebugLogger::sharedLogger());
    EXPECT_EQ(logger->debuggerName(), QStringLiteral("Audio Unit"));
    EXPECT_FALSE(logger->samplerEnabled());
    EXPECT_FALSE(logger->isActive());
    {
        StderrCapture capture;
        logger->logMessage(QStringLiteral("not written"));
        KSAUDebugLog(42);
        EXPECT_EQ(capture.text(), QByteArray());
    }
    logger->activate();
    EXPECT_TRUE(logger->enabled());
    {
        StderrCapture capture;
        logger->logMessage(QStringLiteral("first"));
        KSAUDebugLog(QStringLiteral("second"));
        KSAUDebugLog(2.5);
        EXPECT_EQ(capture.text(), QByteArray("[Audio Unit] first\n[Audio Unit] second\n[Audio Unit] 2.5\n"));
    }
    logger->setEnabled(false);
    // The sampler flag is separate from the enabled flag, so it can be set while logging is off.
    logger->setSamplerEnabled(true);
    EXPECT_TRUE(logger->samplerEnabled());
}

TEST(DebugLoggerTest, TheChannelSwitchedOnInTheDebugCentreWritesAndActiveFollowsIt)
{
    const std::shared_ptr<KSAUDebugLogger> logger = KSAUDebugLogger::sharedLogger();
    logger->setActive(true);
    EXPECT_TRUE(logger->isActive());
    // The debug centre knows the channel by the logger's debuggerName(), so both must use the same
    // string.
    EXPECT_TRUE(FNDebugCenter::sharedCenter().isDebuggerActive(QStringLiteral("Audio Unit")));
    {
        StderrCapture capture;
        logger->logMessage(QStringLiteral("via the centre"));
        EXPECT_EQ(capture.text(), QByteArray("[Audio Unit] via the centre\n"));
    }
    logger->setActive(false);
    EXPECT_FALSE(logger->isActive());
}

TEST(DebugLoggerTest, ValuesAreFormattedWhetherOrNotTheyAreWritten)
{
    EXPECT_EQ(KSAUDebugDescription(QStringLiteral("text")), QStringLiteral("text"));
    EXPECT_EQ(KSAUDebugDescription(7), QStringLiteral("7"));
    EXPECT_EQ(KSAUDebugDescription(QStringList{QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("QList(a, b)"));
    // The line break is added when a line is written and is not part of the description; otherwise
    // the captured lines would end in two.
    EXPECT_FALSE(KSAUDebugDescription(QStringLiteral("x")).endsWith(QLatin1Char('\n')));
}

} // namespace
