/*
 * Answers questions about one device from the copy of the backend's last report that it holds. The
 * uid and direction are fixed at construction and read without a lock; the rest is overwritten by
 * the device centre's `apply`, which takes this object's mutex directly. Two getters called in a
 * row may straddle such an update, so use `info()` where several values must belong together.
 */
#include "dovovuzorazkit2/LMKAudioDevice.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioPropertyListener.h"

#include <QVariantMap>

LMKAudioDevice::LMKAudioDevice(const LMKAudioDeviceInfo &info, bool connected)
    : m_uid(info.uid), m_isInput(info.isInput), m_info(info), m_connected(connected)
{}

LMKAudioDeviceInfo LMKAudioDevice::info() const
{
    std::lock_guard lock(m_mutex);
    return m_info;
}

// The centre's `deviceWithArchive` finds the device again by uid and isInput alone; the name plays
// no part in the lookup.
QVariant LMKAudioDevice::deviceArchive() const
{
    std::lock_guard lock(m_mutex);
    return QVariantMap{
        {QStringLiteral("uid"), m_uid},
        {QStringLiteral("isInput"), m_isInput},
        {QStringLiteral("name"), m_info.name},
    };
}

QString LMKAudioDevice::deviceName() const
{
    return read(&LMKAudioDeviceInfo::name);
}

// Looks at both names under one lock, so the fallback to the full name comes from the same report.
QString LMKAudioDevice::shortName() const
{
    std::lock_guard lock(m_mutex);
    return m_info.shortName.isEmpty() ? m_info.name : m_info.shortName;
}

QString LMKAudioDevice::deviceUID() const
{
    return m_uid;
}

// For example, index 3 gives 8 for an output and 9 for an input.
uint32_t LMKAudioDevice::deviceID() const
{
    std::lock_guard lock(m_mutex);
    return m_connected ? LMKAudioDeviceCenter::deviceIDForIndex(m_info.index, m_isInput) : 0;
}

bool LMKAudioDevice::isConnected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

bool LMKAudioDevice::isVirtual() const
{
    return read(&LMKAudioDeviceInfo::isVirtual);
}

bool LMKAudioDevice::isBluetooth() const
{
    return read(&LMKAudioDeviceInfo::isBluetooth);
}

double LMKAudioDevice::sampleRate() const
{
    return read(&LMKAudioDeviceInfo::sampleRate);
}

uint32_t LMKAudioDevice::channels() const
{
    return read(&LMKAudioDeviceInfo::channels);
}

uint32_t LMKAudioDevice::latency() const
{
    return read(&LMKAudioDeviceInfo::latencyFrames);
}

bool LMKAudioDevice::hasVolume() const
{
    return read(&LMKAudioDeviceInfo::hasVolume);
}

float LMKAudioDevice::volume() const
{
    return read(&LMKAudioDeviceInfo::volume);
}

bool LMKAudioDevice::isMuted() const
{
    return read(&LMKAudioDeviceInfo::muted);
}

QString LMKAudioDevice::dataSource() const
{
    return read(&LMKAudioDeviceInfo::dataSource);
}

std::shared_ptr<LMKAudioPropertyListener> LMKAudioDevice::latencyListener()
{
    return std::make_shared<LMKAudioPropertyListener>(shared_from_this(), LMKAudioPropertyLatency);
}
