#pragma once
/// Reading numbers out of property lists that came from files or other programs: what counts as
/// a number, and a number that is safe to compute with.

#include <QVariant>

#include <cmath>
#include <optional>

/// Integers, reals and booleans (a boolean is a number in the property-list world); not text.
inline bool propertyListIsNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

/// The value as a finite number; none for anything else, NaN and infinity included.
inline std::optional<double> propertyListFiniteNumber(const QVariant &value)
{
    if (!propertyListIsNumber(value))
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}
