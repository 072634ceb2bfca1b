// Service configurations: their signature and fingerprint.

#include "Client/ECAudiodClient.h"

#include "Shared/KSAUHostLaunchContext.h"
#include "Shared/KSAUServiceConstants.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {

// Reduces a service configuration to text that can be compared: a SHA-256 digest over all its
// fields, or a readable fingerprint that leaves out the label and the start flags. Both take the
// environment from environmentEntries(), whose sorted KEY=value entries make equal environments
// give equal text.
QStringList environmentEntries(const QVariantMap &environment, const QString &skipped)
{
    QStringList entries;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.key() != skipped)
            entries.append(it.key() + QLatin1Char('=') + it.value().toString());
    }
    // Sorting whole entries can differ from the map's key order: "A1=x" comes before "A=x",
    // because '1' sorts before '='.
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

QString ECAudiodServiceConfig::signature() const
{
    // Each part is length-prefixed, so no choice of texts makes two configurations collide by
    // shifting characters between neighbouring fields.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The length is that of the UTF-8 bytes. "ab" and "c" feed "2:ab1:c", while "a" and "bc" feed
    // "1:a2:bc".
    const auto add = [&hash](const QString &text) {
        const QByteArray bytes = text.toUtf8();
        hash.addData(QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    };
    add(label);
    add(program);
    // The count marks where the list ends, so an argument cannot pass for one of the fields after
    // it.
    add(QString::number(programArguments.size()));
    for (const QString &argument : programArguments)
        add(argument);
    add(runAtLoad ? QStringLiteral("1") : QStringLiteral("0"));
    add(keepAlive ? QStringLiteral("1") : QStringLiteral("0"));
    const QStringList environment = environmentEntries(environmentVariables, QString());
    add(QString::number(environment.size()));
    for (const QString &entry : environment)
        add(entry);
    return QString::fromLatin1(hash.result().toHex());
}

QString KSAUServiceConfigurationFingerprint(const ECAudiodServiceConfig &config)
{
    const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(config.programArguments);
    const QString identity = context ? context->identityKey() : config.programArguments.join(QLatin1Char('|'));
    return config.program + QLatin1Char('#') + identity + QLatin1Char('#')
           + environmentEntries(config.environmentVariables, KSAUServiceConstants::envSignatureUUID).join(QLatin1Char('|'));
}

std::shared_ptr<XPCConnection> ECAudiodConnectionForServiceLabel(const QString &label)
{
    Q_UNUSED(label);
    return nullptr;
}
