/*
 * Holds the state speakers share and gives each operation a plain default, many of them empty, for
 * subclasses to override. Menu and script requests pass through connectWithAutoStart, which notes
 * its flags and then calls the virtual connect. The setters for state, volume and mute post a
 * notification only when the stored value changes. Those fields have no lock, while the connected
 * flag is tied to the speaker's queue, which queue() must have made before the flag is read or
 * set.
 */
#include "speakers/CWSpeaker.h"

#include "foundation/Assert.h"
#include "foundation/NameCollator.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWPreferences.h"
#include "shell/CWStatisticsManager.h"
#include "virirez/FNCategories.h"
#include "virirez/FNGuiCategories.h"

#include <QAction>
#include <QVariantMap>

#include <cmath>
#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>

CWSpeaker::CWSpeaker() : m_queueLabel(QStringLiteral("com.rizudoza.Zizarid.Speaker.%1").arg(uuidString()))
{
    // The subclass part does not exist yet, so a virtual call made on the speaker during
    // registration reaches only the base versions.
    CWStatisticsManager::sharedManager().registerSpeaker(this);
}

CWSpeaker::~CWSpeaker()
{
    // By now the subclass part is destroyed, and longIdentifier() would give the base's null
    // string.
    CWStatisticsManager::sharedManager().deregisterSpeaker(this);
}

bool CWSpeaker::isEqual(const CWSpeaker *other) const
{
    if (!other)
        return false;
    if (other == this)
        return true;
    if (typeid(*this) != typeid(*other))
        return false;
    // Two distinct speakers without an identifier stay unequal, although their null strings would
    // compare equal.
    const QString mine = longIdentifier();
    return !mine.isNull() && mine == other->longIdentifier();
}

std::size_t CWSpeaker::hash() const
{
    // Equal speakers have equal identifiers and so equal hashes; a subclass that redefines isEqual
    // must keep that true here.
    return qHash(longIdentifier());
}

void CWSpeaker::willTerminate() {}

QString CWSpeaker::imageNameForMachine(const QString &model) const
{
    struct Entry
    {
        const char *prefix;
        const char *image;
    };
    static const Entry table[] = {
        {"MacBook", "sv_icon_macbook"}, {"PowerBook", "sv_icon_macbook"},
        {"iMac", "sv_icon_imac"},       {"Macmini", "sv_icon_imac"},
        {"MacPro", "sv_icon_imac"},     {"PowerMac", "sv_icon_imac"},
        {"iPhone", "sv_icon_ios"},      {"iPad", "sv_icon_ios"},
        {"iPod", "sv_icon_ios"},        {"Win32", "sv_icon_pc"},
        {"Android", "sv_icon_android"}, {"Linux", "sv_icon_linux"},
        {"Apple TV", "sv_icon_svstv"},
    };
    if (model.isEmpty())
        return QStringLiteral("sv_icon_imac");
    // No prefix in the table begins another, so the order of entries does not affect the result.
    // "MacBookPro18,3" matches "MacBook"; the test is case-sensitive, so "macbook" falls through
    // to the default.
    for (const Entry &entry : table) {
        if (model.startsWith(QLatin1String(entry.prefix)))
            return QString::fromLatin1(entry.image);
    }
    return QStringLiteral("sv_icon_imac");
}

QIcon CWSpeaker::icon() const
{
    return QIcon();
}

QString CWSpeaker::name() const
{
    return QString();
}

QString CWSpeaker::displayName() const
{
    return name();
}

QString CWSpeaker::longIdentifier() const
{
    return QString();
}

QString CWSpeaker::scriptingIdentifier() const
{
    return longIdentifier();
}

QStringList CWSpeaker::surveyDeviceTags() const
{
    return {};
}

QString CWSpeaker::surveyUUID() const
{
    const QString identifier = longIdentifier();
    // A null identifier gives a key such as "CWSpeaker:(null)", which all speakers of that class
    // without an identifier share.
    return CWPreferences::sharedPrefs().surveyUUIDForSpeakerID(
        QStringLiteral("%1:%2").arg(className(), identifier.isNull() ? QStringLiteral("(null)") : identifier));
}

QString CWSpeaker::macAddress() const
{
    return longIdentifier();
}

std::uint32_t CWSpeaker::state() const
{
    return mState;
}

int CWSpeaker::authorizationType() const
{
    return 0;
}

void CWSpeaker::connect() {}

void CWSpeaker::connectWithAutoStart(bool autoStart, bool noninteractive)
{
    // Both flags are set before connect() so that an override can read them; they keep their
    // values until the next call here.
    mAutoStart = autoStart;
    mNonInteractiveConnection = noninteractive;
    connect();
}

bool CWSpeaker::didAutoStart() const
{
    return mAutoStart;
}

bool CWSpeaker::isNonInteractive() const
{
    return mNonInteractiveConnection;
}

void CWSpeaker::disconnect() {}

void CWSpeaker::flush() {}

void CWSpeaker::handleScriptConnectToSpeakers(const QVariantMap &arguments)
{
    Q_UNUSED(arguments);
    connectWithAutoStart(false, false);
}

void CWSpeaker::reportErrorToDelegate(const Error &error)
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidReceiveErrorNotification, notificationObject(),
                                                         {{CWSpeakerErrorKey, QVariant::fromValue(error)}});
}

void CWSpeaker::setVolume(float volume)
{
    // Volumes arrive from receivers and remote controls: a value that is no number at all must
    // not reach a gain.
    if (!std::isfinite(volume))
        return;
    // Clamping comes before the comparison: at full volume a request for 1.3 becomes 1.0 and posts
    // nothing. Negative values become 0.0 too.
    if (volume < 0.01f)
        volume = 0.0f;
    else if (volume > 1.0f)
        volume = 1.0f;
    if (volume == mVolume)
        return;
    mVolume = volume;
    noteVolumeChanged();
}

float CWSpeaker::volume() const
{
    return mVolume;
}

void CWSpeaker::setDodovevazuRemoteAuthToken(const QString &) {}

void CWSpeaker::setMuted(bool muted)
{
    if (muted == mMuted)
        return;
    // The volume itself is left alone, so unmuting brings back the earlier level. Observers get
    // the same notification as for a volume change.
    mMuted = muted;
    noteVolumeChanged();
}

bool CWSpeaker::muted() const
{
    return mMuted;
}

float CWSpeaker::syncOffset() const
{
    return _syncOffset;
}

void CWSpeaker::setSyncOffset(float syncOffset)
{
    _syncOffset = syncOffset;
}

unsigned CWSpeaker::speakerType() const
{
    return CWSpeakerTypeNone;
}

void CWSpeaker::setSpeakerState(std::uint32_t state)
{
    FN_PARAMETER_ASSERT(state == CWSpeakerStateIdle || state == CWSpeakerStateConnecting
                        || state == CWSpeakerStateConnected || state == CWSpeakerStateDisconnecting);
    if (state == mState)
        return;
    const std::uint32_t oldState = mState;
    // Stored before posting, so an observer that calls state() already sees the new value; the old
    // one travels in the user info.
    mState = state;
    NotificationCenter::defaultCenter().postNotification(
        CWSpeakerDidChangeStateNotification, notificationObject(),
        {{CWSpeakerOldStateKey, QVariant::fromValue(uint(oldState))}, {CWSpeakerNewStateKey, QVariant::fromValue(uint(state))}});
}

void CWSpeaker::noteVolumeChanged()
{
    NotificationCenter::defaultCenter().postNotification(CWSpeakerDidChangeVolumeNotification, notificationObject());
}

void CWSpeaker::toggleTransmit(QObject *)
{
    if (state() != CWSpeakerStateIdle)
        disconnect();
    else
        connectWithAutoStart(false, false);
}

std::unique_ptr<QAction> CWSpeaker::menuItemWithIcon(bool withIcon)
{
    auto item = std::make_unique<QAction>(displayName());
    item->setCheckable(true);
    // Read once, so that the enabled and checked marks agree. The item is a snapshot and does not
    // follow later state changes.
    const std::uint32_t current = state();
    if (current == CWSpeakerStateConnected || current == CWSpeakerStateIdle) {
        // The closure holds the speaker weakly and does nothing once it is gone. The item's data,
        // however, holds a shared pointer that keeps the speaker alive as long as the item does.
        const std::weak_ptr<CWSpeaker> target = weak_from_this();
        QAction *action = item.get();
        QObject::connect(action, &QAction::triggered, action, [target, action] {
            if (const auto speaker = target.lock())
                speaker->toggleTransmit(action);
        });
        item->setData(QVariant::fromValue(target.lock()));
        item->setEnabled(true);
        item->setChecked(current == CWSpeakerStateConnected);
    } else {
        // In a transitional state the item can't be clicked; it shows checked while connecting and
        // unchecked while disconnecting.
        item->setEnabled(false);
        item->setChecked(current == CWSpeakerStateConnecting);
    }
    if (withIcon) {
        QIcon image = icon();
        image.setIsMask(true); // drawn in the menu's text colour
        ks_setImageAlwaysVisible(item.get(), image);
    }
    return item;
}

bool CWSpeaker::hasTransmissionProblem() const
{
    return false;
}

DispatchQueue &CWSpeaker::queue()
{
    // call_once makes simultaneous first callers share a single queue.
    std::call_once(m_queueOnce, [this] { _queue = std::make_unique<DispatchQueue>(m_queueLabel); });
    return *_queue;
}

bool CWSpeaker::isConnected() const
{
    // The pointer is tested first because the queue may not have been made yet, and this check
    // does not make it.
    FN_ASSERT(_queue && _queue->isCurrent(), "The connected flag belongs to the speaker's queue.");
    return _isConnected;
}

void CWSpeaker::setConnected(bool connected)
{
    FN_ASSERT(_queue && _queue->isCurrent(), "The connected flag belongs to the speaker's queue.");
    _isConnected = connected;
}

QString CWSpeaker::className() const
{
    // On a polymorphic object typeid gives the dynamic class, so a subclass gets its own name
    // without overriding this.
    const char *mangled = typeid(*this).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    // The demangled buffer is allocated with malloc and belongs to the caller; after a failure it
    // is null, which free accepts, and the mangled name is returned.
    std::free(demangled);
    return name;
}

QCollator CWSpeakerNameCollator()
{
    return FNNameCollator();
}
