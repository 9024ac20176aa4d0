/* The program's own plug-ins: a stereo delay and a ten-band graphic EQ. They
   stand in wherever a unit of the system's own maker is wanted. */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <lv2/core/lv2.h>

/* Joined to "delay" and "graphic-eq" in the descriptor table by string literal concatenation, so
   the trailing slash has to stay. */
#define BUILTIN_URI "https://morvane.de/tarvello/lv2/"
#define MAX_DELAY_SECONDS 2.0
#define EQ_BANDS 10

static const double bandFrequencies[EQ_BANDS] = {31.25, 62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

/* ---- delay ---- */

typedef struct {
    double rate;
    const float* in[2];
    float* out[2];
    const float* time;      /* milliseconds */
    const float* feedback;  /* 0 ... 0.95 */
    const float* mix;       /* 0 dry ... 1 wet */
    /* One ring buffer for each channel, owned by the instance and freed in delayCleanup. The port
       pointers above belong to the host. */
    float* line[2];
    uint32_t length;
    uint32_t at;
} Delay;

static LV2_Handle delayInstantiate(const LV2_Descriptor* d, double rate, const char* b, const LV2_Feature* const* f) {
    (void)d, (void)b, (void)f;
    Delay* self = calloc(1, sizeof(Delay));
    if (!self) return NULL;
    self->rate = rate;
    /* The extra sample lets the longest delay fit: at 48000 Hz the line has 96001 slots and the
       delay reaches at most 96000, so reading never lands on the slot about to be written. */
    self->length = (uint32_t)(rate * MAX_DELAY_SECONDS) + 1;
    for (int c = 0; c < 2; ++c) self->line[c] = calloc(self->length, sizeof(float));
    /* calloc zeroed the struct and free accepts NULL, so one branch covers either line failing. */
    if (!self->line[0] || !self->line[1]) {
        free(self->line[0]);
        free(self->line[1]);
        free(self);
        return NULL;
    }
    return self;
}

static void delayConnect(LV2_Handle h, uint32_t port, void* data) {
    Delay* self = h;
    switch (port) {
        case 0: self->in[0] = data; break;
        case 1: self->in[1] = data; break;
        case 2: self->out[0] = data; break;
        case 3: self->out[1] = data; break;
        case 4: self->time = data; break;
        case 5: self->feedback = data; break;
        case 6: self->mix = data; break;
    }
}

static void delayActivate(LV2_Handle h) {
    Delay* self = h;
    for (int c = 0; c < 2; ++c) memset(self->line[c], 0, self->length * sizeof(float));
    self->at = 0;
}

static float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

static void delayRun(LV2_Handle h, uint32_t frames) {
    Delay* self = h;
    /* Milliseconds to whole samples, rounded down: 500 ms at 48000 Hz gives 24000. */
    uint32_t delay = (uint32_t)(clampf(*self->time, 0, 1000 * MAX_DELAY_SECONDS) * 0.001 * self->rate);
    if (delay >= self->length) delay = self->length - 1;
    const float feedback = clampf(*self->feedback, 0, 0.95f), wet = clampf(*self->mix, 0, 1);
    for (uint32_t i = 0; i < frames; ++i) {
        /* The length is added before the subtraction because these are unsigned: at 10, with
           length 96001 and delay 24000, this reads slot 72011 instead of wrapping below zero. */
        const uint32_t from = (self->at + self->length - delay) % self->length;
        for (int c = 0; c < 2; ++c) {
            /* With a delay of 0 the slot at the write position still holds the oldest sample, so
               the input itself is used. The input is read before the output is written, so a
               channel may be processed in place. */
            const float dry = self->in[c][i], delayed = delay ? self->line[c][from] : dry;
            self->line[c][self->at] = dry + delayed * feedback;
            self->out[c][i] = dry * (1 - wet) + delayed * wet;
        }
        /* Moves on only after both channels, which share the one position. */
        self->at = (self->at + 1) % self->length;
    }
}

static void delayCleanup(LV2_Handle h) {
    Delay* self = h;
    free(self->line[0]);
    free(self->line[1]);
    free(self);
}

/* ---- graphic EQ: peaking biquads, one per band and channel ---- */

typedef struct {
    double b0, b1, b2, a1, a2;
    double z1[2], z2[2];
    /* The gain the coefficients were made for. eqRun compares against it to redesign only on a
       change, and 0 marks the band as flat. */
    float gain;
} Band;

typedef struct {
    double rate;
    const float* in[2];
    float* out[2];
    const float* gains[EQ_BANDS];
    Band bands[EQ_BANDS];
} GraphicEQ;

static void bandDesign(Band* band, double rate, double frequency, float gainDB) {
    /* The gain at the centre is a squared, so +12 dB gives a of about 1.995 and a factor of about
       3.98. The frequency is held below half the rate: at 32000 Hz the 16000 band moves to 14400. */
    const double a = pow(10.0, gainDB / 40.0), w = 2 * M_PI * fmin(frequency, rate * 0.45) / rate;
    const double alpha = sin(w) / (2 * 1.41), cw = cos(w), a0 = 1 + alpha / a;
    band->b0 = (1 + alpha * a) / a0;
    band->b1 = -2 * cw / a0;
    band->b2 = (1 - alpha * a) / a0;
    band->a1 = -2 * cw / a0;
    band->a2 = (1 - alpha / a) / a0;
    band->gain = gainDB;
}

static LV2_Handle eqInstantiate(const LV2_Descriptor* d, double rate, const char* b, const LV2_Feature* const* f) {
    (void)d, (void)b, (void)f;
    GraphicEQ* self = calloc(1, sizeof(GraphicEQ));
    if (!self) return NULL;
    self->rate = rate;
    /* Designing for 0 dB records that gain, so a first run with flat controls has nothing to
       redesign. */
    for (int i = 0; i < EQ_BANDS; ++i) bandDesign(&self->bands[i], rate, bandFrequencies[i], 0);
    return self;
}

static void eqConnect(LV2_Handle h, uint32_t port, void* data) {
    GraphicEQ* self = h;
    if (port < 2) self->in[port] = data;
    else if (port < 4) self->out[port - 2] = data;
    else if (port < 4 + EQ_BANDS) self->gains[port - 4] = data;
}

static void eqActivate(LV2_Handle h) {
    GraphicEQ* self = h;
    for (int i = 0; i < EQ_BANDS; ++i) memset(self->bands[i].z1, 0, sizeof self->bands[i].z1), memset(self->bands[i].z2, 0, sizeof self->bands[i].z2);
}

static void eqRun(LV2_Handle h, uint32_t frames) {
    GraphicEQ* self = h;
    for (int i = 0; i < EQ_BANDS; ++i) {
        /* Clamped before the comparison, so a control moving from 15 to 20 stays at 12 and causes
           no redesign. */
        const float gain = clampf(*self->gains[i], -12, 12);
        if (gain != self->bands[i].gain) bandDesign(&self->bands[i], self->rate, bandFrequencies[i], gain);
    }
    for (int c = 0; c < 2; ++c) {
        /* From here the filters work in place on the output, each band on the result of the one
           before. The copy is skipped for a shared buffer, since memcpy must not be given
           overlapping memory. */
        if (self->out[c] != self->in[c]) memcpy(self->out[c], self->in[c], frames * sizeof(float));
        for (int b = 0; b < EQ_BANDS; ++b) {
            Band* band = &self->bands[b];
            if (band->gain == 0) continue;  /* a flat band passes exactly */
            for (uint32_t i = 0; i < frames; ++i) {
                const double x = self->out[c][i];
                const double y = band->b0 * x + band->z1[c];
                /* Uses z2 from the previous sample, so it has to run before the next line replaces
                   it. */
                band->z1[c] = band->b1 * x - band->a1 * y + band->z2[c];
                band->z2[c] = band->b2 * x - band->a2 * y;
                self->out[c][i] = (float)y;
            }
        }
    }
}

static void eqCleanup(LV2_Handle h) { free(h); }

static const LV2_Descriptor descriptors[] = {
    {BUILTIN_URI "delay", delayInstantiate, delayConnect, delayActivate, delayRun, NULL, delayCleanup, NULL},
    {BUILTIN_URI "graphic-eq", eqInstantiate, eqConnect, eqActivate, eqRun, NULL, eqCleanup, NULL},
};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    /* The host counts up from 0 until it gets NULL, here at index 2. */
    return index < sizeof descriptors / sizeof descriptors[0] ? &descriptors[index] : NULL;
}
