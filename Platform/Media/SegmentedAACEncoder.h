#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "Platform/Media/FFmpegHandles.h"

namespace tarvello {

// AAC encoded on several threads at once. The sound is cut into segments,
// each encoded by an encoder of its own that starts some frames earlier, so
// that its analysis and window choices have settled where its segment
// begins. An AAC frame depends on the frame before it only through that
// frame's window, so the segments are joined at the first frame where both
// encoders chose the same window for the frame before: the joined stream
// decodes as one encoding would, and no frame of it differs in kind from
// what one encoder writes. Where no such frame comes in the overlap, the
// earlier encoder goes on through the later segment instead.
//
// One or two channels: a raw frame of more channel elements cannot be read
// for its windows without decoding it.
class SegmentedAACEncoder {
public:
    // A freshly opened encoder, the same settings each time (frame size 1024).
    using Open = std::function<ffmpeg::CodecPtr()>;
    // Gets every packet in order, times in samples from the first; the packet
    // is released after the call.
    using Deliver = std::function<void(AVPacket*)>;

    struct Layout {
        int segmentFrames = 938;  // codec frames a segment holds (about 20 s at 48 kHz)
        int prerollFrames = 16;   // fed before a segment's own frames
        int overlapFrames = 24;   // fed after them, where the join is looked for
        int workers = 2;          // segments encoded at once
    };

    // `channels` 1 or 2. A stop ends every wait for the segments: what waits
    // throws MediaError, and the segments still encoding end.
    SegmentedAACEncoder(Open open, int channels, Layout layout, std::stop_token stop = {});
    ~SegmentedAACEncoder();
    SegmentedAACEncoder(const SegmentedAACEncoder&) = delete;
    SegmentedAACEncoder& operator=(const SegmentedAACEncoder&) = delete;

    // Interleaved float frames, following those given before. Throws MediaError.
    void encode(const float* interleaved, std::int64_t frames, const Deliver& deliver);
    // The end of the sound: every packet still held is delivered.
    void flush(const Deliver& deliver);

    // The window sequence and shape a raw frame's first channel element uses
    // for all its channels; none where its channels use windows of their own
    // or it holds no single or channel-pair element first.
    static std::optional<std::uint32_t> windowOf(const std::uint8_t* data, int size);
    // Joins made so far, and segments an earlier encoder went through instead.
    int joins() const { return joins_; }
    int continuations() const { return continuations_; }

private:
    struct Segment;
    void createSegmentsUpTo(std::int64_t end);
    // Starts every segment whose input is complete, waiting for a free worker.
    void startReady();
    void run(Segment& segment, std::int64_t from, std::int64_t to, bool flushAtEnd);
    void start(Segment& segment);
    void publish(const Deliver& deliver, bool all);
    void deliverPackets(Segment& segment, std::int64_t before, const Deliver& deliver);
    // Waits until `ready` holds; throws MediaError once a stop is requested.
    void waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

    Open open_;
    int channels_;
    Layout layout_;
    std::stop_token stop_;
    int frameSize_ = 1024;
    std::int64_t position_ = 0;     // sample frames received
    int nextIndex_ = 0;             // segment created next
    std::int64_t publishedUntil_ = INT64_MIN;  // packets before this time are delivered
    std::deque<std::unique_ptr<Segment>> segments_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    std::atomic<bool> abandon_ = false;
    int joins_ = 0;
    int continuations_ = 0;
};

}  // namespace tarvello
