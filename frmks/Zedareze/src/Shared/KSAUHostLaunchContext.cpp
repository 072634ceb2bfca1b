/*
 * Packs the launch settings of a host service into one command-line argument and reads them back.
 * The starting side calls programArguments(), which puts the flag before the text from
 * encodedValue(); the started side passes its argument list to initWithArguments(), which finds
 * the flag and hands the next argument to initWithEncodedValue(). Decoding is all or nothing: a
 * failed step or a known field of the wrong type gives none. identityKey() is a separate, one-way
 * text for comparing services.
 */
#include "Shared/KSAUHostLaunchContext.h"

#include "Shared/KSAUServiceConstants.h"
#include "foundation/JSONSerialization.h"

#include <QVariantMap>

namespace {

// Blank text counts as absent, so a name of two spaces and a missing name give equal contexts and
// the same identityKey().
std::optional<QString> trimmedOrAbsent(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// JSON numbers read back as qint64 when whole; a grouping mode is one of the three known values.
std::optional<KSAUHostGroupingMode> groupingModeFrom(const QVariant &value)
{
    // Missing, boolean, text and fractional values such as 1.5 have another type and give none.
    if (value.typeId() != QMetaType::LongLong)
        return std::nullopt;
    switch (value.toLongLong()) {
    case 0:
        return KSAUHostGroupingMode::uid;
    case 1:
        return KSAUHostGroupingMode::vendor;
    case 2:
        return KSAUHostGroupingMode::architecture;
    default:
        return std::nullopt;
    }
}

// An optional string may be missing or null; anything else must be a string.
bool optionalStringFrom(const QVariantMap &object, const QString &key, std::optional<QString> *out)
{
    const auto found = object.constFind(key);
    if (found == object.cend() || found->isNull()) {
        *out = std::nullopt;
        return true;
    }
    // A value such as 5 makes the whole decoding fail and is not taken as absent; out is left as
    // it was.
    if (found->typeId() != QMetaType::QString)
        return false;
    *out = found->toString();
    return true;
}

// A switch has no default when decoding: a missing key, a null or a 0 in place of false makes it
// fail.
bool boolFrom(const QVariantMap &object, const QString &key, bool *out)
{
    const auto found = object.constFind(key);
    if (found == object.cend() || found->typeId() != QMetaType::Bool)
        return false;
    *out = found->toBool();
    return true;
}

} // namespace

KSAUHostLaunchContext::KSAUHostLaunchContext(QString bundlePath, std::optional<QString> hostAppName,
                                             KSAUHostGroupingMode groupingMode, std::optional<QString> descriptorHint,
                                             bool logging, bool sampler, bool waitForDebuggerAttach)
    : m_bundlePath(std::move(bundlePath)), m_hostAppName(trimmedOrAbsent(hostAppName)), m_groupingMode(groupingMode),
      m_descriptorHint(trimmedOrAbsent(descriptorHint)), m_logging(logging), m_sampler(sampler),
      m_waitForDebuggerAttach(waitForDebuggerAttach)
{
}

std::optional<QString> KSAUHostLaunchContext::encodedValue() const
{
    QVariantMap object;
    object.insert(QStringLiteral("bundlePath"), m_bundlePath);
    if (m_hostAppName)
        object.insert(QStringLiteral("hostAppName"), *m_hostAppName);
    object.insert(QStringLiteral("groupingMode"), qint64(m_groupingMode));
    if (m_descriptorHint)
        object.insert(QStringLiteral("descriptorHint"), *m_descriptorHint);
    object.insert(QStringLiteral("logging"), m_logging);
    object.insert(QStringLiteral("sampler"), m_sampler);
    object.insert(QStringLiteral("waitForDebuggerAttach"), m_waitForDebuggerAttach);
    Error error;
    const QByteArray json = JSONSerialization::dataWithJSONObject(object, JSONSerialization::WritingOption::Compact, &error);
    // The object holds at least the path and the switches, so its JSON is never empty; empty bytes
    // mean the writer failed.
    if (json.isEmpty())
        return std::nullopt;
    return QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QStringList KSAUHostLaunchContext::programArguments() const
{
    const std::optional<QString> encoded = encodedValue();
    if (!encoded)
        return {};
    return {KSAUServiceConstants::argHostLaunchContext, *encoded};
}

std::optional<KSAUHostLaunchContext> KSAUHostLaunchContext::initWithEncodedValue(const QString &encodedValue)
{
    QString text = encodedValue;
    // The decoder below is called with the standard alphabet, so the two URL-safe characters go
    // back to + and / first.
    text.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // Puts back the padding that encodedValue() left out: a text of 162 characters gets two =
    // signs to reach 164.
    while (text.size() % 4 != 0)
        text.append(QLatin1Char('='));
    // Characters outside Latin-1 are not Base64; toLatin1 would turn them into '?', which is not
    // Base64 either, so the strict decoder refuses them.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;

    Error error;
    const QVariant document = JSONSerialization::JSONObjectWithData(decoded.decoded, &error,
                                                                    JSONSerialization::ReadingOption::KeepNull);
    // A top-level array, string or number is refused, as the fields are looked up by name.
    if (document.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap object = document.toMap();

    // The private default constructor skips the trimming, so strings are kept just as the JSON has
    // them. Keys not looked up below are ignored.
    KSAUHostLaunchContext context;
    const auto bundlePath = object.constFind(QStringLiteral("bundlePath"));
    if (bundlePath == object.cend() || bundlePath->typeId() != QMetaType::QString)
        return std::nullopt;
    context.m_bundlePath = bundlePath->toString();
    const std::optional<KSAUHostGroupingMode> mode = groupingModeFrom(object.value(QStringLiteral("groupingMode")));
    if (!mode)
        return std::nullopt;
    context.m_groupingMode = *mode;
    if (!optionalStringFrom(object, QStringLiteral("hostAppName"), &context.m_hostAppName)
        || !optionalStringFrom(object, QStringLiteral("descriptorHint"), &context.m_descriptorHint)
        || !boolFrom(object, QStringLiteral("logging"), &context.m_logging)
        || !boolFrom(object, QStringLiteral("sampler"), &context.m_sampler)
        || !boolFrom(object, QStringLiteral("waitForDebuggerAttach"), &context.m_waitForDebuggerAttach))
        return std::nullopt;
    return context;
}

std::optional<KSAUHostLaunchContext> KSAUHostLaunchContext::initWithArguments(const QStringList &arguments)
{
    // Only the first flag counts; when it is the last argument, no value follows it and the result
    // is none.
    const qsizetype flag = arguments.indexOf(KSAUServiceConstants::argHostLaunchContext);
    if (flag < 0 || flag + 1 >= arguments.size())
        return std::nullopt;
    const QString value = arguments.at(flag + 1).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return initWithEncodedValue(value);
}

QString KSAUHostLaunchContext::identityKey() const
{
    // Absent strings become empty fields, so each part keeps its place: path /A, name Host, mode
    // vendor and no hint give /A|Host|1| with nothing after the last bar.
    return QStringList{m_bundlePath, m_hostAppName.value_or(QString()), QString::number(int(m_groupingMode)),
                       m_descriptorHint.value_or(QString())}
        .join(QLatin1Char('|'));
}
