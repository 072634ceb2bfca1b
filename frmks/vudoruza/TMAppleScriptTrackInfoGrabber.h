#pragma once
/// Script grabbers: an application read by a script that the helper program runs in a process of
/// its own, so that a script that hangs or crashes never holds up ours. A script is a query of
/// the MPRIS players (the framework's own, in its "Applescripts" resources) or a user's program
/// in an external scripts folder that prints the track as JSON. The helper runs it every polling
/// interval, and at once when the application's own notification comes, and posts each result as
/// a distributed notification named after this grabber; only the helper this grabber started is
/// listened to. A helper that stops answering is started again.

#include "vudoruza/TMTrackInfoGrabber.h"

#include <QByteArray>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class DistributedNotificationObserver;
class QProcess;

class TMAppleScriptTrackInfoGrabber : public TMTrackInfoGrabber
{
public:
    /// The folders of users' own scripts, set once by the application (at least one).
    static void setExternalScriptsFolders(const QStringList &folders);
    static QStringList externalScriptsFolders();
    /// The first external folder's script for the application: an executable regular file named
    /// by the bundle identifier. Folders whose file is not one are logged and passed over. Empty
    /// URL: none.
    static QUrl externalScriptURLForBundleId(const QString &bundleId);
    /// The framework's resource folder for its own scripts.
    static QString builtInScriptsFolder();
    /// The helper program's path.
    static QString helperProgramPath();

    /// The grabber for the application's script (external first, then the framework's own);
    /// none when there is no script.
    static std::shared_ptr<TMAppleScriptTrackInfoGrabber> initWithBundleId(const QString &bundleId);
    ~TMAppleScriptTrackInfoGrabber() override;

    const QString &bundleId() const { return m_bundleId; }
    const QUrl &scriptURL() const { return m_scriptURL; }
    /// "com.rizudoza.vudoruza.<identifier>": the name the helper posts its results under.
    QString trackInfoNotificationName() const override;
    QString description() const override;
    /// The helper polls: nothing to do here.
    void performGrab() override {}

    /// The running helper's process id; 0 without one.
    qint64 helperProcessId() const;

    /// The information in a script's result (a JSON object with "name", "artist", "album",
    /// "length" in seconds and "artwork" as Base64; null or absent members are missing values).
    /// None for JSON null (nothing plays), an empty object, and anything but an object (logged).
    static std::optional<TMTrackInformation> trackInfoFromDescriptor(const QByteArray &descriptorData);

protected:
    /// For subclasses: the grabber for `bundleId` with its script found; `made` is none when the
    /// script was not.
    template <class Grabber>
    static std::shared_ptr<Grabber> madeWithScript(std::shared_ptr<Grabber> made)
    {
        return made && made->scriptURL().isValid() ? made : nullptr;
    }
    explicit TMAppleScriptTrackInfoGrabber(const QString &bundleId);

    void grabbingWillStart() override;
    void grabbingDidStop() override;
    /// The watchdog: a helper without a result for more than two of its intervals is started again.
    void timerDidFire() override;

private:
    void launchGrabberTask();
    void terminateGrabberTask();
    void trackInfoRecieved(const QString &sender, const QVariantMap &userInfo);
    bool isFromHelper(const QString &sender);
    /// Seconds between the helper's runs: the polling rate, but never below the helper's floor.
    double helperInterval() const;

    const QString m_bundleId;
    QUrl m_scriptURL;
    std::chrono::steady_clock::time_point m_lastGrab{};
    std::unique_ptr<QProcess> m_scriptTask;
    std::unique_ptr<DistributedNotificationObserver> m_resultObserver;
    QString m_helperBusName; ///< the unique bus name of m_scriptTask, once it has shown it
    QSet<QString> m_otherSenders; ///< senders known not to be our helper
};
