#pragma once
/// An audio device of the system, as the device centre keeps it: one object per device (sink or
/// source of the sound server) for the life of the process, so that whoever holds it sees it
/// disconnect and come back. Its unique id is the sound server's name for the device.
///
/// Notifications (object the device, main thread): LMKAudioDeviceNameDidChangeNotification,
/// LMKAudioDeviceConnectedDidChangeNotification, LMKAudioDeviceDataSourceDidChangeNotification.

#include "dovovuzorazkit2/LMKAudioBackend.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

class LMKAudioDeviceCenter;
class LMKAudioPropertyListener;

inline const QString LMKAudioDeviceNameDidChangeNotification = QStringLiteral("LMKAudioDeviceNameDidChangeNotification");
inline const QString LMKAudioDeviceConnectedDidChangeNotification =
    QStringLiteral("LMKAudioDeviceConnectedDidChangeNotification");
inline const QString LMKAudioDeviceDataSourceDidChangeNotification =
    QStringLiteral("LMKAudioDeviceDataSourceDidChangeNotification");

class LMKAudioDevice : public std::enable_shared_from_this<LMKAudioDevice>
{
public:
    /// A property-list value that names the device for deviceWithArchive.
    QVariant deviceArchive() const;
    QString deviceName() const;
    QString shortName() const;
    QString deviceUID() const;
    /// A number for the device while it is connected (0 when it is not).
    uint32_t deviceID() const;
    bool isInput() const { return m_isInput; }
    bool isConnected() const;
    /// A software device (a null sink, a remapped or monitor source) rather than hardware.
    bool isVirtual() const;
    bool isBluetooth() const;
    double sampleRate() const;
    uint32_t channels() const;
    /// The device's latency in frames, as the sound server reports it for the device in use.
    uint32_t latency() const;
    bool hasVolume() const;
    /// 0..1.
    float volume() const;
    bool isMuted() const;
    QString dataSource() const;

    /// A listener that reports changes of this device's latency.
    std::shared_ptr<LMKAudioPropertyListener> latencyListener();

    LMKAudioDeviceInfo info() const;

    /// Only the device centre makes devices.
    LMKAudioDevice(const LMKAudioDeviceInfo &info, bool connected);

private:
    friend class LMKAudioDeviceCenter;

    template<typename T>
    T read(T LMKAudioDeviceInfo::*field) const
    {
        std::lock_guard lock(m_mutex);
        return m_info.*field;
    }

    const QString m_uid;
    const bool m_isInput;
    mutable std::mutex m_mutex;
    LMKAudioDeviceInfo m_info;
    bool m_connected;
};
