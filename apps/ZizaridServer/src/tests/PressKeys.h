#pragma once
// Key presses on the tests' virtual X display, made with xdotool as a user's keyboard would make
// them ("ctrl+alt+p", "Num_Lock").

#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

inline void pressKeys(const QString &keys)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
    ASSERT_TRUE(xdotool.waitForFinished(10000)) << qPrintable(keys);
    ASSERT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().constData();
}
