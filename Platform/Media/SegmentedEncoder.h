#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/MediaError.h"
#include "Platform/System/AllocatorTuning.h"

namespace tarvello {

// One segment's encoder. It is fed codec frames in order, each at its time
// in samples from the start of the sound, and appends what it gives in time
// order.
template <class Unit>
class SegmentCoder {
public:
    virtual ~SegmentCoder() = default;
    virtual void encode(const float* interleaved, int frames, std::int64_t at, std::vector<Unit>& out) = 0;
    // The end of the sound.
    virtual void finish(std::vector<Unit>& out) = 0;
};

// Segments to encode at once: twice as many as processors, so that the last
// segments and the moments the producer fills the next one leave none idle;
// one on a single processor, where the overlaps would only add work.
int segmentWorkers();

struct SegmentLayout {
    int frameSize = 1024;     // samples a codec frame holds
    int segmentFrames = 938;  // codec frames a segment holds
    int prerollFrames = 16;   // fed before a segment's own frames
    int overlapFrames = 24;   // fed after them, where the join is looked for
    // Of the overlap, the frames fed at first: most segments join in them, and
    // the rest is fed only to a segment that does not.
    int aheadFrames = 6;
    int workers = 2;          // segments encoded at once
    // The samples the segments may hold at once, in bytes: a segment is begun
    // only where they leave room for its input (three segments at least).
    // How many are encoded at once follows from it, whatever `workers` allows:
    // four of 16 s of stereo at 48 kHz, which keep two processors about as
    // busy as more would.
    std::size_t heldBytes = std::size_t(25) << 20;
};

// The layout as the encoder uses it: segments long enough for their preroll
// and overlap, an overlap long enough to find a join in.
inline SegmentLayout settledLayout(SegmentLayout layout) {
    layout.segmentFrames = std::max(layout.segmentFrames, 2 * (layout.prerollFrames + layout.overlapFrames));
    layout.workers = std::max(layout.workers, 1);
    // The join is looked for in the overlap, a few frames short of where
    // the earlier encoder's input ends (it holds back a frame or two).
    layout.overlapFrames = std::max(layout.overlapFrames, 6);
    layout.aheadFrames = std::clamp(layout.aheadFrames, 6, layout.overlapFrames);
    return layout;
}

// Segments short enough that three of `channels` fit in the layout's
// `heldBytes`: what the segments hold then stays within it at any sample
// rate, however many are encoded at once.
inline SegmentLayout withinHeldBytes(SegmentLayout layout, int channels) {
    const std::size_t frameBytes = std::size_t(layout.frameSize) * std::size_t(std::max(channels, 1)) * sizeof(float);
    const auto fit = std::int64_t(layout.heldBytes / (3 * frameBytes)) - layout.prerollFrames - layout.overlapFrames;
    const std::int64_t shortest = 2 * (layout.prerollFrames + layout.overlapFrames);
    layout.segmentFrames = int(std::max(shortest, std::min<std::int64_t>(fit, layout.segmentFrames)));
    return layout;
}

// The codec frames of a segment of about `seconds` at `sampleRate`, or
// `given` where that is set. A segment's preroll and overlap are encoded
// twice: the longer the segments, the less that costs, and the more samples
// each holds.
inline int segmentFramesFor(double sampleRate, int frameSize, int given = 0, double seconds = 20.0) {
    return given > 0 ? given : std::max(64, int(seconds * sampleRate / frameSize));
}

// Where segment `k`'s own frames begin, and one past the last sample it is
// fed (its overlap's end); in samples.
inline std::int64_t segmentStart(const SegmentLayout& layout, std::int64_t k) {
    return k * layout.segmentFrames * std::int64_t(layout.frameSize);
}
inline std::int64_t segmentInputEnd(const SegmentLayout& layout, std::int64_t k) {
    return ((k + 1) * layout.segmentFrames + layout.overlapFrames) * std::int64_t(layout.frameSize);
}
// The segments sound of `frames` samples is cut into: up to the first whose
// input reaches its end, which ends the stream.
inline int segmentCount(const SegmentLayout& layout, std::int64_t frames) {
    if (frames <= 0) return 0;
    int k = 0;
    while (segmentInputEnd(layout, k) < frames) ++k;
    return k + 1;
}

// A codec's decoded peaks move by chance between encodings of nearly the same
// samples. A stretch of a segment encoded anew around changed samples (see
// SegmentedEncoder's splice) may be drawn again from its samples a little
// altered, and the draw its judge likes best is kept. The first draw is of
// the samples as fed.
template <class Unit>
class StretchJudge {
public:
    virtual ~StretchJudge() = default;
    // One draw: the segment's frames in time order from a few before the
    // stretch to a few after it, the stretch's own among them; `from` is its
    // first sample fed anew, `fed` its samples as fed (interleaved). Returns
    // whether the draw replaces those before it; fills `next` with the
    // stretch's samples for another draw (as many as `fed`), or leaves it
    // empty where the draws end.
    virtual bool judge(std::span<const Unit* const> frames, std::int64_t from, std::span<const float> fed,
                       std::vector<float>& next) = 0;
};

// What earlier encodings gave for their segments, so that a segment fed
// exactly the same samples again is taken from here instead of encoded: an
// encoder opened the same way gives the same frames for the same input. A
// segment whose samples differ from a kept one's only in a stretch is
// encoded around that stretch alone (see SegmentedEncoder). Encodings of one
// sound with the same settings, one after the other or side by side, may
// share it. It holds up to `budgetBytes` of frames and drops the least
// recently used segment first.
template <class Unit>
class SegmentRecall {
public:
    using Clone = std::function<Unit(const Unit&)>;
    using Bytes = std::function<std::size_t(const Unit&)>;
    // Kept segments in a scratch file instead of memory, so that what is held
    // does not grow with the sound's length: `open` gives a descriptor of a
    // nameless file (it may throw: then memory it is), `put` appends a unit's
    // bytes, `get` makes one of them again.
    struct Spill {
        std::function<int()> open;
        std::function<void(const Unit&, std::vector<std::uint8_t>&)> put;
        std::function<Unit(std::span<const std::uint8_t>)> get;
    };

    // What a segment was fed: a digest of each codec frame of its samples.
    struct Key {
        std::int64_t from = 0;  // the first sample's time
        bool last = false;      // the encoder was given the end
        std::vector<std::array<std::uint64_t, 2>> frames;
        friend bool operator==(const Key&, const Key&) = default;
    };

    // A kept segment fed the same samples, or the same but in codec frames
    // `changedFrom` … `changedTo` (from the segment's first) alone.
    struct Match {
        std::vector<Unit> units;
        bool exact = true;
        std::int64_t changedFrom = 0;
        std::int64_t changedTo = 0;
    };

    SegmentRecall(Clone clone, Bytes bytes, std::size_t budgetBytes, Spill spill = {})
        : clone_(std::move(clone)), bytes_(std::move(bytes)), budget_(budgetBytes), spill_(std::move(spill)) {
        if (spill_.open && spill_.put && spill_.get) {
            try {
                fd_ = spill_.open();
            } catch (...) {
                fd_ = -1;
            }
        }
    }
    ~SegmentRecall() {
        if (fd_ >= 0) ::close(fd_);
    }
    SegmentRecall(const SegmentRecall&) = delete;
    SegmentRecall& operator=(const SegmentRecall&) = delete;
    // Whether kept segments go to a scratch file.
    bool spills() const { return fd_ >= 0; }

    static Key keyOf(std::span<const float> samples, std::int64_t from, bool last, int frameSamples) {
        Key key{from, last, {}};
        key.frames.reserve((samples.size() + std::size_t(frameSamples) - 1) / std::size_t(frameSamples));
        for (std::size_t at = 0; at < samples.size(); at += std::size_t(frameSamples))
            key.frames.push_back(
                frameDigest(samples.subspan(at, std::min(samples.size() - at, std::size_t(frameSamples)))));
        return key;
    }

    // 128 bits of a codec frame's samples, mixed as MurmurHash3's x64 128-bit
    // variant mixes them: two equal digests of sound come from the same
    // samples but by a chance no encoding meets, at a fraction of what a
    // cryptographic digest costs (which a sound fed to us gains nothing from).
    static std::array<std::uint64_t, 2> frameDigest(std::span<const float> samples) {
        const auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
        const auto finalMix = [](std::uint64_t k) {
            k ^= k >> 33;
            k *= 0xff51afd7ed558ccdULL;
            k ^= k >> 33;
            k *= 0xc4ceb9fe1a85ec53ULL;
            return k ^ (k >> 33);
        };
        constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
        const std::size_t length = samples.size_bytes();
        std::uint64_t h1 = 0x9368e53c2f6af274ULL, h2 = 0x586dcd208f7cd3fdULL;
        std::size_t at = 0;
        for (; at + 16 <= length; at += 16) {
            std::uint64_t k1, k2;
            std::memcpy(&k1, bytes + at, 8);
            std::memcpy(&k2, bytes + at + 8, 8);
            h1 ^= rotl(k1 * c1, 31) * c2;
            h1 = (rotl(h1, 27) + h2) * 5 + 0x52dce729;
            h2 ^= rotl(k2 * c2, 33) * c1;
            h2 = (rotl(h2, 31) + h1) * 5 + 0x38495ab5;
        }
        std::uint64_t tail[2] = {0, 0};
        std::memcpy(tail, bytes + at, length - at);
        h1 ^= rotl(tail[0] * c1, 31) * c2;
        h2 ^= rotl(tail[1] * c2, 33) * c1;
        h1 ^= length;
        h2 ^= length;
        h1 += h2;
        h2 += h1;
        h1 = finalMix(h1);
        h2 = finalMix(h2);
        h1 += h2;
        h2 += h1;
        return {h1, h2};
    }

    // The kept segment fed the same samples, else the one that differs in
    // the shortest stretch; none where none was fed as many from the same time.
    std::optional<Match> find(const Key& key) {
        std::lock_guard lock(mutex_);
        auto best = entries_.end();
        Match match;
        Key stored;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key.from != key.from || it->key.last != key.last || it->frameCount != key.frames.size()) continue;
            if (it->spilled && !readKey(*it, stored)) continue;
            const Key& k = it->spilled ? stored : it->key;
            const auto n = std::int64_t(k.frames.size());
            std::int64_t first = 0, last = n - 1;
            while (first < n && k.frames[std::size_t(first)] == key.frames[std::size_t(first)]) ++first;
            if (first == n) {
                best = it;
                match.exact = true;
                break;
            }
            while (last > first && k.frames[std::size_t(last)] == key.frames[std::size_t(last)]) --last;
            if (best == entries_.end() || last - first < match.changedTo - match.changedFrom) {
                best = it;
                match.exact = false;
                match.changedFrom = first;
                match.changedTo = last;
            }
        }
        if (best == entries_.end()) return std::nullopt;
        entries_.splice(entries_.begin(), entries_, best);
        if (best->spilled) {
            auto units = readUnits(*best);
            if (!units) return std::nullopt;
            match.units = std::move(*units);
        } else {
            match.units = copies(best->units);
        }
        if (match.exact) ++found_;
        return match;
    }

    void keep(const Key& key, const std::vector<Unit>& units) {
        Entry entry{{key.from, key.last, {}}, key.frames.size(), {}, 0};
        for (const Unit& u : units) entry.bytes += bytes_(u);
        std::vector<std::uint8_t> bytes;
        if (fd_ >= 0) {
            // The key's digests, then each unit: its length and bytes.
            const auto* digests = reinterpret_cast<const std::uint8_t*>(key.frames.data());
            // Reserved at about its size: grown by doubling, it would touch
            // twice the memory, fresh for each segment.
            bytes.reserve(key.frames.size() * sizeof(key.frames[0]) + entry.bytes +
                          units.size() * sizeof(std::uint64_t));
            bytes.assign(digests, digests + key.frames.size() * sizeof(key.frames[0]));
            for (const Unit& u : units) {
                const std::size_t at = bytes.size();
                bytes.resize(at + sizeof(std::uint64_t));
                spill_.put(u, bytes);
                const std::uint64_t length = bytes.size() - at - sizeof(std::uint64_t);
                std::memcpy(bytes.data() + at, &length, sizeof length);
            }
        }
        std::lock_guard lock(mutex_);
        if (entry.bytes > budget_) return;
        for (const Entry& e : entries_) {
            if (e.key.from != key.from || e.key.last != key.last || e.frameCount != key.frames.size()) continue;
            Key stored;
            if (!e.spilled) {
                if (e.key == key) return;
            } else if (readKey(e, stored) && stored == key) {
                return;
            }
        }
        if (fd_ >= 0) {
            if (!writeAll(bytes, fileEnd_)) return;  // not kept: a later encoding encodes it again
            entry.spilled = true;
            entry.offset = fileEnd_;
            entry.length = bytes.size();
            entry.unitCount = units.size();
            fileEnd_ += std::int64_t(bytes.size());
        } else {
            entry.key.frames = key.frames;
            entry.units = copies(units);
        }
        held_ += entry.bytes;
        entries_.push_front(std::move(entry));
        while (held_ > budget_) {
            held_ -= entries_.back().bytes;
            entries_.pop_back();
        }
    }

    // A judge for each stretch encoded anew from now on; none: each is encoded once.
    using StretchJudges = std::function<std::unique_ptr<StretchJudge<Unit>>()>;
    void setStretchJudges(StretchJudges judges) {
        std::lock_guard lock(mutex_);
        judges_ = std::move(judges);
    }
    std::unique_ptr<StretchJudge<Unit>> stretchJudge() const {
        std::lock_guard lock(mutex_);
        return judges_ ? judges_() : nullptr;
    }

    void noteSpliced() {
        std::lock_guard lock(mutex_);
        ++spliced_;
    }
    // Segments taken from here whole so far, and those encoded around a stretch alone.
    int found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }
    int spliced() const {
        std::lock_guard lock(mutex_);
        return spliced_;
    }

private:
    struct Entry {
        Key key;  // its digests in memory only where it is not spilled
        std::size_t frameCount = 0;
        std::vector<Unit> units;
        std::size_t bytes = 0;
        bool spilled = false;
        std::int64_t offset = 0;  // in the scratch file: the digests, then the units
        std::size_t length = 0;
        std::size_t unitCount = 0;
    };
    std::vector<Unit> copies(const std::vector<Unit>& units) const {
        std::vector<Unit> out;
        out.reserve(units.size());
        for (const Unit& u : units) out.push_back(clone_(u));
        return out;
    }

    bool writeAll(const std::vector<std::uint8_t>& bytes, std::int64_t at) const {
        return writeFullyAt(fd_, bytes.data(), bytes.size(), off_t(at));
    }
    bool readAll(std::uint8_t* out, std::size_t count, std::int64_t at) const {
        return readFullyAt(fd_, out, count, off_t(at));
    }
    bool readKey(const Entry& e, Key& key) const {
        key.from = e.key.from;
        key.last = e.key.last;
        key.frames.resize(e.frameCount);
        return readAll(reinterpret_cast<std::uint8_t*>(key.frames.data()), e.frameCount * sizeof(key.frames[0]),
                       e.offset);
    }
    std::optional<std::vector<Unit>> readUnits(const Entry& e) const {
        const std::size_t digests = e.frameCount * sizeof(typename decltype(Key::frames)::value_type);
        std::vector<std::uint8_t> bytes(e.length - digests);
        if (!readAll(bytes.data(), bytes.size(), e.offset + std::int64_t(digests))) return std::nullopt;
        std::vector<Unit> units;
        units.reserve(e.unitCount);
        for (std::size_t at = 0; at + sizeof(std::uint64_t) <= bytes.size();) {
            std::uint64_t length = 0;
            std::memcpy(&length, bytes.data() + at, sizeof length);
            at += sizeof length;
            if (length > bytes.size() - at) return std::nullopt;
            units.push_back(spill_.get(std::span<const std::uint8_t>(bytes.data() + at, std::size_t(length))));
            at += std::size_t(length);
        }
        if (units.size() != e.unitCount) return std::nullopt;
        return units;
    }

    Clone clone_;
    Bytes bytes_;
    std::size_t budget_;
    Spill spill_;
    int fd_ = -1;
    std::int64_t fileEnd_ = 0;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // the most recently used first
    std::size_t held_ = 0;
    int found_ = 0;
    int spliced_ = 0;
    StretchJudges judges_;
};

// Sound encoded on several threads at once. The sound is cut into segments,
// each encoded by an encoder of its own that starts some frames earlier, so
// that its analysis and block choices have settled where its segment begins.
// The segments are joined at the first frame where the codec says the later
// encoder may take over from the earlier one (`Joinable`): what the frame
// depends on from the frame before is the same in both. Where no such frame
// comes in the overlap, the earlier encoder goes on through the later segment
// instead.
//
// `Unit` is a coded frame with a member `time`: its first sample, in samples.
template <class Unit>
class SegmentedEncoder {
public:
    using Open = std::function<std::unique_ptr<SegmentCoder<Unit>>()>;
    // Whether the later encoder may take over at a frame: each encoder's
    // frames up to and with that one, the last two at least. It may mend the
    // earlier encoder's frames before it for the join.
    using Joinable = std::function<bool(std::span<Unit> earlier, std::span<const Unit> later)>;
    // Gets every frame in order.
    using Deliver = std::function<void(Unit&)>;

    // A stop ends every wait for the segments: what waits throws MediaError,
    // and the segments still encoding end.
    SegmentedEncoder(Open open, Joinable joinable, int channels, SegmentLayout layout, std::stop_token stop = {},
                     std::shared_ptr<SegmentRecall<Unit>> recall = nullptr)
        : open_(std::move(open)), joinable_(std::move(joinable)), channels_(channels),
          layout_(settledLayout(layout)), stop_(std::move(stop)), recall_(std::move(recall)) {
        segmentBytes_ = std::size_t(layout_.segmentFrames + layout_.prerollFrames + layout_.overlapFrames) *
                        std::size_t(layout_.frameSize) * std::size_t(std::max(channels_, 1)) * sizeof(float);
    }
    ~SegmentedEncoder() {
        abandon_ = true;
        for (auto& segment : segments_)
            if (segment->worker.joinable()) segment->worker.join();
    }
    SegmentedEncoder(const SegmentedEncoder&) = delete;
    SegmentedEncoder& operator=(const SegmentedEncoder&) = delete;

    // Interleaved float frames, following those given before. Throws MediaError
    // and what the encoders throw.
    void encode(const float* interleaved, std::int64_t frames, const Deliver& deliver) {
        // Each segment is begun where the sound reaches its input, once the
        // segments held leave room for its samples.
        while (frames > 0) {
            const std::int64_t next = segmentFrom(nextIndex_);
            if (next <= position_) {
                makeRoom(deliver);
                createSegment();
                continue;
            }
            const std::int64_t piece = std::min(frames, next - position_);
            feed(interleaved, piece, deliver);
            interleaved += std::size_t(piece) * std::size_t(channels_);
            frames -= piece;
        }
    }

    // The end of the sound: every frame still held is delivered.
    void flush(const Deliver& deliver) {
        // The first segment whose input reaches the end ends the stream; the
        // ones after it hold nothing of their own.
        auto last = std::find_if(segments_.begin(), segments_.end(), [&](const auto& s) { return s->to >= position_; });
        if (last != segments_.end()) {
            Segment& segment = **last;
            segment.last = true;
            if (segment.state == State::filling) segment.to = position_;
            segments_.erase(last + 1, segments_.end());
        }
        startReady();
        publish(deliver, true);
    }

    // Joins made so far, and segments an earlier encoder went through instead.
    int joins() const { return joins_; }
    int continuations() const { return continuations_; }

private:
    enum class State { filling, running, done };

    // The first sample segment `k` is fed.
    std::int64_t segmentFrom(std::int64_t k) const {
        return std::max<std::int64_t>(0, k * layout_.segmentFrames - layout_.prerollFrames) * layout_.frameSize;
    }

    // Waits, delivering what is done, until the samples held leave room for
    // another segment's, or none is encoding that could make room. Three
    // segments are always held: one encoded while the next two fill.
    void makeRoom(const Deliver& deliver) {
        for (;;) {
            publish(deliver, false);
            releaseFrontSamples();
            if (segments_.size() < 3 || heldSampleBytes() + segmentBytes_ <= layout_.heldBytes) return;
            std::unique_lock lock(mutex_);
            if (running_ == 0) return;
            const std::int64_t ended = ended_;
            waitUntil(lock, [&] { return ended_ != ended; });
        }
    }

    std::size_t heldSampleBytes() const {
        std::size_t bytes = 0;
        for (const auto& segment : segments_) bytes += segment->samples.capacity() * sizeof(float);
        return bytes;
    }

    // The first segment, encoded from its own samples, needs them no more
    // but for the rest of its overlap: a continuation feeds the earlier
    // encoder the later segment's, and only a recalled segment may have to be
    // encoded after all.
    void releaseFrontSamples() {
        if (segments_.empty()) return;
        Segment& front = *segments_.front();
        if (front.state != State::done || front.recalled || front.samplesFrom >= front.fed) return;
        if (front.worker.joinable()) front.worker.join();
        const auto fed = std::ptrdiff_t(front.fed - front.samplesFrom) * channels_;
        std::vector<float> rest(front.samples.begin() + std::min(fed, std::ptrdiff_t(front.samples.size())),
                                front.samples.end());
        front.samples.swap(rest);
        front.samplesFrom = front.fed;
        recycle(std::move(rest));
    }

    // A segment's input is too large for the allocator to keep: each new one
    // was mapped afresh and every page of it faulted in. Those given up are
    // taken by the next segments instead (two, as two segments may end before
    // the next begins); they were held before, so no more is held than then.
    void recycle(std::vector<float>&& samples) {
        if (samples.capacity() < segmentBytes_ / sizeof(float) / 2) return;
        samples.clear();
        if (spares_.size() < 2) spares_.push_back(std::move(samples));
    }

    void createSegment() {
        const std::int64_t k = nextIndex_;
        auto segment = std::make_unique<Segment>();
        segment->coreStart = segmentStart(layout_, k);
        segment->samplesFrom = segmentFrom(k);
        segment->to = segmentInputEnd(layout_, k);
        // Its input at once: grown as it fills, it would hold up to twice that.
        const auto input = std::size_t(segment->to - segment->samplesFrom) * std::size_t(channels_);
        const auto fits = std::find_if(spares_.begin(), spares_.end(), [&](const auto& v) { return v.capacity() >= input; });
        if (fits != spares_.end()) {
            segment->samples.swap(*fits);
            spares_.erase(fits);
        } else {
            spares_.clear();
        }
        segment->samples.reserve(input);
        segments_.push_back(std::move(segment));
        ++nextIndex_;
    }

    // Sound that begins no segment: each segment filling takes its part.
    void feed(const float* interleaved, std::int64_t frames, const Deliver& deliver) {
        const std::int64_t end = position_ + frames;
        for (auto& segment : segments_) {
            if (segment->state != State::filling) continue;
            const std::int64_t from = std::max(position_, segment->filledUntil(channels_));
            const std::int64_t until = std::min(end, segment->to);
            if (until <= from) continue;
            const float* begin = interleaved + std::size_t(from - position_) * std::size_t(channels_);
            segment->samples.insert(segment->samples.end(), begin,
                                    begin + std::size_t(until - from) * std::size_t(channels_));
        }
        position_ = end;
        publish(deliver, false);
        startReady();
        publish(deliver, false);
    }

    // The units (in time order) up to and with the one at `time`, when it and
    // the one a frame before are there.
    static std::optional<std::span<Unit>> unitsUpTo(std::vector<Unit>& units, std::int64_t time, std::int64_t frame) {
        const auto it = std::lower_bound(units.begin(), units.end(), time,
                                         [](const Unit& u, std::int64_t t) { return u.time < t; });
        if (it == units.end() || it == units.begin() || it->time != time || std::prev(it)->time != time - frame)
            return std::nullopt;
        return std::span<Unit>(units.data(), std::size_t(it - units.begin()) + 1);
    }

    struct Segment {
        std::int64_t coreStart = 0;    // its own first frame, in samples
        std::int64_t to = 0;           // one past the last sample it is fed
        std::int64_t samplesFrom = 0;  // where `samples` begins
        std::int64_t fed = 0;          // one past the last sample its encoder was given
        std::vector<float> samples;    // interleaved
        std::unique_ptr<SegmentCoder<Unit>> coder;
        std::vector<Unit> units;  // in time order
        std::thread worker;
        std::atomic<State> state = State::filling;
        bool last = false;     // the stream ends with it
        bool flushed = false;  // its encoder was given the end
        bool recalled = false;  // its units came from the recall, it has no encoder
        std::optional<typename SegmentRecall<Unit>::Key> key;  // what it was fed, with a recall
        std::exception_ptr error;

        std::int64_t filledUntil(int channels) const {
            return samplesFrom + std::int64_t(samples.size() / std::size_t(channels));
        }
    };

    // Waits until `ready` holds; throws MediaError once a stop is requested.
    void waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
        while (!changed_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
            if (stop_.stop_requested()) {
                abandon_ = true;
                throw MediaError(MediaError::Case::unsupported, {}, "stopped");
            }
        }
    }

    // Feeds the segment's encoder its samples in [from, to), frame by frame,
    // and keeps what it gives.
    void run(Segment& segment, std::int64_t from, std::int64_t to, bool finishAtEnd) {
        if (!segment.coder) segment.coder = open_();
        for (std::int64_t at = from; at < to; at += layout_.frameSize) {
            if (abandon_) throw MediaError(MediaError::Case::unsupported, {}, "abandoned");
            const int count = int(std::min<std::int64_t>(layout_.frameSize, to - at));
            const float* in = segment.samples.data() + std::size_t(at - segment.samplesFrom) * std::size_t(channels_);
            segment.coder->encode(in, count, at, segment.units);
        }
        segment.fed = std::max(segment.fed, to);
        if (finishAtEnd) {
            segment.coder->finish(segment.units);
            segment.flushed = true;
        }
    }

    using Key = typename SegmentRecall<Unit>::Key;

    void encodeOrRecall(Segment& segment, std::int64_t from, std::int64_t to, bool last) {
        if (!recall_) return run(segment, from, to, last);
        const auto fed = std::span<const float>(segment.samples)
                             .first(std::size_t(to - segment.samplesFrom) * std::size_t(channels_));
        segment.key = SegmentRecall<Unit>::keyOf(fed, from, last, layout_.frameSize * channels_);
        if (auto units = recalled(*segment.key, segment.samples, segment.samplesFrom)) {
            segment.units = std::move(*units);
            segment.recalled = true;
            segment.flushed = last;
            segment.fed = to;
            return;
        }
        run(segment, from, to, last);
        recall_->keep(*segment.key, segment.units);
    }

    // The units the recall gives for what `key` names, whole or spliced
    // (`samples` from `samplesFrom` on hold the stretch that changed).
    std::optional<std::vector<Unit>> recalled(const Key& key, const std::vector<float>& samples,
                                              std::int64_t samplesFrom) {
        auto match = recall_->find(key);
        if (!match) return std::nullopt;
        if (match->exact) return std::move(match->units);
        auto units = splice(key, samples, samplesFrom, *match);
        if (!units) return std::nullopt;
        recall_->noteSpliced();
        recall_->keep(key, *units);
        return units;
    }

    // Input that differs from a kept segment's only in a stretch: an encoder
    // of its own starts a preroll before the stretch and takes over from the
    // kept frames at the first joinable frame before it, the kept frames take
    // over again at the first joinable one after it, where the samples are
    // the same again. None where the stretch lies too near the input's ends,
    // or no frame joins: then it is encoded whole. With a judge on the
    // recall, the stretch is drawn again as often as it asks; a codec whose
    // joins mend the kept frames (MP3's) is given none.
    std::optional<std::vector<Unit>> splice(const Key& key, const std::vector<float>& samples,
                                            std::int64_t samplesFrom, typename SegmentRecall<Unit>::Match& match) {
        const std::int64_t n = layout_.frameSize;
        const auto frames = std::int64_t(key.frames.size());
        // Frames the encoder looks ahead, and room to find a join in.
        constexpr std::int64_t ahead = 4, room = 12;
        const std::int64_t start = match.changedFrom - ahead - room - layout_.prerollFrames;
        const std::int64_t end = match.changedTo + 1 + ahead + room + 2;
        const std::int64_t held = samplesFrom + std::int64_t(samples.size() / std::size_t(channels_));
        if (start <= 0 || end >= frames || key.from + start * n < samplesFrom || key.from + end * n > held)
            return std::nullopt;
        const std::int64_t firstAt = key.from + start * n;
        const std::span<const float> fed(samples.data() + std::size_t(firstAt - samplesFrom) * std::size_t(channels_),
                                         std::size_t((end - start) * n) * std::size_t(channels_));
        const auto joinBetween = [&](std::vector<Unit>& earlier, std::vector<Unit>& later, std::int64_t first,
                                     std::int64_t last) -> std::optional<std::int64_t> {
            for (std::int64_t f = first; f <= last; ++f) {
                const std::int64_t time = key.from + f * n;
                const auto a = unitsUpTo(earlier, time, n);
                const auto b = unitsUpTo(later, time, n);
                if (a && b && joinable_(*a, *b)) return time;
            }
            return std::nullopt;
        };
        // Each draw is encoded from the stretch's samples as fed or as the
        // judge altered them; the kept frames around it stay as they are.
        const auto judge = recall_ ? recall_->stretchJudge() : nullptr;
        struct Draw {
            std::vector<Unit> fresh;
            std::int64_t in = 0, out = 0;
        };
        std::optional<Draw> best;
        std::vector<float> altered;
        for (;;) {
            const float* source = altered.empty() ? fed.data() : altered.data();
            std::vector<Unit> fresh;
            const auto coder = open_();
            for (std::int64_t f = start; f < end; ++f) {
                if (abandon_) throw MediaError(MediaError::Case::unsupported, {}, "abandoned");
                coder->encode(source + std::size_t((f - start) * n) * std::size_t(channels_), int(n), key.from + f * n,
                              fresh);
            }
            const auto in = joinBetween(match.units, fresh, start + layout_.prerollFrames, match.changedFrom - ahead);
            const auto out = joinBetween(fresh, match.units, match.changedTo + 1 + ahead, end - 2);
            // A draw that does not join ends the draws: the best before it stands.
            if (!in || !out) break;
            std::vector<float> next;
            bool replaces = true;
            if (judge) {
                // The frames around the stretch as they would be delivered.
                std::vector<const Unit*> around;
                const std::int64_t lo = firstAt - 2 * n, hi = key.from + end * n + 2 * n;
                for (const auto& u : match.units)
                    if (u.time >= lo && u.time < *in) around.push_back(&u);
                for (const auto& u : fresh)
                    if (u.time >= *in && u.time < *out) around.push_back(&u);
                for (const auto& u : match.units)
                    if (u.time >= *out && u.time < hi) around.push_back(&u);
                replaces = judge->judge(around, firstAt, fed, next) || !best;
            }
            if (replaces) best = Draw{std::move(fresh), *in, *out};
            if (next.size() != fed.size()) break;
            altered = std::move(next);
        }
        if (!best) return std::nullopt;
        std::vector<Unit> joined;
        for (auto& u : match.units)
            if (u.time < best->in) joined.push_back(std::move(u));
        for (auto& u : best->fresh)
            if (u.time >= best->in && u.time < best->out) joined.push_back(std::move(u));
        for (auto& u : match.units)
            if (u.time >= best->out) joined.push_back(std::move(u));
        return joined;
    }

    // A recalled segment that is to go on, or to be given the end after all,
    // is encoded after all: the recall keeps frames, not an encoder's state.
    void encodeRecalled(Segment& segment) {
        if (!segment.recalled) return;
        segment.units.clear();
        segment.recalled = false;
        run(segment, segment.samplesFrom, segment.to, false);
    }

    // A segment fed only the first frames of its overlap, that is to join
    // further on or go on: the rest of it, as one encoder fed it all would
    // have been. Its key, with a recall, then names all it was fed.
    void feedRest(Segment& k) {
        if (k.fed >= k.to) return;
        std::optional<Key> whole;
        if (recall_ && k.key) {
            const auto rest = std::span<const float>(k.samples)
                                  .subspan(std::size_t(k.fed - k.samplesFrom) * std::size_t(channels_),
                                           std::size_t(k.to - k.fed) * std::size_t(channels_));
            whole = *k.key;
            const Key more = SegmentRecall<Unit>::keyOf(rest, k.fed, false, layout_.frameSize * channels_);
            whole->frames.insert(whole->frames.end(), more.frames.begin(), more.frames.end());
        }
        if (k.recalled && whole) {
            if (auto units = recalled(*whole, k.samples, k.samplesFrom)) {
                k.units = std::move(*units);
                k.fed = k.to;
                k.key = std::move(whole);
                return;
            }
        }
        if (k.recalled)
            encodeRecalled(k);
        else
            run(k, k.fed, k.to, false);
        if (whole) {
            recall_->keep(*whole, k.units);
            k.key = std::move(whole);
        }
    }

    void start(Segment& segment) {
        {
            std::lock_guard lock(mutex_);
            segment.state = State::running;
            ++running_;
        }
        // A segment that ends no stream is fed its overlap's first frames.
        const std::int64_t ahead = segmentStart(layout_, 1) + std::int64_t(layout_.aheadFrames) * layout_.frameSize;
        const std::int64_t to = segment.last ? segment.to : std::min(segment.to, segment.coreStart + ahead);
        segment.worker = std::thread([this, &segment, from = segment.samplesFrom, to, last = segment.last] {
            try {
                encodeOrRecall(segment, from, to, last);
            } catch (...) {
                segment.error = std::current_exception();
            }
            // Each segment's encoder and packets come and go on a thread of their
            // own, and the allocator kept what they freed resident: a long
            // programme's export grew by a few MiB every ten minutes.
            giveBackFreedMemory();
            {
                std::lock_guard lock(mutex_);
                segment.state = State::done;
                --running_;
                ++ended_;
            }
            changed_.notify_all();
        });
    }

    // Starts every segment whose input is complete, waiting for a free worker.
    void startReady() {
        for (auto& segment : segments_) {
            if (segment->state != State::filling || segment->filledUntil(channels_) < segment->to) continue;
            std::unique_lock lock(mutex_);
            waitUntil(lock, [&] { return running_ < layout_.workers; });
            lock.unlock();
            start(*segment);
        }
    }

    void deliverUnits(Segment& segment, std::int64_t before, const Deliver& deliver) {
        for (auto& unit : segment.units)
            if (unit.time >= publishedUntil_ && unit.time < before) deliver(unit);
        segment.units.clear();
    }

    void publish(const Deliver& deliver, bool all) {
        const auto finished = [&](Segment& segment) {
            std::unique_lock lock(mutex_);
            if (all) waitUntil(lock, [&] { return segment.state == State::done; });
            if (segment.state != State::done) return false;
            lock.unlock();
            if (segment.worker.joinable()) segment.worker.join();
            if (segment.error) std::rethrow_exception(segment.error);
            return true;
        };
        const std::int64_t n = layout_.frameSize;
        while (!segments_.empty()) {
            Segment& k = *segments_.front();
            if (!finished(k)) return;
            if (k.last) {
                if (!k.flushed) {
                    encodeRecalled(k);
                    if (k.fed < k.to) run(k, k.fed, k.to, false);
                    run(k, k.to, k.to, true);
                }
                deliverUnits(k, INT64_MAX, deliver);
                recycle(std::move(k.samples));
                segments_.pop_front();
                continue;
            }
            if (segments_.size() < 2) return;
            Segment& next = *segments_[1];
            if (!finished(next)) return;
            std::optional<std::int64_t> join;
            for (std::int64_t s = next.coreStart; s + 4 * n <= k.to; s += n) {
                if (s + 4 * n > k.fed) feedRest(k);
                const auto a = unitsUpTo(k.units, s, n);
                const auto b = unitsUpTo(next.units, s, n);
                if (a && b && joinable_(*a, *b)) {
                    join = s;
                    break;
                }
            }
            if (join) {
                deliverUnits(k, *join, deliver);
                publishedUntil_ = *join;
                ++joins_;
                recycle(std::move(k.samples));
                segments_.pop_front();
                continue;
            }
            // No frame to join at: the earlier encoder goes on through the later
            // segment, fed what the later one was from its own input's end on.
            feedRest(k);
            std::optional<Key> goneOn;
            if (recall_ && k.key && next.key) {
                goneOn = *k.key;
                const auto skip = std::ptrdiff_t((k.to - next.samplesFrom) / n);
                goneOn->frames.insert(goneOn->frames.end(), next.key->frames.begin() + skip, next.key->frames.end());
                goneOn->last = next.last;
            }
            std::optional<std::vector<Unit>> kept;
            if (k.recalled && goneOn) {
                // Its samples go on with the later one's: a stretch that changed
                // anywhere in them, and a later encoding of them all, need them.
                const std::size_t own = k.samples.size();
                const auto skip = std::size_t(k.to - next.samplesFrom) * std::size_t(channels_);
                k.samples.insert(k.samples.end(), next.samples.begin() + std::ptrdiff_t(skip), next.samples.end());
                kept = recalled(*goneOn, k.samples, k.samplesFrom);
                if (!kept) k.samples.resize(own);
            }
            if (kept) {
                k.units = std::move(*kept);
                k.flushed = next.last;
            } else {
                encodeRecalled(k);
                const std::int64_t reached = k.to;
                recycle(std::move(k.samples));
                k.samples = std::move(next.samples);
                k.samplesFrom = next.samplesFrom;
                run(k, reached, next.to, next.last);
                if (goneOn) recall_->keep(*goneOn, k.units);
            }
            k.key = std::move(goneOn);
            k.to = next.to;
            k.fed = k.to;
            k.last = next.last;
            recycle(std::move(next.samples));
            segments_.erase(segments_.begin() + 1);
            ++continuations_;
        }
    }

    Open open_;
    Joinable joinable_;
    int channels_;
    SegmentLayout layout_;
    std::stop_token stop_;
    std::shared_ptr<SegmentRecall<Unit>> recall_;
    std::int64_t position_ = 0;  // sample frames received
    int nextIndex_ = 0;          // segment created next
    std::int64_t publishedUntil_ = INT64_MIN;  // frames before this time are delivered
    std::deque<std::unique_ptr<Segment>> segments_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    std::int64_t ended_ = 0;          // segments whose encoding ended
    std::size_t segmentBytes_ = 0;    // the samples one segment holds
    std::vector<std::vector<float>> spares_;  // segments' inputs given up, for the next
    std::atomic<bool> abandon_ = false;
    int joins_ = 0;
    int continuations_ = 0;
};

}  // namespace tarvello
