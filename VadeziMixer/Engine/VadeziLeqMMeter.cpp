/*
 * Measures loudness by filtering each channel with an FIR built from the M weighting curve,
 * summing the squared output and turning the mean into a level. The filter can be applied in one
 * go to a whole vector, or through the energy stream, which convolves by overlap-add and keeps
 * only the running sum and the tail of the last block. In the stream, add() may be called
 * repeatedly and one of the finish calls then ends it. Convolving blocks may run in parallel, but
 * accumulating them is strictly sequential because each block needs the tail of the one before.
 */
#include "VadeziMixer/Engine/VadeziLeqMMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "VadeziMixer/Engine/VadeziKaiser.h"
#include "VadeziMixer/Engine/VadeziMath.h"
#include "VadeziMixer/Engine/VadeziSideBySide.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello {

namespace VadeziMWeighting {

// Looked up in the table once, on first use: the 2000 Hz entry, 5.6 dB. Subtracting it puts 1 kHz
// at -5.6 dB and 6300 Hz at 12.2 - 5.6 = 6.6 dB.
double offsetDB() {
    static const double offset = [] {
        for (const auto& p : ccir468)
            if (p.frequency == normalizationFrequency) return p.dB;
        return 0.0;
    }();
    return offset;
}

double responseDB(double f) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negative
    // frequencies.
    if (!(f > 0)) return -120.0;
    double value;
    if (f <= 31.5) {
        // Extends the table's first segment downwards at its own slope, 6 dB per octave or 19.93
        // dB per decade.
        value = (std::log10(f) - std::log10(31.5)) * 19.93156856932417 - 29.9;
    } else if (f >= 31500) {
        // Extends the last segment, 20000 to 31500 Hz, whose drop of 20.5 dB gives this slope per
        // decade.
        value = (std::log10(f) - std::log10(31500.0)) * -103.91292580866738 - 42.7;
    } else {
        value = 0;
        for (std::size_t i = 0; i + 1 < ccir468.size(); ++i) {
            const auto& a = ccir468[i];
            const auto& b = ccir468[i + 1];
            if (f >= a.frequency && f <= b.frequency) {
                // Linear in dB over log frequency. 1500 Hz lies 0.585 of the way from 1000 to 2000
                // Hz, so the value is 0.585 * 5.6 = 3.28 dB, and -2.32 dB after the offset.
                value = a.dB + (std::log10(f) - std::log10(a.frequency)) /
                                   (std::log10(b.frequency) - std::log10(a.frequency)) * (b.dB - a.dB);
                break;
            }
        }
    }
    return value - offsetDB();
}

double linearGain(double frequency) { return std::pow(10.0, responseDB(frequency) / 20); }

}  // namespace VadeziMWeighting

namespace {
// The smallest power of two, from 2 up, that holds four filter lengths: 2047 taps need 8188, so
// 8192. That leaves room for 6146 new samples per transform.
int convolutionSize(int length) {
    int size = 2;
    while (size < 4 * length) size *= 2;
    return size;
}
}  // namespace

VadeziWeightingFilter::VadeziWeightingFilter(double sampleRate, int length, const std::function<double(double)>& magnitude)
    : latency((length - 1) / 2), fft(convolutionSize(length)), fftSize(convolutionSize(length)) {
    // An odd length puts the centre of symmetry on a sample, which makes the latency a whole
    // number: 1023 for 2047 taps.
    if (length < 1 || length % 2 == 0) std::abort();
    constexpr int grid = 8192;
    const VadeziFFT design(grid);
    std::vector<double> re(grid, 0.0), im(grid, 0.0);
    // A real spectrum mirrored about the middle bin gives a real impulse that is symmetric around
    // index 0. Bin 0 stays at zero, so magnitude() is not asked for 0 Hz.
    for (int k = 1; k < grid / 2; ++k) re[std::size_t(k)] = re[std::size_t(grid - k)] = magnitude(k * sampleRate / grid);
    re[grid / 2] = magnitude(sampleRate / 2);
    design.inverse(re, im);
    const double beta = VadeziKaiser::kaiserBeta(100);
    const double i0Beta = VadeziKaiser::besselI0(beta);
    impulse.resize(std::size_t(length));
    for (int k = 0; k < length; ++k) {
        const double t = length > 1 ? 2.0 * k / (length - 1) - 1 : 0;
        // The window is 1 at the centre tap, where t is 0. The max guards the square root against
        // a tiny negative value from rounding at the ends.
        const double w = VadeziKaiser::besselI0(beta * std::sqrt(std::max(0.0, 1 - t * t))) / i0Beta;
        // Shifts the centre from index 0 to the middle tap: for 2047 taps, k = 0 reads index 7169,
        // k = 1023 reads 0 and k = 2046 reads 1023. Adding grid before the second remainder
        // handles negative values.
        const int index = ((k - (length - 1) / 2) % grid + grid) % grid;
        impulse[std::size_t(k)] = w * re[std::size_t(index)];
    }
}

std::vector<double> VadeziWeightingFilter::apply(const std::vector<double>& input) const {
    if (input.empty()) return {};
    // With this block length, count + l - 1 never exceeds size, so the circular convolution of the
    // transform does not wrap onto itself.
    const std::size_t n = input.size(), l = impulse.size(), size = std::size_t(fftSize), block = size - l + 1;
    std::vector<double> hRe(size, 0.0), hIm(size, 0.0);
    std::copy(impulse.begin(), impulse.end(), hRe.begin());
    fft.forward(hRe, hIm);
    std::vector<double> result(n + l, 0.0), re(size), im(size);
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t count = std::min(block, n - start);
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        std::copy_n(input.begin() + std::ptrdiff_t(start), count, re.begin());
        fft.forward(re, im);
        for (std::size_t k = 0; k < size; ++k) {
            const double r = re[k] * hRe[k] - im[k] * hIm[k];
            im[k] = re[k] * hIm[k] + im[k] * hRe[k];
            re[k] = r;
        }
        fft.inverse(re, im);
        // Neighbouring blocks overlap by l - 1 samples, and adding them there completes the linear
        // convolution.
        for (std::size_t j = 0; j < count + l - 1 && start + j < result.size(); ++j) result[start + j] += re[j];
    }
    return {result.begin() + latency, result.begin() + latency + std::ptrdiff_t(n)};
}

// Evaluates the Fourier sum of the taps directly at one frequency, so the cost grows with the
// filter length on every call.
double VadeziWeightingFilter::magnitude(double frequency, double sampleRate) const {
    double re = 0, im = 0;
    for (std::size_t k = 0; k < impulse.size(); ++k) {
        const double phase = 2 * M_PI * frequency * double(k) / sampleRate;
        re += impulse[k] * std::cos(phase);
        im -= impulse[k] * std::sin(phase);
    }
    return std::hypot(re, im);
}

// carry_ and carryScratch_ take their size from tailLength_, so tailLength_ must stay declared
// ahead of them. Passing the previous channel's sum as startingSum continues the same chain of
// additions, with the same rounding as one running total.
VadeziWeightingEnergyStream::VadeziWeightingEnergyStream(const VadeziWeightingFilter& filter, double startingSum)
    : impulse_(filter.impulse), latency_(filter.latency), fft_(filter.fft), fftSize_(filter.fftSize),
      blockSize_(std::int64_t(filter.fftSize) - std::int64_t(filter.impulse.size()) + 1),
      tailLength_(filter.impulse.empty() ? 0 : std::int64_t(filter.impulse.size()) - 1),
      fRe_(std::size_t(filter.fftSize), 0.0), fIm_(std::size_t(filter.fftSize), 0.0),
      carry_(std::size_t(tailLength_), 0.0), carryScratch_(std::size_t(tailLength_), 0.0),
      bRe_(std::size_t(filter.fftSize), 0.0), bIm_(std::size_t(filter.fftSize), 0.0), sumSquares_(startingSum) {
    std::copy(impulse_.begin(), impulse_.end(), fRe_.begin());
    fft_.forward(fRe_, fIm_);
    pending_.reserve(std::size_t(blockSize_));
}

// Tops up pending_ first, then processes whole blocks straight from the caller's memory and stores
// the rest. On return pending_ always holds less than one block.
void VadeziWeightingEnergyStream::add(std::span<const double> samples) {
    inputCount_ += std::int64_t(samples.size());
    std::size_t at = 0;
    if (!pending_.empty()) {
        const std::size_t take = std::min(samples.size(), std::size_t(blockSize_) - pending_.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + std::ptrdiff_t(take));
        at = take;
        if (std::int64_t(pending_.size()) < blockSize_) return;
        verarbeite(pending_.data(), blockSize_);
        pending_.clear();
    }
    for (; at + std::size_t(blockSize_) <= samples.size(); at += std::size_t(blockSize_))
        verarbeite(samples.data() + at, blockSize_);
    pending_.insert(pending_.end(), samples.begin() + std::ptrdiff_t(at), samples.end());
}

void VadeziWeightingEnergyStream::add(std::span<const double> samples, WorkerCrew* crew) {
    if (!crew || crew->threads() < 2) return add(samples);
    const auto block = std::size_t(blockSize_);
    std::size_t at = 0;
    if (!pending_.empty()) {
        at = std::min(samples.size(), block - pending_.size());
        add(samples.first(at));
        // Still pending means the slice was used up before the block filled, so nothing is left to
        // process.
        if (!pending_.empty()) return;
    }
    const std::size_t blocks = (samples.size() - at) / block;
    constexpr std::size_t batch = 32;
    // Allocated on first need and reused afterwards. With 8192-point transforms the 64 buffers
    // take 4 MiB, however long the signal is.
    if (blocks > 0 && batchRe_.empty()) {
        batchRe_.assign(batch, std::vector<double>(std::size_t(fftSize_)));
        batchIm_.assign(batch, std::vector<double>(std::size_t(fftSize_)));
    }
    for (std::size_t first = 0; first < blocks; first += batch) {
        const std::size_t count = std::min(batch, blocks - first);
        const double* const from = samples.data() + at + first * block;
        VadeziSideBySide::onCrew(crew, count, [&](std::size_t i) {
            convolve(from + i * block, blockSize_, batchRe_[i], batchIm_[i]);
        });
        // Must run in block order after the whole batch is convolved, since carry_ and the running
        // sum pass from block to block.
        for (std::size_t i = 0; i < count; ++i) accumulate(batchRe_[i], blockSize_);
    }
    at += blocks * block;
    // Only the samples handled here are counted; the calls to add() for the head and the remainder
    // count their own.
    inputCount_ += std::int64_t(blocks * block);
    if (at < samples.size()) add(samples.subspan(at));
}

// Reads only shared spectra and writes only to re and im, so concurrent calls need separate
// buffers.
void VadeziWeightingEnergyStream::convolve(const double* samples, std::int64_t n, std::vector<double>& re,
                                           std::vector<double>& im) const {
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    std::copy_n(samples, n, re.begin());
    fft_.forward(re, im);
    for (std::size_t k = 0; k < std::size_t(fftSize_); ++k) {
        const double r = re[k] * fRe_[k] - im[k] * fIm_[k];
        im[k] = re[k] * fIm_[k] + im[k] * fRe_[k];
        re[k] = r;
    }
    fft_.inverse(re, im);
}

void VadeziWeightingEnergyStream::accumulate(const std::vector<double>& convolved, std::int64_t n) {
    for (std::int64_t j = 0; j < n; ++j) {
        const double y = convolved[std::size_t(j)] + (j < tailLength_ ? carry_[std::size_t(j)] : 0.0);
        // The first latency_ outputs are the filter's delay and stay out of the sum.
        if (emitted_ >= latency_) sumSquares_ += y * y;
        ++emitted_;
    }
    // The old tail is still needed where a block is shorter than it, which happens only with the
    // last, partial block; its unused part is added to the new tail.
    for (std::int64_t j = 0; j < tailLength_; ++j)
        carryScratch_[std::size_t(j)] =
            convolved[std::size_t(n + j)] + (n + j < tailLength_ ? carry_[std::size_t(n + j)] : 0.0);
    std::swap(carry_, carryScratch_);
}

void VadeziWeightingEnergyStream::verarbeite(const double* samples, std::int64_t n) {
    convolve(samples, n, bRe_, bIm_);
    accumulate(bRe_, n);
}

void VadeziWeightingEnergyStream::finish() {
    if (!pending_.empty()) {
        std::vector<double> last;
        std::swap(last, pending_);
        verarbeite(last.data(), std::int64_t(last.size()));
    }
    // Drains the tail until as many outputs are summed as inputs came in. For 1000 samples and a
    // latency of 1023, the block emits 1000 skipped outputs, then the tail gives 23 more skipped
    // and 1000 summed. No add() may follow, because emitted_ has then run ahead of the input.
    for (std::size_t j = 0; j < carry_.size() && emitted_ < latency_ + inputCount_; ++j) {
        if (emitted_ >= latency_) sumSquares_ += carry_[j] * carry_[j];
        ++emitted_;
    }
}

double VadeziWeightingEnergyStream::finishMeanSquare() {
    finish();
    return inputCount_ > 0 ? sumSquares_ / double(inputCount_) : 0;
}

double VadeziWeightingEnergyStream::finishSumSquares() {
    finish();
    return sumSquares_;
}

namespace VadeziLeqMMeter {

std::vector<VadeziChannel> contributingChannels(VadeziLayout layout) {
    std::vector<VadeziChannel> list;
    for (auto channel : channels(layout))
        if (channel != VadeziChannel::lfe) list.push_back(channel);
    return list;
}

namespace {
// n must be above zero, which both callers ensure. Channel energies are summed, not averaged: two
// channels with a mean square of 0.01 each give 0.02, or 105 - 17 = 88 dB. Digital silence stops
// at the floor, 105 - 120 = -15 dB, while missing input is reported as minus infinity.
VadeziLeqMResult leqMOf(double total, std::int64_t n) {
    const double mean = total / double(n);
    return {referenceSPLAt0dBFS + 10 * std::log10(std::max(mean, VadeziMath::silenceFloor)), n, calibrationVerified};
}
}  // namespace

VadeziLeqMResult measure(const std::vector<VadeziSignalView>& views, double sampleRate,
                         const std::function<void()>& releaseResidentPages) {
    if (views.empty() || views.front().isEmpty()) return {-std::numeric_limits<double>::infinity(), 0, false};
    const VadeziWeightingFilter filter(sampleRate);
    const std::unique_ptr<WorkerCrew> crew = VadeziSideBySide::crewOfBudget(32);
    double total = 0;
    for (const auto& view : views) {
        // Each channel's sum goes on from the last one's, so the channels take turns.
        VadeziWeightingEnergyStream stream(filter, total);
        if (view.count > 0) stream.add(std::span<const double>(view.base, std::size_t(view.count)), crew.get());
        total = stream.finishSumSquares();
        if (releaseResidentPages) releaseResidentPages();
    }
    return leqMOf(total, views.front().count);
}

// Holds each channel's full filtered output in memory, unlike the streaming overload.
VadeziLeqMResult measure(const std::vector<std::vector<double>>& channels, double sampleRate) {
    if (channels.empty() || channels.front().empty()) return {-std::numeric_limits<double>::infinity(), 0, false};
    const VadeziWeightingFilter filter(sampleRate);
    double total = 0;
    for (const auto& channel : channels)
        for (double y : filter.apply(channel)) total += y * y;
    return leqMOf(total, std::int64_t(channels.front().size()));
}

}  // namespace VadeziLeqMMeter

}  // namespace tarvello
