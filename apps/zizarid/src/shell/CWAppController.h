#pragma once
/// The sending application's controller, as the engine and the speakers reach it: the one
/// running instance, the name this computer shows to receivers, the speaker cabinet, the
/// permissions manager and the general preferences page.

#include "virirez/FNAppController.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class CWPermissionsManager;
class CWSpeakerCabinetInterface;

class CWAppController : public FNAppController
{
public:
    /// Reads the computer's name as users know it (slow: runs on a background thread).
    using HostNameReader = std::function<QString()>;
    /// Opens a page of the preferences window ("general", …).
    using PreferencesPaneOpener = std::function<void(const QString &pane)>;

    /// Becomes the running controller; there is one at a time. Main thread.
    explicit CWAppController(HostNameReader hostNameReader = {});
    ~CWAppController() override;
    CWAppController(const CWAppController &) = delete;
    CWAppController &operator=(const CWAppController &) = delete;

    /// The running controller, or nullptr when there is none (or it is no CWAppController).
    static CWAppController *sharedController();

    /// The name receivers show for this computer: empty until launch has finished, then
    /// "Zizarid" until the host's name has been read. Any thread.
    QString localAirplayName() const;
    void setLocalAirplayName(const QString &name);
    /// The end of launch: "Zizarid" now, then, from a background thread, the host's name when it
    /// is present and not empty. Main thread.
    void beginLocalAirplayNameLookup();

    /// The speaker cabinet (none before the audio board made it). Main thread.
    std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const;
    /// The audio board hands its cabinet over when it has made it (nullptr when it goes).
    void setSpeakerCabinet(std::shared_ptr<CWSpeakerCabinetInterface> cabinet);

    CWPermissionsManager *permissionsManager() const;

    /// Opens the general page of the preferences window. Main thread.
    void showGeneralPreferences();
    /// The preferences window installs how it is opened.
    void setPreferencesPaneOpener(PreferencesPaneOpener opener);

    /// The name of this computer as users know it: the pretty host name, else the host name.
    static QString defaultHostName();
    /// The same, with the pretty host name taken from the machine-info file at `machineInfoPath`.
    static QString defaultHostName(const QString &machineInfoPath);

private:
    HostNameReader m_hostNameReader;
    mutable std::mutex m_nameMutex;
    QString m_localAirplayName;
    std::shared_ptr<CWSpeakerCabinetInterface> m_speakerCabinet;
    std::unique_ptr<CWPermissionsManager> m_permissionsManager;
    PreferencesPaneOpener m_preferencesPaneOpener;
    // Background work that finishes after the controller has gone finds this false.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
