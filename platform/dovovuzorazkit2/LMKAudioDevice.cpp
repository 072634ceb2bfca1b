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
    std::lock_guard lock(m_mutex);
    return m_info.name;
}

QString LMKAudioDevice::shortName() const
{
    std::lock_guard lock(m_mutex);
    return m_info.shortName.isEmpty() ? m_info.name : m_info.shortName;
}

QString LMKAudioDevice::deviceUID() const
{
    return m_uid;
}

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
    std::lock_guard lock(m_mutex);
    return m_info.isVirtual;
}

bool LMKAudioDevice::isBluetooth() const
{
    std::lock_guard lock(m_mutex);
    return m_info.isBluetooth;
}

double LMKAudioDevice::sampleRate() const
{
    std::lock_guard lock(m_mutex);
    return m_info.sampleRate;
}

uint32_t LMKAudioDevice::channels() const
{
    std::lock_guard lock(m_mutex);
    return m_info.channels;
}

uint32_t LMKAudioDevice::latency() const
{
    std::lock_guard lock(m_mutex);
    return m_info.latencyFrames;
}

bool LMKAudioDevice::hasVolume() const
{
    std::lock_guard lock(m_mutex);
    return m_info.hasVolume;
}

float LMKAudioDevice::volume() const
{
    std::lock_guard lock(m_mutex);
    return m_info.volume;
}

bool LMKAudioDevice::isMuted() const
{
    std::lock_guard lock(m_mutex);
    return m_info.muted;
}

QString LMKAudioDevice::dataSource() const
{
    std::lock_guard lock(m_mutex);
    return m_info.dataSource;
}

std::shared_ptr<LMKAudioPropertyListener> LMKAudioDevice::latencyListener()
{
    return std::make_shared<LMKAudioPropertyListener>(shared_from_this(), LMKAudioPropertyLatency);
}
