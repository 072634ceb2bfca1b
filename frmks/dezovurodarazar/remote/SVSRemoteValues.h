#pragma once
/// How the remote-control models read the loosely typed values of a sender's messages: numbers
/// (JSON booleans count), non-empty strings, and Base64 images.

#include "foundation/PropertyListValues.h"

#include <QImage>
#include <QString>
#include <QVariant>

namespace svs_remote {

/// A number of any kind, booleans included (a sender's flags arrive as either).
inline bool isNumber(const QVariant &value)
{
    return propertyListIsNumber(value);
}
/// A string with at least one character.
bool isNonEmptyString(const QVariant &value);
/// The image a non-empty Base64 string carries; a null image when it carries none.
QImage imageFromBase64(const QVariant &value);
/// One line of a message for a log: compact JSON where it can be, else Qt's own text.
QString describe(const QVariant &value);

} // namespace svs_remote
