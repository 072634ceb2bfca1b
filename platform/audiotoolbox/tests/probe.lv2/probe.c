/* A plugin of the tests' own: copies its input to four outputs and reports on control outputs
   the last transport position its atom input carried, and how many it has had. */

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <stdlib.h>
#include <string.h>

/* Every port, audio, atom and control alike, is reached through one table of pointers indexed by
   these values; setting OUT4 to 4 leaves 2 and 3 for the middle outputs and makes CONTROL 5. The
   host first calls instantiate, which maps URIs to integers so that run compares numbers and not
   strings, then connect_port for each port, then run once per block. In run the audio is copied
   first, then the atom input is walked and what it holds is written to the control outputs. No
   pointer is checked there, so all ports must be connected beforehand. */
enum { IN, OUT1, OUT4 = 4, CONTROL, POSITIONS, FRAME, SPEED, BPM, BEAT, BAR, BAR_BEAT, BEATS_PER_BAR, BEAT_UNIT, PORTS };

typedef struct {
    void *ports[PORTS];
    /* Counts over the whole life of the instance. A float because it is copied as it stands to a
       control port. */
    float positions;
    LV2_URID object, position, frame, speed, bpm, beat, bar, barBeat, beatsPerBar, beatUnit;
    LV2_URID typeLong, typeFloat, typeDouble, typeInt;
} Probe;

static LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle,
                              const LV2_Feature *const *features)
{
    (void)descriptor, (void)rate, (void)bundle;
    LV2_URID_Map *map = NULL;
    for (int i = 0; features && features[i]; ++i)
        if (!strcmp(features[i]->URI, LV2_URID__map))
            map = (LV2_URID_Map *)features[i]->data;
    /* Without the host's URID map no atom type could be recognised, so instantiation fails instead
       of running blind. */
    if (!map)
        return NULL;
    /* Zeroed memory starts the count at 0 and leaves unconnected ports null. */
    Probe *probe = (Probe *)calloc(1, sizeof(Probe));
    if (!probe)
        return NULL;
    probe->object = map->map(map->handle, LV2_ATOM__Object);
    probe->position = map->map(map->handle, LV2_TIME__Position);
    probe->frame = map->map(map->handle, LV2_TIME__frame);
    probe->speed = map->map(map->handle, LV2_TIME__speed);
    probe->bpm = map->map(map->handle, LV2_TIME__beatsPerMinute);
    probe->beat = map->map(map->handle, LV2_TIME__beat);
    probe->bar = map->map(map->handle, LV2_TIME__bar);
    probe->barBeat = map->map(map->handle, LV2_TIME__barBeat);
    probe->beatsPerBar = map->map(map->handle, LV2_TIME__beatsPerBar);
    probe->beatUnit = map->map(map->handle, LV2_TIME__beatUnit);
    probe->typeLong = map->map(map->handle, LV2_ATOM__Long);
    probe->typeFloat = map->map(map->handle, LV2_ATOM__Float);
    probe->typeDouble = map->map(map->handle, LV2_ATOM__Double);
    probe->typeInt = map->map(map->handle, LV2_ATOM__Int);
    return probe;
}

static void connect_port(LV2_Handle handle, uint32_t port, void *data)
{
    /* PORTS is the size of the table, so an index past the last port is ignored and not written
       out of bounds. */
    if (port < PORTS)
        ((Probe *)handle)->ports[port] = data;
}

/* A number of any of the types a position's properties come in; -1 for any other. */
static float number(const Probe *probe, const LV2_Atom *atom)
{
    /* A property missing from the object arrives as null and reports -1 too. */
    if (!atom)
        return -1;
    /* The atom's type must be tested before its body is read, since each type has its own layout.
       A float holds whole numbers exactly only up to 2^24: frame 16777217 reports as 16777216. */
    if (atom->type == probe->typeLong)
        return (float)((const LV2_Atom_Long *)atom)->body;
    if (atom->type == probe->typeFloat)
        return ((const LV2_Atom_Float *)atom)->body;
    if (atom->type == probe->typeDouble)
        return (float)((const LV2_Atom_Double *)atom)->body;
    if (atom->type == probe->typeInt)
        return (float)((const LV2_Atom_Int *)atom)->body;
    return -1;
}

static void set(Probe *probe, int port, float value)
{
    *(float *)probe->ports[port] = value;
}

static void run(LV2_Handle handle, uint32_t frames)
{
    Probe *probe = (Probe *)handle;
    for (int out = OUT1; out <= OUT4; ++out)
        memcpy(probe->ports[out], probe->ports[IN], frames * sizeof(float));
    const LV2_Atom_Sequence *sequence = (const LV2_Atom_Sequence *)probe->ports[CONTROL];
    LV2_ATOM_SEQUENCE_FOREACH (sequence, event) {
        const LV2_Atom_Object *object = (const LV2_Atom_Object *)&event->body;
        /* The order matters: otype exists only in an object's body, so it is read only once the
           event is known to be an object. */
        if (event->body.type != probe->object || object->body.otype != probe->position)
            continue;
        /* The lookup sets only the pointers of the keys it finds, so each must start as null. The
           closing 0 ends its variable argument list. */
        const LV2_Atom *frame = NULL, *speed = NULL, *bpm = NULL, *beat = NULL, *bar = NULL, *barBeat = NULL,
                       *beatsPerBar = NULL, *beatUnit = NULL;
        lv2_atom_object_get(object, probe->frame, &frame, probe->speed, &speed, probe->bpm, &bpm, probe->beat, &beat,
                            probe->bar, &bar, probe->barBeat, &barBeat, probe->beatsPerBar, &beatsPerBar,
                            probe->beatUnit, &beatUnit, 0);
        /* Several positions in one block are all counted, but each overwrites the outputs, so the
           last one shows. A block without any leaves those outputs unwritten and refreshes only
           POSITIONS. */
        probe->positions += 1;
        set(probe, FRAME, number(probe, frame));
        set(probe, SPEED, number(probe, speed));
        set(probe, BPM, number(probe, bpm));
        set(probe, BEAT, number(probe, beat));
        set(probe, BAR, number(probe, bar));
        set(probe, BAR_BEAT, number(probe, barBeat));
        set(probe, BEATS_PER_BAR, number(probe, beatsPerBar));
        set(probe, BEAT_UNIT, number(probe, beatUnit));
    }
    set(probe, POSITIONS, probe->positions);
}

static void cleanup(LV2_Handle handle)
{
    free(handle);
}

/* The null entries are activate, deactivate and extension_data. With no activate, the count is not
   reset when the host stops and restarts the plugin. */
static const LV2_Descriptor descriptor = {"http://fixtures.zizarid.test/probe", instantiate, connect_port, NULL, run,
                                          NULL, cleanup, NULL};

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index)
{
    /* The host asks for rising indices until it gets null, so this bundle offers a single plugin. */
    return index == 0 ? &descriptor : NULL;
}
