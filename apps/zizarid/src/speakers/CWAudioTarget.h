#pragma once
/// What the audio source captures, in a form that is stored in the preferences and handed about
/// by the source menu, scripting and remote control: the whole system output, one application,
/// or one audio input device. Targets are immutable once made (the application target's override
/// name and icon aside) and compared by value.
///
/// Stored form: {"class": the target class's name} plus the class's own keys. A name is looked
/// up among the target classes only; an older device target form ("CWAudioDeviceTarget") is read
/// and never written.

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class FNApplicationReference;
class LMKAudioDevice;
class CWSystemAudioTarget;
class CWApplicationReferenceTarget;
class SVAudioDeviceTarget;

class CWAudioTarget : public std::enable_shared_from_this<CWAudioTarget>
{
public:
    virtual ~CWAudioTarget();

    /// The target the stored form describes; null when it is none (not a dictionary, no or an
    /// unknown "class", the base class itself, or what it names is gone).
    static std::shared_ptr<CWAudioTarget> targetWithPlistRepresentation(const QVariant &plist);
    static std::shared_ptr<CWSystemAudioTarget> systemAudioTarget();
    /// A null reference makes the target that selects nothing.
    static std::shared_ptr<CWApplicationReferenceTarget>
    applicationReferenceTarget(std::shared_ptr<FNApplicationReference> reference);
    static std::shared_ptr<SVAudioDeviceTarget> audioDeviceTarget(std::shared_ptr<LMKAudioDevice> device);

    /// The name stored under "class".
    virtual QString className() const = 0;
    QVariantMap plistRepresentation() const;

    /// Same class exactly, and the same thing captured.
    bool isEqual(const CWAudioTarget &other) const;
    bool operator==(const CWAudioTarget &other) const { return isEqual(other); }
    virtual size_t hash() const;
    /// "<class:address description>", for logs.
    QString description() const;

    /// The name the user sees; empty when there is none.
    virtual QString humanReadableDescription() const;
    /// A null icon when the target has none of its own.
    virtual QIcon icon() const;
    /// `icon`, or the question mark when there is none, at exactly that size.
    QImage iconForSize(const QSize &size) const;
    QImage smallIcon() const;

    virtual QString sourceID() const;
    /// What the remote-control server lists and selects by.
    virtual QString selectableSourceID() const;
    virtual QString selectableSourceType() const;

    virtual bool isSystemAudioTarget() const { return false; }
    virtual bool isApplicationTarget() const { return false; }
    virtual bool isAudioDeviceTarget() const { return false; }
    virtual std::shared_ptr<FNApplicationReference> applicationReference() const { return nullptr; }
    virtual std::shared_ptr<LMKAudioDevice> audioDevice() const { return nullptr; }
    /// Whether capturing needs the capture library's extra system component first.
    virtual bool needsDeriviru() const { return false; }

protected:
    CWAudioTarget() = default;
    /// Adds the class's own keys (a key without a value is left out).
    virtual void _loadIntoDictionary(QVariantMap &dictionary) const;
    /// `other` is of this very class.
    virtual bool _isEqualToObjectOfSameClass(const CWAudioTarget &other) const;
};

/// The whole system output.
class CWSystemAudioTarget : public CWAudioTarget
{
public:
    CWSystemAudioTarget() = default;
    static std::shared_ptr<CWSystemAudioTarget> fromDictionary(const QVariantMap &dictionary);

    QString className() const override;
    QString humanReadableDescription() const override;
    QIcon icon() const override;
    QString sourceID() const override;
    QString selectableSourceType() const override;
    bool isSystemAudioTarget() const override { return true; }
    bool needsDeriviru() const override { return true; }
};

/// One application, by its reference (its desktop entry or program); without a reference, the
/// target that selects nothing (the default target).
class CWApplicationReferenceTarget : public CWAudioTarget
{
public:
    explicit CWApplicationReferenceTarget(std::shared_ptr<FNApplicationReference> reference);
    /// Reads {"applicationReference", "overrideName"}; references to special sources are brought
    /// up to date, and their names get their icons.
    static std::shared_ptr<CWApplicationReferenceTarget> fromDictionary(const QVariantMap &dictionary);

    /// An older special-source name becomes its present one; anything else stays.
    static QString UpdateOverrideNameForSpecialAppOldBackgroundSound(const QString &name);

    QString overrideName() const { return m_overrideName; }
    void setOverrideName(const QString &name) { m_overrideName = name; }
    QIcon overrideIcon() const { return m_overrideIcon; }
    void setOverrideIcon(const QIcon &icon) { m_overrideIcon = icon; }

    QString className() const override;
    size_t hash() const override;
    /// The override name; else the application's name; empty without a reference.
    QString humanReadableDescription() const override;
    QIcon icon() const override;
    QString sourceID() const override;
    QString selectableSourceID() const override;
    QString selectableSourceType() const override;
    bool isApplicationTarget() const override { return true; }
    std::shared_ptr<FNApplicationReference> applicationReference() const override { return m_appRef; }
    bool needsDeriviru() const override;

protected:
    void _loadIntoDictionary(QVariantMap &dictionary) const override;
    bool _isEqualToObjectOfSameClass(const CWAudioTarget &other) const override;

private:
    std::shared_ptr<FNApplicationReference> m_appRef;
    QString m_overrideName;
    QIcon m_overrideIcon;
};

/// One audio input device.
class SVAudioDeviceTarget : public CWAudioTarget
{
public:
    explicit SVAudioDeviceTarget(std::shared_ptr<LMKAudioDevice> device);
    /// Reads {"deviceArchive"}; null when the device centre has no such device.
    static std::shared_ptr<SVAudioDeviceTarget> fromDictionary(const QVariantMap &dictionary);

    QString className() const override;
    size_t hash() const override;
    QString humanReadableDescription() const override;
    QIcon icon() const override;
    QString sourceID() const override;
    QString selectableSourceID() const override;
    QString selectableSourceType() const override;
    bool isAudioDeviceTarget() const override { return true; }
    std::shared_ptr<LMKAudioDevice> audioDevice() const override { return m_audioDevice; }

protected:
    void _loadIntoDictionary(QVariantMap &dictionary) const override;
    bool _isEqualToObjectOfSameClass(const CWAudioTarget &other) const override;

private:
    std::shared_ptr<LMKAudioDevice> m_audioDevice;
};
