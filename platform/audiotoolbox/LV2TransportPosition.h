#pragma once
// The host's musical clock told to a plugin as LV2 transport positions on the atom inputs that
// ask for them.

#include "audiotoolbox/AudioUnit.h"

#include <lv2/atom/forge.h>
#include <lv2/urid/urid.h>

#include <cstdint>

namespace audiotoolbox {

/// What the host callbacks say of the transport at the start of a block.
struct TransportPosition
{
    double frame = 0;
    float speed = 0;
    double beatsPerMinute = 0;
    double beat = 0;
    float beatsPerBar = 0;
    std::uint32_t beatUnit = 0;
    double barStartBeat = 0;

    bool operator==(const TransportPosition &) const = default;
};

/// Reads the callbacks a host gave; false when it gave none that tell a position.
bool readTransportPosition(const HostCallbackInfo &callbacks, TransportPosition *position, bool *changed);

/// Writes a transport position into an atom input's sequence when the plugin could not work it
/// out from the last one it got: at the first block, when the transport says it changed, when
/// tempo, meter or speed differ, and when the timeline does not continue where the last block
/// ended. Plugins carry the position on by themselves in between, as LV2 hosts expect of them.
/// Nothing here allocates or locks: it runs on the render thread.
class LV2TransportPositionWriter
{
public:
    /// Maps the vocabulary once; `map` must outlive the writer's use.
    void init(LV2_URID_Map *map);

    /// Reads the callbacks for a block of `frames` and decides whether this block carries a
    /// position; forget() makes the next block carry one whatever it reads.
    bool prepare(const HostCallbackInfo &callbacks, std::uint32_t frames);
    /// Writes an empty sequence, or one with the prepared position at frame 0, into `buffer`.
    void write(void *buffer, std::uint32_t capacity) const;
    const TransportPosition &position() const { return m_now; }
    void forget() { m_sent = false; }

private:
    LV2_URID m_position = 0, m_frame = 0, m_speed = 0, m_bpm = 0, m_beat = 0, m_bar = 0, m_barBeat = 0, m_beatsPerBar = 0,
             m_beatUnit = 0;
    LV2_Atom_Forge m_forge{};
    TransportPosition m_now, m_last;
    double m_expectedFrame = 0;
    bool m_sent = false, m_due = false;
};

} // namespace audiotoolbox
