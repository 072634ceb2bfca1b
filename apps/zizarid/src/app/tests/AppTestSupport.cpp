/*
 * Supports tests that run the application controller over fakes. Most of the fakes append what
 * they are asked to a log that the test owns, so a test can check the order of calls as well as
 * their results. The harness wires a controller to real windows and a fake board, then launches
 * it; its destructor undoes that in a fixed order. The remaining helpers isolate preferences,
 * write scripts and launchers, and read back menus, button names, window titles and standard
 * error.
 */
#include "AppTestSupport.h"

#include "TestEnv.h"
#include "app/CWApplicationWindows.h"
#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "virirez/FNAppController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace apptest {

QAction *itemIn(const QMenu *menu, const QString &text)
{
    // A null menu becomes an empty list, so callers can pass on a lookup that failed. The match is
    // exact and the first one wins.
    for (QAction *item : menu ? menu->actions() : QList<QAction *>())
        if (item->text() == text)
            return item;
    return nullptr;
}

QAction *speakerItem(CWAppController &controller, const QString &name)
{
    QMenu *menu = controller.statusItemMenu();
    controller.menuNeedsUpdate(menu);
    return itemIn(menu, name);
}

std::shared_ptr<CWSpeaker> speakerNamed(CWAppController &controller, const QString &name)
{
    if (auto cabinet = controller.speakerCabinet())
        for (const auto &speaker : cabinet->allSpeakers())
            if (speaker->displayName() == name)
                return speaker;
    return nullptr;
}

void resetPreferences()
{
    // A static initialiser runs once per process, so the folder and the defaults domain are fixed
    // by the first call. Later calls only empty the domain again.
    static const bool isolated = [] {
        // Before the first use of the application's defaults: a folder of this run's own.
        const QString dir = testenv::tempDir();
        qputenv("XDG_CONFIG_HOME", (dir + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (dir + "/data").toUtf8());
        UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.Zizarid.tests"));
        return true;
    }();
    Q_UNUSED(isolated);
    UserDefaults &defaults = UserDefaults::standardUserDefaults();
    defaults.removePersistentDomainForName(defaults.suiteName());
    defaults.synchronize();
    // The alert runner is static and would otherwise carry over from one test to the next.
    FNAppController::setAlertRunner({});
}

QString writeScript(const QString &path, const QString &body)
{
    QFile script(path);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n" + body.toUtf8());
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString writeDesktopEntry(const QString &id, const QString &name, const QString &exec)
{
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + "/applications";
    QDir().mkpath(folder);
    const QString path = folder + "/" + id + ".desktop";
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The two-argument arg() fills both places in one pass, so a "%2" inside the name is kept as
    // text and not replaced by the command.
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
    return path;
}

FakeSpeaker::FakeSpeaker(QString name, unsigned type, std::uint32_t state) : m_name(std::move(name)), m_type(type)
{
    // mState belongs to the base class, so it cannot go in the initialiser list; assigning it
    // directly also bypasses setSpeakerState.
    mState = state;
}

std::shared_ptr<FakeSpeaker> FakeCabinet::add(const QString &name, unsigned type, std::uint32_t state)
{
    // The cabinet and the caller share the speaker, so a test can change it after the controller
    // has seen it.
    auto speaker = std::make_shared<FakeSpeaker>(name, type, state);
    speakers << speaker;
    return speaker;
}

FakeBoard::FakeBoard(QStringList &log, std::optional<QVariantMap> stored) : m_log(log), representation(std::move(stored))
{
    // Looks at the member because the parameter has already been moved from.
    m_log << (representation ? "board made from stored" : "board made fresh");
}

QVariantMap FakeBoard::plistRepresentation() const
{
    // Logged before the throw, so a failed attempt to store still shows in the log.
    m_log << "board plistRepresentation";
    if (throwOnStore)
        throw std::runtime_error("cannot store");
    return {{"fake", "board"}};
}

void FakeBoard::setSourceTarget(std::shared_ptr<CWAudioTarget> t)
{
    m_log << "board setSourceTarget";
    // The target is replaced before the observer runs, so an observer that asks for sourceTarget()
    // gets the new one. Setting the same target again notifies again.
    target = std::move(t);
    if (targetObserver)
        targetObserver();
}

void FakeBoard::setInitialSourceTarget(std::shared_ptr<CWAudioTarget> t)
{
    m_log << "board setInitialSourceTarget";
    target = std::move(t);
    if (targetObserver)
        targetObserver();
}

void RecordingWindows::beginTour(std::function<void()> completion)
{
    m_log << "begin tour";
    // A held completion waits in heldTour until the test calls it, and a second call replaces the
    // first. Permissions have their own slot, so the two can be released in either order.
    if (holdCompletions)
        heldTour = std::move(completion);
    else if (completion)
        completion();
}

void RecordingWindows::enforceRequiredPermissions(std::function<void()> completion)
{
    m_log << "enforce permissions";
    if (holdCompletions)
        heldPermissions = std::move(completion);
    else if (completion)
        completion();
}

QStringList describeMenu(const QMenu *menu)
{
    QStringList lines;
    for (const QAction *item : menu->actions()) {
        if (item->isSeparator()) {
            lines << "---";
            continue;
        }
        QString line = item->text();
        if (!item->isEnabled())
            line += " [off]";
        // The marks follow a fixed order: a disabled, checked item "Mute" with Ctrl+M reads "Mute
        // [off] [on] Ctrl+M".
        if (item->isCheckable() && item->isChecked())
            line += " [on]";
        if (!item->shortcut().isEmpty())
            line += " " + item->shortcut().toString();
        lines << line;
    }
    return lines;
}

QStringList buttonsWithoutNames(const QWidget *window, int *count)
{
    QStringList unnamed;
    const QList<QAbstractButton *> buttons = window->findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        const QString announced = accessible ? accessible->text(QAccessible::Name) : QString();
        // The first check catches buttons that are announced only through their visible text; the
        // second catches those with no accessible interface or a different announced name.
        if (button->accessibleName().isEmpty() || announced != button->accessibleName())
            unnamed << (button->objectName().isEmpty() ? QString::fromLatin1(button->metaObject()->className()) + " " + button->text()
                                                       : button->objectName());
    }
    // Lets a caller tell a window whose buttons are all named from one with no buttons, as both
    // give an empty list.
    if (count)
        *count = int(buttons.size());
    return unnamed;
}

ApplicationHarness::ApplicationHarness(std::function<void(FakeCabinet &)> fill,
                                       std::unique_ptr<CWStatusItemController> status)
{
    controller = std::make_unique<CWAppController>([] { return QStringLiteral("Host"); });
    auto w = std::make_unique<CWApplicationWindows>(*controller);
    // Ownership moves to the controller on the next line; this plain pointer is only for reaching
    // the windows while the controller keeps them.
    windows = w.get();
    controller->setWindows(std::move(w));
    if (status)
        controller->setStatusItemController(std::move(status));
    // Must be set before launch. Each board the controller asks for replaces `board`, and its
    // cabinet is filled before the controller receives it.
    controller->setBoardFactory([this, fill](const std::optional<QVariantMap> &stored) {
        board = std::make_shared<FakeBoard>(log, stored);
        if (fill)
            fill(*board->cabinet);
        return board;
    });
    controller->setPresetsSaver([] {});
    // Quitting only counts, so the test process keeps running.
    controller->setQuitter([this] { ++quits; });
    controller->buildMenus(nullptr);
    controller->launch();
}

ApplicationHarness::~ApplicationHarness()
{
    // As the program ends: the windows go before the menus their bar shows.
    QMenu *status = controller->statusItemMenu();
    QMenu *speakers = controller->speakersMenu();
    QMenu *application = controller->applicationMenu();
    controller->setStatusItemController(nullptr);
    controller->setWindows(nullptr);
    delete status;
    delete speakers;
    delete application;
}

SVSpeakerWindowController &ApplicationHarness::speakerWindow() const
{
    return *windows->speakerWindowController();
}

QMainWindow *ApplicationHarness::window() const
{
    return speakerWindow().window();
}

QMenu *ApplicationHarness::menuTitled(const QString &title) const
{
    for (QAction *item : window()->menuBar()->actions())
        if (item->menu() && item->text() == title)
            return item->menu();
    return nullptr;
}

bool ApplicationHarness::activate() const
{
    window()->show();
    window()->activateWindow();
    // False when the window does not become active within Qt's default wait, so callers should
    // check it before relying on keyboard input.
    return QTest::qWaitForWindowActive(window());
}

void ApplicationHarness::press(int key) const
{
    QTest::keyClick(window(), Qt::Key(key), Qt::ControlModifier);
}

StderrCapture::StderrCapture()
{
    m_path = testenv::tempDir() + "/stderr.txt";
    // Text already buffered goes to the old destination before the descriptor is switched.
    fflush(stderr);
    m_saved = dup(STDERR_FILENO);
    const int fd = open(m_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the file itself, so the extra one can go. The original stays in
    // m_saved for the destructor.
    close(fd);
}

StderrCapture::~StderrCapture()
{
    // Flushes into the file first; otherwise captured text still buffered would come out on the
    // restored stream.
    fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
}

QString StderrCapture::text()
{
    // Can be called repeatedly while capturing: each call opens the file anew and returns
    // everything since the start, without moving the writing position.
    fflush(stderr);
    QFile file(m_path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

QStringList programWindowTitles(const QString &program, const QString &name)
{
    const testenv::ProcessResult listed = testenv::run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    // A listed line containing "Settings": ("zizarid" "Zizarid") yields Settings. Both names are
    // escaped, so a dot in them matches only a dot.
    const QRegularExpression line(QStringLiteral(R"re("([^"]*)": \("%1" "%2"\))re")
                                      .arg(QRegularExpression::escape(program), QRegularExpression::escape(name)));
    QStringList titles;
    for (auto it = line.globalMatch(QString::fromUtf8(listed.out)); it.hasNext();)
        titles << it.next().captured(1);
    return titles;
}

} // namespace apptest
