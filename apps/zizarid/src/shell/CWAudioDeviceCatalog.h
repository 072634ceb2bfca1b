#pragma once
/// The output devices of the audio-device centre, as the preferences choose the local speaker's
/// device from them. The centre is reached only when a question is asked, so making a catalog
/// costs nothing and does not connect to the sound server.
///
/// The sound server tells hardware from software devices and marks Bluetooth ones; it has no
/// transport type of its own. A hardware device that is neither Bluetooth nor AirPlay stands
/// for a built-in one. AirPlay devices are the server's RAOP sinks, known by their names.

#include "shell/CWOutputDeviceCatalog.h"

#include <memory>

class LMKAudioDevice;

class CWAudioDeviceCatalog final : public CWOutputDeviceCatalog
{
public:
    std::optional<CWOutputDeviceRecord> defaultOutputDevice() const override;
    QList<CWOutputDeviceRecord> outputDevices() const override;

    /// What the preferences need to know of one device.
    static CWOutputDeviceRecord recordForDevice(const LMKAudioDevice &device);
    /// Whether a device of this unique id is an AirPlay (RAOP) sink of the sound server.
    static bool isAirPlayDeviceUID(const QString &uid);
};
