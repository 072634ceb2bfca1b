// Calls staged for a page: held until its document is ready, dropped with a document that is
// replaced, and their arguments never able to break out of the call; and where the engine cannot be
// loaded or started, a view that says why.
#include "RecordingWebView.h"
#include "TestEnv.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include <unistd.h>

namespace {

/// Runs this test program again for the one test `name` in `environment`; it must pass.
void expectPassesRunAgain(const QString &name, const QProcessEnvironment &environment)
{
    QProcess self;
    self.setProcessEnvironment(environment);
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + name});
    ASSERT_TRUE(self.waitForFinished(60000));
    const QByteArray output = self.readAll();
    EXPECT_EQ(self.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace

TEST(WebView, CallArgumentsAreJsonEncoded)
{
    struct Case
    {
        const char *name;
        QVariantList arguments;
        QString script;
    };
    const Case cases[] = {
        {"no argument", {}, "ns.fn()"},
        {"plain text", {QStringLiteral("zizarid")}, R"(ns.fn("zizarid"))"},
        {"quotes and a closing call", {QStringLiteral("a'); alert(1); ('")}, R"(ns.fn("a'); alert(1); ('"))"},
        {"double quote, backslash, line break", {QStringLiteral("x\"\\\ny")}, R"(ns.fn("x\"\\\ny"))"},
        {"several of several types", {QStringLiteral("a"), 2, true}, R"(ns.fn("a",2,true))"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WebView::scriptForCall(QStringLiteral("ns.fn"), c.arguments), c.script) << c.name;
}

TEST(WebView, StagedCallsWaitForTheDocumentAndDieWithIt)
{
    RecordingWebView view;
    view.load(QUrl(QStringLiteral("qrc:/a.html")), QStringLiteral("var pre = 1;"));
    view.stageJavaScriptMethod(QStringLiteral("f"), {1});
    view.stageJavaScriptMethod(QStringLiteral("g"), {2});
    EXPECT_TRUE(view.scripts.isEmpty()) << "nothing runs before the document is ready";

    // A page replaced before it was ready takes its calls with it.
    view.load(QUrl(QStringLiteral("qrc:/b.html")), {});
    view.stageJavaScriptMethod(QStringLiteral("h"), {3});
    view.finishLoading();
    EXPECT_EQ(view.scripts, QStringList({"h(3)"}));

    // Once ready, a call runs at once.
    view.stageJavaScriptMethod(QStringLiteral("i"), {});
    EXPECT_EQ(view.scripts, QStringList({"h(3)", "i()"}));

    // A failed load runs nothing that was staged for it.
    view.load(QUrl(QStringLiteral("qrc:/missing.html")), {});
    view.stageJavaScriptMethod(QStringLiteral("j"), {});
    view.finishLoading(false);
    view.load(QUrl(QStringLiteral("qrc:/c.html")), {});
    view.finishLoading();
    EXPECT_EQ(view.scripts, QStringList({"h(3)", "i()"}));
}

// Without the engine's module beside the view's library (a broken install), a view still comes:
// it says why in its widget, and every page it is asked for fails to load with that reason, later
// as the engine's pages do, which its window reports as it would any page's error. The test runs
// itself again with a copy of the view's library alone in a folder of its own, found first
// through the library path.
TEST(WebView, WithoutItsEngineModuleEveryPageFailsWithTheReason)
{
    if (qEnvironmentVariableIsSet("ZZ_WEBVIEW_WITHOUT_ENGINE")) {
        const std::unique_ptr<WebView> view = WebView::create();
        ASSERT_TRUE(view);
        auto *label = qobject_cast<QLabel *>(view->widget());
        ASSERT_NE(label, nullptr) << "the engine's view came all the same";
        EXPECT_TRUE(label->text().startsWith(QStringLiteral("The web engine could not be loaded"))) << label->text().toStdString();
        std::vector<std::pair<bool, QString>> finished;
        QObject::connect(view.get(), &WebView::loadFinished, [&](const QUrl &, bool ok, const QString &why) {
            finished.emplace_back(ok, why);
        });
        view->stageJavaScriptMethod(QStringLiteral("ns.fn"), {1});
        view->load(QUrl(QStringLiteral("qrc:/page.html")), QString());
        EXPECT_TRUE(finished.empty()) << "reported inside the call to load";
        ASSERT_TRUE(testenv::waitUntil([&] { return !finished.empty(); }, std::chrono::seconds(5)));
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_FALSE(finished[0].first);
        EXPECT_EQ(finished[0].second, label->text());
        EXPECT_FALSE(view->isDocumentReady());
        return;
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString library = QStringLiteral("libplatform_webkit.so");
    ASSERT_TRUE(QFile::copy(testenv::binaryDir() + QStringLiteral("/lib/") + library, folder.filePath(library)));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZZ_WEBVIEW_WITHOUT_ENGINE"), QStringLiteral("1"));
    const QString searched = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       searched.isEmpty() ? folder.path() : folder.path() + QLatin1Char(':') + searched);
    expectPassesRunAgain(QStringLiteral("WebView.WithoutItsEngineModuleEveryPageFailsWithTheReason"), environment);
}

// The engine ends the whole process when its page process is not where the setting names it: the
// view says so instead, and its pages fail, so that the program goes on without them.
TEST(WebView, WithoutTheEnginesPageProcessEveryPageFailsWithTheReason)
{
    qputenv("QTWEBENGINEPROCESS_PATH", "/nonexistent/QtWebEngineProcess");
    const std::unique_ptr<WebView> view = WebView::create();
    qunsetenv("QTWEBENGINEPROCESS_PATH");
    ASSERT_TRUE(view);
    std::vector<std::pair<bool, QString>> finished;
    QObject::connect(view.get(), &WebView::loadFinished, [&](const QUrl &, bool ok, const QString &why) {
        finished.emplace_back(ok, why);
    });
    view->load(QUrl::fromLocalFile(testenv::tempDir() + QStringLiteral("/page.html")), QString());
    ASSERT_TRUE(testenv::waitUntil([&] { return !finished.empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(finished[0].first);
    EXPECT_TRUE(finished[0].second.contains(QStringLiteral("/nonexistent/QtWebEngineProcess"))) << finished[0].second.toStdString();
}

// A program started with another group's rights (setgid) keeps the engine's sandbox, which refuses
// it by ending the process: no engine view is made, and the view says why. The test runs itself
// again with its real group changed, its effective one kept.
TEST(WebView, StartedWithAnotherGroupsRightsEveryPageFailsWithTheReason)
{
    if (qEnvironmentVariableIsSet("ZZ_WEBVIEW_MIXED_IDS")) {
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
        qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        ASSERT_EQ(::setresgid(65534, ::getegid(), ::getegid()), 0) << "the test needs root";
        const std::unique_ptr<WebView> view = WebView::create();
        auto *label = qobject_cast<QLabel *>(view->widget());
        ASSERT_NE(label, nullptr) << "the engine's view came all the same";
        EXPECT_TRUE(label->text().contains(QStringLiteral("another user's or group's rights"))) << label->text().toStdString();
        EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"));
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZZ_WEBVIEW_MIXED_IDS"), QStringLiteral("1"));
    expectPassesRunAgain(QStringLiteral("WebView.StartedWithAnotherGroupsRightsEveryPageFailsWithTheReason"), environment);
}
