#pragma once
/// The output devices the preferences choose the local speaker's device from. The audio-device
/// layer implements it; the preferences only need these few facts about each device.

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

struct CWOutputDeviceRecord
{
    QString uniqueID;
    /// The device's archive (a property list of the audio-device layer); invalid when it gives none.
    QVariant archive;
    bool isAirPlay = false;
    bool isBluetooth = false;
    /// The transport type is built-in ('bltn').
    bool isBuiltIn = false;
    bool isConnected = true;
};

class CWOutputDeviceCatalog
{
public:
    virtual ~CWOutputDeviceCatalog();
    /// The system's default output device, if any.
    virtual std::optional<CWOutputDeviceRecord> defaultOutputDevice() const = 0;
    /// Every output device, in the system's order.
    virtual QList<CWOutputDeviceRecord> outputDevices() const = 0;
};
