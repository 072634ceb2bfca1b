/*
 * Converts the choice between running as this process does and running as x86_64 to and from text.
 * Environment text is matched in any case and falls back to a given value, while label text must
 * match exactly or gives none. In an x86_64 build both choices have the same label, so
 * cacheComponent() is what keeps them apart.
 */
#include "Shared/KSAUHostArchitecture.h"

#include "Shared/KSAUServiceConstants.h"

#include <QSysInfo>

namespace {
QString processArchitectureName()
{
#if defined(__x86_64__)
    return KSAUServiceConstants::archX86_64;
#elif defined(__aarch64__)
    return KSAUServiceConstants::archARM;
#else
    return QSysInfo::buildCpuArchitecture();
#endif
}
} // namespace

KSAUHostArchitecture KSAUHostArchitecture::initWithSupportedOnCurrentArchitecture(bool supportedOnCurrentArchitecture)
{
    return supportedOnCurrentArchitecture ? currentProcess : x86_64;
}

KSAUHostArchitecture KSAUHostArchitecture::initWithEnvironmentValue(const std::optional<QString> &environmentValue,
                                                                    KSAUHostArchitecture fallback)
{
    if (!environmentValue)
        return fallback;
    // Lower-casing makes "ARM64" match, which works as long as the constants are lower case;
    // spaces are kept, so " arm64" gives the fallback.
    const QString value = environmentValue->toLower();
    if (value == KSAUServiceConstants::archX86_64)
        return x86_64;
    if (value == KSAUServiceConstants::archARM)
        return currentProcess;
    return fallback;
}

std::optional<KSAUHostArchitecture> KSAUHostArchitecture::initWithLabelComponent(const QString &labelComponent)
{
    if (labelComponent == KSAUServiceConstants::archARM)
        return KSAUHostArchitecture(currentProcess);
    if (labelComponent == KSAUServiceConstants::archX86_64)
        return KSAUHostArchitecture(x86_64);
    return std::nullopt;
}

QString KSAUHostArchitecture::labelComponent() const
{
    return m_case == x86_64 ? KSAUServiceConstants::archX86_64 : processArchitectureName();
}

QString KSAUHostArchitecture::cacheComponent() const
{
    return m_case == x86_64 ? QStringLiteral("x86_64") : QStringLiteral("current-process");
}
