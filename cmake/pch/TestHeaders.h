// The common headers and what nearly every test includes besides.
#pragma once
#include "CommonHeaders.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if __has_include(<QString>)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#endif
