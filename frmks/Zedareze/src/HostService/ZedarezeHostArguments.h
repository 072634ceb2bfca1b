#pragma once
/// Reading the values of a client's call: the connection has checked their classes, not their
/// ranges. A value out of range is refused here and never reaches a unit.

#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace ZedarezeHostArguments {

/// A finite number.
std::optional<double> number(const QVariant &value);
/// A whole number from 0 to 2^32 - 1.
std::optional<std::uint32_t> uint32(const QVariant &value);
/// A sample rate a unit can run at: 1 Hz to 1 MHz.
std::optional<double> rate(const QVariant &value);
/// A channel count a slot can have: 1 to 64.
std::optional<std::uint32_t> channels(const QVariant &value);
/// A dictionary (a unit's state).
std::optional<QVariantMap> dictionary(const QVariant &value);

} // namespace ZedarezeHostArguments
