#pragma once
/// Volume as AirPlay receivers speak it: decibels from -30 (quietest) to 0 (full), with -144 for
/// silence, written as "%f" text in the RTSP volume parameter; and the values receivers send back
/// through DACP.

#include <QString>

#include <optional>

/// The dB value of a speaker volume (0 to 1): 1.0 and above is 0 dB; from 0.01 up to 1.0,
/// (v - 1) x 30 in single precision; below 0.01, or muted, silence: -144, or -145 for a receiver
/// whose TXT "ov" is "11.3".
float CWRemoteSpeakerDecibelsForVolume(float volume, bool muted, bool wantsMinus145ForSilence);
/// The same as the text of the volume parameter ("%f", six decimals).
QString CWRemoteSpeakerVolumeText(float volume, bool muted, bool wantsMinus145ForSilence);
/// The speaker volume of a dB value from the receiver: 0 dB and above is 1.0, -30 and below 0.0,
/// else d / 30 + 1.
float CWRemoteSpeakerVolumeForDecibels(float decibels);

/// The silence value of the volume parameter, and the quietest audible one.
inline constexpr float CWRemoteSpeakerSilenceDecibels = -144.0f;
inline constexpr float CWRemoteSpeakerMinimumDecibels = -30.0f;

/// A number sent by a receiver or remote control (a DACP query value, a GET_PARAMETER reply):
/// decimal text with optional sign, fraction and exponent, surrounding white space allowed. None
/// for anything else, for NaN and infinities, and for a value outside [minimum, maximum].
std::optional<double> CWParseReceiverNumber(const QString &text, double minimum, double maximum);
