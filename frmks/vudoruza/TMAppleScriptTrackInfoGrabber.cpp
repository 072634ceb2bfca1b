#include "vudoruza/TMAppleScriptTrackInfoGrabber.h"

#include <mutex>

namespace {
std::mutex gMutex;
QStringList gFolders;
} // namespace

void TMAppleScriptTrackInfoGrabber::setExternalScriptsFolders(const QStringList &folders)
{
    std::lock_guard lock(gMutex);
    gFolders = folders;
}

QStringList TMAppleScriptTrackInfoGrabber::externalScriptsFolders()
{
    std::lock_guard lock(gMutex);
    return gFolders;
}
