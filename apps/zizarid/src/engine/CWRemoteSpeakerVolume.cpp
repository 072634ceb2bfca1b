/*
 * Converts between the linear volume of a speaker and the decibel scale of AirPlay receivers, and
 * checks numbers that receivers send back. The two directions mirror each other in the audible
 * range: 0.5 becomes -15 dB and -15 dB becomes 0.5.
 */
#include "engine/CWRemoteSpeakerVolume.h"

#include <cmath>

float CWRemoteSpeakerDecibelsForVolume(float volume, bool muted, bool wantsMinus145ForSilence)
{
    if (!muted && volume >= 1.0f)
        return 0.0f;
    if (!muted && volume >= 0.01f)
        return (volume - 1.0f) * 30.0f;
    // A NaN volume fails both comparisons above and ends here as silence.
    return wantsMinus145ForSilence ? -145.0f : CWRemoteSpeakerSilenceDecibels;
}

QString CWRemoteSpeakerVolumeText(float volume, bool muted, bool wantsMinus145ForSilence)
{
    return QString::asprintf("%f", double(CWRemoteSpeakerDecibelsForVolume(volume, muted, wantsMinus145ForSilence)));
}

float CWRemoteSpeakerVolumeForDecibels(float decibels)
{
    if (decibels >= 0.0f)
        return 1.0f;
    // Both silence values, -144 and -145, fall under this limit and come back as 0.
    if (decibels <= CWRemoteSpeakerMinimumDecibels)
        return 0.0f;
    return decibels / 30.0f + 1.0f;
}

std::optional<double> CWParseReceiverNumber(const QString &text, double minimum, double maximum)
{
    const QString trimmed = text.trimmed();
    // Only plain decimal notation: QString::toDouble also takes "nan" and "inf".
    for (const QChar c : trimmed) {
        if (!((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.' || c == u'e' || c == u'E'))
            return std::nullopt;
    }
    bool ok = false;
    const double value = trimmed.toDouble(&ok);
    // Both limits are inclusive.
    if (!ok || !std::isfinite(value) || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}
