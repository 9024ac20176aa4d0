#include "Platform/Media/SegmentedAACEncoder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Platform/Media/MediaError.h"

namespace tarvello {

struct SegmentedAACEncoder::Segment {
    std::int64_t coreStart = 0;    // its own first frame, in samples
    std::int64_t to = 0;           // one past the last sample it is fed
    std::int64_t samplesFrom = 0;  // where `samples` begins
    std::vector<float> samples;    // interleaved
    ffmpeg::CodecPtr context;
    ffmpeg::FramePtr frame;
    std::vector<ffmpeg::PacketPtr> packets;  // in time order
    std::thread worker;
    enum class State { filling, running, done };
    std::atomic<State> state = State::filling;
    bool last = false;     // the stream ends with it
    bool flushed = false;  // its encoder was given the end
    std::exception_ptr error;

    std::int64_t filledUntil(int channels) const {
        return samplesFrom + std::int64_t(samples.size() / std::size_t(channels));
    }
    const AVPacket* packetAt(std::int64_t pts) const {
        const auto it = std::lower_bound(packets.begin(), packets.end(), pts,
                                         [](const ffmpeg::PacketPtr& p, std::int64_t t) { return p->pts < t; });
        return it != packets.end() && (*it)->pts == pts ? it->get() : nullptr;
    }
};

namespace {

struct BitReader {
    const std::uint8_t* data;
    int size;
    int at = 0;
    bool fits(int bits) const { return at + bits <= size * 8; }
    std::uint32_t read(int bits) {
        std::uint32_t value = 0;
        for (int i = 0; i < bits; ++i, ++at) value = (value << 1) | ((data[at >> 3] >> (7 - (at & 7))) & 1u);
        return value;
    }
};

}  // namespace

std::optional<std::uint32_t> SegmentedAACEncoder::windowOf(const std::uint8_t* data, int size) {
    BitReader bits{data, size};
    if (!data || !bits.fits(19)) return std::nullopt;
    const std::uint32_t element = bits.read(3);
    bits.read(4);  // instance tag
    if (element == 0) {
        bits.read(8);  // global gain
    } else if (element == 1) {
        if (!bits.read(1)) return std::nullopt;  // each channel its own window
    } else {
        return std::nullopt;
    }
    bits.read(1);  // reserved
    const std::uint32_t sequence = bits.read(2);
    const std::uint32_t shape = bits.read(1);
    return (element << 8) | (sequence << 1) | shape;
}

SegmentedAACEncoder::SegmentedAACEncoder(Open open, int channels, Layout layout, std::stop_token stop)
    : open_(std::move(open)), channels_(channels), layout_(layout), stop_(std::move(stop)) {
    layout_.segmentFrames = std::max(layout_.segmentFrames, 2 * (layout_.prerollFrames + layout_.overlapFrames));
    layout_.workers = std::max(layout_.workers, 1);
    // The join is looked for in the overlap, a few frames short of where the
    // earlier encoder's input ends (it holds back a frame or two).
    layout_.overlapFrames = std::max(layout_.overlapFrames, 6);
}

SegmentedAACEncoder::~SegmentedAACEncoder() {
    abandon_ = true;
    for (auto& segment : segments_)
        if (segment->worker.joinable()) segment->worker.join();
}

void SegmentedAACEncoder::waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    while (!changed_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
        if (stop_.stop_requested()) {
            abandon_ = true;
            throw MediaError(MediaError::Case::unsupported, {}, "stopped");
        }
    }
}

void SegmentedAACEncoder::createSegmentsUpTo(std::int64_t end) {
    const std::int64_t n = frameSize_;
    for (;;) {
        const std::int64_t k = nextIndex_;
        const std::int64_t from = std::max<std::int64_t>(0, k * layout_.segmentFrames - layout_.prerollFrames) * n;
        if (from >= end) return;
        auto segment = std::make_unique<Segment>();
        segment->coreStart = k * layout_.segmentFrames * n;
        segment->samplesFrom = from;
        segment->to = ((k + 1) * layout_.segmentFrames + layout_.overlapFrames) * n;
        segments_.push_back(std::move(segment));
        ++nextIndex_;
    }
}

// Feeds the segment's encoder its samples in [from, to), each frame at its
// time in the stream, and keeps what it gives.
void SegmentedAACEncoder::run(Segment& segment, std::int64_t from, std::int64_t to, bool flushAtEnd) {
    if (!segment.context) {
        segment.context = open_();
        segment.frame = ffmpeg::makeFrame();
        AVFrame* f = segment.frame.get();
        f->format = segment.context->sample_fmt;
        f->sample_rate = segment.context->sample_rate;
        f->nb_samples = frameSize_;
        av_channel_layout_copy(&f->ch_layout, &segment.context->ch_layout);
        if (int rc = av_frame_get_buffer(f, 0); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
    }
    AVCodecContext* c = segment.context.get();
    AVFrame* f = segment.frame.get();
    const auto drain = [&] {
        for (;;) {
            ffmpeg::PacketPtr packet = ffmpeg::makePacket();
            const int rc = avcodec_receive_packet(c, packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
            segment.packets.push_back(std::move(packet));
        }
    };
    for (std::int64_t at = from; at < to; at += frameSize_) {
        if (abandon_) throw MediaError(MediaError::Case::unsupported, {}, "abandoned");
        const int count = int(std::min<std::int64_t>(frameSize_, to - at));
        if (int rc = av_frame_make_writable(f); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
        const float* in = segment.samples.data() + std::size_t(at - segment.samplesFrom) * std::size_t(channels_);
        for (int ch = 0; ch < channels_; ++ch) {
            float* out = reinterpret_cast<float*>(f->data[ch]);
            for (int i = 0; i < count; ++i) out[i] = in[std::size_t(i) * std::size_t(channels_) + std::size_t(ch)];
        }
        f->nb_samples = count;
        f->pts = at;
        const int rc = avcodec_send_frame(c, f);
        f->nb_samples = frameSize_;
        if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain();
    }
    if (flushAtEnd) {
        if (int rc = avcodec_send_frame(c, nullptr); rc < 0 && rc != AVERROR_EOF)
            throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain();
        segment.flushed = true;
    }
}

void SegmentedAACEncoder::start(Segment& segment) {
    {
        std::lock_guard lock(mutex_);
        segment.state = Segment::State::running;
        ++running_;
    }
    segment.worker = std::thread([this, &segment, from = segment.samplesFrom, to = segment.to, last = segment.last] {
        try {
            run(segment, from, to, last);
        } catch (...) {
            segment.error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            segment.state = Segment::State::done;
            --running_;
        }
        changed_.notify_all();
    });
}

void SegmentedAACEncoder::startReady() {
    for (auto& segment : segments_) {
        if (segment->state != Segment::State::filling || segment->filledUntil(channels_) < segment->to) continue;
        std::unique_lock lock(mutex_);
        waitUntil(lock, [&] { return running_ < layout_.workers; });
        lock.unlock();
        start(*segment);
    }
}

void SegmentedAACEncoder::deliverPackets(Segment& segment, std::int64_t before, const Deliver& deliver) {
    for (auto& packet : segment.packets)
        if (packet->pts >= publishedUntil_ && packet->pts < before) deliver(packet.get());
    segment.packets.clear();
}

void SegmentedAACEncoder::publish(const Deliver& deliver, bool all) {
    const auto finished = [&](Segment& segment) {
        std::unique_lock lock(mutex_);
        if (all) waitUntil(lock, [&] { return segment.state == Segment::State::done; });
        if (segment.state != Segment::State::done) return false;
        lock.unlock();
        if (segment.worker.joinable()) segment.worker.join();
        if (segment.error) std::rethrow_exception(segment.error);
        return true;
    };
    const std::int64_t n = frameSize_;
    while (!segments_.empty()) {
        Segment& k = *segments_.front();
        if (!finished(k)) return;
        if (k.last) {
            if (!k.flushed) run(k, k.to, k.to, true);
            deliverPackets(k, INT64_MAX, deliver);
            segments_.pop_front();
            continue;
        }
        if (segments_.size() < 2) return;
        Segment& next = *segments_[1];
        if (!finished(next)) return;
        std::optional<std::int64_t> join;
        for (std::int64_t s = next.coreStart; s + 4 * n <= k.to; s += n) {
            const AVPacket* a = k.packetAt(s - n);
            const AVPacket* b = next.packetAt(s - n);
            if (!a || !b || !next.packetAt(s)) continue;
            const auto wa = windowOf(a->data, a->size), wb = windowOf(b->data, b->size);
            if (wa && wb && *wa == *wb) {
                join = s;
                break;
            }
        }
        if (join) {
            deliverPackets(k, *join, deliver);
            publishedUntil_ = *join;
            ++joins_;
            segments_.pop_front();
            continue;
        }
        // No frame to join at: the earlier encoder goes on through the later segment.
        const std::int64_t reached = k.to;
        k.samples = std::move(next.samples);
        k.samplesFrom = next.samplesFrom;
        run(k, reached, next.to, next.last);
        k.to = next.to;
        k.last = next.last;
        segments_.erase(segments_.begin() + 1);
        ++continuations_;
    }
}

void SegmentedAACEncoder::encode(const float* interleaved, std::int64_t frames, const Deliver& deliver) {
    if (frames <= 0) return;
    const std::int64_t end = position_ + frames;
    createSegmentsUpTo(end);
    for (auto& segment : segments_) {
        if (segment->state != Segment::State::filling) continue;
        const std::int64_t from = std::max(position_, segment->filledUntil(channels_));
        const std::int64_t until = std::min(end, segment->to);
        if (until <= from) continue;
        const float* begin = interleaved + std::size_t(from - position_) * std::size_t(channels_);
        segment->samples.insert(segment->samples.end(), begin, begin + std::size_t(until - from) * std::size_t(channels_));
    }
    position_ = end;
    publish(deliver, false);
    startReady();
    publish(deliver, false);
}

void SegmentedAACEncoder::flush(const Deliver& deliver) {
    // The first segment whose input reaches the end ends the stream; the
    // ones after it hold nothing of their own.
    auto last = std::find_if(segments_.begin(), segments_.end(), [&](const auto& s) { return s->to >= position_; });
    if (last != segments_.end()) {
        Segment& segment = **last;
        segment.last = true;
        if (segment.state == Segment::State::filling) segment.to = position_;
        segments_.erase(last + 1, segments_.end());
    }
    startReady();
    publish(deliver, true);
}

}  // namespace tarvello
