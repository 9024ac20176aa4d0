#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Tarvello/Inserts/PostInsertsSpectrumCapture.h"

namespace tarvello {

struct VadeziFFT;

// One analysed spectrum of what is heard.
struct PostInsertsSpectrumFrame {
    std::vector<float> binDB;      // n/2 + 1 values, floor -180 dB
    std::vector<float> contourDB;  // 1024 log-frequency bands from 20 Hz to Nyquist
    double sampleRate = 0;
    int fftSize = 0;
    int channels = 0;
    double equivalentNoiseBandwidthBins = 0;
    double windowMeanSquare = 0;  // 0.5 for a full-scale sine
    double presentationEnd = 0;
    bool hasPresentationTime = false;
    std::uint64_t epoch = 0;
    std::optional<std::vector<float>> transientContourDB;
    std::optional<int> shortFFTSize;
};

// One transform size: a periodic Hann window, the FFT and the 1024-band table.
class PostInsertsSpectrumTransform {
public:
    static constexpr int bands = 1024;
    struct Band {
        int first = 1;
        int last = 1;
        double fraction = 0;
    };

    // None unless `size` is a power of two of at least 16.
    static std::unique_ptr<PostInsertsSpectrumTransform> make(int size, double sampleRate);
    ~PostInsertsSpectrumTransform();

    // None when a sample is not finite. `samples` holds channel c at samples + c * stride.
    std::optional<PostInsertsSpectrumFrame> analyze(const float* samples, std::int64_t stride, int channels,
                                                    bool hasPresentationTime, std::uint64_t epoch, double sampleRate,
                                                    double presentationEnd);

    int size() const { return size_; }
    double enbw() const { return enbw_; }
    const std::array<Band, bands>& ranges() const { return ranges_; }
    // The lower edge of band j, Hz.
    static double bandLow(int j, double sampleRate);

private:
    PostInsertsSpectrumTransform(int size, double sampleRate);

    int size_;
    std::vector<float> window_;
    double sumWindow_ = 0;
    double enbw_ = 0;
    std::unique_ptr<VadeziFFT> fft_;
    std::vector<double> real_, imag_;
    std::vector<float> mean_, db_;
    std::array<Band, bands> ranges_{};
};

// The transforms of one capture format (its fftSize and the halves down to an
// eighth) and the weights that blend the short transform into the treble.
class PostInsertsSpectrumAnalyzer {
public:
    static std::unique_ptr<PostInsertsSpectrumAnalyzer> make(const PostInsertsSpectrumFormat& format);
    PostInsertsSpectrumTransform* transform(int size) const;
    const std::array<double, PostInsertsSpectrumTransform::bands>& shortWeights() const { return shortWeights_; }

private:
    PostInsertsSpectrumFormat format_;
    std::map<int, std::unique_ptr<PostInsertsSpectrumTransform>> transforms_;
    std::array<double, PostInsertsSpectrumTransform::bands> shortWeights_{};
};

// The newest analysed frame, handed from the worker to the owner.
struct PostInsertsSpectrumMailbox {
    std::mutex lock;
    std::optional<PostInsertsSpectrumFrame> frame;
};

// The live spectrum of what is heard: a worker wakes every 8 ms, analyses the
// window that ends at the sample being heard now (growing from an eighth of
// the longest transform to all of it as history accumulates) and leaves the
// frame in a mailbox; the owner polls it. Frames of an older capture epoch
// are never shown.
class PostInsertsSpectrum {
public:
    ~PostInsertsSpectrum();

    void setRunning(bool running, std::shared_ptr<PostInsertsSpectrumCapture> capture);
    void stop(bool clearing);
    void resetHistory();
    void poll();

    const std::optional<PostInsertsSpectrumFrame>& frame() const { return frame_; }
    bool isRunning() const { return running_; }
    int historyRevision() const { return historyRevision_; }

    // Both contours in dB, mixed in the power domain by the short transform's weight.
    static float blendContour(float longDB, float shortDB, double weight);

private:
    static void analysisLoop(std::stop_token stop, std::shared_ptr<PostInsertsSpectrumCapture> capture,
                             std::shared_ptr<PostInsertsSpectrumMailbox> mailbox);

    std::optional<PostInsertsSpectrumFrame> frame_;
    bool running_ = false;
    int historyRevision_ = 0;
    std::shared_ptr<PostInsertsSpectrumCapture> capture_;
    std::jthread worker_;
    std::shared_ptr<PostInsertsSpectrumMailbox> mailbox_ = std::make_shared<PostInsertsSpectrumMailbox>();
    double lastEnd_ = -INFINITY;
};

}  // namespace tarvello
