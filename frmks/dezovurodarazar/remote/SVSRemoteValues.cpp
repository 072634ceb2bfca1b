// How the remote-control models read the values of a sender's messages.
#include "dezovurodarazar/remote/SVSRemoteValues.h"

#include "virirez/FNLogError.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace svs_remote {

bool isNonEmptyString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString && !value.toString().isEmpty();
}

namespace {

/// What a log line shows of one value.
constexpr qsizetype kDescribedLength = 300;

QString cut(const QString &text, qsizetype length)
{
    if (text.size() <= length)
        return text;
    // A high surrogate at the cut would leave half a character behind.
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

} // namespace

namespace {

FNLogRateLimiter &senderLog()
{
    static FNLogRateLimiter limiter(100, 10);
    return limiter;
}

} // namespace

void logFromSender(const QString &line)
{
    senderLog().log(line);
}

void logFromSender(const std::function<QString()> &line)
{
    senderLog().log(line);
}

QString boundedText(const QString &text)
{
    return cut(text, kMaximumTextLength);
}

QImage imageFromBase64(const QVariant &value, qint64 maximumPixels)
{
    if (!isNonEmptyString(value))
        return {};
    const QString text = value.toString();
    // Base64 takes four characters for three bytes: anything longer cannot decode within the cap.
    if (text.size() / 4 * 3 > kMaximumImageBytes + 3)
        return {};
    QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    if (bytes.isEmpty() || bytes.size() > kMaximumImageBytes)
        return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || qint64(size.width()) * size.height() > maximumPixels)
        return {};
    return reader.read();
}

QString describe(const QVariant &value)
{
    QString text;
    if (value.typeId() == QMetaType::QString) {
        text = value.toString();
    } else if (const QJsonValue json = QJsonValue::fromVariant(value); json.isObject()) {
        text = QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    } else if (json.isArray()) {
        text = QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    } else {
        text = json.isString() ? json.toString() : value.toString();
    }
    if (text.size() <= kDescribedLength)
        return text;
    return QStringLiteral("%1… (%2 characters)").arg(cut(text, kDescribedLength)).arg(text.size());
}

} // namespace svs_remote
