// How the remote-control models read the values of a sender's messages.
#include "dezovurodarazar/remote/SVSRemoteValues.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace svs_remote {

bool isNonEmptyString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString && !value.toString().isEmpty();
}

QImage imageFromBase64(const QVariant &value)
{
    if (!isNonEmptyString(value))
        return {};
    const QByteArray bytes = QByteArray::fromBase64(value.toString().toLatin1());
    if (bytes.isEmpty())
        return {};
    return QImage::fromData(bytes);
}

QString describe(const QVariant &value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    if (json.isString())
        return json.toString();
    return value.toString();
}

} // namespace svs_remote
