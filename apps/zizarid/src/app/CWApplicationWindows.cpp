/*
 * Owns the application's windows and carries out what the controller asks of them. The settings,
 * about and speaker options windows are made on first use and then kept; the tour, speaker and
 * effects windows have a call of their own that makes them. What a window needs from the audio
 * board is taken once, when it is made. Calls on a window that has not been made do nothing or
 * answer that there is none. The speaker window also takes the controller's menus, so those must
 * be built before it is created.
 */
#include "app/CWApplicationWindows.h"

#include "app/CWAccessibleNames.h"
#include "app/CWAudioBoardInterface.h"
#include "app/preferences/SVPreferencesWindowController.h"
#include "app/effects/SVDadodezEffectsWindowController.h"
#include "app/speakeroptions/SVSpeakerOptionsWindowController.h"
#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "dizevozov/GWWindowController.h"
#include "dizevozov/SVAboutBox.h"
#include "shell/CWAppController.h"
#include "speakers/CWAudioSource.h"

#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>

CWApplicationWindows::CWApplicationWindows(CWAppController &controller) : m_controller(controller) {}

// Defined here, where the window classes are complete: the header only declares them, and
// unique_ptr needs the full type to delete its window.
CWApplicationWindows::~CWApplicationWindows() = default;

bool CWApplicationWindows::makeTourWindow(const QString &jsonConfig)
{
    // The pages are built in beside the configuration, under the application's resource prefix.
    m_tour = std::make_unique<GWWindowController>(jsonConfig, QStringLiteral(":/zizarid"));
    return true;
}

bool CWApplicationWindows::hasTourWindow() const
{
    return m_tour != nullptr;
}

// The fallback is the base class's own handling, so a caller that waits for completion before
// going on is not left waiting.
void CWApplicationWindows::beginTour(std::function<void()> completion)
{
    if (m_tour)
        m_tour->beginTourWithCompletion(std::move(completion));
    else
        CWAppWindows::beginTour(std::move(completion));
}

void CWApplicationWindows::createSpeakerWindow()
{
    // A second call changes nothing, so a window already given out by speakerWindow() is not
    // replaced.
    if (m_speakerWindow)
        return;
    SVSpeakerWindowController::Environment environment;
    // Without a board the window is made all the same, with no cabinet and no source.
    if (const auto board = m_controller.audioBoard()) {
        environment.cabinet = board->fullSpeakerCabinet();
        environment.audioSource = board->audioSource();
    }
    m_speakerWindow = std::make_unique<SVSpeakerWindowController>(std::move(environment));
    // The window asked for the source's title while it was being made, before it was ours to show it.
    m_speakerWindow->audioSourceChangedTarget();
    // A choice made before the window existed was kept in m_skipsTaskbar and takes effect here,
    // before the window is shown.
    m_speakerWindow->setSkipsTaskbar(m_skipsTaskbar);
    // The menus are up to date before the window is first shown: their shortcuts work from then on.
    const QList<QMenu *> menus = m_controller.mainMenus();
    for (QMenu *menu : menus)
        m_controller.menuNeedsUpdate(menu);
    m_speakerWindow->setMenus(menus);
}

QWidget *CWApplicationWindows::speakerWindow() const
{
    return m_speakerWindow ? m_speakerWindow->window() : nullptr;
}

void CWApplicationWindows::showSpeakerWindow()
{
    if (m_speakerWindow)
        m_speakerWindow->showWindow();
}

void CWApplicationWindows::hideSpeakerWindow()
{
    if (m_speakerWindow)
        m_speakerWindow->window()->close();
}

std::optional<bool> CWApplicationWindows::isSpeakerWindowVisible() const
{
    // No value means there is no window yet, which is different from a hidden window (false);
    // hasVisibleWindows() answers false to both.
    if (!m_speakerWindow)
        return std::nullopt;
    return m_speakerWindow->window()->isVisible();
}

bool CWApplicationWindows::hasVisibleWindows() const
{
    return m_speakerWindow && m_speakerWindow->window()->isVisible();
}

void CWApplicationWindows::setAudioSourceTitle(const QString &title, const QIcon &icon)
{
    if (m_speakerWindow)
        m_speakerWindow->setAudioSourceTitle(title, icon);
}

void CWApplicationWindows::setSpeakerWindowSkipsTaskbar(bool skips)
{
    // Remembered even without a window, for createSpeakerWindow() to apply.
    m_skipsTaskbar = skips;
    if (m_speakerWindow)
        m_speakerWindow->setSkipsTaskbar(skips);
}

bool CWApplicationWindows::offersWindow(const QString &action) const
{
    // The other windows come with their own code; until then their items stay disabled.
    if (action == QLatin1String("toggleEffectsWindow")) {
        // An effects window already made stays on offer even when the source no longer has a
        // patch. Otherwise a board, a source and a patch are all needed, the same things
        // createEffectsWindow() asks for.
        const auto board = m_controller.audioBoard();
        return m_effects || (board && board->audioSource() && board->audioSource()->effectsPatch());
    }
    return action == QLatin1String("showAbout") || action == QLatin1String("showTourWindow")
           || action == QLatin1String("showSpeakerOptions") || action == QLatin1String("showPrefs");
}

void CWApplicationWindows::showPreferences()
{
    if (!m_preferences) {
        SVPreferencesEnvironment environment;
        // The cabinet and the unit are read on the first call only; a board that comes later does
        // not reach a window that already exists.
        if (const auto board = m_controller.audioBoard()) {
            environment.cabinet = board->fullSpeakerCabinet();
            environment.remoteControlUnit = board->remoteControlUnit();
        }
        m_preferences = std::make_unique<SVPreferencesWindowController>(std::move(environment));
    }
    m_preferences->showWindow();
}

void CWApplicationWindows::selectPreferencesTab(const QString &tab)
{
    // Before showPreferences() has run there is no window to select in and the tab is dropped, so
    // show first and then select.
    if (m_preferences)
        m_preferences->selectPane(tab);
}

void CWApplicationWindows::showAbout()
{
    if (!m_about) {
        m_about = SVMakeAboutBox(QStringLiteral("Zizarid"), QStringLiteral(ZIZARID_VERSION),
                                 QObject::tr("Plays what the computer plays on AirPlay receivers, Cast devices and the "
                                             "computer's own outputs."),
                                 {QStringLiteral("Qt 6"), QStringLiteral("OpenSSL 3"), QStringLiteral("libsodium"), QStringLiteral("GMP"),
                                  QStringLiteral("FFmpeg's libavcodec"), QStringLiteral("Avahi"),
                                  QStringLiteral("PulseAudio's client library"), QStringLiteral("libsoxr"),
                                  QStringLiteral("libsecret"), QStringLiteral("libplist"), QStringLiteral("Protocol Buffers"),
                                  QStringLiteral("lilv")});
        // The buttons must exist before they can be named, so this follows the making of the box,
        // once.
        CWNameButtonsByTheirLabels(m_about.get());
    }
    // show() does nothing for a box that is already open behind other windows; the two calls after
    // it ask for it to come forward and take the focus.
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

bool CWApplicationWindows::hasEffectsWindow() const
{
    return m_effects != nullptr;
}

void CWApplicationWindows::createEffectsWindow()
{
    const auto board = m_controller.audioBoard();
    const auto patch = board && board->audioSource() ? board->audioSource()->effectsPatch() : nullptr;
    // With a window already made, or no patch to show, nothing happens; hasEffectsWindow() tells a
    // caller whether a window came of the call.
    if (m_effects || !patch)
        return;
    SVDadodezEffectsWindowController::Environment environment;
    // Asked when needed rather than copied, so the window also sees a termination that starts
    // after it was made. The lambda uses this object, which owns the window.
    environment.isTerminating = [this] { return m_controller.isTerminating(); };
    m_effects = std::make_unique<SVDadodezEffectsWindowController>(patch, std::move(environment));
    // Creating includes showing: no separate showEffectsWindow() is needed the first time.
    m_effects->showWindow();
}

bool CWApplicationWindows::isEffectsWindowVisible() const
{
    return m_effects && m_effects->isVisible();
}

void CWApplicationWindows::showEffectsWindow()
{
    if (m_effects)
        m_effects->showWindow();
}

void CWApplicationWindows::closeEffectsWindow()
{
    if (m_effects)
        m_effects->close();
}

void CWApplicationWindows::saveEffectsWindowState()
{
    if (m_effects)
        m_effects->saveWindowState();
}

void CWApplicationWindows::showSpeakerOptions()
{
    if (!m_speakerOptions) {
        SVSpeakerOptionsWindowController::Environment environment;
        if (const auto board = m_controller.audioBoard())
            environment.cabinet = board->fullSpeakerCabinet();
        m_speakerOptions = std::make_unique<SVSpeakerOptionsWindowController>(std::move(environment));
    }
    m_speakerOptions->showWindow();
}
