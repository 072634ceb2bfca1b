// The engine's view itself: it starts and shows a local page whoever runs the program, root
// included (where the engine would end the process unless its sandbox is switched off), follows
// no link away from the program's own pages, and a page whose process dies fails as a load does,
// the program going on.
#include "TestEnv.h"
#include "webkit/WebView.h"

#include <QDir>
#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Finished
{
    QUrl url;
    bool ok = false;
    QString why;
};

/// The page processes the engine started for this program (children of its helper's zygote).
std::vector<pid_t> pageProcesses()
{
    auto parentOf = [](pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0)
                return pid_t(std::stol(line.substr(5)));
        return pid_t(0);
    };
    std::vector<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!command.open(QIODevice::ReadOnly) || !command.readAll().contains("--type=renderer"))
            continue;
        for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

} // namespace

TEST(WebEngineView, ShowsALocalPageWhoeverRunsItFollowsNoLinkOutAndFailsWhenItsPageProcessDies)
{
    // As a user starts the program: no switch for the engine's sandbox (this test runs as root).
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const QString folder = testenv::tempDir();
    QFile page(folder + QStringLiteral("/page.html"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<html><body><p id=\"p\">local</p></body></html>");
    page.close();

    const std::unique_ptr<WebView> view = WebView::create();
    ASSERT_TRUE(view);
    std::vector<Finished> finished;
    QObject::connect(view.get(), &WebView::loadFinished, [&](const QUrl &url, bool ok, const QString &why) {
        finished.push_back({url, ok, why});
    });
    view->widget()->resize(400, 300);
    view->widget()->show();
    const QUrl local = QUrl::fromLocalFile(page.fileName());
    view->load(local, QString());
    ASSERT_TRUE(testenv::waitUntil([&] { return !finished.empty(); }, 60s)) << "the engine never answered";
    ASSERT_TRUE(finished.back().ok) << finished.back().why.toStdString();
    EXPECT_TRUE(view->isDocumentReady());

    // A link out of the program's pages is not followed, and the page shown stays as it was: no
    // page from the network loads, or fails to, and nothing is reported.
    finished.clear();
    view->evaluateJavaScript(QStringLiteral("location.href = 'http://127.0.0.1:9/';"));
    testenv::waitUntil([&] { return !finished.empty(); }, 3s);
    for (const Finished &f : finished)
        ADD_FAILURE() << "a load was reported: " << f.url.toString().toStdString() << " " << f.why.toStdString();
    EXPECT_TRUE(view->isDocumentReady());

    // The page's process dies: that is the page failing, and the program goes on.
    std::vector<pid_t> processes;
    ASSERT_TRUE(testenv::waitUntil([&] { return !(processes = pageProcesses()).empty(); }, 10s)) << "no page process found";
    finished.clear();
    for (pid_t pid : processes)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(testenv::waitUntil([&] { return !finished.empty(); }, 20s)) << "the page's end was not reported";
    EXPECT_FALSE(finished.front().ok);
    EXPECT_TRUE(finished.front().why.contains(QStringLiteral("process"))) << finished.front().why.toStdString();
    EXPECT_FALSE(view->isDocumentReady());
}
