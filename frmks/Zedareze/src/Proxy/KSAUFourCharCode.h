#pragma once
/// Four-character codes of component descriptions made from text, the way the older system's
/// resource types were written: each character one byte in the Mac OS Roman character set.

#include <QString>

#include <cstdint>

/// 0 unless the text has exactly 4 characters, each with a Mac OS Roman byte; then those bytes as
/// a big-endian 32-bit number.
std::uint32_t KSAUOSTypeFromFourCharString(const QString &string);
