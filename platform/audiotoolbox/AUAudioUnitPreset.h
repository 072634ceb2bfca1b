#pragma once
/// A preset of an audio unit: its number (factory presets count from 0; user presets are
/// negative) and its name.

#include <QString>

#include <cstdint>

struct AUAudioUnitPreset
{
    std::int64_t number = 0;
    QString name;

    bool operator==(const AUAudioUnitPreset &other) const = default;
};
