#include "Tarvello/Media/Export/SegmentedMP3Encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "Platform/Media/BitReader.h"
#include "Tarvello/Media/Export/MP3Encoder.h"

namespace tarvello {
namespace {

constexpr int kBitrates[2][16] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                                  {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
constexpr int kRates[3] = {44100, 48000, 32000};

// One segment's LAME, cutting what it gives into frames.
class MP3Coder : public SegmentCoder<SegmentedMP3Encoder::Unit> {
public:
    explicit MP3Coder(std::unique_ptr<MP3Encoder> lame) : lame_(std::move(lame)) {}

    void encode(const float* in, int count, std::int64_t at, std::vector<SegmentedMP3Encoder::Unit>& out) override {
        if (!origin_) origin_ = at;
        cut(lame_->encode(in, count), out);
    }

    void finish(std::vector<SegmentedMP3Encoder::Unit>& out) override {
        cut(lame_->finish(), out);
        if (!pending_.empty()) throw MP3EncoderError(-1, MP3EncoderError::Operation::finish);
    }

private:
    // Whole frames of what LAME gave so far; a frame's bytes are final once
    // all of them are out.
    void cut(std::span<const std::uint8_t> given, std::vector<SegmentedMP3Encoder::Unit>& out) {
        pending_.insert(pending_.end(), given.begin(), given.end());
        std::size_t at = 0;
        while (at + 4 <= pending_.size()) {
            const auto facts = readMP3Frame(pending_.data() + at, pending_.size() - at);
            if (!facts) {
                // Not even the side information is out yet, or LAME wrote what is no frame.
                if (pending_[at] != 0xFF) throw MP3EncoderError(-1, MP3EncoderError::Operation::encode);
                break;
            }
            if (at + std::size_t(facts->length) > pending_.size()) break;
            SegmentedMP3Encoder::Unit unit;
            unit.time = *origin_ + frames_ * lame_->frameSize();
            unit.bytes.assign(pending_.begin() + std::ptrdiff_t(at),
                              pending_.begin() + std::ptrdiff_t(at + std::size_t(facts->length)));
            unit.facts = *facts;
            out.push_back(std::move(unit));
            ++frames_;
            at += std::size_t(facts->length);
        }
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(at));
    }

    std::unique_ptr<MP3Encoder> lame_;
    std::optional<std::int64_t> origin_;
    std::int64_t frames_ = 0;
    std::vector<std::uint8_t> pending_;
};

// Copies the last `count` bytes of the frames' data (what follows each
// header and side information) from `from` into `to`; false where the frames
// hold fewer.
bool lendReservoir(std::span<SegmentedMP3Encoder::Unit> to, std::span<const SegmentedMP3Encoder::Unit> from,
                   int count) {
    std::size_t ti = to.size(), fi = from.size();
    int tAt = 0, fAt = 0;  // bytes left in the current frame's data, from its end
    for (int left = count; left > 0; --left) {
        while (tAt == 0) {
            if (ti == 0) return false;
            --ti;
            tAt = int(to[ti].bytes.size()) - to[ti].facts.dataStart;
        }
        while (fAt == 0) {
            if (fi == 0) return false;
            --fi;
            fAt = int(from[fi].bytes.size()) - from[fi].facts.dataStart;
        }
        --tAt;
        --fAt;
        to[ti].bytes[std::size_t(to[ti].facts.dataStart + tAt)] = from[fi].bytes[std::size_t(from[fi].facts.dataStart + fAt)];
    }
    return true;
}

}  // namespace

std::optional<MP3FrameFacts> readMP3Frame(const std::uint8_t* data, std::size_t size) {
    if (!data || size < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) return std::nullopt;
    const int version = (data[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (data[1] >> 1) & 3;
    const bool protectedByCRC = !(data[1] & 1);
    const int bitrateIndex = data[2] >> 4, rateIndex = (data[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return std::nullopt;
    const bool mpeg1 = version == 3;
    const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int kbps = kBitrates[mpeg1 ? 1 : 0][bitrateIndex];
    const int padding = (data[2] >> 1) & 1;
    const int mode = data[3] >> 6;
    const int channels = mode == 3 ? 1 : 2;
    MP3FrameFacts facts;
    facts.length = (mpeg1 ? 144000 : 72000) * kbps / rate + padding;
    facts.modeExtension = (data[3] >> 4) & 3;
    const int sideInfo = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    const int start = 4 + (protectedByCRC ? 2 : 0);
    if (size < std::size_t(start + sideInfo)) return std::nullopt;
    facts.dataStart = start + sideInfo;
    BitReader bits{data + start, sideInfo};
    facts.mainDataBegin = int(bits.read(mpeg1 ? 9 : 8));
    bits.read(mpeg1 ? (channels == 1 ? 5 : 3) : channels);  // private bits
    if (mpeg1) bits.read(4 * channels);                       // scale factor sharing
    const int granules = mpeg1 ? 2 : 1;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            bits.read(12 + 9 + 8);         // part 2/3 length, big values, global gain
            bits.read(mpeg1 ? 4 : 9);      // scale factor compression
            std::uint32_t block = 0;
            if (bits.read(1)) {            // window switching
                const std::uint32_t type = bits.read(2), mixed = bits.read(1);
                block = type << 1 | mixed;
                bits.read(10 + 9);         // two tables, three sub-block gains
            } else {
                bits.read(15 + 4 + 3);     // three tables, two region counts
            }
            bits.read(mpeg1 ? 3 : 2);      // (pre-emphasis,) scale factor scale, count1 table
            if (gr == granules - 1)
                facts.lastBlocks = (facts.lastBlocks & ~(7u << (3 * ch))) | block << (3 * ch);
        }
    }
    return facts;
}

std::uint16_t lameCRC(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
    // A byte at a time: every byte of the music passes through here.
    static constexpr auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            unsigned c = byte;
            for (int i = 0; i < 8; ++i) c = c & 1 ? (c >> 1) ^ 0xA001 : c >> 1;
            t[byte] = std::uint16_t(c);
        }
        return t;
    }();
    for (std::uint8_t byte : bytes) crc = std::uint16_t((crc >> 8) ^ table[(crc ^ byte) & 0xFF]);
    return crc;
}

std::vector<std::uint8_t> restatedLameTag(std::vector<std::uint8_t> frame, const MP3StreamFacts& facts) {
    if (frame.size() < 4) return frame;
    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    const std::size_t tag = 4 + std::size_t(mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (frame.size() < tag + 156) return frame;
    const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) frame[at + std::size_t(i)] = std::uint8_t(value >> (8 * (bytes - 1 - i)));
    };
    frame[3] = std::uint8_t((frame[3] & 0xCF) | (facts.lastModeExtension & 3) << 4);
    const std::uint64_t streamBytes = std::uint64_t(facts.musicBytes) + frame.size();
    put(tag + 8, std::uint64_t(facts.frames), 4);
    put(tag + 12, streamBytes, 4);
    // The seek table as LAME keeps it: the frame counts at every `want`-th
    // frame, halved whenever its 400 places are full.
    std::vector<std::int64_t> bag;
    std::int64_t want = 1, seen = 0;
    for (std::int64_t f = 1; f <= facts.frames; ++f) {
        if (++seen < want) continue;
        if (bag.size() < 400) {
            bag.push_back(f);
            seen = 0;
        }
        if (bag.size() == 400) {
            for (std::size_t i = 1; i < 400; i += 2) bag[i / 2] = bag[i];
            bag.resize(200);
            want *= 2;
        }
    }
    for (int i = 0; i < 100; ++i) frame[tag + 16 + std::size_t(i)] = 0;
    if (!bag.empty()) {
        for (int i = 1; i < 100; ++i) {
            const float j = float(i) / 100.0f;
            const std::size_t index = std::min(bag.size() - 1, std::size_t(std::floor(j * float(bag.size()))));
            const int point = int(256.0 * float(bag[index]) / float(facts.frames));
            frame[tag + 16 + std::size_t(i)] = std::uint8_t(std::min(point, 255));
        }
    }
    const std::size_t lame = tag + 120;  // after the quality indicator
    const int delay = frame[lame + 21] << 4 | frame[lame + 22] >> 4;
    const int padding = std::clamp(facts.padding, 0, 4095);
    frame[lame + 21] = std::uint8_t(delay >> 4);
    frame[lame + 22] = std::uint8_t((delay & 15) << 4 | padding >> 8);
    frame[lame + 23] = std::uint8_t(padding);
    put(lame + 28, streamBytes, 4);
    put(lame + 32, facts.musicCRC, 2);
    put(lame + 34, lameCRC(0, std::span(frame).first(lame + 34)), 2);
    return frame;
}

std::unique_ptr<SegmentedMP3Encoder> SegmentedMP3Encoder::make(std::int32_t sampleRate, std::int32_t channels,
                                                               std::int32_t bitrateKbps, Layout layout,
                                                               std::stop_token stop) {
    auto probe = MP3Encoder::make(sampleRate, channels, bitrateKbps);
    if (!probe) return nullptr;
    std::unique_ptr<SegmentedMP3Encoder> encoder(new SegmentedMP3Encoder);
    encoder->channels_ = channels;
    encoder->effectiveBitrateKbps_ = probe->effectiveBitrateKbps();
    encoder->frameSize_ = probe->frameSize();
    SegmentLayout segments;
    segments.frameSize = encoder->frameSize_;
    // 16 frames of preroll and the 12 of the overlap fed at first, in about
    // 1700: under 2 % more encoding.
    segments.segmentFrames = segmentFramesFor(sampleRate, encoder->frameSize_, layout.segmentFrames, 40.0);
    // A frame that borrows nothing comes every few frames at high rates,
    // more seldom at low ones.
    segments.prerollFrames = 16;
    segments.overlapFrames = 48;
    // Most segments join within the first few frames of the overlap.
    segments.aheadFrames = 12;
    segments.workers = layout.workers;
    // Three segments of about 40 s of stereo at 48 kHz.
    segments.heldBytes = std::size_t(48) << 20;
    segments = withinHeldBytes(segments, channels);
    encoder->engine_ = std::make_unique<SegmentedEncoder<Unit>>(
        [sampleRate, channels, bitrateKbps]() -> std::unique_ptr<SegmentCoder<Unit>> {
            auto lame = MP3Encoder::make(sampleRate, channels, bitrateKbps, false);
            if (!lame) throw MP3EncoderError(-1, MP3EncoderError::Operation::encode);
            return std::make_unique<MP3Coder>(std::move(lame));
        },
        [](std::span<Unit> earlier, std::span<const Unit> later) {
            const std::size_t a = earlier.size() - 1, b = later.size() - 1;
            if (earlier[a - 1].facts.lastBlocks != later[b - 1].facts.lastBlocks) return false;
            // The later frame's borrowed bytes go where the earlier encoder
            // had put its own frame's: the earlier frames do not read there.
            const int borrowed = later[b].facts.mainDataBegin;
            return borrowed <= earlier[a].facts.mainDataBegin &&
                   lendReservoir(earlier.first(a), later.first(b), borrowed);
        },
        channels, segments, std::move(stop));
    encoder->settings_ = std::move(probe);
    return encoder;
}

SegmentedMP3Encoder::~SegmentedMP3Encoder() = default;

void SegmentedMP3Encoder::take(Unit& unit) {
    if (facts_.frames == 0) {
        // Room for the tag frame, as LAME leaves it: a frame of the stream's
        // own bit rate without padding.
        tagFrameSize_ = unit.facts.length - ((unit.bytes[2] >> 1) & 1);
        out_.insert(out_.end(), std::size_t(tagFrameSize_), 0);
    }
    out_.insert(out_.end(), unit.bytes.begin(), unit.bytes.end());
    ++facts_.frames;
    facts_.musicBytes += std::int64_t(unit.bytes.size());
    facts_.musicCRC = lameCRC(facts_.musicCRC, unit.bytes);
    facts_.lastModeExtension = unit.facts.modeExtension;
}

std::span<const std::uint8_t> SegmentedMP3Encoder::encode(const float* samples, std::int32_t frames) {
    out_.clear();
    if (frames <= 0) return {};
    samples_ += frames;
    engine_->encode(samples, frames, [this](Unit& unit) { take(unit); });
    return out_;
}

std::span<const std::uint8_t> SegmentedMP3Encoder::finish() {
    out_.clear();
    if (samples_ == 0) {
        // No sound: what LAME writes of none, its own tag included.
        settingsFinished_ = true;
        return settings_->finish();
    }
    engine_->flush([this](Unit& unit) { take(unit); });
    return out_;
}

std::vector<std::uint8_t> SegmentedMP3Encoder::lametagFrame() {
    if (samples_ == 0) return settings_->lametagFrame();
    if (facts_.frames == 0 || settingsFinished_) return {};
    // The settings' own tag, once a frame of silence has given LAME a stream to state.
    const std::vector<float> silence(std::size_t(frameSize_) * std::size_t(channels_), 0.0f);
    settings_->encode(silence.data(), frameSize_);
    settings_->finish();
    settingsFinished_ = true;
    std::vector<std::uint8_t> frame = settings_->lametagFrame();
    if (int(frame.size()) != tagFrameSize_) return {};
    MP3StreamFacts facts = facts_;
    const std::int64_t delay = settings_->encoderDelay();
    facts.padding = int(facts.frames * frameSize_ - samples_ - delay);
    return restatedLameTag(std::move(frame), facts);
}

}  // namespace tarvello
