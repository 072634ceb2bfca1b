// A byte array's contents as the unsigned bytes that the crypto library takes.
#pragma once

#include <QByteArray>

#include <cstdint>

inline const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

inline uint8_t *bytesOf(QByteArray &data)
{
    return reinterpret_cast<uint8_t *>(data.data());
}
