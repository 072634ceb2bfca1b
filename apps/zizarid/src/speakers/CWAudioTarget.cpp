/*
 * Describes what the application can capture from as interchangeable target objects, and turns
 * them into a stored dictionary and back. Saving starts in the base class, which writes the class
 * name and lets the subclass add its own keys; loading reads that name first and hands the
 * dictionary to the matching reader. Comparison follows the same split: the base checks the type,
 * the subclass compares its contents. Names, icons and source ids come from virtual methods whose
 * base versions describe an empty target. Loading can give null, so callers need a fallback of
 * their own.
 */
#include "speakers/CWAudioTarget.h"

#include "deriviru/LMKApplicationSourceNode.h"
#include "deriviru/LMKAudioSourceMenu.h"
#include "deriviru/LMKSpecialApps.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "speakers/SVImages.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNSystem.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QPixmap>

#include <functional>
#include <map>

namespace {

// These keys and class names are part of the stored form. Changing one makes targets that were
// saved earlier unreadable.
const QString kClassKey = QStringLiteral("class");
const QString kApplicationReferenceKey = QStringLiteral("applicationReference");
const QString kOverrideNameKey = QStringLiteral("overrideName");
const QString kDeviceArchiveKey = QStringLiteral("deviceArchive");
const QString kLegacyDeviceClass = QStringLiteral("CWAudioDeviceTarget");
const QString kLegacyDeviceKey = QStringLiteral("audioDevice");
const QString kLegacyDevicePlistKey = QStringLiteral("device");

QString tr(const char *text)
{
    return QCoreApplication::translate("CWAudioTarget", text);
}

/// The target classes by the name they are stored under. Only these are made from a stored name:
/// a stored form never chooses any other class.
using Reader = std::function<std::shared_ptr<CWAudioTarget>(const QVariantMap &)>;
const std::map<QString, Reader> &targetClasses()
{
    // Built once, on the first call. Each key has to equal what className() of that class returns,
    // because plistRepresentation() writes that string and the lookup compares it exactly.
    static const std::map<QString, Reader> classes = {
        // The base class describes no target of its own.
        {QStringLiteral("CWAudioTarget"), [](const QVariantMap &) { return nullptr; }},
        {QStringLiteral("CWSystemAudioTarget"), &CWSystemAudioTarget::fromDictionary},
        {QStringLiteral("CWApplicationReferenceTarget"), &CWApplicationReferenceTarget::fromDictionary},
        {QStringLiteral("SVAudioDeviceTarget"), &SVAudioDeviceTarget::fromDictionary},
    };
    return classes;
}

// Reads the older device form, {"class": "CWAudioDeviceTarget", "audioDevice": {"device": ...}},
// and gives a present-day device target. The next save therefore writes it as
// "SVAudioDeviceTarget", and this path is not taken again for it. Null when the inner map is
// missing or no device is found.
std::shared_ptr<CWAudioTarget> legacyDeviceTarget(const QVariantMap &dictionary)
{
    const QVariant value = dictionary.value(kLegacyDeviceKey);
    if (value.metaType() != QMetaType::fromType<QVariantMap>())
        return nullptr;
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    auto device = center.deviceWithLegacyLMKit1PlistRepresentation(value.toMap().value(kLegacyDevicePlistKey), true);
    if (!device)
        return nullptr;
    // An aggregate or loopback device of an older setup stands for the user's microphone.
    if (device->isVirtual()) {
        // The stored device is dropped here and the default input takes its place; without a
        // default input there is no target at all.
        device = center.deviceWithUID(LMKAudioDeviceDefaultInputDeviceUID, true);
        if (!device)
            return nullptr;
    }
    return CWAudioTarget::audioDeviceTarget(device);
}

} // namespace

// ---- CWAudioTarget

CWAudioTarget::~CWAudioTarget() = default;

// Gives null for anything that is not a map, has no string under "class", or names an unknown
// class. A known class can also give null, when its reader finds nothing usable in the dictionary.
std::shared_ptr<CWAudioTarget> CWAudioTarget::targetWithPlistRepresentation(const QVariant &plist)
{
    // The exact type is checked because toMap() turns an unsuitable value into an empty map
    // without reporting it.
    if (plist.metaType() != QMetaType::fromType<QVariantMap>())
        return nullptr;
    const QVariantMap dictionary = plist.toMap();
    const QVariant name = dictionary.value(kClassKey);
    if (name.metaType() != QMetaType::fromType<QString>())
        return nullptr;
    const auto &classes = targetClasses();
    if (auto found = classes.find(name.toString()); found != classes.end())
        return found->second(dictionary);
    // The old class name has no entry in the table, since no class returns it from className() any
    // more; it is only ever read.
    if (name.toString() == kLegacyDeviceClass)
        return legacyDeviceTarget(dictionary);
    return nullptr;
}

std::shared_ptr<CWSystemAudioTarget> CWAudioTarget::systemAudioTarget()
{
    return std::make_shared<CWSystemAudioTarget>();
}

std::shared_ptr<CWApplicationReferenceTarget>
CWAudioTarget::applicationReferenceTarget(std::shared_ptr<FNApplicationReference> reference)
{
    return std::make_shared<CWApplicationReferenceTarget>(std::move(reference));
}

std::shared_ptr<SVAudioDeviceTarget> CWAudioTarget::audioDeviceTarget(std::shared_ptr<LMKAudioDevice> device)
{
    return std::make_shared<SVAudioDeviceTarget>(std::move(device));
}

// The class name goes in before the subclass adds its keys, so a subclass must not use "class" for
// anything else.
QVariantMap CWAudioTarget::plistRepresentation() const
{
    QVariantMap dictionary{{kClassKey, className()}};
    _loadIntoDictionary(dictionary);
    return dictionary;
}

// The type check has to come first: the subclasses cast `other` to their own type without checking
// again. Two targets of different classes are never equal.
bool CWAudioTarget::isEqual(const CWAudioTarget &other) const
{
    return typeid(*this) == typeid(other) && _isEqualToObjectOfSameClass(other);
}

// Enough for classes without contents of their own. A subclass that compares more may refine it,
// as long as equal targets keep equal hashes.
size_t CWAudioTarget::hash() const
{
    return qHash(className());
}

QString CWAudioTarget::description() const
{
    // All three values are passed to one arg() call, so a "%1" inside an application's name is
    // printed as it stands and not replaced.
    return QStringLiteral("<%1:%2 %3>")
        .arg(className(), QStringLiteral("0x%1").arg(quintptr(this), 0, 16), humanReadableDescription());
}

QString CWAudioTarget::humanReadableDescription() const
{
    return tr("<empty target>");
}

QIcon CWAudioTarget::icon() const
{
    return {};
}

// Gives an image of exactly the requested size, or a null image when not even the theme's question
// mark can be rendered.
QImage CWAudioTarget::iconForSize(const QSize &size) const
{
    QIcon image = icon();
    if (image.isNull())
        image = QIcon::fromTheme(QStringLiteral("dialog-question"));
    QImage rendered = image.pixmap(size).toImage();
    // QIcon may deliver a smaller pixmap than requested, as it does not enlarge. A 32x32 icon
    // asked for at 64x64 is stretched here; the proportions are not kept if the two shapes differ.
    if (!rendered.isNull() && rendered.size() != size)
        rendered = rendered.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return rendered;
}

QImage CWAudioTarget::smallIcon() const
{
    return iconForSize(FNSmallIconSize);
}

QString CWAudioTarget::sourceID() const
{
    return QStringLiteral("com.rizudoza.source.empty");
}

QString CWAudioTarget::selectableSourceID() const
{
    return sourceID();
}

QString CWAudioTarget::selectableSourceType() const
{
    return QString();
}

void CWAudioTarget::_loadIntoDictionary(QVariantMap &) const {}

bool CWAudioTarget::_isEqualToObjectOfSameClass(const CWAudioTarget &) const
{
    return true;
}

// ---- CWSystemAudioTarget

std::shared_ptr<CWSystemAudioTarget> CWSystemAudioTarget::fromDictionary(const QVariantMap &)
{
    return std::make_shared<CWSystemAudioTarget>();
}

QString CWSystemAudioTarget::className() const
{
    return QStringLiteral("CWSystemAudioTarget");
}

QString CWSystemAudioTarget::humanReadableDescription() const
{
    // The menus and the speaker window show it under the same name.
    return LMKAudioSourceMenu::systemAudioName();
}

QIcon CWSystemAudioTarget::icon() const
{
    return LMKAudioSourceMenu::systemAudioIcon();
}

QString CWSystemAudioTarget::sourceID() const
{
    return QStringLiteral("com.rizudoza.source.systemaudio");
}

QString CWSystemAudioTarget::selectableSourceType() const
{
    return SVDodovevazuSourceTypeSystemAudioKey;
}

// ---- CWApplicationReferenceTarget

CWApplicationReferenceTarget::CWApplicationReferenceTarget(std::shared_ptr<FNApplicationReference> reference)
    : m_appRef(std::move(reference))
{
}

// Unlike the device reader, this one always returns a target, even when the reference comes out
// null; such a target simply stands for no application.
std::shared_ptr<CWApplicationReferenceTarget> CWApplicationReferenceTarget::fromDictionary(const QVariantMap &dictionary)
{
    auto target = std::make_shared<CWApplicationReferenceTarget>(
        LMKApplicationReferenceUpdatingSpecialSourcesAsNeeded(dictionary.value(kApplicationReferenceKey)));
    const QVariant name = dictionary.value(kOverrideNameKey);
    if (name.metaType() == QMetaType::fromType<QString>())
        target->setOverrideName(UpdateOverrideNameForSpecialAppOldBackgroundSound(name.toString()));
    // The icon is looked up by the shown name, so the override name has to be set before this. The
    // icon itself is not stored, but found anew on each load.
    target->setOverrideIcon(LMKAudioSourceMenu::iconForSpecialApp(target->humanReadableDescription(), FNMediumIconSize));
    return target;
}

// Replaces one outdated special name with its present one, so that older stored targets still
// match; every other name passes through unchanged.
QString CWApplicationReferenceTarget::UpdateOverrideNameForSpecialAppOldBackgroundSound(const QString &name)
{
    return name == LMKSpecialAppOldBackgroundSound ? LMKSpecialAppBackgroundSounds : name;
}

QString CWApplicationReferenceTarget::className() const
{
    return QStringLiteral("CWApplicationReferenceTarget");
}

// The override name is left out although equality compares it. Targets differing only in that name
// share a hash, which costs a collision but breaks nothing.
size_t CWApplicationReferenceTarget::hash() const
{
    return m_appRef ? qHash(*m_appRef) : 0;
}

// Takes the first name available: the override, the reference's display name, then the file name.
// Empty when there is no reference or it has neither name nor path.
QString CWApplicationReferenceTarget::humanReadableDescription() const
{
    if (!m_overrideName.isEmpty())
        return m_overrideName;
    if (!m_appRef)
        return QString();
    if (!m_appRef->displayName().isEmpty())
        return m_appRef->displayName();
    if (m_appRef->path().isEmpty())
        return QString();
    QString name = QFileInfo(m_appRef->path()).fileName();
    // The suffix is 8 characters long: "/usr/share/applications/player.desktop" gives "player".
    // Only this ending is cut, so "player.bin" stays whole.
    if (name.endsWith(QLatin1String(".desktop")))
        name.chop(8);
    return name;
}

QIcon CWApplicationReferenceTarget::icon() const
{
    if (!m_overrideIcon.isNull())
        return m_overrideIcon;
    // Without an application to show, the icon invites the user to choose one.
    if (!m_appRef || m_appRef->path().isEmpty())
        return SVImageNamed(QStringLiteral("select-a-source"));
    return LMKAudioSourceMenu::iconForApplication(*m_appRef);
}

// An application without a bundle id reports the same id as the empty target, so this value does
// not tell such applications apart; selectableSourceID() uses the path instead.
QString CWApplicationReferenceTarget::sourceID() const
{
    if (m_appRef && !m_appRef->bundleID().isEmpty())
        return m_appRef->bundleID();
    return CWAudioTarget::sourceID();
}

QString CWApplicationReferenceTarget::selectableSourceID() const
{
    return m_appRef ? m_appRef->path() : QString();
}

QString CWApplicationReferenceTarget::selectableSourceType() const
{
    return SVDodovevazuSourceTypeRecentApplicationsKey;
}

bool CWApplicationReferenceTarget::needsDeriviru() const
{
    return LMKApplicationSource::isDeriviruRequiredForAppRef(m_appRef);
}

void CWApplicationReferenceTarget::_loadIntoDictionary(QVariantMap &dictionary) const
{
    if (m_appRef)
        dictionary.insert(kApplicationReferenceKey, m_appRef->plistRepresentation());
    if (!m_overrideName.isEmpty())
        dictionary.insert(kOverrideNameKey, m_overrideName);
}

bool CWApplicationReferenceTarget::_isEqualToObjectOfSameClass(const CWAudioTarget &other) const
{
    const auto &that = static_cast<const CWApplicationReferenceTarget &>(other);
    // The same pointer, including null on both sides, counts as equal; otherwise both must be
    // present before their contents are compared. The override icon takes no part.
    const bool sameReference =
        m_appRef == that.m_appRef || (m_appRef && that.m_appRef && *m_appRef == *that.m_appRef);
    return sameReference && m_overrideName == that.m_overrideName;
}

// ---- SVAudioDeviceTarget

SVAudioDeviceTarget::SVAudioDeviceTarget(std::shared_ptr<LMKAudioDevice> device) : m_audioDevice(std::move(device)) {}

// Null when the device center has no device for the archive, so a loaded device target always
// holds one. The constructor itself accepts null, which is why the other methods check for it.
std::shared_ptr<SVAudioDeviceTarget> SVAudioDeviceTarget::fromDictionary(const QVariantMap &dictionary)
{
    auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithArchive(dictionary.value(kDeviceArchiveKey));
    if (!device)
        return nullptr;
    return std::make_shared<SVAudioDeviceTarget>(std::move(device));
}

QString SVAudioDeviceTarget::className() const
{
    return QStringLiteral("SVAudioDeviceTarget");
}

// Uses the UID alone, while equality also compares the direction. The input and output side of one
// UID thus collide but remain different targets.
size_t SVAudioDeviceTarget::hash() const
{
    return m_audioDevice ? qHash(m_audioDevice->deviceUID()) : 0;
}

QString SVAudioDeviceTarget::humanReadableDescription() const
{
    return m_audioDevice ? m_audioDevice->deviceName() : QString();
}

// A device that is known but not connected shows the alert icon. A target without a device gets
// the ordinary device icon.
QIcon SVAudioDeviceTarget::icon() const
{
    if (m_audioDevice && !m_audioDevice->isConnected())
        return SVImageNamed(QStringLiteral("icon_alert"));
    return LMKAudioSourceMenu::deviceIconOfSize(FNMediumIconSize);
}

QString SVAudioDeviceTarget::sourceID() const
{
    return QStringLiteral("com.rizudoza.source.audiodevice");
}

QString SVAudioDeviceTarget::selectableSourceID() const
{
    return m_audioDevice ? m_audioDevice->deviceUID() : QString();
}

QString SVAudioDeviceTarget::selectableSourceType() const
{
    return SVDodovevazuSourceTypeAudioDevicesKey;
}

void SVAudioDeviceTarget::_loadIntoDictionary(QVariantMap &dictionary) const
{
    if (!m_audioDevice)
        return;
    // An invalid archive is left out, so the dictionary then carries the class name alone.
    const QVariant archive = m_audioDevice->deviceArchive();
    if (archive.isValid())
        dictionary.insert(kDeviceArchiveKey, archive);
}

bool SVAudioDeviceTarget::_isEqualToObjectOfSameClass(const CWAudioTarget &other) const
{
    const auto &that = static_cast<const SVAudioDeviceTarget &>(other);
    // Covers the same device object and null on both sides. Past this point, a null on either side
    // means the targets differ.
    if (m_audioDevice == that.m_audioDevice)
        return true;
    return m_audioDevice && that.m_audioDevice && m_audioDevice->deviceUID() == that.m_audioDevice->deviceUID() &&
           m_audioDevice->isInput() == that.m_audioDevice->isInput();
}
