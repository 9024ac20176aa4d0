/*
 * Computes per-frame spectral features of mono audio with FFTW on several threads, and offers the
 * window and smoothing helpers around them. A workspace made beforehand holds the transform plan,
 * the pitch class table and the result buffers. Worker threads draw chunks of frames from a shared
 * counter and write only the slots of their own frames, so the buffers need no lock. Plans are
 * made and destroyed under one mutex because FFTW's planner is not thread-safe, while running a
 * shared plan on separate arrays is.
 */
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include <fftw3.h>

#include "Tarvello/Media/FFTWPlanner.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"

namespace tarvello::ZizurOrerAnalyzer {

// Returns null for sizes out of range or when FFTW gives no plan. The buffers start at zero and
// hold at least one element even for a capacity of 0.
std::unique_ptr<FFTWorkspace> FFTWorkspace::make(int capacity, int log2n, int half, double binWidth) {
    if (log2n < 1 || log2n > 24 || half < 1 || capacity < 0) return nullptr;
    std::unique_ptr<FFTWorkspace> workspace(new FFTWorkspace());
    const int n = 1 << log2n;
    {
        // The lock ends with this block, since the destructor takes the same mutex if a later step
        // fails.
        std::lock_guard lock(fftwPlannerMutex());
        // These arrays serve planning only. The transforms run on other arrays, which must be
        // aligned alike and therefore come from the same allocator.
        float* in = fftwf_alloc_real(std::size_t(n));
        fftwf_complex* out = fftwf_alloc_complex(std::size_t(n / 2 + 1));
        workspace->plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    }
    if (!workspace->plan) return nullptr;
    workspace->capacity = capacity;
    workspace->log2n = log2n;
    workspace->half = half;
    const auto perFrame = std::size_t(std::max(capacity, 1));
    for (auto* buffer : {&workspace->energy, &workspace->low, &workspace->mid, &workspace->high, &workspace->flux,
                         &workspace->midFlux})
        buffer->assign(perFrame, 0.0f);
    workspace->chroma.assign(std::size_t(std::max(12 * capacity, 1)), 0.0f);
    // -1 marks bins that count towards no pitch class.
    workspace->pitchClassOfBin.assign(std::size_t(half), -1);
    for (int b = 1; b < half; ++b) {
        const double f = b * binWidth;
        if (f < 55 || f > 5000) continue;
        // Semitones are counted so that 440 Hz is 69: bin 19 at 23.4375 Hz per bin is 445.3 Hz,
        // which rounds to 69 and gives class 9.
        const auto m = std::llround(12 * std::log2(f / 440) + 69);
        workspace->pitchClassOfBin[std::size_t(b)] = int(((m % 12) + 12) % 12);
    }
    return workspace;
}

FFTWorkspace::~FFTWorkspace() {
    // A workspace that make gives up for want of a plan has nothing to destroy.
    if (!plan) return;
    std::lock_guard lock(fftwPlannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
}

void CancelFlag::set() {
    std::lock_guard lock(lock_);
    value_ = true;
}

bool CancelFlag::isSet() const {
    std::lock_guard lock(lock_);
    return value_;
}

// Dividing by length rather than length - 1 makes the window periodic: length 4 gives 0, 0.5, 1,
// 0.5.
std::vector<float> hannWindow(int length) {
    std::vector<float> window(std::size_t(std::max(length, 0)));
    for (int i = 0; i < length; ++i)
        window[std::size_t(i)] = float(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / length)));
    return window;
}

// One chunk for each 1024 frames begun, at most three per core: on 8 cores, 5000 frames make 5
// chunks and 100000 make 24.
int chunkCount(int frameCount, int cores) {
    if (frameCount <= 0) return 0;
    return std::max(1, std::min(3 * std::max(cores, 1), (frameCount + 1023) / 1024));
}

namespace {

// Squared magnitudes of one frame in the packed layout: bin 0 holds the
// zero-frequency and half-rate terms together; everything twice the plain DFT.
void frameMagnitudes(const FFTWorkspace& ws, const float* samples, const std::vector<float>& window, float* frame,
                     fftwf_complex* spectrum, float* magnitudes) {
    // samples must have n readable values from the given pointer on; the caller checks this for
    // all frames at once.
    const int n = 1 << ws.log2n;
    for (int i = 0; i < n; ++i) frame[i] = samples[i] * window[std::size_t(i)];
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(ws.plan), frame, spectrum);
    const double dc = 2.0 * spectrum[0][0];
    const double nyquist = 2.0 * spectrum[n / 2][0];
    magnitudes[0] = float(dc * dc + nyquist * nyquist);
    for (int k = 1; k < ws.half; ++k) {
        const double re = 2.0 * spectrum[k][0];
        const double im = 2.0 * spectrum[k][1];
        magnitudes[k] = float(re * re + im * im);
    }
}

float sumOver(const float* values, BinRange range) {
    float sum = 0;
    for (int b = range.begin; b < range.end; ++b) sum += values[b];
    return sum;
}

}  // namespace

// Frame i fills index i of each buffer, and twelve chroma values from 12 * i. After a cancellation
// the buffers may be partly filled, and the call throws.
void computeFrameFeatures(FFTWorkspace& ws, const std::vector<float>& samples, int frameCount, int half,
                          BinRange lowRange, BinRange midRange, BinRange highRange, const std::vector<float>& window,
                          const std::function<void(double)>& progress, std::stop_token stop, int cores) {
    const int n = 1 << ws.log2n;
    const int hop = n / 4;
    frameCount = std::min(frameCount, ws.capacity);
    auto fits = [&](BinRange range) { return range.begin >= 0 && range.begin <= range.end && range.end <= half; };
    // Checked before any thread starts, because the workers index the buffers without further
    // tests.
    if (half != ws.half || half > n / 2 || !fits(lowRange) || !fits(midRange) || !fits(highRange))
        throw ZizurOrerError::analysisFailed("frame geometry does not fit the workspace");
    // The last frame must end within the samples: 12 frames with a hop of 512 need 11 * 512 + 2048
    // = 7680. The 64-bit product cannot overflow.
    if (frameCount > 0 && (std::int64_t(frameCount - 1) * hop + n > std::int64_t(samples.size()) || std::ssize(window) < n))
        throw ZizurOrerError::analysisFailed("frame geometry does not fit the samples");
    if (cores <= 0) cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int chunks = chunkCount(frameCount, cores);
    const int chunkSize = chunks > 0 ? (frameCount + chunks - 1) / chunks : 0;
    CancelFlag cancel;
    // A stop requested earlier sets the flag right here. Being declared after the flag, the
    // callback is removed before the flag is destroyed.
    std::stop_callback onStop(stop, [&] { cancel.set(); });
    std::mutex progressLock;
    int finished = 0;
    std::atomic<int> next{0};

    auto runChunk = [&](int c) {
        if (cancel.isSet()) return;
        const int start = c * chunkSize;
        const int end = std::min((c + 1) * chunkSize, frameCount);
        if (start >= end) return;
        // Each chunk has its own scratch arrays, as the shared plan may run in several threads at
        // once.
        float* frame = fftwf_alloc_real(std::size_t(n));
        fftwf_complex* spectrum = fftwf_alloc_complex(std::size_t(n / 2 + 1));
        // Frame 0 is compared with these zeros, so its flux equals its energy.
        std::vector<float> previous(std::size_t(ws.half), 0.0f), current(std::size_t(ws.half)), rise(std::size_t(ws.half));
        // A chunk recomputes the frame before it, so chunk borders change nothing.
        if (start >= 1)
            frameMagnitudes(ws, samples.data() + std::size_t(start - 1) * hop, window, frame, spectrum, previous.data());
        for (int i = start; i < end; ++i) {
            if (i % 2048 == 0 && cancel.isSet()) break;
            frameMagnitudes(ws, samples.data() + std::size_t(i) * hop, window, frame, spectrum, current.data());
            float total = 0;
            for (int b = 0; b < ws.half; ++b) total += current[std::size_t(b)];
            ws.energy[std::size_t(i)] = total;
            ws.low[std::size_t(i)] = sumOver(current.data(), lowRange);
            ws.mid[std::size_t(i)] = sumOver(current.data(), midRange);
            ws.high[std::size_t(i)] = sumOver(current.data(), highRange);
            // Only growth counts: a bin going from 3 to 5 adds 2, one going from 5 to 3 adds 0.
            for (int b = 0; b < ws.half; ++b)
                rise[std::size_t(b)] = std::clamp(current[std::size_t(b)] - previous[std::size_t(b)], 0.0f,
                                                  std::numeric_limits<float>::max());
            float fluxSum = 0;
            for (int b = 0; b < ws.half; ++b) fluxSum += rise[std::size_t(b)];
            ws.flux[std::size_t(i)] = fluxSum;
            ws.midFlux[std::size_t(i)] = sumOver(rise.data(), midRange);
            for (int b = 1; b < ws.half; ++b) {
                const int p = ws.pitchClassOfBin[std::size_t(b)];
                // Chroma is added up in place and so relies on the zeros that make put there.
                if (p >= 0) ws.chroma[std::size_t(12 * i + p)] += current[std::size_t(b)];
            }
            // The frame just read becomes the one the next is compared with; the other buffer is
            // wholly overwritten.
            std::swap(previous, current);
        }
        fftwf_free(frame);
        fftwf_free(spectrum);
        int count = 0;
        {
            std::lock_guard lock(progressLock);
            count = ++finished;
        }
        // Called on worker threads outside the lock, so calls may overlap or arrive out of order,
        // and the callback must not throw. The third of 5 chunks to finish reports 0.53.
        if (progress) progress(0.35 + 0.3 * double(count) / chunks);
    };

    const int threads = std::max(1, std::min(cores, chunks));
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // The atomic counter hands out each chunk number once, so a worker that is done early
            // takes the next one.
            for (int c = next++; c < chunks; c = next++) runChunk(c);
        });
    // Destroying the jthreads joins them: past this line the results are complete and nothing uses
    // the captured locals any more.
    workers.clear();
    if (cancel.isSet()) throw ZizurOrerError::cancelled();
}

// Keeps the length by repeating the first and last averages at the ends: {2, 4, 6} with a window
// of 2 gives {3, 5, 5}. A window that is not shorter than the input returns it unchanged.
std::vector<float> movingAverage(const std::vector<float>& x, int window) {
    const int length = int(x.size());
    if (window < 2 || window >= length) return x;
    const float weight = 1.0f / float(window);
    std::vector<float> valid(std::size_t(length - window + 1));
    for (int k = 0; k + window <= length; ++k) {
        float sum = 0;
        for (int j = 0; j < window; ++j) sum += x[std::size_t(k + j)] * weight;
        valid[std::size_t(k)] = sum;
    }
    const int front = (window - 1) / 2;
    const int back = (window - 1) - front;
    std::vector<float> out;
    out.reserve(x.size());
    out.insert(out.end(), std::size_t(front), valid.front());
    out.insert(out.end(), valid.begin(), valid.end());
    out.insert(out.end(), std::size_t(back), valid.back());
    return out;
}

std::vector<float> normalizedToPeak(const std::vector<float>& x) {
    if (x.empty()) return x;
    const float m = *std::max_element(x.begin(), x.end());
    // Silence has no positive peak and is returned as it is, which also avoids a division by zero.
    if (!(m > 0)) return x;
    const float reciprocal = 1.0f / m;
    std::vector<float> out(x);
    for (float& v : out) v *= reciprocal;
    return out;
}

}  // namespace tarvello::ZizurOrerAnalyzer
