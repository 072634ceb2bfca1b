/*
 * Holds what the rest of the application asks the running controller for: the AirPlay name, the
 * speaker cabinet, the permissions manager and the way to open the preferences. The name is
 * guarded by a mutex, so other threads may read it; the cabinet and the pane opener belong to the
 * main thread. The name starts as a fixed one and is replaced once a lookup on the thread pool has
 * come back through the main queue.
 */
#include "shell/CWAppController.h"

#include "foundation/Assert.h"
#include "foundation/DispatchQueue.h"
#include "foundation/HandOff.h"
#include "shell/CWMainThread.h"
#include "shell/CWPermissionsManager.h"
#include "virirez/FNApplicationInfo.h"
#include "virirez/FNDebugCenter.h"

#include <QFile>
#include <QThreadPool>

namespace {
}

// The controller's constructor and phases are built with the application; this is what the engine
// and the speakers find it by: the base controller's running one, which in this application is
// always ours.
CWAppController *CWAppController::sharedController()
{
    // The cast is unchecked: it is valid only while the running controller is a CWAppController.
    // Null stays null.
    return static_cast<CWAppController *>(FNAppController::sharedController());
}

QString CWAppController::localAirplayName() const
{
    std::lock_guard lock(m_nameMutex);
    return m_localAirplayName;
}

void CWAppController::setLocalAirplayName(const QString &name)
{
    std::lock_guard lock(m_nameMutex);
    m_localAirplayName = name;
}

void CWAppController::beginLocalAirplayNameLookup()
{
    CWAssertMainThread();
    // Gives readers a name at once; it also remains when the lookup finds only blanks.
    setLocalAirplayName(QStringLiteral("Zizarid"));
    std::weak_ptr<bool> alive = m_alive;
    // Copied, so that the worker never touches the controller's members.
    HostNameReader reader = m_hostNameReader;
    QThreadPool::globalInstance()->start(foundation::handOff([this, alive, reader] {
        const QString name = reader();
        if (name.trimmed().isEmpty())
            return;
        // Set on the main thread, where the controller may go away: it is checked there.
        DispatchQueue::main().async([this, alive, name] {
            // The weak pointer is tested before the first use of "this", which may be dangling by
            // now.
            if (!alive.lock())
                return;
            setLocalAirplayName(name);
            FN_DEBUG_LOG(FNApplicationChannel, "Local AirPlay name: %s", qUtf8Printable(name));
        });
    }));
}

std::shared_ptr<CWSpeakerCabinetInterface> CWAppController::speakerCabinet() const
{
    CWAssertMainThread();
    return m_speakerCabinet;
}

void CWAppController::setSpeakerCabinet(std::shared_ptr<CWSpeakerCabinetInterface> cabinet)
{
    CWAssertMainThread();
    m_speakerCabinet = std::move(cabinet);
}

CWPermissionsManager *CWAppController::permissionsManager() const
{
    // The controller keeps ownership; callers must not delete it.
    return m_permissionsManager.get();
}

void CWAppController::showGeneralPreferences()
{
    CWAssertMainThread();
    if (!m_preferencesPaneOpener) {
        FN_DEBUG_LOG(FNApplicationChannel, "No preferences window to show the general page in");
        return;
    }
    m_preferencesPaneOpener(QStringLiteral("general"));
}

void CWAppController::setPreferencesPaneOpener(PreferencesPaneOpener opener)
{
    CWAssertMainThread();
    m_preferencesPaneOpener = std::move(opener);
}

QString CWAppController::defaultHostName()
{
    return defaultHostName(QStringLiteral("/etc/machine-info"));
}

QString CWAppController::defaultHostName(const QString &machineInfoPath)
{
    return FNApplicationInfo::computerName(machineInfoPath);
}
