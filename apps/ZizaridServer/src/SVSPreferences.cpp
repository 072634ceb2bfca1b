/*
 * Keeps the receiver's settings: plain values go through a UserDefaults object under fixed keys,
 * while the password goes to a separate store and is cached in memory. The constructor registers
 * initial values, and many getters add a fallback of their own for a value that can't be had.
 * Setters that announce a change write first and post the notification afterwards, so an observer
 * that reads the setting back gets the new value. Volume and window position are checked when
 * read, not when written, because the stored text can be edited or outlive the screen layout it
 * was saved for.
 */
#include "SVSPreferences.h"

#include "SVSSpeakerNameFormatter.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "foundation/NotificationCenter.h"
#include "keychain/Keychain.h"
#include "virirez/FNApplicationInfo.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>

namespace {

// These are the names under which values are stored, so changing one makes the value saved under
// the old name invisible.
const QString kServerName = QStringLiteral("serverName");
const QString kServerWindowFloats = QStringLiteral("serverWindowFloats");
const QString kServerWindowVisible = QStringLiteral("serverWindowVisible");
const QString kServerWindowMaxY = QStringLiteral("serverWindowMaxY");
const QString kPlaybackVolume = QStringLiteral("playbackVolume");
const QString kMeterImageName = QStringLiteral("meterImageName");
const QString kMainWindowOrigin = QStringLiteral("mainWindowOrigin");
const QString kAppIconLocation = QStringLiteral("appIconLocation");
const QString kPlaybackDeviceArchive = QStringLiteral("playbackDeviceArchive");
const QString kLastSelectedZizarid = QStringLiteral("lastSelectedZizarid");
const QString kLastSelectedZizaridInstance = QStringLiteral("lastSelectedZizaridInstance");
const QString kRemoteControlsHidden = QStringLiteral("remoteControlsHidden");
const QString kHotKeyController = QStringLiteral("hotKeyController");
const QString kDidImportVersion4Preferences = QStringLiteral("didImportVersion4Preferences");
// Read only by importVersion4PreferencesIfNecessary(), which turns the device identifier found
// here into a playbackDeviceArchive.
const QString kPlaybackDeviceUUID = QStringLiteral("playbackDeviceUUID");
const QString kReceiverKeyFile = QStringLiteral("receiverKeyFile");

// Service and account together find the password entry. Reading, changing, adding and deleting
// must all use the same pair, or a stored password is no longer found.
const QString kPasswordService = QStringLiteral("Davudov Ovuraruza");
const QString kPasswordAccount = QStringLiteral("serverPassword");

} // namespace

// ---- The Secret Service ----

std::optional<QString> SVSKeychainPasswordStore::password(Error *error)
{
    Error failure;
    const auto found = Keychain().findGenericPassword(kPasswordService, kPasswordAccount, &failure);
    if (found)
        return QString::fromUtf8(*found);
    // A missing entry just means that no password was set: the caller gets nullopt with its error
    // untouched, and loadPassword() then logs nothing. Other failures are handed over.
    if (!failure.is(NSOSStatusErrorDomain, errSecItemNotFound) && error)
        *error = failure;
    return std::nullopt;
}

ErrorOr SVSKeychainPasswordStore::setPassword(const QString &password)
{
    const Keychain keychain;
    // An empty password is stored as no entry at all. Deleting an entry that isn't there counts as
    // success, so clearing the password twice raises no alert.
    if (password.isEmpty()) {
        ErrorOr failed = keychain.deleteGenericPassword(kPasswordService, kPasswordAccount);
        return failed && failed->is(NSOSStatusErrorDomain, errSecItemNotFound) ? std::nullopt : failed;
    }
    const GenericPasswordAttributes attributes{kPasswordService, kPasswordAccount, QStringLiteral("AirPlay receiver password")};
    ErrorOr failed = keychain.modifyGenericPassword(kPasswordService, kPasswordAccount, attributes, password.toUtf8());
    // Changing is tried first and adding only follows when there is no entry yet; any other
    // failure is returned as it is.
    if (failed && failed->is(NSOSStatusErrorDomain, errSecItemNotFound))
        failed = keychain.addGenericPassword(attributes, kPasswordService, password.toUtf8());
    return failed;
}

// ---- Preferences ----

SVSPreferences &SVSPreferences::sharedPrefs()
{
    static SVSPreferences prefs(UserDefaults::standardUserDefaults(), std::make_shared<SVSKeychainPasswordStore>());
    return prefs;
}

SVSPreferences::SVSPreferences(UserDefaults &defaults, std::shared_ptr<SVSServerPasswordStore> passwords,
                               std::function<QString()> computerName)
    : m_defaults(defaults), m_passwords(std::move(passwords)), m_computerName(std::move(computerName))
{
    // Has to come before registerDefaults(), because initialDefaults() calls m_computerName and an
    // empty std::function would throw.
    if (!m_computerName)
        m_computerName = [] { return FNApplicationInfo::computerName(); };
    m_defaults.registerDefaults(initialDefaults());
}

QVariantMap SVSPreferences::initialDefaults() const
{
    QString name;
    // A computer name the formatter doesn't accept is replaced by the program's name, so the
    // default speaker name has passed one of the two.
    if (!SVSSpeakerNameFormatter().getObjectValue(&name, m_computerName(), nullptr))
        name = kBundleName;
    return {
        {kServerName, name},
        {kServerWindowFloats, false},
        {kServerWindowVisible, true},
        {kServerWindowMaxY, 0.0},
        {kPlaybackVolume, 0.75},
        {kMeterImageName, QStringLiteral("spec_green")},
        {kMainWindowOrigin, stringFromPoint(initialScreenPoint())},
        {kAppIconLocation, qint64(0)},
    };
}

void SVSPreferences::post(const QString &name, const QVariantMap &userInfo)
{
    NotificationCenter::defaultCenter().postNotification(name, this, userInfo);
}

QString SVSPreferences::serverName() const
{
    return m_defaults.stringForKey(kServerName).value_or(QString());
}

void SVSPreferences::setServerName(const QString &name)
{
    m_defaults.setObject(name, kServerName);
    post(SVSPreferencesServerNameDidChangeNotification);
}

void SVSPreferences::loadPassword() const
{
    // An unset optional means the store has not been asked yet; an empty string means it was asked
    // and gave no password. The store is therefore read at most once, on first need.
    if (m_password)
        return;
    Error error;
    m_password = m_passwords ? m_passwords->password(&error).value_or(QString()) : QString();
    if (!error.domain().isEmpty())
        FNLogError(QStringLiteral("The receiver's password could not be read: %1").arg(error.debugDescription()));
}

QString SVSPreferences::serverPassword() const
{
    loadPassword();
    return *m_password;
}

void SVSPreferences::setServerPassword(const QString &password)
{
    // The cache is set before the store is tried, so serverPassword() returns the new password
    // even if storing fails, and loadPassword() won't replace it with the old one.
    m_password = password;
    if (ErrorOr failed = m_passwords ? m_passwords->setPassword(password) : std::nullopt) {
        // The password holds for this run; the user has to know it will not be there next time.
        FNLogError(QStringLiteral("The receiver's password could not be stored: %1").arg(failed->debugDescription()));
        FNErrorWindow::registerAlertWithMessage(
            QCoreApplication::translate("SVSPreferences", "The password could not be remembered"),
            QCoreApplication::translate("SVSPreferences",
                                        "No password store (Secret Service) is available. The password holds until "
                                        "%1 quits and has to be set again after that.")
                .arg(kBundleName));
    }
    // Posted whether or not storing worked, since the password in use has changed either way.
    post(SVSPreferencesServerPasswordDidChangeNotification);
}

bool SVSPreferences::serverWindowFloats() const
{
    return m_defaults.boolForKey(kServerWindowFloats).value_or(false);
}

void SVSPreferences::setServerWindowFloats(bool floats)
{
    m_defaults.setBool(floats, kServerWindowFloats);
    post(SVSPreferencesServerWindowFloatsDidChangeNotification);
}

bool SVSPreferences::serverWindowVisible() const
{
    return m_defaults.boolForKey(kServerWindowVisible).value_or(true);
}

void SVSPreferences::setServerWindowVisible(bool visible)
{
    m_defaults.setBool(visible, kServerWindowVisible);
}

double SVSPreferences::serverWindowMaxY() const
{
    return m_defaults.doubleForKey(kServerWindowMaxY).value_or(0.0);
}

void SVSPreferences::setServerWindowMaxY(double y)
{
    m_defaults.setDouble(y, kServerWindowMaxY);
}

float SVSPreferences::playbackVolume() const
{
    // The finite check comes before the clamp because std::clamp would pass NaN through. A stored
    // 1.7 gives 1.0, -0.2 gives 0.0 and NaN gives 0.75.
    const float volume = m_defaults.floatForKey(kPlaybackVolume).value_or(0.75f);
    // A hand-edited file must not put a gain outside 0...1 (or NaN) on the audio.
    return std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.75f;
}

void SVSPreferences::setPlaybackVolume(float volume)
{
    m_defaults.setFloat(volume, kPlaybackVolume);
}

QString SVSPreferences::meterImageName() const
{
    return m_defaults.stringForKey(kMeterImageName).value_or(QStringLiteral("spec_green"));
}

void SVSPreferences::setMeterImageName(const QString &name)
{
    m_defaults.setObject(name, kMeterImageName);
}

QString SVSPreferences::stringFromPoint(const QPointF &point)
{
    // Gives text such as "{1550, 20}", the form pointFromString() reads. Numbers have six
    // significant digits by default, and large ones may use an exponent, which the pattern there
    // accepts.
    return QStringLiteral("{%1, %2}").arg(point.x()).arg(point.y());
}

std::optional<QPointF> SVSPreferences::pointFromString(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(R"(^\s*\{\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*\}\s*$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool xOK = false, yOK = false;
    const double x = match.captured(1).toDouble(&xOK);
    const double y = match.captured(2).toDouble(&yOK);
    if (!xOK || !yOK || !std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    return QPointF(x, y);
}

QPointF SVSPreferences::initialScreenPoint()
{
    // Screens exist only under a QGuiApplication. With a plain QCoreApplication, or none, the cast
    // gives null and the point is the origin.
    const QScreen *screen = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen)
        return {0, 0};
    // On a 1920 by 1080 available area at (0, 0), the inset frame runs from (20, 20) to (1900,
    // 1060), so the result is (1550, 20).
    const QRectF frame = QRectF(screen->availableGeometry()).adjusted(20, 20, -20, -20);
    return {frame.right() - 350, frame.top()};
}

QPointF SVSPreferences::mainWindowOrigin() const
{
    const auto stored = m_defaults.objectForKey(kMainWindowOrigin);
    if (stored.typeId() == QMetaType::QString) {
        if (const auto point = pointFromString(stored.toString())) {
            if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
                // The saved point counts only if it lies in some screen's available area. With a
                // single 1920 by 1080 screen, a saved {2500, 100} from a second monitor is passed
                // over and the initial point is used.
                for (const QScreen *screen : QGuiApplication::screens()) {
                    if (QRectF(screen->availableGeometry()).contains(*point))
                        return *point;
                }
            }
        }
    }
    return initialScreenPoint();
}

void SVSPreferences::setMainWindowOrigin(const QPointF &origin)
{
    m_defaults.setObject(stringFromPoint(origin), kMainWindowOrigin);
}

qint64 SVSPreferences::appIconLocation() const
{
    return m_defaults.integerForKey(kAppIconLocation).value_or(0);
}

void SVSPreferences::setAppIconLocation(qint64 location)
{
    // The old value is read before the write because observers receive it with the notification;
    // an unchanged location writes and posts nothing.
    const qint64 old = appIconLocation();
    if (old == location)
        return;
    m_defaults.setInteger(location, kAppIconLocation);
    m_defaults.synchronize();
    post(CWPreferencesAppIconLocationDidChangeNotification, {{CWPreferencesAppIconLocationOldUserInfoKey, old}});
}

QVariant SVSPreferences::playbackDeviceArchive() const
{
    return m_defaults.objectForKey(kPlaybackDeviceArchive);
}

void SVSPreferences::setPlaybackDeviceArchive(const QVariant &archive)
{
    // An invalid archive removes the key, so playbackDeviceArchive() has no stored choice to
    // return. The notification follows in both cases, even when the value is the same as before.
    if (archive.isValid())
        m_defaults.setObject(archive, kPlaybackDeviceArchive);
    else
        m_defaults.removeObjectForKey(kPlaybackDeviceArchive);
    m_defaults.synchronize();
    post(SVSPreferencesPlaybackDeviceUUIDDidChangeNotification);
}

QString SVSPreferences::lastSelectedZizarid() const
{
    return m_defaults.stringForKey(kLastSelectedZizarid).value_or(QString());
}

void SVSPreferences::setLastSelectedZizarid(const QString &name)
{
    // An empty name is passed on as an invalid QVariant, not as an empty string; the getter turns
    // an absent value back into an empty string.
    m_defaults.setObject(name.isEmpty() ? QVariant() : QVariant(name), kLastSelectedZizarid);
}

QString SVSPreferences::lastSelectedZizaridInstance() const
{
    return m_defaults.stringForKey(kLastSelectedZizaridInstance).value_or(QString());
}

void SVSPreferences::setLastSelectedZizaridInstance(const QString &identifier)
{
    m_defaults.setObject(identifier.isEmpty() ? QVariant() : QVariant(identifier), kLastSelectedZizaridInstance);
}

bool SVSPreferences::remoteControlsHidden() const
{
    return m_defaults.boolForKey(kRemoteControlsHidden).value_or(false);
}

void SVSPreferences::setRemoteControlsHidden(bool hidden)
{
    m_defaults.setBool(hidden, kRemoteControlsHidden);
}

std::optional<QVariantMap> SVSPreferences::hotkeyControllerRepresentation() const
{
    return m_defaults.dictionaryForKey(kHotKeyController);
}

void SVSPreferences::setHotKeyControllerRepresentation(const std::optional<QVariantMap> &representation)
{
    m_defaults.setObject(representation ? QVariant(*representation) : QVariant(), kHotKeyController);
}

QString SVSPreferences::receiverKeyFile() const
{
    return m_defaults.stringForKey(kReceiverKeyFile).value_or(QString());
}

void SVSPreferences::importVersion4PreferencesIfNecessary(const std::function<QVariant(const QString &)> &archiveForDeviceUID)
{
    if (m_defaults.boolForKey(kDidImportVersion4Preferences).value_or(false))
        return;
    const QVariant uid = m_defaults.objectForKey(kPlaybackDeviceUUID);
    // Without an old identifier the import isn't marked as done, so a later call looks again.
    if (!uid.isValid())
        return;
    // An identifier that isn't text can't be looked up. It is removed, and the next call then
    // stops at the check above.
    if (uid.typeId() != QMetaType::QString) {
        m_defaults.removeObjectForKey(kPlaybackDeviceUUID);
        return;
    }
    // A device archive already stored wins over the old identifier.
    if (!playbackDeviceArchive().isValid()) {
        QVariant archive;
        // A function passed in replaces the lookup in the shared device center completely, even
        // when it returns an invalid value.
        if (archiveForDeviceUID) {
            archive = archiveForDeviceUID(uid.toString());
        } else if (const auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid.toString(), false)) {
            archive = device->deviceArchive();
        }
        if (archive.isValid())
            setPlaybackDeviceArchive(archive);
    }
    // Set even when no device was found for the identifier, so the lookup is not repeated at a
    // later call.
    m_defaults.setBool(true, kDidImportVersion4Preferences);
}
