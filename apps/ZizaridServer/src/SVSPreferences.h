#pragma once
/// The receiving application's typed preferences: the keys of its domain with their defaults,
/// the change notifications the controller and the windows follow, the one-time import of the
/// previous major version's playback device, and where the main window goes on screen.
///
/// The receiver's password is not a value of the preferences file: it lives in the Secret Service
/// (`SVSServerPasswordStore`). Without a Secret Service a password set now holds for this run
/// only, and the user is told that it was not remembered.

#include "foundation/Error.h"
#include "foundation/UserDefaults.h"

#include <QPointF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

inline const QString SVSPreferencesServerPasswordDidChangeNotification =
    QStringLiteral("SVSPreferencesServerPasswordDidChangeNotification");
inline const QString SVSPreferencesServerNameDidChangeNotification = QStringLiteral("SVSPreferencesServerNameDidChangeNotification");
inline const QString SVSPreferencesServerWindowFloatsDidChangeNotification =
    QStringLiteral("SVSPreferencesServerWindowFloatsDidChangeNotification");
inline const QString SVSPreferencesPlaybackDeviceUUIDDidChangeNotification =
    QStringLiteral("SVSPreferencesPlaybackDeviceUUIDDidChangeNotification");
// The same names as the sending application's.
inline const QString CWPreferencesAppIconLocationDidChangeNotification =
    QStringLiteral("CWPreferencesAppIconLocationDidChangeNotification");
inline const QString CWPreferencesAppIconLocationOldUserInfoKey = QStringLiteral("CWPreferencesAppIconLocationOldUserInfoKey");

/// Where the receiver's password is kept.
class SVSServerPasswordStore
{
public:
    virtual ~SVSServerPasswordStore() = default;
    /// The stored password; none when there is none, or with `*error` set when the store could
    /// not be asked.
    virtual std::optional<QString> password(Error *error) = 0;
    /// Stores the password; an empty one removes it.
    virtual ErrorOr setPassword(const QString &password) = 0;
};

/// The user's Secret Service: one generic password, service "Davudov Ovuraruza", account
/// "serverPassword".
class SVSKeychainPasswordStore final : public SVSServerPasswordStore
{
public:
    std::optional<QString> password(Error *error) override;
    ErrorOr setPassword(const QString &password) override;
};

class SVSPreferences
{
public:
    /// "appIconLocation" values.
    enum AppIconLocation : qint64 { DockAndMenuBar = 0, DockOnly = 1, MenuBarOnly = 2 };
    /// The name when the computer's name cannot be a speaker name.
    inline static const QString kBundleName = QStringLiteral("Davudov Ovuraruza");

    /// The shared instance, over the application's standard user defaults and the Secret Service.
    static SVSPreferences &sharedPrefs();
    /// Preferences over other defaults and another password store (tests); `computerName`
    /// answers the computer's name (by default the pretty host name, else the host name). The
    /// initial defaults are registered on `defaults`.
    SVSPreferences(UserDefaults &defaults, std::shared_ptr<SVSServerPasswordStore> passwords,
                   std::function<QString()> computerName = {});
    SVSPreferences(const SVSPreferences &) = delete;
    SVSPreferences &operator=(const SVSPreferences &) = delete;

    UserDefaults &defaults() const { return m_defaults; }
    QVariantMap initialDefaults() const;

    QString serverName() const;
    void setServerName(const QString &name);
    /// Empty when there is none.
    QString serverPassword() const;
    /// An empty password removes it. Posts the change always.
    void setServerPassword(const QString &password);
    bool serverWindowFloats() const;
    void setServerWindowFloats(bool floats);
    bool serverWindowVisible() const;
    void setServerWindowVisible(bool visible);
    double serverWindowMaxY() const;
    void setServerWindowMaxY(double y);
    float playbackVolume() const;
    void setPlaybackVolume(float volume);
    QString meterImageName() const;
    void setMeterImageName(const QString &name);
    /// The stored origin when it lies on an attached screen, else the initial screen point.
    QPointF mainWindowOrigin() const;
    void setMainWindowOrigin(const QPointF &origin);
    /// The main screen's visible frame inset by 20 on every side: (its right edge - 350, its top
    /// edge); (0, 0) without a screen.
    static QPointF initialScreenPoint();
    qint64 appIconLocation() const;
    /// Posts CWPreferencesAppIconLocationDidChangeNotification with the old value, on a change only.
    void setAppIconLocation(qint64 location);
    QVariant playbackDeviceArchive() const;
    /// Invalid removes it; posts the change always.
    void setPlaybackDeviceArchive(const QVariant &archive);
    QString lastSelectedZizarid() const;
    void setLastSelectedZizarid(const QString &name);
    /// The instance identifier of the last linked sender that answered: a sender that comes back under
    /// another name (its old record still held the name when it published again) is still found.
    QString lastSelectedZizaridInstance() const;
    void setLastSelectedZizaridInstance(const QString &identifier);
    bool remoteControlsHidden() const;
    void setRemoteControlsHidden(bool hidden);
    std::optional<QVariantMap> hotkeyControllerRepresentation() const;
    void setHotKeyControllerRepresentation(const std::optional<QVariantMap> &representation);
    /// The receiver's RSA private key (a PEM file of mode 0600); empty: no key, and only
    /// unencrypted senders play.
    QString receiverKeyFile() const;

    /// Once: the previous major version's device choice ("playbackDeviceUUID") becomes the device
    /// archive, when the device is there. `archiveForDeviceUID` answers a connected output's
    /// archive (invalid when there is none; by default the device centre is asked).
    void importVersion4PreferencesIfNecessary(const std::function<QVariant(const QString &)> &archiveForDeviceUID = {});

    /// The text form of a point, "{x, y}", and back.
    static QString stringFromPoint(const QPointF &point);
    static std::optional<QPointF> pointFromString(const QString &text);

private:
    void post(const QString &name, const QVariantMap &userInfo = {});
    void loadPassword() const;

    UserDefaults &m_defaults;
    std::shared_ptr<SVSServerPasswordStore> m_passwords;
    std::function<QString()> m_computerName;
    mutable std::optional<QString> m_password; // read once from the store
};
