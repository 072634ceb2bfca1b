/* Plugins of the tests' own that misbehave in their render once they are given sound: one never
   returns, one crashes its process, one takes a number of times the block's duration (its control
   port "factor") and so runs slower than real time. Silence passes through all of them, so that
   loading and activating them works as with any plugin. Beside them, a well-behaved one of five
   channels that doubles every sample: a unit of an odd channel count. */

#include <lv2/core/lv2.h>

#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { IN_L, IN_R, OUT_L, OUT_R, FACTOR, PORTS = 10 };

typedef struct {
    float *ports[PORTS];
    double rate;
} Faulty;

static LV2_Handle instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle,
                              const LV2_Feature *const *features)
{
    (void)descriptor, (void)bundle, (void)features;
    Faulty *faulty = calloc(1, sizeof(Faulty));
    if (faulty)
        faulty->rate = rate > 0 ? rate : 44100;
    return faulty;
}

static void connect_port(LV2_Handle handle, uint32_t port, void *data)
{
    if (port < PORTS)
        ((Faulty *)handle)->ports[port] = (float *)data;
}

/* Whether the block holds anything but silence; copies it through. */
static int passes(Faulty *faulty, uint32_t frames)
{
    int sound = 0;
    for (int c = 0; c < 2; ++c) {
        const float *in = faulty->ports[IN_L + c];
        float *out = faulty->ports[OUT_L + c];
        for (uint32_t f = 0; f < frames; ++f) {
            sound |= fabsf(in[f]) > 0.0f;
            out[f] = in[f];
        }
    }
    return sound;
}

static void run_hang(LV2_Handle handle, uint32_t frames)
{
    if (passes((Faulty *)handle, frames))
        for (;;)
            pause();
}

static void run_crash(LV2_Handle handle, uint32_t frames)
{
    if (passes((Faulty *)handle, frames))
        raise(SIGSEGV);
}

static void run_slow(LV2_Handle handle, uint32_t frames)
{
    Faulty *faulty = (Faulty *)handle;
    if (!passes(faulty, frames) || !faulty->ports[FACTOR])
        return;
    const double seconds = *faulty->ports[FACTOR] * frames / faulty->rate;
    if (!(seconds > 0))
        return;
    struct timespec left = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    while (nanosleep(&left, &left) != 0)
        ;
}

/* Ports: five inputs, then five outputs. */
static void run_five(LV2_Handle handle, uint32_t frames)
{
    float **ports = ((Faulty *)handle)->ports;
    for (int c = 0; c < 5; ++c)
        for (uint32_t f = 0; f < frames; ++f)
            ports[5 + c][f] = ports[c][f] * 2.0f;
}

static void cleanup(LV2_Handle handle)
{
    free(handle);
}

static const LV2_Descriptor hang = {"http://fixtures.zizarid.test/hang", instantiate, connect_port, NULL, run_hang,
                                    NULL, cleanup, NULL};
static const LV2_Descriptor crash = {"http://fixtures.zizarid.test/crash", instantiate, connect_port, NULL, run_crash,
                                     NULL, cleanup, NULL};
static const LV2_Descriptor slow = {"http://fixtures.zizarid.test/slow", instantiate, connect_port, NULL, run_slow,
                                    NULL, cleanup, NULL};
static const LV2_Descriptor five = {"http://fixtures.zizarid.test/five", instantiate, connect_port, NULL, run_five,
                                    NULL, cleanup, NULL};

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index)
{
    switch (index) {
    case 0:
        return &hang;
    case 1:
        return &crash;
    case 2:
        return &slow;
    case 3:
        return &five;
    default:
        return NULL;
    }
}
