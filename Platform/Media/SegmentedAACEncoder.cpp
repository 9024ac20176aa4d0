/*
 * Cuts interleaved float sound into AAC segments, gives each its own encoder and hands the joined
 * packets to the caller in order. The engine pulls the parts together: it asks a factory for a
 * coder, feeds it frames, and compares window keys read straight from the packet bits to decide
 * where two segments may meet. Finished packets can also be kept for later encodings, in memory or
 * flattened to bytes for a scratch file and rebuilt from them. A separate decoding path turns a
 * run of such packets back into samples and shares no state with the encoder.
 */
#include "Platform/Media/SegmentedAACEncoder.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "Platform/Media/BitReader.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {
namespace {

// One segment's AAC encoder: frames of 1024, planar float.
class AACCoder : public SegmentCoder<SegmentedAACEncoder::Unit> {
public:
    // The context must already be open, because the sample format and frame size are read from it.
    // One frame is allocated at the full frame size and reused for each call.
    AACCoder(ffmpeg::CodecPtr context, int channels) : context_(std::move(context)), channels_(channels) {
        frame_ = ffmpeg::makeFrame();
        AVFrame* f = frame_.get();
        f->format = context_->sample_fmt;
        f->sample_rate = context_->sample_rate;
        f->nb_samples = context_->frame_size;
        av_channel_layout_copy(&f->ch_layout, &context_->ch_layout);
        if (int rc = ffmpeg::allocateFrameBuffers(f); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
    }

    // `count` may be less than a full frame but never more, as the planes hold only `frame_size`
    // samples. `at` becomes the frame's pts.
    void encode(const float* in, int count, std::int64_t at, std::vector<SegmentedAACEncoder::Unit>& out) override {
        AVFrame* f = frame_.get();
        // The encoder may still hold a reference to the buffers sent last time. Writing into them
        // would change sound it has yet to encode, so shared buffers are replaced first.
        if (int rc = av_frame_make_writable(f); rc < 0)
            throw MediaError(MediaError::Case::outOfMemory, {}, ffmpegErrorText(rc));
        for (int ch = 0; ch < channels_; ++ch) {
            float* plane = reinterpret_cast<float*>(f->data[ch]);
            // With two channels, sample 3 of channel 1 comes from in[3 * 2 + 1], that is in[7].
            for (int i = 0; i < count; ++i) plane[i] = in[std::size_t(i) * std::size_t(channels_) + std::size_t(ch)];
        }
        // The shorter length applies only while the frame is sent. It is put back even when
        // sending fails, since av_frame_make_writable sizes new buffers by nb_samples and a later
        // full frame would overrun smaller ones.
        const int full = f->nb_samples;
        f->nb_samples = count;
        f->pts = at;
        const int rc = avcodec_send_frame(context_.get(), f);
        f->nb_samples = full;
        if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain(out);
    }

    // A null frame tells the encoder that no more input follows, so it gives up the packets it
    // delayed. AVERROR_EOF only means that it was told before.
    void finish(std::vector<SegmentedAACEncoder::Unit>& out) override {
        if (int rc = avcodec_send_frame(context_.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
            throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
        drain(out);
    }

private:
    // One frame sent may yield no packet or several, so packets are received until the encoder
    // wants input or has ended. Each needs a packet of its own, since ownership moves into the
    // unit.
    void drain(std::vector<SegmentedAACEncoder::Unit>& out) {
        for (;;) {
            ffmpeg::PacketPtr packet = ffmpeg::makePacket();
            const int rc = avcodec_receive_packet(context_.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw MediaError(MediaError::Case::unsupported, {}, ffmpegErrorText(rc));
            const std::int64_t time = packet->pts;
            out.push_back({time, std::move(packet)});
        }
    }

    ffmpeg::CodecPtr context_;
    ffmpeg::FramePtr frame_;
    int channels_;
};

}  // namespace

std::optional<std::uint32_t> SegmentedAACEncoder::windowOf(const std::uint8_t* data, int size) {
    BitReader bits{data, size};
    // The longest path below reads 3 + 4 + 8 + 1 + 2 + 1 = 19 bits, the single channel element; a
    // pair needs only 12. One check up front therefore covers every read.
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
    // Sequence and shape fill the low three bits and the element kind sits above them, so a single
    // channel never equals a pair. A pair with sequence 2 and shape 1 gives 256 + 4 + 1 = 261.
    return (element << 8) | (sequence << 1) | shape;
}

SegmentedAACEncoder::SegmentedAACEncoder(Open open, int channels, Layout layout, std::stop_token stop,
                                         std::shared_ptr<AACSegmentRecall> recall)
    : engine_(
          [open = std::move(open), channels] { return std::make_unique<AACCoder>(open(), channels); },
          [](std::span<Unit> earlier, std::span<const Unit> later) {
              // Both spans must hold at least two units, or the index would wrap. An unreadable
              // window on either side counts as no match, even when both are unreadable.
              const AVPacket* a = earlier[earlier.size() - 2].packet.get();
              const AVPacket* b = later[later.size() - 2].packet.get();
              const auto wa = windowOf(a->data, a->size), wb = windowOf(b->data, b->size);
              return wa && wb && *wa == *wb;
          },
          channels, [&] {
              // Overrides whatever frame size the caller's layout carries, to agree with the
              // encoders that `open` must supply.
              layout.frameSize = 1024;
              return layout;
          }(),
          std::move(stop), std::move(recall)) {}

// The unit goes on owning the packet while `deliver` runs, so a receiver that needs it afterwards
// must take its own reference.
void SegmentedAACEncoder::encode(const float* interleaved, std::int64_t frames, const Deliver& deliver) {
    engine_.encode(interleaved, frames, [&](Unit& unit) { deliver(unit.packet.get()); });
}

void SegmentedAACEncoder::flush(const Deliver& deliver) {
    engine_.flush([&](Unit& unit) { deliver(unit.packet.get()); });
}

namespace {

// What of an encoder's packet a spilled one keeps: its times, flags, data and
// side data, each field as it is in memory. The head is written whole, its
// tail too, so that no byte of the scratch file is left unset.
struct SpilledPacketHead {
    std::int64_t time = 0, pts = 0, dts = 0, duration = 0;
    std::int32_t flags = 0, size = 0, sideData = 0, unused = 0;
};
struct SpilledSideData {
    std::int32_t type = 0, size = 0;
};
// Proves that neither struct has padding. The first holds four 8-byte and four 4-byte fields, 48
// bytes; without `unused` it would end at 44 and be padded by four bytes of no set value.
static_assert(std::has_unique_object_representations_v<SpilledPacketHead> &&
              std::has_unique_object_representations_v<SpilledSideData>);

template <class T>
void appendPlain(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Writes the head, the data, then a small head and the bytes of each side data element.
// unspilledPacket reads in exactly this order, so both must change together. A packet of 300 bytes
// with one 10-byte element takes 48 + 300 + 8 + 10 = 366 bytes.
void spillPacket(const SegmentedAACEncoder::Unit& u, std::vector<std::uint8_t>& out) {
    const AVPacket* p = u.packet.get();
    appendPlain(out, SpilledPacketHead{u.time, p->pts, p->dts, p->duration, p->flags, p->size, p->side_data_elems, 0});
    out.insert(out.end(), p->data, p->data + p->size);
    for (int i = 0; i < p->side_data_elems; ++i) {
        const AVPacketSideData& side = p->side_data[i];
        appendPlain(out, SpilledSideData{std::int32_t(side.type), std::int32_t(side.size)});
        out.insert(out.end(), side.data, side.data + side.size);
    }
}

SegmentedAACEncoder::Unit unspilledPacket(std::span<const std::uint8_t> bytes) {
    const auto fail = [] { return MediaError(MediaError::Case::outOfMemory, {}); };
    std::size_t at = 0;
    // `at` never passes the end, so the subtraction cannot wrap, whereas adding `n` to `at` first
    // could overflow.
    const auto take = [&](void* to, std::size_t n) {
        if (n > bytes.size() - at) throw MediaError(MediaError::Case::unsupported, {}, "spilled packet cut short");
        std::memcpy(to, bytes.data() + at, n);
        at += n;
    };
    SpilledPacketHead head;
    take(&head, sizeof head);
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    // A negative size is refused before the cast to std::size_t below would turn it into a huge
    // one.
    if (head.size < 0 || ffmpeg::allocatePacket(packet.get(), head.size) < 0) throw fail();
    take(packet->data, std::size_t(head.size));
    packet->pts = head.pts;
    packet->dts = head.dts;
    packet->duration = head.duration;
    packet->flags = head.flags;
    for (int i = 0; i < head.sideData; ++i) {
        SpilledSideData side;
        take(&side, sizeof side);
        if (side.size < 0) throw fail();
        // The new side data belongs to the packet at once, so it is freed with it if a later step
        // throws.
        std::uint8_t* data = av_packet_new_side_data(packet.get(), AVPacketSideDataType(side.type), std::size_t(side.size));
        if (!data) throw fail();
        take(data, std::size_t(side.size));
    }
    return {head.time, std::move(packet)};
}

}  // namespace

// A false result can come after some frames were already given, so the caller must then discard
// what it received.
bool SegmentedAACEncoder::decode(std::span<const Unit* const> frames, int sampleRate, int channels,
                                 const Take& give) {
    // The order matters: a rate's position here is the index written into the decoder's
    // configuration. 44100 is at index 4.
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    const auto rate = std::find(std::begin(rates), std::end(rates), sampleRate);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (rate == std::end(rates) || channels < 1 || channels > 2 || frames.size() < 2 || !codec) return false;
    ffmpeg::CodecPtr context(avcodec_alloc_context3(codec));
    if (!context) return false;
    AVCodecContext* c = context.get();
    c->sample_rate = sampleRate;
    // One tick is one sample, so the times of decoded frames compare directly with the units'
    // times.
    c->pkt_timebase = AVRational{1, sampleRate};
    av_channel_layout_default(&c->ch_layout, channels);
    // The AudioSpecificConfig of AAC-LC: object type, rate index, channels.
    const unsigned config = (2u << 11) | (unsigned(rate - std::begin(rates)) << 7) | (unsigned(channels) << 3);
    // The context frees this buffer itself, so it must come from FFmpeg's allocator. The zeroed
    // padding is there because its bit readers may read past the end.
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return false;
    // For 44100 Hz and two channels the value is 4096 + 512 + 16 = 0x1210, stored high byte first
    // as 0x12, 0x10.
    c->extradata[0] = std::uint8_t(config >> 8);
    c->extradata[1] = std::uint8_t(config & 0xff);
    c->extradata_size = 2;
    if (avcodec_open2(c, codec, nullptr) < 0) return false;
    const std::int64_t from = frames[1]->time;
    std::int64_t next = from;
    std::vector<float> interleaved;
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    // Empties the decoder and returns true when it merely wants more input or has ended. After a
    // frame at 1024 with 1024 samples, the next must be at 2048.
    const auto take = [&]() -> bool {
        for (;;) {
            const int rc = avcodec_receive_frame(c, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0 || frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != channels) return false;
            const std::int64_t at = frame->pts;
            const int count = frame->nb_samples;
            if (at < from) continue;
            // Frames follow one another: a gap would misplace every later sample.
            if (at != next) return false;
            interleaved.resize(std::size_t(count) * std::size_t(channels));
            for (int ch = 0; ch < channels; ++ch) {
                const auto* plane = reinterpret_cast<const float*>(frame->extended_data[ch]);
                for (int i = 0; i < count; ++i)
                    interleaved[std::size_t(i) * std::size_t(channels) + std::size_t(ch)] = plane[i];
            }
            if (count > 0) give(at, interleaved.data(), count);
            next = at + count;
        }
    };
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    for (const Unit* unit : frames) {
        // av_packet_ref overwrites its target without releasing it, so the previous reference has
        // to go first. The times and side data changed below are this packet's own, and the unit
        // stays as it was.
        av_packet_unref(packet.get());
        if (av_packet_ref(packet.get(), unit->packet.get()) < 0) return false;
        // Side data such as samples to skip belongs to the stream's start, not to a stretch of it.
        av_packet_free_side_data(packet.get());
        packet->pts = packet->dts = unit->time;
        if (avcodec_send_packet(c, packet.get()) < 0 || !take()) return false;
    }
    // The null packet brings out frames the decoder still holds. A run that gave no samples at all
    // counts as a failure.
    return avcodec_send_packet(c, nullptr) >= 0 && take() && next > from;
}

// A clone has its own packet fields but shares reference-counted data, so keeping a unit need not
// copy the encoded bytes. Its cost is counted as the data size plus the packet struct.
AACSegmentRecall::AACSegmentRecall(std::size_t budgetBytes, std::function<int()> openScratch)
    : SegmentRecall(
          [](const SegmentedAACEncoder::Unit& u) {
              ffmpeg::PacketPtr copy(av_packet_clone(u.packet.get()));
              if (!copy) throw MediaError(MediaError::Case::outOfMemory, {});
              return SegmentedAACEncoder::Unit{u.time, std::move(copy)};
          },
          [](const SegmentedAACEncoder::Unit& u) { return std::size_t(u.packet->size) + sizeof(AVPacket); },
          budgetBytes, {std::move(openScratch), spillPacket, unspilledPacket}) {}

// At 48000 Hz, 16 s are 768000 samples, or 750 frames of 1024. The layout is settled before the
// limit on held bytes is applied, and mono gets the same segments as stereo because the limit
// always reckons with two channels.
SegmentLayout SegmentedAACEncoder::layoutFor(int sampleRate, int workers, int segmentFrames) {
    Layout layout;
    layout.workers = workers;
    // Four segments in flight at little more memory than three of 20 s; a
    // segment's preroll and the overlap it is fed at first are under 3 % of it.
    layout.segmentFrames = segmentFramesFor(sampleRate, layout.frameSize, segmentFrames, 16.0);
    // Two channels at most are encoded in segments.
    return withinHeldBytes(settledLayout(layout), 2);
}

}  // namespace tarvello
