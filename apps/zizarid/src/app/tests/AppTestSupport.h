#pragma once
// Fakes for the application controller's collaborators: the board, its cabinet, speakers, the
// windows and the status item controller, each writing what it is asked into one shared log; and
// the running application's controller and windows over the fake board.

#include "app/CWAppWindows.h"
#include "app/CWAudioBoardInterface.h"
#include "app/CWStatusItemController.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class CWAppController;
class CWApplicationWindows;
class QAction;
class QMainWindow;
class QMenu;
class QWidget;
class SVSpeakerWindowController;

namespace apptest {

/// Writes an executable shell script; answers its path.
QString writeScript(const QString &path, const QString &body);

/// An application's launcher in the test's own applications folder (under $XDG_DATA_HOME, which
/// resetPreferences sets): a player the test starts names it as its desktop entry. Answers its path.
QString writeDesktopEntry(const QString &id, const QString &name, const QString &exec = QStringLiteral("/bin/true"));

/// Every test starts from empty preferences in a folder of its own, and without alerts answered.
void resetPreferences();

/// The item of `menu` with that text; null when it has none (or there is no menu).
QAction *itemIn(const QMenu *menu, const QString &text);
/// The status menu's item of the speaker of that name, the menu brought up to date first as
/// opening it would; null when it lists none.
QAction *speakerItem(CWAppController &controller, const QString &name);
/// The running application's speaker of that name; null when its cabinet has none.
std::shared_ptr<CWSpeaker> speakerNamed(CWAppController &controller, const QString &name);

/// A speaker whose state, type and mute the test sets; connecting or disconnecting is at once.
class FakeSpeaker : public CWSpeaker
{
public:
    FakeSpeaker(QString name, unsigned type = CWSpeakerTypeRemote, std::uint32_t state = CWSpeakerStateIdle);
    QString name() const override { return m_name; }
    QString longIdentifier() const override { return QStringLiteral("id.") + m_name; }
    unsigned speakerType() const override { return m_type; }
    void connect() override { setSpeakerState(CWSpeakerStateConnected); }
    void disconnect() override { setSpeakerState(CWSpeakerStateIdle); }

private:
    QString m_name;
    unsigned m_type;
};

class FakeCabinet : public CWSpeakerCabinetInterface
{
public:
    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const override { return speakers; }
    bool canLinkVolumeToSystem() const override { return canLink; }
    bool linksVolumeToSystem() const override { return links; }
    void setLinksVolumeToSystem(bool value) override { links = canLink && value; }

    std::shared_ptr<FakeSpeaker> add(const QString &name, unsigned type = CWSpeakerTypeRemote,
                                     std::uint32_t state = CWSpeakerStateIdle);

    QList<std::shared_ptr<CWSpeaker>> speakers;
    bool canLink = false;
    bool links = false;
};

class FakeBoard : public CWAudioBoardInterface
{
public:
    FakeBoard(QStringList &log, std::optional<QVariantMap> representation);
    QVariantMap plistRepresentation() const override;
    void willTerminate() override { m_log << "board willTerminate"; }
    std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const override { return cabinet; }
    CWSpeakerMetadataProvider *metadataProvider() const override { return nullptr; }
    std::shared_ptr<CWAudioTarget> sourceTarget() const override { return target; }
    void setSourceTarget(std::shared_ptr<CWAudioTarget> t) override;
    void setInitialSourceTarget(std::shared_ptr<CWAudioTarget> t) override;
    void setSourceTargetObserver(std::function<void()> observer) override { targetObserver = std::move(observer); }
    bool isSourceStarted() const override { return false; }

    QStringList &m_log;
    std::optional<QVariantMap> representation;
    std::shared_ptr<FakeCabinet> cabinet = std::make_shared<FakeCabinet>();
    std::shared_ptr<CWAudioTarget> target;
    std::function<void()> targetObserver; // told of every change of `target`, as a real board tells
    bool throwOnStore = false;
};

/// Windows that log what they are asked; the tour and the permission requests hold their
/// completions until the test releases them (or finish at once when `holdCompletions` is off).
class RecordingWindows : public CWAppWindows
{
public:
    explicit RecordingWindows(QStringList &log) : m_log(log) {}
    void beginTour(std::function<void()> completion) override;
    void enforceRequiredPermissions(std::function<void()> completion) override;
    void showReleaseNotes(const QString &context) override { m_log << "release notes " + context; }
    void showPermissionsWindow(int context) override { m_log << QStringLiteral("permissions window %1").arg(context); }
    void createSpeakerWindow() override { m_log << "create speaker window"; }
    void showSpeakerWindow() override
    {
        m_log << "show speaker window";
        speakerVisible = true;
    }
    void hideSpeakerWindow() override
    {
        m_log << "hide speaker window";
        speakerVisible = false;
    }
    std::optional<bool> isSpeakerWindowVisible() const override { return speakerWindowTells ? std::optional<bool>(speakerVisible) : std::nullopt; }
    bool hasVisibleWindows() const override { return speakerVisible; }
    bool hasEffectsWindow() const override { return effectsExists; }
    bool offersWindow(const QString &) const override { return windowsExist; }
    void createEffectsWindow() override
    {
        m_log << "create effects window";
        effectsExists = effectsVisible = true;
    }
    bool isEffectsWindowVisible() const override { return effectsVisible; }
    void showEffectsWindow() override { effectsVisible = true; }
    void closeEffectsWindow() override { effectsVisible = false; }
    void saveEffectsWindowState() override { m_log << "save effects window state"; }
    void setAudioSourceTitle(const QString &title, const QIcon &) override { m_log << "source title " + title; }

    bool holdCompletions = false;
    std::function<void()> heldTour, heldPermissions;
    bool speakerVisible = false;
    bool speakerWindowTells = true;
    bool effectsExists = false, effectsVisible = false;
    // Every window a menu item opens is there unless a test says otherwise.
    bool windowsExist = true;

private:
    QStringList &m_log;
};

class RecordingStatusItemController : public CWStatusItemController
{
public:
    explicit RecordingStatusItemController(QStringList &log) : m_log(log) {}
    void showStatusItemIfNecessaryWithMetadataProvider(CWSpeakerMetadataProvider *) override { m_log << "show status item"; }
    void setAnimatedWindow(QWidget *) override { m_log << "status animated window"; }
    void animateWindowIfNecessary(QWidget *) override { m_log << "status animate window"; }
    bool isRelaunching() const override { return relaunching; }
    void cancelRelaunch() override
    {
        m_log << "cancel relaunch";
        relaunching = false;
    }
    void enable() override { m_log << "status enable"; }
    void disable() override { m_log << "status disable"; }
    void willTerminate() override { m_log << "status willTerminate"; }

    bool relaunching = false;

private:
    QStringList &m_log;
};

/// A menu as the user reads it, one line per item: its text, then " [off]" when disabled, " [on]"
/// when checked and the shortcut; "---" for a separator.
QStringList describeMenu(const QMenu *menu);

/// The buttons of `window` (by object name, else class) that a screen reader would not name by
/// their label: no accessible name of their own, or one their accessible interface does not
/// announce. `count`, when given, receives how many buttons there are.
QStringList buttonsWithoutNames(const QWidget *window, int *count = nullptr);

/// The running application's controller and windows (the speaker window with its menu bar) over
/// a fake board, its menus built as the program builds them, launched. `fill` fills the cabinet
/// before launch; a status item controller of the test's, when given, is the controller's.
struct ApplicationHarness
{
    explicit ApplicationHarness(std::function<void(FakeCabinet &)> fill = {},
                                std::unique_ptr<CWStatusItemController> status = nullptr);
    ~ApplicationHarness();

    SVSpeakerWindowController &speakerWindow() const;
    QMainWindow *window() const;
    /// The menu of the window's menu bar with that title.
    QMenu *menuTitled(const QString &title) const;
    /// The window in front and taking the keyboard, as after a click on it.
    bool activate() const;
    /// Control and `key` pressed in the window.
    void press(int key) const;

    QStringList log;
    int quits = 0;
    std::unique_ptr<CWAppController> controller;
    CWApplicationWindows *windows = nullptr;
    std::shared_ptr<FakeBoard> board;
};

/// The titles of a program's windows on the X display, as xwininfo lists them (by their class).
QStringList programWindowTitles(const QString &program = QStringLiteral("zizarid"), const QString &name = QStringLiteral("Zizarid"));

/// Captures what the process writes to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    QString text();

private:
    int m_saved = -1;
    QString m_path;
};

} // namespace apptest
