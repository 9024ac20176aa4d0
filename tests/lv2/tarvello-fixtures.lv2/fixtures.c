/* Plug-ins for the plug-in host's tests: an exact gain, a fixed latency, a
   crash, an endless run (also one that reports latency, so that it hangs in
   the latency probe), NaN output, a latency of 11 seconds, one that never
   finishes loading, one that crashes while loading, one that plays the tempo it was told (beats per
   minute / 1000) and shows tempo, beats per bar and beat unit on its control outputs, and one that plays 0.5 when its atom output has the room
   it asks for, else 0, one that, while loading, writes an answer nested
   60,000 deep into its helper's control socket (standard input), and one that
   writes a well-formed answer of the wrong shape there ({"ok": "yes"}). All mono
   but one: a delay line, mono and stereo (a line for each channel), with
   feedback and a mix of dry and delayed, worked sample by sample so that any
   block length gives the same samples; like some real delays it keeps its
   lines through deactivate and activate. Two stereo ones add a steady offset
   (a DC offset, as a worn analogue stage gives): one always, so that its
   output on silence is the offset; one only once it has heard a sample that
   is not 0, which it remembers through deactivate and activate. */
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#define FIXTURE_URI "https://morvane.de/tarvello/lv2/test#"
#define RING_FRAMES 131072

enum Kind { KIND_GAIN, KIND_LATENCY, KIND_CRASH, KIND_HANG, KIND_NAN, KIND_LONG_LATENCY, KIND_TEMPO, KIND_ROOM, KIND_DELAY, KIND_DC };
#define ROOM_BYTES 65536
#define DELAY_MAX_SECONDS 10.0

/* One channel of the delay: its line and where the next sample goes. */
typedef struct {
    const float* in;
    float* out;
    float* line;
    uint32_t at;
} DelayLine;

typedef struct {
    enum Kind kind;
    double rate;
    const float* in;
    float* out;
    const float* control;
    float* latency;
    float* ring;
    uint32_t at;
    const LV2_Atom_Sequence* events;
    const LV2_Atom_Sequence* notify;
    LV2_URID position, beatsPerMinute, beatsPerBar, beatUnit, atomFloat, atomInt, atomObject, atomBlank;
    float tempo;
    float* toldTempo;
    float* toldBeatsPerBar;
    float* toldBeatUnit;
    DelayLine lines[2];
    uint32_t lineCount, lineFrames;
    const float *delayTime, *delayFeedback, *delayMix;
    const float* dcIn[2];
    float* dcOut[2];
    const float* dcOffset;
    int dcAfterSignal, dcHeard;
} Fixture;

static LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* f) {
    (void)bundle;
    if (!strcmp(d->URI, FIXTURE_URI "hang-load"))
        for (volatile int spin = 1; spin;) {
        }
    if (!strcmp(d->URI, FIXTURE_URI "crash-load")) raise(SIGSEGV);
    if (!strcmp(d->URI, FIXTURE_URI "deep-answer")) {
        /* An inline packet (tag 0) holding [[[...0...]]]. */
        enum { DEPTH = 60000 };
        static unsigned char packet[DEPTH + 2];
        packet[0] = 0;
        memset(packet + 1, 0x81, DEPTH);
        packet[DEPTH + 1] = 0;
        send(0, packet, sizeof packet, MSG_NOSIGNAL);
    }
    if (!strcmp(d->URI, FIXTURE_URI "odd-answer")) {
        /* An inline packet (tag 0) holding {"ok": "yes"}. */
        static const unsigned char packet[] = {0, 0xA1, 0x62, 'o', 'k', 0x63, 'y', 'e', 's'};
        send(0, packet, sizeof packet, MSG_NOSIGNAL);
    }
    Fixture* self = calloc(1, sizeof(Fixture));
    if (!self) return NULL;
    self->rate = rate;
    if (!strcmp(d->URI, FIXTURE_URI "gain")) self->kind = KIND_GAIN;
    else if (!strcmp(d->URI, FIXTURE_URI "latency")) self->kind = KIND_LATENCY;
    else if (!strcmp(d->URI, FIXTURE_URI "crash")) self->kind = KIND_CRASH;
    else if (!strcmp(d->URI, FIXTURE_URI "hang") || !strcmp(d->URI, FIXTURE_URI "hang-latency")) self->kind = KIND_HANG;
    else if (!strcmp(d->URI, FIXTURE_URI "nan")) self->kind = KIND_NAN;
    else if (!strcmp(d->URI, FIXTURE_URI "tempo")) self->kind = KIND_TEMPO;
    else if (!strcmp(d->URI, FIXTURE_URI "room")) self->kind = KIND_ROOM;
    else if (!strcmp(d->URI, FIXTURE_URI "delay") || !strcmp(d->URI, FIXTURE_URI "delay-stereo")) {
        self->kind = KIND_DELAY;
        self->lineCount = strcmp(d->URI, FIXTURE_URI "delay") ? 2 : 1;
        self->lineFrames = (uint32_t)(DELAY_MAX_SECONDS * rate) + 2;
        for (uint32_t c = 0; c < self->lineCount; ++c)
            if (!(self->lines[c].line = calloc(self->lineFrames, sizeof(float)))) {
                free(self->lines[0].line);
                free(self);
                return NULL;
            }
    }
    else if (!strcmp(d->URI, FIXTURE_URI "dc-stereo") || !strcmp(d->URI, FIXTURE_URI "dc-after-signal-stereo")) {
        self->kind = KIND_DC;
        self->dcAfterSignal = !strcmp(d->URI, FIXTURE_URI "dc-after-signal-stereo");
    }
    else if (!strcmp(d->URI, FIXTURE_URI "deep-answer") || !strcmp(d->URI, FIXTURE_URI "odd-answer"))
        self->kind = KIND_CRASH; /* never gets to render */
    else self->kind = KIND_LONG_LATENCY;
    for (int i = 0; f && f[i]; ++i)
        if (!strcmp(f[i]->URI, LV2_URID__map)) {
            const LV2_URID_Map* map = f[i]->data;
            self->position = map->map(map->handle, LV2_TIME__Position);
            self->beatsPerMinute = map->map(map->handle, LV2_TIME__beatsPerMinute);
            self->beatsPerBar = map->map(map->handle, LV2_TIME__beatsPerBar);
            self->beatUnit = map->map(map->handle, LV2_TIME__beatUnit);
            self->atomInt = map->map(map->handle, LV2_ATOM__Int);
            self->atomFloat = map->map(map->handle, LV2_ATOM__Float);
            self->atomObject = map->map(map->handle, LV2_ATOM__Object);
            self->atomBlank = map->map(map->handle, LV2_ATOM__Blank);
        }
    if (self->kind == KIND_TEMPO && !self->position) {
        free(self);
        return NULL;
    }
    if (self->kind == KIND_LATENCY) self->ring = calloc(RING_FRAMES, sizeof(float));
    return self;
}

static void connect_delay_port(Fixture* self, uint32_t port, void* data) {
    /* Mono: in, out, time, feedback, mix. Stereo: left in, right in, left
       out, right out, time, feedback, mix. */
    const uint32_t audio = 2 * self->lineCount;
    if (port < audio) {
        DelayLine* line = &self->lines[port % self->lineCount];
        if (port < self->lineCount) line->in = data;
        else line->out = data;
    } else if (port == audio) self->delayTime = data;
    else if (port == audio + 1) self->delayFeedback = data;
    else if (port == audio + 2) self->delayMix = data;
}

static void connect_port(LV2_Handle h, uint32_t port, void* data) {
    Fixture* self = h;
    if (self->kind == KIND_DELAY) {
        connect_delay_port(self, port, data);
        return;
    }
    if (self->kind == KIND_DC) {
        /* Left in, right in, left out, right out, offset. */
        if (port < 2) self->dcIn[port] = data;
        else if (port < 4) self->dcOut[port - 2] = data;
        else self->dcOffset = data;
        return;
    }
    switch (port) {
        case 0: self->in = data; break;
        case 1: self->out = data; break;
        case 2:
            if (self->kind == KIND_TEMPO) self->events = data;
            else if (self->kind == KIND_ROOM) self->notify = data;
            else self->control = data;
            break;
        case 3:
            if (self->kind == KIND_TEMPO) self->toldTempo = data;
            else self->latency = data;
            break;
        case 4: self->toldBeatsPerBar = data; break;
        case 5: self->toldBeatUnit = data; break;
    }
}

/* The delay's lines stay as they are: only the fixed latency's ring is cleared. */
static void activate(LV2_Handle h) {
    Fixture* self = h;
    if (self->ring) memset(self->ring, 0, RING_FRAMES * sizeof(float));
    self->at = 0;
}

static void run(LV2_Handle h, uint32_t frames) {
    Fixture* self = h;
    switch (self->kind) {
        case KIND_GAIN:
            for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->in[i] * *self->control;
            break;
        case KIND_LATENCY: {
            uint32_t delay = (uint32_t)*self->control;
            if (delay >= RING_FRAMES) delay = RING_FRAMES - 1;
            for (uint32_t i = 0; i < frames; ++i) {
                self->ring[self->at] = self->in[i];
                self->out[i] = self->ring[(self->at + RING_FRAMES - delay) % RING_FRAMES];
                self->at = (self->at + 1) % RING_FRAMES;
            }
            *self->latency = (float)delay;
            break;
        }
        case KIND_CRASH:
            raise(SIGSEGV);
            break;
        case KIND_HANG:
            for (volatile int spin = 1; spin;) {
            }
            break;
        case KIND_NAN:
            for (uint32_t i = 0; i < frames; ++i) self->out[i] = NAN;
            break;
        case KIND_TEMPO:
            LV2_ATOM_SEQUENCE_FOREACH (self->events, ev) {
                if (ev->body.type != self->atomObject && ev->body.type != self->atomBlank) continue;
                const LV2_Atom_Object* object = (const LV2_Atom_Object*)&ev->body;
                if (object->body.otype != self->position) continue;
                const LV2_Atom *bpm = NULL, *perBar = NULL, *unit = NULL;
                lv2_atom_object_get(object, self->beatsPerMinute, &bpm, self->beatsPerBar, &perBar, self->beatUnit, &unit, 0);
                if (bpm && bpm->type == self->atomFloat) self->tempo = ((const LV2_Atom_Float*)bpm)->body;
                if (perBar && perBar->type == self->atomFloat && self->toldBeatsPerBar)
                    *self->toldBeatsPerBar = ((const LV2_Atom_Float*)perBar)->body;
                if (unit && unit->type == self->atomInt && self->toldBeatUnit)
                    *self->toldBeatUnit = (float)((const LV2_Atom_Int*)unit)->body;
            }
            if (self->toldTempo) *self->toldTempo = self->tempo;
            for (uint32_t i = 0; i < frames; ++i) self->out[i] = self->tempo / 1000.0f;
            break;
        case KIND_ROOM: {
            const int roomy = self->notify && self->notify->atom.size + sizeof(LV2_Atom) >= ROOM_BYTES;
            for (uint32_t i = 0; i < frames; ++i) self->out[i] = roomy ? 0.5f : 0.0f;
            break;
        }
        case KIND_DELAY: {
            double seconds = *self->delayTime;
            if (!(seconds >= 0)) seconds = 0;
            uint32_t delay = (uint32_t)lround(seconds * self->rate);
            if (delay < 1) delay = 1;
            if (delay >= self->lineFrames) delay = self->lineFrames - 1;
            const float feedback = *self->delayFeedback, wet = *self->delayMix, dry = 1.0f - wet;
            for (uint32_t c = 0; c < self->lineCount; ++c) {
                DelayLine* line = &self->lines[c];
                for (uint32_t i = 0; i < frames; ++i) {
                    const float x = line->in[i];
                    const float delayed = line->line[(line->at + self->lineFrames - delay) % self->lineFrames];
                    line->line[line->at] = x + feedback * delayed;
                    line->out[i] = dry * x + wet * delayed;
                    line->at = (line->at + 1) % self->lineFrames;
                }
            }
            break;
        }
        case KIND_DC:
            for (uint32_t i = 0; i < frames; ++i) {
                for (int c = 0; c < 2; ++c)
                    if (self->dcIn[c][i] != 0.0f) self->dcHeard = 1;
                const float offset = !self->dcAfterSignal || self->dcHeard ? *self->dcOffset : 0.0f;
                for (int c = 0; c < 2; ++c) self->dcOut[c][i] = self->dcIn[c][i] + offset;
            }
            break;
        case KIND_LONG_LATENCY:
            memcpy(self->out, self->in, frames * sizeof(float));
            *self->latency = (float)(11.0 * self->rate);
            break;
    }
}

static void cleanup(LV2_Handle h) {
    Fixture* self = h;
    free(self->ring);
    for (uint32_t c = 0; c < self->lineCount; ++c) free(self->lines[c].line);
    free(self);
}

#define DESCRIPTOR(name) {FIXTURE_URI name, instantiate, connect_port, activate, run, NULL, cleanup, NULL}
static const LV2_Descriptor descriptors[] = {
    DESCRIPTOR("gain"), DESCRIPTOR("latency"), DESCRIPTOR("crash"),
    DESCRIPTOR("hang"), DESCRIPTOR("nan"), DESCRIPTOR("long-latency"), DESCRIPTOR("tempo"), DESCRIPTOR("hang-load"),
    DESCRIPTOR("hang-latency"), DESCRIPTOR("room"), DESCRIPTOR("crash-load"), DESCRIPTOR("deep-answer"),
    DESCRIPTOR("odd-answer"), DESCRIPTOR("delay"), DESCRIPTOR("delay-stereo"), DESCRIPTOR("dc-stereo"),
    DESCRIPTOR("dc-after-signal-stereo"),
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < sizeof descriptors / sizeof descriptors[0] ? &descriptors[index] : NULL;
}
