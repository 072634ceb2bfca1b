/*
 * Gives the default behaviour for an application without windows: queries answer false, null or
 * none, and a request to open a window at most leaves a debug line through noWindow. Functions
 * that take a completion run it before returning, so a launch step waiting on it goes on. A class
 * that overrides a window's opening must override its query too, since CWAppController asks, for
 * example, hasTourWindow before it begins the tour.
 */
#include "app/CWAppWindows.h"

#include "virirez/FNDebugCenter.h"

namespace {

void noWindow(const char *what)
{
    FN_DEBUG_LOG(FNApplicationChannel, "No %s window yet", what);
}
} // namespace

CWAppWindows::~CWAppWindows() = default;

bool CWAppWindows::makeTourWindow(const QString &)
{
    return false;
}

bool CWAppWindows::hasTourWindow() const
{
    return false;
}

void CWAppWindows::beginTour(std::function<void()> completion)
{
    noWindow("tour");
    // Calling an empty std::function throws, and showTourWindow in the controller passes an empty
    // one.
    if (completion)
        completion();
}

void CWAppWindows::enforceRequiredPermissions(std::function<void()> completion)
{
    // The sound server grants every client: nothing to ask.
    if (completion)
        completion();
}

void CWAppWindows::showPermissionsWindow(int)
{
    noWindow("permissions");
}

void CWAppWindows::showReleaseNotes(const QString &)
{
    noWindow("release notes");
}

void CWAppWindows::createSpeakerWindow() {}

QWidget *CWAppWindows::speakerWindow() const
{
    return nullptr;
}

void CWAppWindows::showSpeakerWindow()
{
    noWindow("speaker");
}

void CWAppWindows::hideSpeakerWindow() {}

std::optional<bool> CWAppWindows::isSpeakerWindowVisible() const
{
    // None differs from false for the controller: validateMenuItem then leaves the check mark
    // alone, while toggleMainWindow takes it as hidden.
    return std::nullopt;
}

bool CWAppWindows::hasVisibleWindows() const
{
    return false;
}

void CWAppWindows::setAudioSourceTitle(const QString &, const QIcon &) {}

void CWAppWindows::setSpeakerWindowSkipsTaskbar(bool) {}

bool CWAppWindows::hasEffectsWindow() const
{
    return false;
}

void CWAppWindows::createEffectsWindow()
{
    noWindow("effects");
}

bool CWAppWindows::isEffectsWindowVisible() const
{
    return false;
}

void CWAppWindows::showEffectsWindow() {}

void CWAppWindows::closeEffectsWindow() {}

void CWAppWindows::saveEffectsWindowState() {}

bool CWAppWindows::offersWindow(const QString &) const
{
    return false;
}

void CWAppWindows::showSpeakerOptions()
{
    noWindow("speaker options");
}

void CWAppWindows::showPreferences()
{
    noWindow("preferences");
}

void CWAppWindows::selectPreferencesTab(const QString &) {}

void CWAppWindows::showAbout()
{
    noWindow("about");
}

void CWAppWindows::showHelp()
{
    noWindow("help");
}

void CWAppWindows::showApplicationSupport()
{
    noWindow("application support");
}

void CWAppWindows::checkForUpdate()
{
    noWindow("update");
}
