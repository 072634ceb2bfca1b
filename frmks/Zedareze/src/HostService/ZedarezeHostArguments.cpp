// Range checks of the values a client sends.

#include "HostService/ZedarezeHostArguments.h"

#include <cmath>
#include <limits>

namespace ZedarezeHostArguments {

// Each reader turns one QVariant of a client's call into a checked value, or nullopt. number()
// goes by the stored type, so the text "12" is refused and not parsed, and NaN and infinity are
// refused too. uint32() and rate() start from number(), and channels() from uint32(), so their
// range tests see finite values only.
std::optional<double> number(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
        break;
    default:
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

std::optional<std::uint32_t> uint32(const QVariant &value)
{
    const std::optional<double> n = number(value);
    // Checked before the cast, because converting an out-of-range double to an integer is
    // undefined. A double holds each 32-bit integer exactly: 4294967295 passes, 4294967296 and 2.5
    // do not.
    if (!n || *n < 0 || *n > double(std::numeric_limits<std::uint32_t>::max()) || std::floor(*n) != *n)
        return std::nullopt;
    return std::uint32_t(*n);
}

std::optional<double> rate(const QVariant &value)
{
    const std::optional<double> n = number(value);
    if (!n || *n < 1.0 || *n > 1.0e6)
        return std::nullopt;
    return n;
}

std::optional<std::uint32_t> channels(const QVariant &value)
{
    const std::optional<std::uint32_t> n = uint32(value);
    if (!n || *n < 1 || *n > 64)
        return std::nullopt;
    return n;
}

std::optional<QVariantMap> dictionary(const QVariant &value)
{
    // Tested first because toMap() gives an empty map for a type it cannot convert, which would
    // pass for an empty state.
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

} // namespace ZedarezeHostArguments
