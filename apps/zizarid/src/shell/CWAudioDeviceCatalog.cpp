/*
 * Translates the audio-device centre's devices into the plain records the preferences read. Both
 * queries ask the shared centre afresh and pass each device through recordForDevice, which settles
 * the AirPlay and Bluetooth flags before it derives the built-in one.
 */
#include "shell/CWAudioDeviceCatalog.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"

std::optional<CWOutputDeviceRecord> CWAudioDeviceCatalog::defaultOutputDevice() const
{
    const auto device = LMKAudioDeviceCenter::sharedCenter().defaultOutputDevice();
    if (!device)
        return std::nullopt;
    return recordForDevice(*device);
}

QList<CWOutputDeviceRecord> CWAudioDeviceCatalog::outputDevices() const
{
    QList<CWOutputDeviceRecord> records;
    for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedOutputDevices())
        records.append(recordForDevice(*device));
    return records;
}

CWOutputDeviceRecord CWAudioDeviceCatalog::recordForDevice(const LMKAudioDevice &device)
{
    CWOutputDeviceRecord record;
    record.uniqueID = device.deviceUID();
    record.archive = device.deviceArchive();
    record.isAirPlay = isAirPlayDeviceUID(record.uniqueID);
    record.isBluetooth = device.isBluetooth();
    // Must come after the two flags it reads. A hardware sink with the id "raop_output.den" is
    // AirPlay, so it does not count as built-in.
    record.isBuiltIn = !device.isVirtual() && !record.isBluetooth && !record.isAirPlay;
    record.isConnected = device.isConnected();
    return record;
}

bool CWAudioDeviceCatalog::isAirPlayDeviceUID(const QString &uid)
{
    // The sound servers' RAOP modules name their sinks "raop_output.<host>" or "raop_sink.<host>...".
    return uid.startsWith(QLatin1String("raop_"));
}
