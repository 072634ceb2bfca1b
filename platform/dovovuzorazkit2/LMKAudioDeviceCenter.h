#pragma once
/// The system's audio devices: the list, lookups, the default devices and their changes.
/// One centre per process (`sharedCenter`); it learns of devices from its backend (the sound
/// server unless a test installs another) and posts, on the main thread:
/// LMKAudioDeviceCenterDevicesDidChangeNotification when devices come or go and
/// LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification when the default output changes
/// (object the centre), plus the devices' own notifications.
///
/// Lookups answer only connected devices (nullptr otherwise); a device object once handed out
/// stays the same object for that device, connected or not.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

inline const QString LMKAudioDeviceCenterDevicesDidChangeNotification =
    QStringLiteral("LMKAudioDeviceCenterDevicesDidChangeNotification");
inline const QString LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification =
    QStringLiteral("LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification");

/// Unique ids that stand for whatever device is the default at the time of the lookup.
inline const QString LMKAudioDeviceDefaultOutputDeviceUID = QStringLiteral("@DEFAULT_SINK@");
inline const QString LMKAudioDeviceDefaultInputDeviceUID = QStringLiteral("@DEFAULT_SOURCE@");
/// A device id that stands for the default output device, followed as it changes.
inline constexpr uint32_t LMKAudioDeviceDefaultOutputDeviceID = 0xFFFFFFFFu;

class LMKAudioDeviceCenter : private LMKAudioBackendListener
{
public:
    static LMKAudioDeviceCenter &sharedCenter();
    /// Replaces the backend; the old backend's devices disconnect. Tests install
    /// LMKFileAudioBackend this way before anything else uses the centre.
    static void setBackend(std::shared_ptr<LMKAudioBackend> backend);
    std::shared_ptr<LMKAudioBackend> backend() const;

    std::vector<std::shared_ptr<LMKAudioDevice>> connectedOutputDevices() const;
    std::vector<std::shared_ptr<LMKAudioDevice>> connectedInputDevices() const;
    std::shared_ptr<LMKAudioDevice> deviceWithArchive(const QVariant &archive) const;
    std::shared_ptr<LMKAudioDevice> deviceWithUID(const QString &uid, bool isInput) const;
    /// The older property-list form of a device: a dictionary with "deviceUID" (or "uid", "UID")
    /// and optionally "deviceName".
    std::shared_ptr<LMKAudioDevice> deviceWithLegacyLMKit1PlistRepresentation(const QVariant &plist, bool isInput) const;
    std::shared_ptr<LMKAudioDevice> deviceWithID(uint32_t deviceID, bool isInput) const;
    std::shared_ptr<LMKAudioDevice> defaultOutputDevice() const;
    std::shared_ptr<LMKAudioDevice> defaultInputDevice() const;

    /// Calls `observer` on the main thread after every change the backend reports (after the
    /// notifications). For the library's listeners.
    uint64_t addChangeObserver(std::function<void()> observer);
    void removeChangeObserver(uint64_t token);

    static uint32_t deviceIDForIndex(uint32_t index, bool isInput) { return index * 2 + (isInput ? 1 : 0) + 2; }

private:
    LMKAudioDeviceCenter();
    ~LMKAudioDeviceCenter() override;
    void installBackend(std::shared_ptr<LMKAudioBackend> backend);
    void backendDidChange(const LMKAudioDeviceSnapshot &snapshot) override;
    void apply(const LMKAudioDeviceSnapshot &snapshot, bool notify);
    std::shared_ptr<LMKAudioDevice> lookupLocked(const QString &uid, bool isInput) const;

    mutable std::mutex m_mutex;
    std::shared_ptr<LMKAudioBackend> m_backend;
    std::map<std::pair<QString, bool>, std::shared_ptr<LMKAudioDevice>> m_devices;
    std::vector<std::shared_ptr<LMKAudioDevice>> m_order; // connected devices in backend order
    QString m_defaultOutputUID;
    QString m_defaultInputUID;
    std::map<uint64_t, std::function<void()>> m_observers;
    uint64_t m_nextToken = 1;
};
