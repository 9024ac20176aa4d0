/*
 * Turns the samples of a shared capture ring into log-frequency level spectra on a worker thread
 * and hands them to an owner that polls. The worker follows the capture's clock to the sample
 * being heard, analyses the window ending there and, once there is enough history, mixes in a
 * short transform for the treble. Both sides share a mailbox guarded by a mutex, and the capture's
 * epoch number separates frames from before a gap or reset from current ones. An old worker must
 * be joined before another starts, which setRunning() does through stop().
 */
#include "Tarvello/Inserts/PostInsertsSpectrumAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <numbers>

#include "VadeziMixer/Engine/VadeziFFT.h"

namespace tarvello {

// Edges are spaced geometrically from 20 Hz at j = 0 to Nyquist at j = 1023. Index 1024 is also
// asked for, as the upper edge of the last band, and lies just above Nyquist.
double PostInsertsSpectrumTransform::bandLow(int j, double sampleRate) {
    return 20 * std::pow(sampleRate / 2 / 20, double(j) / 1023);
}

std::unique_ptr<PostInsertsSpectrumTransform> PostInsertsSpectrumTransform::make(int size, double sampleRate) {
    if (size < 16 || (size & (size - 1)) != 0 || !(sampleRate > 0)) return nullptr;
    return std::unique_ptr<PostInsertsSpectrumTransform>(new PostInsertsSpectrumTransform(size, sampleRate));
}

PostInsertsSpectrumTransform::PostInsertsSpectrumTransform(int size, double sampleRate)
    : size_(size),
      window_(std::size_t(size)),
      fft_(std::make_unique<VadeziFFT>(size)),
      real_(std::size_t(size)),
      imag_(std::size_t(size)),
      mean_(std::size_t(size / 2 + 1)),
      db_(std::size_t(size / 2 + 1)) {
    double squares = 0;
    for (int j = 0; j < size; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / size);
        window_[std::size_t(j)] = float(w);
        sumWindow_ += w;
        squares += w * w;
    }
    // For this window the sum is n/2 and the sum of squares 3n/8, which makes the noise bandwidth
    // 1.5 bins.
    enbw_ = size * squares / (sumWindow_ * sumWindow_);
    const double binWidth = sampleRate / size;
    const int half = size / 2;
    for (int j = 0; j < bands; ++j) {
        const double low = bandLow(j, sampleRate);
        const double high = bandLow(j + 1, sampleRate);
        Band band;
        // Bin 0 is kept out, so DC never enters a band. With 16384 points at 48000 Hz a bin is
        // 2.93 Hz wide: band 0 runs from 20 to 20.14 Hz, or bins 6.83 to 6.87, so first and last
        // are both 6 and fraction is 0.83.
        band.first = std::max(std::min(int(std::trunc(low / binWidth)), half), 1);
        band.last = std::max(std::min(int(std::trunc(high / binWidth)), half), band.first);
        band.fraction = std::clamp(low / binWidth - band.first, 0.0, 1.0);
        ranges_[std::size_t(j)] = band;
    }
}

PostInsertsSpectrumTransform::~PostInsertsSpectrumTransform() = default;

std::optional<PostInsertsSpectrumFrame> PostInsertsSpectrumTransform::analyze(const float* samples,
                                                                             std::int64_t stride, int channels,
                                                                             bool hasPresentationTime,
                                                                             std::uint64_t epoch, double sampleRate,
                                                                             double presentationEnd) {
    const int n = size_;
    const int half = n / 2;
    std::fill(mean_.begin(), mean_.end(), 0.0f);
    // A sine of amplitude A centred on a bin has a magnitude of A * sumWindow_ / 2 there, so this
    // scale turns its power into A squared, 0 dB at full scale. Dividing by channels makes the sum
    // over channels a mean.
    const double scale = 4 / (sumWindow_ * sumWindow_ * channels);
    for (int c = 0; c < channels; ++c) {
        const float* x = samples + std::size_t(c) * std::size_t(stride);
        float m = 0;
        for (int j = 0; j < n; ++j) m = std::max(m, std::fabs(x[j]));
        // std::max above passes over a NaN, so a channel of NaNs would leave m at 0 and look
        // silent; this test has to come before the skip.
        for (int j = 0; j < n; ++j)
            if (!std::isfinite(x[j])) return std::nullopt;
        if (m == 0) continue;
        for (int j = 0; j < n; ++j) {
            real_[std::size_t(j)] = double(x[j]) * window_[std::size_t(j)];
            imag_[std::size_t(j)] = 0;
        }
        fft_->forward(real_.data(), imag_.data());
        for (int k = 0; k <= half; ++k) {
            const double power = real_[std::size_t(k)] * real_[std::size_t(k)] + imag_[std::size_t(k)] * imag_[std::size_t(k)];
            if (k == 0 && !std::isfinite(power)) return std::nullopt;
            mean_[std::size_t(k)] += float(scale * power);
        }
    }
    // DC and Nyquist have no mirrored partner bin, so the factor 4 that makes up for the halved
    // sine amplitude does not apply to them.
    mean_[0] *= 0.25f;
    mean_[std::size_t(half)] *= 0.25f;
    double total = 0;
    for (float v : mean_) total += v;
    PostInsertsSpectrumFrame frame;
    // Inner bins hold squared amplitudes and count half, DC and Nyquist count whole. A bin-centred
    // full-scale sine leaves 0.25, 1 and 0.25 in three bins: 1.5 * 0.5 / 1.5 gives 0.5.
    frame.windowMeanSquare = (total + mean_[0] + mean_[std::size_t(half)]) * 0.5 / enbw_;
    for (int k = 0; k <= half; ++k) {
        const float v = std::max(mean_[std::size_t(k)], 1e-18f);
        db_[std::size_t(k)] = 10 * std::log10(v);
    }
    frame.binDB = db_;
    frame.contourDB.resize(bands);
    for (int j = 0; j < bands; ++j) {
        const auto& band = ranges_[std::size_t(j)];
        float value;
        // A band that reaches over several bins shows their peak, so a narrow tone is not averaged
        // away. A band inside one bin interpolates in dB towards the next, which avoids steps in
        // the bass.
        if (band.first < band.last) {
            value = *std::max_element(db_.begin() + band.first, db_.begin() + band.last + 1);
        } else {
            const float at = db_[std::size_t(band.first)];
            const float next = db_[std::size_t(std::min(band.first + 1, half))];
            value = float(at + (next - at) * band.fraction);
        }
        frame.contourDB[std::size_t(j)] = value;
    }
    frame.sampleRate = sampleRate;
    frame.fftSize = n;
    frame.channels = channels;
    frame.equivalentNoiseBandwidthBins = enbw_;
    frame.hasPresentationTime = hasPresentationTime;
    frame.epoch = epoch;
    frame.presentationEnd = presentationEnd;
    return frame;
}

std::unique_ptr<PostInsertsSpectrumAnalyzer> PostInsertsSpectrumAnalyzer::make(const PostInsertsSpectrumFormat& format) {
    auto analyzer = std::unique_ptr<PostInsertsSpectrumAnalyzer>(new PostInsertsSpectrumAnalyzer());
    analyzer->format_ = format;
    for (int divisor : {1, 2, 4, 8}) {
        auto transform = PostInsertsSpectrumTransform::make(format.fftSize / divisor, format.sampleRate);
        if (!transform) return nullptr;
        analyzer->transforms_[format.fftSize / divisor] = std::move(transform);
    }
    for (int j = 0; j < PostInsertsSpectrumTransform::bands; ++j) {
        // The weight rises smoothly over log frequency from 0 at 300 Hz to 1 at 1200 Hz; 600 Hz
        // gives a = 0.5 and a weight of 0.5.
        const double a = std::clamp(std::log(PostInsertsSpectrumTransform::bandLow(j, format.sampleRate) / 300) /
                                        std::log(4.0),
                                    0.0, 1.0);
        analyzer->shortWeights_[std::size_t(j)] = a * a * (3 - 2 * a);
    }
    return analyzer;
}

PostInsertsSpectrumTransform* PostInsertsSpectrumAnalyzer::transform(int size) const {
    const auto found = transforms_.find(size);
    return found == transforms_.end() ? nullptr : found->second.get();
}

namespace {
double spectrumNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

float PostInsertsSpectrum::blendContour(float longDB, float shortDB, double weight) {
    if (weight <= 0) return longDB;
    if (weight >= 1) return shortDB;
    if (longDB == shortDB) return longDB;
    // Levels are taken relative to the louder one, so the powers stay between 0 and 1. For 0 and
    // -20 dB at weight 0.5 the sum is 0.505, which is about -3 dB.
    const double mx = std::max(longDB, shortDB);
    return float(mx + 10 * std::log10((1 - weight) * std::pow(10.0, (longDB - mx) / 10) +
                                      weight * std::pow(10.0, (shortDB - mx) / 10)));
}

PostInsertsSpectrum::~PostInsertsSpectrum() { stop(false); }

void PostInsertsSpectrum::setRunning(bool running, std::shared_ptr<PostInsertsSpectrumCapture> capture) {
    const bool wanted = running && capture;
    // Nothing happens when the state already matches; a different capture while running restarts
    // the worker. Running without a capture counts as stopping, which keeps the last frame.
    if (wanted == running_ && (!wanted || capture == capture_)) return;
    stop(false);
    if (!wanted) return;
    capture_ = std::move(capture);
    capture_->epoch.fetch_add(1);
    frame_.reset();
    lastEnd_ = -INFINITY;
    ++historyRevision_;
    mailbox_ = std::make_shared<PostInsertsSpectrumMailbox>();
    running_ = true;
    // The previous worker was joined by stop(): two never read one capture.
    worker_ = std::jthread(analysisLoop, capture_, mailbox_);
}

void PostInsertsSpectrum::stop(bool clearing) {
    // Writes are refused first; the join then waits for the worker to finish its pass, including
    // its sleep of up to 8 ms.
    if (capture_) capture_->accepting = false;
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    running_ = false;
    if (!clearing) return;
    capture_.reset();
    frame_.reset();
    {
        std::lock_guard lock(mailbox_->lock);
        mailbox_->frame.reset();
    }
    lastEnd_ = -INFINITY;
    ++historyRevision_;
}

void PostInsertsSpectrum::resetHistory() {
    if (capture_) capture_->epoch.fetch_add(1);
    frame_.reset();
    lastEnd_ = -INFINITY;
    {
        std::lock_guard lock(mailbox_->lock);
        mailbox_->frame.reset();
    }
    ++historyRevision_;
}

void PostInsertsSpectrum::poll() {
    if (!running_) return;
    std::optional<PostInsertsSpectrumFrame> latest;
    {
        std::lock_guard lock(mailbox_->lock);
        // Copied, since the frame has to stay in the mailbox: an empty one makes poll() drop the
        // current frame.
        latest = mailbox_->frame;
    }
    if (latest && capture_ && latest->epoch == capture_->epoch.load(std::memory_order_acquire)) {
        if (latest->presentationEnd > lastEnd_) {
            lastEnd_ = latest->presentationEnd;
            frame_ = std::move(latest);
        }
        return;
    }
    frame_.reset();
}

void PostInsertsSpectrum::analysisLoop(std::stop_token stop, std::shared_ptr<PostInsertsSpectrumCapture> capture,
                                       std::shared_ptr<PostInsertsSpectrumMailbox> mailbox) {
    const auto& format = capture->format;
    std::int64_t start = capture->published.load(std::memory_order_acquire);
    std::uint64_t seen = capture->epoch.load(std::memory_order_acquire);
    // Set before accepting, because write() measures the free space of the ring from oldest; a
    // stale value could make it drop blocks at once.
    capture->oldest = start;
    capture->accepting = true;
    const auto analyzer = PostInsertsSpectrumAnalyzer::make(format);
    std::vector<float> scratch(std::size_t(format.channels) * std::size_t(format.fftSize));
    std::int64_t lastEnd = start;
    const auto setFrame = [&](std::optional<PostInsertsSpectrumFrame> frame) {
        std::lock_guard lock(mailbox->lock);
        mailbox->frame = std::move(frame);
    };
    const auto fft = std::int64_t(format.fftSize);
    while (analyzer && !stop.stop_requested()) {
        const auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
        if (const auto epoch = capture->epoch.load(); epoch != seen) {
            start = lastEnd = capture->published.load();
            capture->oldest = start;
            setFrame(std::nullopt);
            seen = epoch;
        }
        const double now = spectrumNow();
        std::int64_t heard = 0;
        if (const auto clock = capture->readClock()) {
            if (std::isfinite(clock->endTime)) {
                // Limits how far behind the newest sample a window may end, so that its start is
                // still in the ring. With fft 16384 and capacity 65536 it is 40960 samples.
                const auto slack = std::max<std::int64_t>(format.capacity - fft - 8192, 0);
                const double latency = capture->latency();
                const auto ahead = std::min<std::int64_t>(
                    std::int64_t(std::ceil(std::max(clock->endTime + latency - now, 0.0) * format.sampleRate)), slack);
                heard = std::max<std::int64_t>(clock->published - ahead, 0);
            } else {
                heard = clock->published;
            }
        }
        const auto hop = std::max<std::int64_t>(fft / 16, 1);
        // Rounding down to a hop limits the work to one frame per fft / 16 samples: with 16384
        // points at 48000 Hz, 1024 samples or about 21 ms.
        const auto target = heard / hop * hop;
        if (target - start >= fft / 8 && lastEnd < target) {
            // Takes the largest size that the history since start can fill. With fft 16384 and
            // 10000 samples of history it goes 2048, 4096, 8192 and stops there.
            auto size = fft / 8;
            while (size < fft && 2 * size <= target - start) size *= 2;
            const auto window = capture->read(target, size, scratch.data(), fft);
            if (window) {
                const bool timed = window->presentationTime.has_value();
                const double presentation = timed ? *window->presentationTime : now;
                auto frame = analyzer->transform(int(size))->analyze(scratch.data(), fft, format.channels, timed, seen,
                                                                     format.sampleRate, presentation);
                bool complete = frame.has_value();
                if (frame && size > fft / 8) {
                    const auto shortSize = fft / 8;
                    std::vector<float> tail(std::size_t(format.channels) * std::size_t(shortSize));
                    for (int c = 0; c < format.channels; ++c)
                        std::copy_n(scratch.begin() + std::ptrdiff_t(c * fft + size - shortSize), shortSize,
                                    tail.begin() + std::ptrdiff_t(c * shortSize));
                    const auto brief = analyzer->transform(int(shortSize))
                                           ->analyze(tail.data(), shortSize, format.channels, timed, seen,
                                                     format.sampleRate, presentation);
                    if (brief) {
                        std::vector<float> mixed(PostInsertsSpectrumTransform::bands);
                        for (int j = 0; j < PostInsertsSpectrumTransform::bands; ++j)
                            mixed[std::size_t(j)] = blendContour(frame->contourDB[std::size_t(j)],
                                                                 brief->contourDB[std::size_t(j)],
                                                                 analyzer->shortWeights()[std::size_t(j)]);
                        frame->transientContourDB = std::move(mixed);
                        frame->shortFFTSize = int(shortSize);
                    } else {
                        complete = false;
                    }
                }
                // A failed analysis empties the mailbox. A good frame is checked against the epoch
                // once more, since a reset may have come during the analysis, and is posted only
                // when its presentation time has been reached.
                if (!complete) {
                    setFrame(std::nullopt);
                } else if (!stop.stop_requested() && capture->epoch.load() == frame->epoch &&
                           frame->presentationEnd <= spectrumNow()) {
                    setFrame(std::move(frame));
                }
            }
            // Also set when the read failed, so the same target is not tried again; the next
            // attempt waits for a later hop.
            lastEnd = target;
        }
        std::this_thread::sleep_until(wake);
    }
    // stop() may clear this flag before a newly started worker has set it; clearing it here too
    // makes it false after the join.
    capture->accepting = false;
}

}  // namespace tarvello
