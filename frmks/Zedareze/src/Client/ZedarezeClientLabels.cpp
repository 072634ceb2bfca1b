// Host service keys of units, and the service labels that carry them.

#include "Client/ZedarezeClient.h"

#include "Shared/KSAUServiceConstants.h"

namespace {

// Maps a descriptor to a host service key and a key to a label of five parts joined by colons, and
// reads such labels back. The grouping mode decides how much of the descriptor goes into the key,
// and with it which units share a host. The reserved names here stand in where a group has no
// identifier of its own; groupIdentifier produces them and descriptorHint recognises them, so both
// must use the same spelling.
const QString kArchitectureGroup = QStringLiteral("__architecture__");
const QString kVendorPrefix = QStringLiteral("__vendor__");
const QString kVendorUnknown = QStringLiteral("__vendor_unknown__");
const QString kShared = QStringLiteral("__shared__");
const QChar kSeparator = QLatin1Char(':');

bool isLabelCharacter(char32_t character)
{
    // Letters and digits of any script (with their combining marks), "." and "-".
    return QChar::isLetterOrNumber(character) || QChar::isMark(character) || character == U'.' || character == U'-';
}

} // namespace

QString ZedarezeClient::groupIdentifier(const KSAUDescriptorPtr &descriptor, KSAUHostGroupingMode mode)
{
    switch (mode) {
    case KSAUHostGroupingMode::architecture:
        return kArchitectureGroup;
    case KSAUHostGroupingMode::vendor: {
        // A vendor of nothing but spaces counts as unknown, like a null descriptor. The prefix
        // keeps a real vendor name from being taken for one of the reserved groups.
        const QString vendor = descriptor ? descriptor->vendor().trimmed() : QString();
        return vendor.isEmpty() ? kVendorUnknown : kVendorPrefix + vendor;
    }
    case KSAUHostGroupingMode::uid: {
        const QString uid = descriptor ? descriptor->uid() : QString();
        return uid.isEmpty() ? kShared : uid;
    }
    }
    return kShared;
}

QString ZedarezeClient::sanitizedLabelComponent(const QString &component)
{
    // Works on whole code points, so a letter outside the basic plane is tested once and not as
    // two surrogates.
    QList<uint> characters = component.toUcs4();
    for (uint &character : characters) {
        // Underscores and colons are replaced too: "a_b:c" becomes "a-b-c". A component therefore
        // cannot add a part to the label, but different identifiers can end up with the same text.
        if (!isLabelCharacter(character))
            character = U'-';
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), characters.size());
}

// The client's bundle identifier goes in as it is, so it must not contain a colon or the label
// will not split into five parts again.
QString ZedarezeClient::hostServiceLabel(const QString &clientBundleIdentifier, const HostServiceKey &key)
{
    return QStringList{clientBundleIdentifier, KSAUServiceConstants::hostServiceLabelComponent,
                       key.hostArchitecture.labelComponent(),
                       sanitizedLabelComponent(KSAUHostGroupingModeName(key.groupingMode)),
                       sanitizedLabelComponent(key.groupIdentifier)}
        .join(kSeparator);
}

std::optional<HostServiceKey> ZedarezeClient::hostServiceKey(const QString &label)
{
    const QStringList parts = label.split(kSeparator);
    if (parts.size() != 5 || parts.at(1) != KSAUServiceConstants::hostServiceLabelComponent)
        return std::nullopt;
    const std::optional<KSAUHostArchitecture> architecture = KSAUHostArchitecture::initWithLabelComponent(parts.at(2));
    const std::optional<KSAUHostGroupingMode> mode = KSAUHostGroupingModeFromName(parts.at(3));
    if (!architecture || !mode)
        return std::nullopt;
    // The group identifier is taken as it stands in the label, that is, in its sanitized form.
    return HostServiceKey{parts.at(4), *mode, *architecture};
}

std::optional<QString> ZedarezeClient::clientBundleIdentifier(const QString &label)
{
    const QStringList parts = label.split(kSeparator);
    // Two parts are enough here, so a label can name its client even when hostServiceKey rejects
    // the rest.
    if (parts.size() < 2 || parts.at(1) != KSAUServiceConstants::hostServiceLabelComponent)
        return std::nullopt;
    return parts.at(0);
}

std::optional<QString> ZedarezeClient::descriptorHint(const HostServiceKey &key)
{
    switch (key.groupingMode) {
    case KSAUHostGroupingMode::architecture:
        return std::nullopt;
    case KSAUHostGroupingMode::vendor:
        if (key.groupIdentifier == kVendorUnknown)
            return std::nullopt;
        // "__vendor__Foo" gives "Foo"; a name without the prefix is returned whole.
        if (key.groupIdentifier.startsWith(kVendorPrefix))
            return key.groupIdentifier.mid(kVendorPrefix.size());
        return key.groupIdentifier;
    case KSAUHostGroupingMode::uid:
        break;
    }
    if (key.groupIdentifier == kShared)
        return std::nullopt;
    return key.groupIdentifier;
}

HostServiceKey ZedarezeClient::hostServiceKey(const KSAUDescriptorPtr &descriptor) const
{
    const KSAUHostArchitecture architecture =
        descriptor ? KSAUHostArchitecture::initWithSupportedOnCurrentArchitecture(descriptor->isSupportedOnCurrentArchitecture())
                   : KSAUHostArchitecture(KSAUHostArchitecture::currentProcess);
    const KSAUHostGroupingMode mode = hostGroupingMode();
    // Without a daemon there is one launcher service per architecture: every unit shares it.
    const bool descriptorCounts = isInsideAudioDaemon() || audioDaemonPathAvailable();
    // Leaving the descriptor out turns the group into a reserved one, "__shared__" in uid mode,
    // while the architecture still comes from the descriptor.
    return HostServiceKey{groupIdentifier(descriptorCounts ? descriptor : nullptr, mode), mode, architecture};
}

std::optional<QString> ZedarezeClient::serviceLabel(const KSAUDescriptorPtr &descriptor)
{
    const std::optional<ECAudiodServiceConfig> configuration = serviceConfiguration(hostServiceKey(descriptor));
    if (!configuration)
        return std::nullopt;
    return configuration->label;
}
