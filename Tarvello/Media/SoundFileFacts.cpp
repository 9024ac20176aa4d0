#include "Tarvello/Media/SoundFileFacts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SoundlessSamples.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"

namespace tarvello {
namespace {

// A file as it was read: changed in place it changes its size or its change
// time, and, on volumes that keep no change time of their own, its first bytes.
struct FactsKey {
    std::string path;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified = 0, changed = 0;
    std::uint64_t head = 0;
    friend bool operator==(const FactsKey&, const FactsKey&) = default;
};

struct FactsKeyHash {
    std::size_t operator()(const FactsKey& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.path);
        for (const std::uint64_t part : {k.device, k.inode, std::uint64_t(k.size), std::uint64_t(k.modified),
                                         std::uint64_t(k.changed), k.head})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(part);
        return h;
    }
};

constexpr std::size_t factsHeadBytes = 64 * 1024;

std::optional<FactsKey> factsKeyOf(const OpenedFile& file) {
    // As it was opened: a road's opening is shared only while the file is unchanged.
    const struct stat& info = file.status();
    FactsKey key{file.path().string(),
                 std::uint64_t(info.st_dev),
                 std::uint64_t(info.st_ino),
                 std::int64_t(info.st_size),
                 std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                 std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
                 0};
    std::vector<unsigned char> bytes(factsHeadBytes);
    const ssize_t held = file.readAt(bytes.data(), bytes.size(), 0);
    if (held < 0) return std::nullopt;
    std::uint64_t h = 0xcbf29ce484222325ull ^ std::uint64_t(held);
    std::size_t i = 0;
    for (; i + 8 <= std::size_t(held); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x100000001b3ull;
        h ^= h >> 31;
    }
    for (; i < std::size_t(held); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    key.head = h;
    return key;
}

// The files read lately, the last used first. A road reads a file's facts
// again through its own opening, so a file forgotten costs its probe, no
// opening. A batch's rows read its files in order and its deliveries read
// them again in the same order: a store smaller than the batch forgets each
// file just before it is asked for again (a compressed one decoded to its
// end twice), so the store keeps at least the files listed (about 3 KiB
// each), and a thousand (about 3 MiB) besides; a drop of more files than
// `largest` holds no more than that.
struct FactsStore {
    static constexpr std::size_t least = 1024;
    static constexpr std::size_t largest = 32768;
    using Entry = std::pair<FactsKey, std::shared_ptr<const SoundFileFacts>>;
    std::mutex mutex;
    std::list<Entry> recent;
    std::unordered_map<FactsKey, std::list<Entry>::iterator, FactsKeyHash> files;
    // The key each path was read under last.
    std::unordered_map<std::string, FactsKey> byPath;
    std::size_t listed = 0;
    // The files being read: a road that asks for one meanwhile (a delivery
    // started while the row's decode still counts a coded WAV) waits for that
    // reading rather than decoding the file again.
    std::unordered_set<FactsKey, FactsKeyHash> reading;
    std::condition_variable readingEnded;

    // The facts kept of `key` after waiting for a reading of it elsewhere;
    // else none, and the caller reads them, announced as reading them.
    std::shared_ptr<const SoundFileFacts> findOrRead(const FactsKey& key, const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (const auto found = files.find(key); found != files.end()) {
                recent.splice(recent.begin(), recent, found->second);
                return found->second->second;
            }
            if (!reading.contains(key)) break;
            if (stop.stop_requested()) throw CancellationError();
            readingEnded.wait_for(lock, std::chrono::milliseconds(50));
        }
        reading.insert(key);
        return nullptr;
    }

    void readingDone(const FactsKey& key) {
        {
            const std::lock_guard lock(mutex);
            reading.erase(key);
        }
        readingEnded.notify_all();
    }

    std::size_t limit() const { return std::min(largest, std::max(least, listed + least)); }

    void keep(const FactsKey& key, std::shared_ptr<const SoundFileFacts> facts) {
        const std::lock_guard lock(mutex);
        if (const auto found = files.find(key); found != files.end()) {
            recent.erase(found->second);
            files.erase(found);
        }
        recent.emplace_front(key, std::move(facts));
        files.emplace(key, recent.begin());
        byPath.insert_or_assign(key.path, key);
        forgetBeyondLimit();
    }

    // The facts of `path` where they were read of the file `now` describes.
    std::shared_ptr<const SoundFileFacts> findByPath(const std::string& path, const struct stat& now) {
        const std::lock_guard lock(mutex);
        const auto named = byPath.find(path);
        if (named == byPath.end()) return nullptr;
        const FactsKey& key = named->second;
        const bool same = key.device == std::uint64_t(now.st_dev) && key.inode == std::uint64_t(now.st_ino) &&
                          key.size == std::int64_t(now.st_size) &&
                          key.modified == std::int64_t(now.st_mtim.tv_sec) * 1'000'000'000 + now.st_mtim.tv_nsec &&
                          key.changed == std::int64_t(now.st_ctim.tv_sec) * 1'000'000'000 + now.st_ctim.tv_nsec;
        const auto found = same ? files.find(key) : files.end();
        if (found == files.end()) return nullptr;
        recent.splice(recent.begin(), recent, found->second);
        return found->second->second;
    }

    void keepListed(std::size_t count) {
        const std::lock_guard lock(mutex);
        listed = count;
        forgetBeyondLimit();
    }

    void forgetBeyondLimit() {
        while (recent.size() > limit()) {
            const FactsKey& gone = recent.back().first;
            if (const auto named = byPath.find(gone.path); named != byPath.end() && named->second == gone)
                byPath.erase(named);
            files.erase(gone);
            recent.pop_back();
        }
    }
};

FactsStore& factsStore() {
    // A coded WAV's measuring may still run as the process ends, and the
    // store's end stops it: what it measures with is made first, to go after.
    [[maybe_unused]] static const bool measuringFirst = (LoudnessAnalyzer::processorBudget(), true);
    static FactsStore store;
    return store;
}

// The layout of a WAV's samples as its header states their positions: the
// codec library leaves a mask that names more or fewer positions than there
// are channels unread, which its format places or leaves unplaced all the same.
// A WAVE mask names positions in its lowest 18 bits only: the others are
// reserved, the highest says "all speakers", and none is a channel's place.
Kanalbelegung::Erkennung layoutOf(const MediaTrack& track, const std::optional<std::uint32_t>& wavMask) {
    constexpr std::uint32_t positionBits = (1u << 18) - 1;
    if (wavMask && *wavMask != 0 && track.isPCM) {
        const std::uint32_t positions = *wavMask & positionBits;
        if (positions == 0) return Kanalbelegung::erkenne(std::nullopt, std::uint32_t(track.channels));
        return Kanalbelegung::erkenne(ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, positions, {}},
                                      std::uint32_t(track.channels));
    }
    return Kanalbelegung::erkenne(track);
}

std::uint16_t littleEndian16(const unsigned char* bytes) { return std::uint16_t(bytes[0] | bytes[1] << 8); }

// The frames a WAV of IEC 61937 bursts decodes to by the bursts' timing: a
// burst stands for as many frames of its 16-bit stereo carrier as its coded
// frame decodes to (1,536 for AC-3, 512, 1,024 or 2,048 for DTS), so the whole
// burst periods from the first burst to the end of the data (of the file, for
// a cut copy, with a last burst whose coded frame it holds whole) count them,
// exact for a whole file. None for every other WAV
// (raw coded words that do not fill the carrier among them), and where the
// carrier's rate is not the sound's.
std::optional<std::int64_t> burstTimedFrames(const OpenedFile& file,
                                             const std::optional<WAVPCMInspector::Chunks>& chunks, int decodedRate) {
    if (!chunks || !chunks->format || !chunks->dataOffset) return std::nullopt;
    const WAVPCMInspector::Chunks::Format& format = *chunks->format;
    const bool carrier = (format.tag == 1 || format.tag == 0xFFFE) && format.channels == 2 &&
                         format.sampleRate == std::uint32_t(decodedRate) && format.blockAlign == 4 &&
                         format.bitDepth == 16;
    if (!carrier) return std::nullopt;
    const std::uint64_t dataAt = *chunks->dataOffset, dataBytes = chunks->dataBytes;
    // The first burst's preamble (Pa, Pb, Pc as 16-bit words) at the start of a carrier frame.
    constexpr std::size_t look = 64 * 1024;
    std::vector<unsigned char> bytes(std::size_t(std::min<std::uint64_t>(look, dataBytes)));
    const ssize_t held = file.readAt(bytes.data(), bytes.size(), dataAt);
    if (held < 0) return std::nullopt;
    const auto whole = [&](std::size_t at, std::int64_t period) -> std::optional<std::int64_t> {
        const std::int64_t frames = std::int64_t((dataBytes - at) / 4) / period * period;
        if (frames <= 0) return std::nullopt;
        return frames;
    };
    // A cut copy's last burst decodes where its payload (Pd, in bits) is whole.
    const auto bursts = [&](std::size_t at, std::int64_t period) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> frames = whole(at, period);
        const std::uint64_t last = at + std::uint64_t(frames.value_or(0)) * 4;
        unsigned char preamble[8];
        if (last + sizeof preamble <= dataBytes &&
            file.readAt(preamble, sizeof preamble, dataAt + last) == ssize_t(sizeof preamble) &&
            littleEndian16(preamble) == 0xF872 && littleEndian16(preamble + 2) == 0x4E1F &&
            last + sizeof preamble + (littleEndian16(preamble + 6) + 7u) / 8 <= dataBytes)
            frames = frames.value_or(0) + period;
        return frames;
    };
    for (std::size_t i = 0; i + 12 <= std::size_t(held); i += 4) {
        const unsigned char* at = &bytes[i];
        if (littleEndian16(at) == 0xF872 && littleEndian16(at + 2) == 0x4E1F) {
            switch (littleEndian16(at + 4) & 0x1F) {
            case 1: return bursts(i, 1536);   // AC-3
            case 11: return bursts(i, 512);   // DTS type I
            case 12: return bursts(i, 1024);  // DTS type II
            case 13: return bursts(i, 2048);  // DTS type III
            default: return std::nullopt;
            }
        }
        // DTS in 16-bit words of either order that fill the carrier, as a
        // disc and the IEC 61937 writer at 44.1 kHz leave it: no preamble,
        // each frame as long in the carrier as its sound.
        const bool swapped = at[0] == 0xFE && at[1] == 0x7F && at[2] == 0x01 && at[3] == 0x80;
        if (swapped || (at[0] == 0x7F && at[1] == 0xFE && at[2] == 0x80 && at[3] == 0x01)) {
            unsigned char header[4];
            for (std::size_t b = 0; b < 4; ++b) header[b] = at[4 + (swapped ? b ^ 1 : b)];
            const std::uint32_t bits = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                       std::uint32_t(header[2]) << 8 | header[3];
            const std::int64_t samples = std::int64_t((bits >> 18) & 0x7F) * 32 + 32;
            const std::int64_t frameBytes = std::int64_t((bits >> 4) & 0x3FFF) + 1;
            if (frameBytes != samples * 4) return std::nullopt;
            return whole(i, samples);
        }
    }
    return std::nullopt;
}

// Hands the sound a WAV's opening decodes to count its frames to the facts'
// measuring of it, and tells the facts known before the decode ends.
class DecodedLoudnessTap final : public ffmpeg::DecodedSoundListener {
public:
    DecodedLoudnessTap(SoundFileFacts::DecodedLoudnessMeasuring& measuring, const OpenedFile& file,
                       const std::optional<WAVPCMInspector::Chunks>& chunks,
                       const SoundFileFacts::Provisional& provisional)
        : measuring_(measuring), file_(file), chunks_(chunks), provisional_(provisional) {}
    void begin(const AVFormatContext& input) noexcept override;
    void hear(AVFrame& frame) override;
    void end(bool whole) noexcept override;

private:
    SoundFileFacts::DecodedLoudnessMeasuring& measuring_;
    const OpenedFile& file_;
    const std::optional<WAVPCMInspector::Chunks>& chunks_;  // as the facts' one walk found them
    const SoundFileFacts::Provisional& provisional_;
};

// Where a CAF file's float words lie and the byte order its description
// states: a writer may state one and write the other, as a WAV's may.
std::optional<pcm::FloatWords> cafFloatWords(const OpenedFile& file) {
    const auto be = [](const unsigned char* p, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
        return value;
    };
    const std::uint64_t size = file.currentSize();
    unsigned char head[8];
    if (file.readAt(head, sizeof head, 0) != ssize_t(sizeof head) || std::memcmp(head, "caff", 4) != 0) return std::nullopt;
    std::optional<std::pair<int, bool>> coding;  // bits, little-endian
    std::uint64_t at = 8;
    for (int chunks = 0; chunks < 4096 && at + 12 <= size; ++chunks) {
        unsigned char chunk[12];
        if (file.readAt(chunk, sizeof chunk, at) != ssize_t(sizeof chunk)) return std::nullopt;
        const auto length = std::int64_t(be(chunk + 4, 8));
        const std::uint64_t body = at + 12;
        if (std::memcmp(chunk, "desc", 4) == 0 && length >= 32) {
            unsigned char desc[32];
            if (file.readAt(desc, sizeof desc, body) != ssize_t(sizeof desc)) return std::nullopt;
            const std::uint64_t flags = be(desc + 12, 4), bits = be(desc + 28, 4);
            if (std::memcmp(desc + 8, "lpcm", 4) != 0 || !(flags & 1) || (bits != 32 && bits != 64)) return std::nullopt;
            coding = std::pair{int(bits), (flags & 2) != 0};
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Its edit count first; a size of -1 runs to the end of the file.
            if (!coding || body + 4 >= size) return std::nullopt;
            const std::uint64_t held = size - body - 4;
            const std::uint64_t bytes = length < 4 ? held : std::min(std::uint64_t(length) - 4, held);
            return pcm::FloatWords{body + 4, bytes, coding->first, coding->second};
        }
        if (length < 0 || std::uint64_t(length) > size - body) return std::nullopt;
        at = body + std::uint64_t(length);
    }
    return std::nullopt;
}

}  // namespace

// Measures the coded sound a WAV's opening decodes to count its frames, on
// the meter and with the weights the row's measurement uses, a chunk of the
// reader's size at a time, on a thread of its own: the decode hands over its
// frames (their buffers taken, nothing converted or allocated on its thread),
// so that it counts the frames at its own pace, and the measuring ends on the
// sound still queued after the facts are given out.
class SoundFileFacts::DecodedLoudnessMeasuring {
public:
    DecodedLoudnessMeasuring() = default;
    DecodedLoudnessMeasuring(const DecodedLoudnessMeasuring&) = delete;
    DecodedLoudnessMeasuring& operator=(const DecodedLoudnessMeasuring&) = delete;
    ~DecodedLoudnessMeasuring() { stop(); }

    bool started() const { return measurer_.joinable(); }

    // On the decoding thread; throws once the measuring cannot go on.
    void hear(AVFrame& frame) {
        if (!measurer_.joinable()) start(frame);
        if (frame.ch_layout.nb_channels != channels_) throw std::runtime_error("the channels changed");
        ffmpeg::FramePtr held;
        if (!idle_.empty()) {
            held = std::move(idle_.back());
            idle_.pop_back();
        } else {
            held.reset(av_frame_alloc());
            if (!held) throw std::bad_alloc();
        }
        gatheredFrames_ += std::size_t(frame.nb_samples);
        // What the measuring does not read is let go at once, as the decode
        // alone lets it go, rather than held with the queued sound.
        while (frame.nb_side_data > 0) av_frame_remove_side_data(&frame, frame.side_data[0]->type);
        av_dict_free(&frame.metadata);
        av_buffer_unref(&frame.opaque_ref);
        av_frame_move_ref(held.get(), &frame);
        gathered_.push_back(std::move(held));
        if (gatheredFrames_ >= std::size_t(LoudnessAnalyzer::readerChunkFrames)) handOver(false);
    }

    // The decode has ended: with the whole sound the rest queued is measured,
    // else nothing is.
    void end(bool whole) noexcept {
        if (whole) {
            try {
                handOver(true);
            } catch (...) {
                whole = false;
            }
        }
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            if (!whole) failed_ = true;
        }
        queued_.notify_all();
        if (!whole) stop();
        // The facts may be kept long after: they keep no holders of sound.
        gathered_.clear();
        releasing_.clear();
        idle_.clear();
    }

    // The frames the decode counted, for the share measured.
    void expect(std::int64_t frames) {
        const std::lock_guard lock(mutex_);
        total_ = frames;
    }

    std::optional<DecodedLoudness> wait(const std::stop_token& stop, const std::function<void(double)>& progress) const {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (stop.stop_requested()) return std::nullopt;
            if (progress && total_ > 0) {
                const double share = std::clamp(double(measured_) / double(total_), 0.0, 1.0);
                lock.unlock();
                progress(share);
                lock.lock();
            }
            // Woken as the measuring ends; the stop and the share are looked at meanwhile.
            finishedChanged_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return result_;
    }

private:
    // How far the decode may run ahead of the measuring.
    static constexpr std::size_t aheadBytes = 16u << 20;
    // A measuring that waits is woken once this much is queued (or at the end),
    // not for each chunk: 42,000 wake-ups for two hours of sound, each a call
    // into the kernel on the decoding thread.
    static constexpr std::size_t wakeBytes = 1u << 20;

    void start(const AVFrame& frame) {
        channels_ = frame.ch_layout.nb_channels;
        if (channels_ < 1 || channels_ > SoundFileFacts::maximumChannels) throw std::runtime_error("no channels to measure");
        std::optional<std::vector<double>> weights;
        const auto layout = Kanalbelegung::erkenne(&frame.ch_layout, std::uint32_t(channels_));
        if (layout.belegung.faltet()) {
            weights = layout.belegung.gewichte();
            weights->resize(std::size_t(channels_), 1.0);
        }
        helpers_.emplace(LoudnessAnalyzer::processorBudget());
        stream_.emplace(channels_, weights, frame.sample_rate, helpers_->crew());
        measurer_ = std::jthread([this](std::stop_token own) { measure(own); });
    }

    // Queues the frames gathered for the measuring thread, and takes back the
    // holders it is done with.
    void handOver(bool last) {
        if (gathered_.empty() && !last) return;
        const std::size_t bytes = gatheredFrames_ * std::size_t(channels_) * sizeof(float);
        bool wake = false;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return queuedBytes_ < aheadBytes || failed_; });
            if (failed_) throw std::runtime_error("the measurement failed");
            queuedBytes_ += bytes;
            for (auto& frame : gathered_) queue_.push_back(std::move(frame));
            releasing_.swap(spent_);
            wake = measurerWaits_ && (last || queuedBytes_ >= wakeBytes);
        }
        if (wake) queued_.notify_one();
        gathered_.clear();
        gatheredFrames_ = 0;
        // Their buffers go back to the decoder's pool here, where they were
        // made, and the holders are used again: nothing is allocated or freed
        // for a frame beyond what the decode itself does.
        for (auto& frame : releasing_) {
            av_frame_unref(frame.get());
            idle_.push_back(std::move(frame));
        }
        releasing_.clear();
    }

    // Ends the measuring thread, whatever it has left.
    void stop() noexcept {
        if (measurer_.joinable()) {
            measurer_.request_stop();
            {
                const std::lock_guard lock(mutex_);  // not between a waiter's look and its wait
            }
            queued_.notify_all();
            measurer_.join();
        }
    }

    void measure(const std::stop_token& own) {
        const std::size_t channels = std::size_t(channels_);
        const std::size_t chunk = std::size_t(LoudnessAnalyzer::readerChunkFrames) * channels;
        std::vector<float> run;
        run.reserve(chunk);
        bool nonFinite = false;
        std::optional<DecodedLoudness> measured;
        const auto feed = [&] {
            nonFinite = repairInvalidSamples(run) > 0 || nonFinite;
            stream_->feed(run);
            run.clear();
        };
        try {
            std::vector<ffmpeg::FramePtr> taken;
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    for (auto& frame : taken) spent_.push_back(std::move(frame));
                    taken.clear();
                    measurerWaits_ = true;
                    queued_.wait(lock, [&] {
                        return queuedBytes_ >= wakeBytes || ended_ || failed_ || own.stop_requested();
                    });
                    measurerWaits_ = false;
                    if (own.stop_requested() || failed_) break;
                    if (queue_.empty()) {
                        // Ended with the whole sound: the last part chunk, and the figure.
                        lock.unlock();
                        if (!run.empty()) feed();
                        measured = DecodedLoudness{stream_->finish(), nonFinite};
                        break;
                    }
                    taken.swap(queue_);
                    queuedBytes_ = 0;
                }
                room_.notify_one();
                std::int64_t frames = 0;
                for (const auto& frame : taken) {
                    const auto count = std::size_t(frame->nb_samples);
                    for (std::size_t i = 0; i < count;) {
                        const std::size_t take = std::min(count - i, (chunk - run.size()) / channels);
                        const std::size_t at = run.size();
                        run.resize(at + take * channels);
                        interleave(*frame, i, take, run.data() + at);
                        i += take;
                        if (run.size() == chunk) feed();
                    }
                    frames += std::int64_t(count);
                }
                const std::lock_guard lock(mutex_);
                measured_ += frames;
            }
        } catch (...) {
            measured.reset();
        }
        stream_.reset();
        helpers_.reset();
        std::vector<ffmpeg::FramePtr> measuredSound, unmeasuredSound;
        {
            const std::lock_guard lock(mutex_);
            if (!failed_ && !own.stop_requested()) result_ = measured;
            if (!measured) failed_ = true;
            finished_ = true;
            measuredSound.swap(spent_);
            unmeasuredSound.swap(queue_);
            queuedBytes_ = 0;
        }
        // Freed once here: the facts that hold the figure are kept with the files listed.
        measuredSound.clear();
        unmeasuredSound.clear();
        room_.notify_all();
        finishedChanged_.notify_all();
    }

    // `count` frames of `frame` from `first` on, as interleaved floats.
    void interleave(const AVFrame& frame, std::size_t first, std::size_t count, float* into) const {
        const auto format = AVSampleFormat(frame.format);
        const bool planar = av_sample_fmt_is_planar(format);
        const std::size_t channels = std::size_t(channels_);
        const auto each = [&]<typename Sample>(float scale) {
            for (std::size_t c = 0; c < channels; ++c) {
                const auto* samples = reinterpret_cast<const Sample*>(frame.extended_data[planar ? c : 0]);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t index = planar ? first + i : (first + i) * channels + c;
                    into[i * channels + c] = float(samples[index]) * scale;
                }
            }
        };
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_FLT: each.template operator()<float>(1.0f); break;
            case AV_SAMPLE_FMT_S16: each.template operator()<std::int16_t>(1.0f / 32768.0f); break;
            case AV_SAMPLE_FMT_S32: each.template operator()<std::int32_t>(1.0f / 2147483648.0f); break;
            default: throw std::runtime_error("a sample format of its own");
        }
    }

    int channels_ = 0;
    std::optional<LoudnessAnalyzer::MeasurementCrew> helpers_;
    std::optional<LoudnessAnalyzer::StreamMeasurement> stream_;  // ends before its helpers
    mutable std::mutex mutex_;
    std::condition_variable queued_;                  // the measuring waits here for sound
    std::condition_variable room_;                    // the decode waits here for room
    mutable std::condition_variable finishedChanged_;  // askers wait here for the figure
    // The decoding thread's: frames gathered, holders taken back, holders to reuse.
    std::vector<ffmpeg::FramePtr> gathered_, releasing_, idle_;
    std::size_t gatheredFrames_ = 0;
    std::vector<ffmpeg::FramePtr> queue_;
    std::vector<ffmpeg::FramePtr> spent_;  // measured, for the decoding thread to take back
    std::size_t queuedBytes_ = 0;
    bool measurerWaits_ = false;
    bool ended_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::int64_t total_ = 0, measured_ = 0;
    std::optional<DecodedLoudness> result_;
    std::jthread measurer_;  // last: ends before what it measures with
};

namespace {

void DecodedLoudnessTap::begin(const AVFormatContext& input) noexcept {
    if (!provisional_ || input.nb_streams < 1) return;
    try {
        const std::optional<std::int64_t> frames = burstTimedFrames(file_, chunks_, input.streams[0]->codecpar->sample_rate);
        if (!frames) return;
        SoundFileFacts facts;
        facts.path = file_.path();
        facts.asset = MediaAsset::describe(input, file_);
        const MediaTrack* track = facts.asset.firstTrack(TrackKind::audio);
        if (!track || track->index != 0 || track->channels < 1 ||
            track->channels > SoundFileFacts::maximumChannels || track->sampleRate <= 0)
            return;
        // Stated as the decoded count will state them.
        const double seconds = double(*frames) / track->sampleRate;
        for (MediaTrack& each : facts.asset.tracks)
            if (each.index == 0) {
                each.decodedFrames = frames;
                each.durationSeconds = seconds;
            }
        facts.asset.durationSeconds = seconds;
        facts.track = *facts.asset.firstTrack(TrackKind::audio);
        const auto [belegung, erkannt] = layoutOf(*facts.track, std::nullopt);
        facts.belegung = belegung;
        facts.belegungErkannt = erkannt;
        facts.frames = frames;
        facts.provisional = true;
        provisional_(facts);
    } catch (...) {
        // No early facts: the row waits for the decoded ones.
    }
}

void DecodedLoudnessTap::hear(AVFrame& frame) { measuring_.hear(frame); }

void DecodedLoudnessTap::end(bool whole) noexcept { measuring_.end(whole); }

// Whether a float file's words are, for the most part, no sound: a file
// written in the other byte order reads so (its exponents come from the low
// mantissa bytes, half of them beyond 1e4 whatever its level), where a broken
// word or a run of them in a sound file is a small share. Words spread over
// the data are looked at, the whole of a short file; silence is left out of
// the share, so a quiet file with a few spikes is not taken for one. A file
// whose words were made from shorter ones (64-bit of 32-bit, 32-bit of 16-bit)
// and turned over reads otherwise: its zero low bytes become the exponent, and
// its words are subnormal where the same words in the other order are sound.
std::optional<std::pair<std::int64_t, std::int64_t>> garbledFloatWords(const OpenedFile& file, std::uint64_t offset,
                                                                       std::uint64_t bytes, int bits,
                                                                       bool littleEndian) {
    constexpr std::uint64_t window = 4096, windows = 64;
    constexpr double soundBound = 1e4;
    const std::uint64_t word = std::uint64_t(bits / 8);
    bytes -= bytes % word;
    if (bytes == 0) return std::nullopt;
    const std::uint64_t step = bytes <= window * windows ? window : (bytes / windows) / word * word;
    std::int64_t heard = 0, soundless = 0, turnedSubnormal = 0;
    std::vector<unsigned char> buffer(window);
    for (std::uint64_t at = 0; at < bytes; at += step) {
        const std::uint64_t want = std::min(window, bytes - at);
        const ssize_t got = file.readAt(buffer.data(), std::size_t(want), offset + at);
        if (got <= 0) break;
        for (std::uint64_t i = 0; i + word <= std::uint64_t(got); i += word) {
            std::uint64_t raw = 0;
            for (std::uint64_t b = 0; b < word; ++b)
                raw |= std::uint64_t(buffer[i + (littleEndian ? b : word - 1 - b)]) << (8 * b);
            const double x = word == 4 ? double(std::bit_cast<float>(std::uint32_t(raw))) : std::bit_cast<double>(raw);
            if (x == 0) continue;
            ++heard;
            if (!(std::fabs(x) <= soundBound)) ++soundless;
            // Below the least normal number but one step: a 32-bit word made
            // from 16-bit sound and turned over has an exponent of 0 or 1.
            const bool tiny = word == 8 ? std::fpclassify(x) == FP_SUBNORMAL
                                        : std::fabs(x) < 2 * double(std::numeric_limits<float>::min());
            if (tiny) {
                const double turned =
                    word == 8 ? std::fabs(std::bit_cast<double>(__builtin_bswap64(raw)))
                              : std::fabs(double(std::bit_cast<float>(__builtin_bswap32(std::uint32_t(raw)))));
                // Above 1e-30: a denormal of a few units turned over lies below it.
                if (turned >= 1e-30 && turned <= 10.0) ++turnedSubnormal;
            }
        }
    }
    // Nine in ten words so: a file of true denormals reads turned over as
    // numbers of every size, and a half of them at most lie in sound's.
    if (turnedSubnormal >= 64 && turnedSubnormal * 10 >= heard * 9) return std::pair{heard, turnedSubnormal};
    // A quarter of the words: no sound file comes near it, a swapped one lies near half.
    if (soundless < 64 || soundless * 4 < heard) return std::nullopt;
    return std::pair{heard, soundless};
}

// How many of the float words at `offset` hold no sound, each read as the
// decoder reads it (a 64-bit word as the 32-bit float it becomes); none where
// the file does not hold them all.
std::optional<std::int64_t> soundlessFloatWords(const OpenedFile& file, std::uint64_t offset, std::uint64_t bytes,
                                                int bits, bool littleEndian, const std::stop_token& stop) {
    const std::size_t word = std::size_t(bits / 8);
    bytes -= bytes % word;
    constexpr std::size_t chunk = 1u << 20;
    std::vector<unsigned char> buffer(std::size_t(std::min<std::uint64_t>(chunk, bytes)));
    std::int64_t soundless = 0;
    for (std::uint64_t at = 0; at < bytes;) {
        throwIfCancelled(stop);
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), bytes - at));
        const ssize_t got = file.readAt(buffer.data(), want, offset + at);
        if (got <= 0) return std::nullopt;
        const std::size_t whole = std::size_t(got) / word * word;
        if (whole == 0) return std::nullopt;
        const bool turn = littleEndian != (std::endian::native == std::endian::little);
        for (std::size_t i = 0; i < whole; i += word) {
            float x;
            if (word == 4) {
                std::uint32_t raw;
                std::memcpy(&raw, buffer.data() + i, 4);
                x = std::bit_cast<float>(turn ? __builtin_bswap32(raw) : raw);
            } else {
                std::uint64_t raw;
                std::memcpy(&raw, buffer.data() + i, 8);
                x = float(std::bit_cast<double>(turn ? __builtin_bswap64(raw) : raw));
            }
            soundless += holdsNoSound(x);
        }
        at += whole;
    }
    return soundless;
}

}  // namespace

// The count of a float track's words that hold no sound, made once: told by
// the first road that read them all, or read by the first that asks, while
// any other that asks meanwhile waits for it.
class SoundFileFacts::SoundlessCounting {
public:
    explicit SoundlessCounting(std::int64_t known) : known_(known) {}
    SoundlessCounting(std::uint64_t offset, std::uint64_t frames, std::uint64_t frameBytes, int bits,
                      bool littleEndian)
        : offset_(offset), frames_(frames), frameBytes_(frameBytes), bits_(bits), littleEndian_(littleEndian) {}

    std::optional<std::int64_t> known() const {
        std::lock_guard lock(mutex_);
        return known_;
    }

    void heard(std::int64_t frames, std::int64_t soundless) {
        std::lock_guard lock(mutex_);
        if (!known_ && frames >= 0 && std::uint64_t(frames) == frames_) known_ = soundless;
        changed_.notify_all();
    }

    std::optional<std::int64_t> count(const std::filesystem::path& path, const OpenedFilePtr& through,
                                      std::stop_token stop) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, stop, [&] { return known_ || !counting_; });
            if (known_ || stop.stop_requested()) return known_;
            counting_ = true;
        }
        std::optional<std::int64_t> counted;
        try {
            const OpenedFilePtr file = through ? through : OpenedFile::open(path);
            counted = soundlessFloatWords(*file, offset_, frames_ * frameBytes_, bits_, littleEndian_, stop);
        } catch (...) {
            // Cancelled or unreadable: the next road that asks counts anew.
        }
        std::lock_guard lock(mutex_);
        counting_ = false;
        if (!known_) known_ = counted;
        changed_.notify_all();
        return known_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::int64_t> known_;
    bool counting_ = false;
    std::uint64_t offset_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t frameBytes_ = 0;
    int bits_ = 32;
    bool littleEndian_ = true;
};

namespace {

std::shared_ptr<const SoundFileFacts> readFacts(const OpenedFilePtr& file, std::stop_token stop,
                                                const SoundFileFacts::Provisional& provisional) {
    // A WAV's chunks are walked once, before any reader opens it: a chunk
    // before its sound that states more than the file holds is refused (the
    // probe's readers would size what they take by it, a 6.8 KB file whose
    // LIST states 4 GB), the bursts of coded sound are timed by them, and
    // the samples' header is read from them once the decoder vouches for it.
    WAVPCMInspector::Header wav = WAVPCMInspector::walk(file);
    if (wav.chunks && wav.chunks->runsPastEnd)
        throw MediaError(MediaError::Case::cannotOpen, file->path().string(), "a chunk runs past the end of the file");
    auto facts = std::make_shared<SoundFileFacts>();
    facts->path = file->path();
    // Coded sound in a WAV is decoded to its end as it is opened, to count its
    // frames: its loudness is measured on the way, and ends behind it.
    auto measuring = std::make_shared<SoundFileFacts::DecodedLoudnessMeasuring>();
    {
        DecodedLoudnessTap tap(*measuring, *file, wav.chunks, provisional);
        const ffmpeg::ListenToCodedSound listening(tap);
        facts->asset = MediaAsset::probe(file, stop);
    }
    if (measuring->started()) facts->decodedLoudnessMeasuring = std::move(measuring);
    const MediaTrack* track = facts->asset.firstTrack(TrackKind::audio);
    // A count no sound file holds is a damaged or made-up header: nothing sized by it is made.
    if (track && (track->channels < 0 || track->channels > SoundFileFacts::maximumChannels))
        throw MediaError(MediaError::Case::unsupported, facts->path.string(),
                         std::to_string(track->channels) + " channels");
    if (track) facts->track = *track;
    throwIfCancelled(stop);
    // Compressed sound carried in a WAV's samples was decoded to its end as the
    // probe opened it: its samples are no header's to read, its length is known.
    // A flag and a count, not an optional: GCC 12 warns the inlined optional may be read uninitialised.
    const bool coded = facts->track && facts->track->decodedFrames;
    const std::int64_t codedFrames = coded ? *facts->track->decodedFrames : 0;
    std::optional<std::uint32_t> wavMask;
    std::optional<pcm::FloatWords> floatWords;
    if (!coded) {
        const AIFFPCMInspector::Header aiff = AIFFPCMInspector::read(file);
        floatWords = aiff.floatWords;
        facts->aiff = aiff.info;
        facts->shortfall = aiff.shortfall;
        facts->layoutOverrun = aiff.layoutOverrun;
    }
    if (!coded && !facts->aiff && !facts->shortfall) {
        wav = WAVPCMInspector::vouch(file, std::move(wav));
        facts->wav = wav.info;
        facts->shortfall = wav.shortfall;
        wavMask = wav.channelMask;
        if (!floatWords) floatWords = wav.floatWords;
    }
    if (facts->track && facts->track->isFloat && !coded) {
        if (!floatWords) floatWords = cafFloatWords(*file);
        if (floatWords && (floatWords->bits == 32 || floatWords->bits == 64))
            facts->garbledFloat = garbledFloatWords(*file, floatWords->dataOffset, floatWords->dataByteCount,
                                                    floatWords->bits, floatWords->littleEndian);
    }
    if (facts->track) {
        const auto [belegung, erkannt] = layoutOf(*facts->track, wavMask);
        facts->belegung = belegung;
        facts->belegungErkannt = erkannt;
    }
    if (coded) {
        facts->frames = codedFrames;
        if (facts->decodedLoudnessMeasuring) facts->decodedLoudnessMeasuring->expect(codedFrames);
    } else if (facts->aiff) {
        facts->frames = std::int64_t(facts->aiff->sampleFrames);
    } else if (facts->wav) {
        facts->frames = std::int64_t(facts->wav->sampleFrames);
    } else if (facts->track && facts->track->sampleRate > 0 && !facts->asset.firstTrack(TrackKind::video)) {
        // A movie's sound is not counted here: that would read all its pictures' bytes.
        try {
            facts->frames = countAudioFrames(file, facts->track->index, stop);
        } catch (const MediaError&) {
            // Not countable: no length is stated rather than a guess.
        }
    }
    if (facts->track && !coded && !facts->track->isFloat) {
        facts->soundlessCounting = std::make_shared<SoundFileFacts::SoundlessCounting>(0);
    } else if (facts->track && !coded && floatWords && !facts->garbledFloat &&
               (floatWords->bits == 32 || floatWords->bits == 64) && facts->track->channels > 0) {
        // The whole frames the decoder delivers, no padding or chunk after them.
        const std::uint64_t frameBytes = std::uint64_t(facts->track->channels) * std::uint64_t(floatWords->bits / 8);
        std::uint64_t frames = floatWords->dataByteCount / frameBytes;
        if (facts->frames && *facts->frames >= 0 && std::uint64_t(*facts->frames) <= frames)
            frames = std::uint64_t(*facts->frames);
        facts->soundlessCounting = std::make_shared<SoundFileFacts::SoundlessCounting>(
            floatWords->dataOffset, frames, frameBytes, floatWords->bits, floatWords->littleEndian);
    }
    return facts;
}

}  // namespace

namespace {

std::shared_ptr<const SoundFileFacts> factsThrough(const OpenedFilePtr& file, std::stop_token stop,
                                                   const SoundFileFacts::Provisional& provisional) {
    throwIfCancelled(stop);
    const std::optional<FactsKey> key = factsKeyOf(*file);
    FactsStore& store = factsStore();
    if (!key) return readFacts(file, stop, provisional);
    if (auto known = store.findOrRead(*key, stop)) return known;
    struct Done {
        FactsStore& store;
        const FactsKey& key;
        ~Done() { store.readingDone(key); }
    } done{store, *key};
    auto facts = readFacts(file, stop, provisional);
    store.keep(*key, facts);
    return facts;
}

}  // namespace

std::optional<std::int64_t> SoundFileFacts::soundlessSamples(const OpenedFilePtr& file, std::stop_token stop) const {
    if (!soundlessCounting) return std::nullopt;
    return soundlessCounting->count(path, file, std::move(stop));
}

std::optional<std::int64_t> SoundFileFacts::soundlessSamplesKnown() const {
    return soundlessCounting ? soundlessCounting->known() : std::nullopt;
}

void SoundFileFacts::heardSoundlessSamples(std::int64_t frames, std::int64_t soundless) const {
    if (soundlessCounting) soundlessCounting->heard(frames, soundless);
}

std::optional<double> SoundFileFacts::seconds() const {
    if (!frames || !track || track->sampleRate <= 0) return std::nullopt;
    return double(*frames) / track->sampleRate;
}

std::optional<SoundFileFacts::DecodedLoudness> SoundFileFacts::decodedLoudness(
    std::stop_token stop, const std::function<void(double)>& progress) const {
    if (!decodedLoudnessMeasuring) return std::nullopt;
    return decodedLoudnessMeasuring->wait(stop, progress);
}

std::optional<std::vector<double>> SoundFileFacts::gewichte() const {
    if (!faltet() || track->channels < 1 || track->channels > maximumChannels) return std::nullopt;
    auto weights = belegung.gewichte();
    // Channels beyond a placed layout's are in none of its mixes: they weigh nothing.
    weights.resize(std::size_t(track->channels), belegung.plaetze() ? 0.0 : 1.0);
    return weights;
}

std::optional<std::string> SoundFileFacts::refusal() const {
    const std::string name = path.filename().string();
    if (track && layoutOverrun)
        return localizedFormat("error.layoutChunkOverrun", {name, std::int64_t(layoutOverrun->first),
                                                            std::int64_t(layoutOverrun->second)});
    if (track && garbledFloat)
        return localizedFormat("error.floatWordsHoldNoSound",
                               {name, std::int64_t(garbledFloat->second * 100 / garbledFloat->first)});
    // The codec library drops a QuickTime or CAF layout record that runs past
    // its box and reads the sound all the same: one or two channels are then
    // read as plain mono or stereo, as every player reads them, but where
    // more lie, the positions the file meant to give them are lost.
    if (track && track->channelLayoutOverrun && track->channels > 2)
        return localizedFormat("error.layoutRecordOverrun",
                               {name, std::int64_t(track->channelLayoutOverrun->first),
                                std::int64_t(track->channelLayoutOverrun->second), std::int64_t(track->channels)});
    if (!track || !belegung.faltet() || belegung.plaetze()) return std::nullopt;
    const auto& labels = belegung.unplatzierteLabels();
    const auto named = std::int64_t(std::count_if(labels.begin(), labels.end(), Kanalbelegung::namesSpeaker));
    if (named == 0) return localizedFormat("error.layoutWithoutPositions", {name, belegung.displayName()});
    if (named < belegung.kanalzahl())
        return localizedFormat("error.layoutPartlyPlaced", {name, named, belegung.kanalzahl(), belegung.displayName()});
    return localizedFormat("error.layoutPlacedTwice", {name, belegung.displayName()});
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const std::filesystem::path& path, std::stop_token stop) {
    return of(path, std::move(stop), Provisional{});
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const std::filesystem::path& path, std::stop_token stop,
                                                         const Provisional& provisional) {
    throwIfCancelled(stop);
    OpenedFilePtr file;
    try {
        file = OpenedFile::open(path);
    } catch (const std::system_error& error) {
        if (isNotRegularFileError(error)) throw MediaError(MediaError::Case::notRegularFile, path.string());
        throw MediaError(MediaError::Case::cannotOpen, path.string(), error.code().message());
    }
    return factsThrough(file, std::move(stop), provisional);
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const OpenedFilePtr& file, std::stop_token stop) {
    return factsThrough(file, std::move(stop), Provisional{});
}

void SoundFileFacts::keepListed(std::size_t files) { factsStore().keepListed(files); }

std::shared_ptr<const SoundFileFacts> SoundFileFacts::known(const std::filesystem::path& path) noexcept {
    try {
        // The path looked at, not opened, as an opening is shared.
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return nullptr;
        return factsStore().findByPath(path.string(), now);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::find(const std::filesystem::path& path,
                                                           std::stop_token stop) noexcept {
    try {
        return of(path, std::move(stop));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::find(const std::filesystem::path& path, std::stop_token stop,
                                                           const Provisional& provisional) noexcept {
    try {
        return of(path, std::move(stop), provisional);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::find(const OpenedFilePtr& file, std::stop_token stop) noexcept {
    try {
        return of(file, std::move(stop));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tarvello
