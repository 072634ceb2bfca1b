// The host's musical clock told to plugins as LV2 transport positions.

#include "audiotoolbox/LV2TransportPosition.h"

#include <lv2/time/time.h>

#include <cmath>

namespace audiotoolbox {

// Turns the host's transport, tempo and meter callbacks into one position per block, and that
// position into an LV2 atom sequence when the plugin needs it. The writer is initialised once with
// a URID map; then each block calls prepare, which reads the clock and decides, and write, which
// encodes what prepare left behind. The position is filled in only when every reading succeeded,
// so a failed read leaves the previous one untouched.
bool readTransportPosition(const HostCallbackInfo &callbacks, TransportPosition *position, bool *changed)
{
    void *host = callbacks.hostUserData;
    bool playing = false, recording = false, cycling = false;
    *changed = false;
    double sampleTime = 0, cycleStart = 0, cycleEnd = 0;
    if (callbacks.transportStateProc2) {
        // The newer callback is preferred. The recording and cycle values are only received
        // because the signatures demand them; the position does not carry them.
        if (callbacks.transportStateProc2(host, &playing, &recording, changed, &sampleTime, &cycling, &cycleStart, &cycleEnd) != 0)
            return false;
    } else if (callbacks.transportStateProc) {
        if (callbacks.transportStateProc(host, &playing, changed, &sampleTime, &cycling, &cycleStart, &cycleEnd) != 0)
            return false;
    } else {
        return false;
    }
    double beat = 0, tempo = 0;
    if (!callbacks.beatAndTempoProc || callbacks.beatAndTempoProc(host, &beat, &tempo) != 0)
        return false;
    float numerator = 4;
    std::uint32_t denominator = 4, toNextBeat = 0;
    // Without a meter callback, 4/4 counted from beat 0 is assumed: beat 9.5 gives a bar start of
    // 8.
    double downBeat = std::floor(beat / 4) * 4;
    if (callbacks.musicalTimeLocationProc
        && callbacks.musicalTimeLocationProc(host, &toNextBeat, &numerator, &denominator, &downBeat) != 0)
        return false;
    // NaN or infinity must not pass: NaN never equals itself, so prepare would find a change in
    // every block.
    if (!std::isfinite(beat) || !std::isfinite(tempo) || !std::isfinite(sampleTime) || !std::isfinite(downBeat)
        || !std::isfinite(numerator))
        return false;
    *position = TransportPosition{sampleTime, playing ? 1.0f : 0.0f, tempo, beat, numerator, denominator, downBeat};
    return true;
}

void LV2TransportPositionWriter::init(LV2_URID_Map *map)
{
    lv2_atom_forge_init(&m_forge, map);
    m_position = map->map(map->handle, LV2_TIME__Position);
    m_frame = map->map(map->handle, LV2_TIME__frame);
    m_speed = map->map(map->handle, LV2_TIME__speed);
    m_bpm = map->map(map->handle, LV2_TIME__beatsPerMinute);
    m_beat = map->map(map->handle, LV2_TIME__beat);
    m_bar = map->map(map->handle, LV2_TIME__bar);
    m_barBeat = map->map(map->handle, LV2_TIME__barBeat);
    m_beatsPerBar = map->map(map->handle, LV2_TIME__beatsPerBar);
    m_beatUnit = map->map(map->handle, LV2_TIME__beatUnit);
}

bool LV2TransportPositionWriter::prepare(const HostCallbackInfo &callbacks, std::uint32_t frames)
{
    bool changed = false;
    m_due = false;
    // A zero position URID means init has not run or the map failed. m_due is already false here,
    // so write then produces an empty sequence.
    if (!m_position || !readTransportPosition(callbacks, &m_now, &changed))
        return false;
    const bool sameRhythm = m_now.beatsPerMinute == m_last.beatsPerMinute && m_now.speed == m_last.speed
                            && m_now.beatsPerBar == m_last.beatsPerBar && m_now.beatUnit == m_last.beatUnit;
    // The frame is compared with where the last block should have ended, which catches jumps and
    // loops the host did not flag.
    m_due = !m_sent || changed || !sameRhythm || m_now.frame != m_expectedFrame;
    if (m_due) {
        m_last = m_now;
        m_sent = true;
    }
    // Updated whether or not a position is due. A playing block of 512 frames at 48000 expects
    // 48512 next; a stopped one expects 48000 again.
    m_expectedFrame = m_now.frame + (m_now.speed != 0 ? double(frames) : 0.0);
    return m_due;
}

void LV2TransportPositionWriter::write(void *buffer, std::uint32_t capacity) const
{
    // Works on a copy, since setting the buffer and writing change the forge and this method is
    // const.
    LV2_Atom_Forge forge = m_forge;
    lv2_atom_forge_set_buffer(&forge, static_cast<std::uint8_t *>(buffer), capacity);
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    if (m_due) {
        const TransportPosition &p = m_now;
        const double barBeat = p.beat - p.barStartBeat;
        // Bars count from 0: a bar start of 8 with 4 beats per bar is bar 2, and beat 9.5 lies 1.5
        // beats into it. A meter of 0 or less gives bar 0 instead of a division by zero.
        const double bar = p.beatsPerBar > 0 ? std::floor(p.barStartBeat / double(p.beatsPerBar)) : 0.0;
        LV2_Atom_Forge_Frame object;
        // An event in a sequence is its time stamp followed by its body, so the frame time has to
        // come before the object.
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &object, 0, m_position);
        lv2_atom_forge_key(&forge, m_frame);
        lv2_atom_forge_long(&forge, std::int64_t(p.frame));
        lv2_atom_forge_key(&forge, m_speed);
        lv2_atom_forge_float(&forge, p.speed);
        lv2_atom_forge_key(&forge, m_bpm);
        lv2_atom_forge_float(&forge, float(p.beatsPerMinute));
        lv2_atom_forge_key(&forge, m_beat);
        lv2_atom_forge_double(&forge, p.beat);
        lv2_atom_forge_key(&forge, m_bar);
        lv2_atom_forge_long(&forge, std::int64_t(bar));
        lv2_atom_forge_key(&forge, m_barBeat);
        lv2_atom_forge_float(&forge, float(barBeat));
        lv2_atom_forge_key(&forge, m_beatsPerBar);
        lv2_atom_forge_float(&forge, p.beatsPerBar);
        lv2_atom_forge_key(&forge, m_beatUnit);
        lv2_atom_forge_int(&forge, std::int32_t(p.beatUnit));
        lv2_atom_forge_pop(&forge, &object);
    }
    lv2_atom_forge_pop(&forge, &sequence);
}

} // namespace audiotoolbox
