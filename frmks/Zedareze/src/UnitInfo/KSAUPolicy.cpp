// Unit policies from the framework's and the application's policy files.

#include "UnitInfo/KSAUPolicy.h"

#include "foundation/PropertyListSerialization.h"
#include "foundation/PropertyListValues.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

// Builds one policy table from two property lists and picks a unit's policy from it. The
// framework's file is read first and the application's entries are laid over it, so the order of
// reading decides which one wins. The lookup takes its table as an argument and works on any table
// of the same shape.
const QString kPolicyFileName = QStringLiteral("AudioUnitPolicy.plist");

QString frameworkResourceFolder()
{
    Dl_info info{};
    // Asks the dynamic loader which file contains this very function, which gives the library's
    // own location wherever it is installed.
    if (dladdr(reinterpret_cast<const void *>(&frameworkResourceFolder), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QStringLiteral("/Zedareze");
}

} // namespace

QVariantMap KSAUReadPolicyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > PropertyListSerialization::maximumDocumentSize)
        return {};
    const QVariant table = PropertyListSerialization::propertyListWithData(file.readAll());
    return table.typeId() == QMetaType::QVariantMap ? table.toMap() : QVariantMap();
}

const QVariantMap &KSAUPolicyTable()
{
    static const QVariantMap table = [] {
        const QString framework = frameworkResourceFolder() + QLatin1Char('/') + kPolicyFileName;
        QVariantMap merged = KSAUReadPolicyFile(framework);
        const QString application = QCoreApplication::applicationDirPath() + QLatin1Char('/') + kPolicyFileName;
        // Canonical paths are compared so that one file reached by two routes, for instance
        // through a link, is not read twice.
        if (QFileInfo::exists(application)
            && QFileInfo(application).canonicalFilePath() != QFileInfo(framework).canonicalFilePath()) {
            const QVariantMap own = KSAUReadPolicyFile(application);
            // An entry is replaced whole; the fields of two policies under one key are not mixed.
            for (auto it = own.cbegin(); it != own.cend(); ++it)
                merged.insert(it.key(), it.value());
        }
        return merged;
    }();
    return table;
}

std::optional<QVariantMap> KSAUPolicyForUnit(const QVariantMap &table, const QString &uid, const QString &vendor,
                                             quint32 version)
{
    QVariant entry = table.value(uid);
    // An entry under the uid that is not a dictionary does not block the vendor's.
    if (entry.typeId() != QMetaType::QVariantMap)
        entry = table.value(vendor);
    if (entry.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap policy = entry.toMap();
    const QVariant maxVersion = policy.value(QStringLiteral("maxVersion"));
    // The limit is exclusive: with maxVersion 200, version 199 gets the policy and 200 does not.
    // Without a finite number there is no limit.
    if (const std::optional<double> limit = propertyListFiniteNumber(maxVersion); limit && double(version) >= *limit)
        return std::nullopt;
    return policy;
}
