/*
 * Turns a prepared timeline into a full mix file and stem files, piece by piece. Events are read
 * in start order through a source reader that converts rates and reuses open files, given their
 * gain, and summed into the mix, a role stem and, with routing, category stems. The sums then pass
 * interleaved through one limiter to the writers on a second thread while the next piece is mixed,
 * so two blocks alternate and a piece is handed over only after the previous one is done. After
 * the last piece the limiter is flushed, the frame count checked, the written files measured and
 * trimmed by one gain if needed, and only then finished. Events must be ordered by start frame, as
 * the list of active events only moves forward.
 */
#include "Tarvello/AAF/Render/AAFStemRenderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Platform/Media/AudioResampler.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/AAF/Render/AAFEventGain.h"
#include "Tarvello/AAF/Render/AAFStemFileWriter.h"
#include "Tarvello/Media/Multichannel/SerielleArbeit.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace tarvello {

namespace {

// The -1 dB ceiling as an amplitude, 10^(-1/20). It must change together with kCeilingDB and with
// the -1.0 given to the limiter and to the limiter note.
constexpr double kCeilingLinear = 0.8912509381337456;
constexpr double kCeilingDB = -1.0;
// The position here is the index of a role in the stem buffers, in the channel table and in the
// writers, which expect this same order. Reordering it alone would put sound in the wrong stem
// file.
constexpr std::array<AAFStemRole, 4> kRenderRoles{AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice,
                                                  AAFStemRole::other};

// Gives -1 for a role outside the table. Callers test for it before indexing, and such sound then
// goes to the mix but to no stem.
int renderRoleIndex(AAFStemRole role) {
    for (std::size_t i = 0; i < kRenderRoles.size(); ++i)
        if (kRenderRoles[i] == role) return static_cast<int>(i);
    return -1;
}

// Ten significant digits without trailing zeros: 48000.0 becomes "48000", while a fractional rate
// keeps enough digits to show why two rates differ.
std::string rateText(double rate) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.10g", rate);
    return text;
}

// The working state of one prepared event during a render.
struct RenderEventState : AAFPlayedEvent {
    // Borrowed from the prepared plan's timeline, which must outlive the state.
    const AAFSourceEssence* essence = nullptr;
    std::filesystem::path fileURL;
    AAFStemRole role = AAFStemRole::other;
    // Event frames at which a category begins, with its role. Empty means that `role` holds for
    // the whole event.
    std::vector<std::pair<std::int64_t, AAFStemRole>> categorySegments;
    // Set by a read that ran out of source and not cleared afterwards; beyondSourceCounted keeps
    // an event that spans several pieces from being counted more than once.
    bool sawBeyondSource = false;
    bool beyondSourceCounted = false;
    std::unique_ptr<PlanarSoundFile> file;
    // Where reading stood when the file was closed to save open files. A running converter needs
    // the file to go on from exactly there, or its input would have a gap or a repeat.
    std::optional<std::int64_t> resumeFramePosition;
    std::unique_ptr<AudioResampler> converter;
    bool converterFinished = false;
    bool sourceExhausted = false;
    // Zero samples still to be fed to the converter in place of source frames before the start of
    // the file.
    std::int64_t pendingLeadSilence = 0;
    // The event frame that the converter's next output belongs to. A read at another offset cannot
    // use the running converter and restarts it.
    std::int64_t deliveredFrames = 0;
    std::vector<float> partialScratch;  // converter output not yet used

    // Called once an event has ended. An open file that is to be reused must be shelved first,
    // since this closes it. Clearing alone would keep the vector's capacity, so it is shrunk as
    // well to give the memory back.
    void release() {
        file.reset();
        converter.reset();
        resumeFramePosition.reset();
        partialScratch.clear();
        partialScratch.shrink_to_fit();
    }
};

// Reads mono source frames at the render's rate, directly when the rates match and through a
// per-event converter otherwise. The scratch buffers are shared by the events, so one reader
// serves one thread at a time.
class StemRenderSourceReader {
public:
    explicit StemRenderSourceReader(std::int64_t targetRate) : targetRate_(targetRate) {}

    // n mono frames of the event from event frame `offset` into `out`.
    void read(RenderEventState& state, std::int64_t offset, std::int64_t n, float* out) {
        // The file has to be open before its rate can be asked. It may have been closed since the
        // last read, or may come from the shelf.
        openFile(state);
        const double fileRate = state.file->sampleRate();
        // The same-rate path writes only the frames that exist, so what it leaves untouched must
        // already be silence.
        std::fill(out, out + n, 0.0f);
        if (fileRate == static_cast<double>(targetRate_))
            readSameRate(state, offset, n, out);
        else
            readConverted(state, offset, n, out, fileRate);
    }

    // Keeps an ended event's open file for the next event of the same file:
    // opening probes the file's format, which cost more than reading a clip.
    // Kept and active files together stay within the open-source budget.
    void shelve(RenderEventState& state, std::size_t openElsewhere) {
        // An event that never read anything has no file to keep.
        if (!state.file) return;
        // The caller passes the size of its active list, which still includes the events being
        // removed, so the limit is met with some room to spare.
        if (shelved_ + openElsewhere < AAFStemRenderer::maximumOpenSources) {
            // Several files may be kept under one path, because overlapping events of the same
            // source each hold their own open file and read position.
            shelf_[state.fileURL.string()].push_back(std::move(state.file));
            ++shelved_;
        }
        state.file.reset();
    }

    // Used when the active events alone exceed the budget, so that shelved files do not add to the
    // number held open.
    void clearShelf() {
        shelf_.clear();
        shelved_ = 0;
    }

    // Source samples read as silence for holding no sound.
    std::int64_t soundlessSamples() const { return soundless_.stand(); }

private:
    void openFile(RenderEventState& state) {
        if (state.file) return;
        // A file is taken off the shelf, not shared: two events reading one file would move each
        // other's position.
        if (auto kept = shelf_.find(state.fileURL.string()); kept != shelf_.end() && !kept->second.empty()) {
            state.file = std::move(kept->second.back());
            kept->second.pop_back();
            --shelved_;
        } else {
            try {
                state.file = std::make_unique<PlanarSoundFile>(state.fileURL);
            } catch (const std::exception& error) {
                throw AAFStemRenderError::unreadableEssence(state.essence->id, error.what());
            }
        }
        state.file->countSoundlessInto(&soundless_);
        // A file from the shelf still stands where its last event left it. Without a saved
        // position that does no harm, as the same-rate read and a converter restart both seek
        // before reading.
        if (state.resumeFramePosition) state.file->setFramePosition(*state.resumeFramePosition);
        // Half a hertz of difference is allowed: a file at 44100 passes for a declared 44100.3,
        // but not for 44101. The test also runs for shelved files, since another essence may name
        // the same path with a different rate.
        const double declared = state.essence->sampleRate.doubleValue();
        if (std::abs(state.file->sampleRate() - declared) > 0.5)
            throw AAFStemRenderError::unreadableEssence(
                state.essence->id, "file rate " + rateText(state.file->sampleRate()) + " != declared " + rateText(declared));
    }

    // Mono frames from the file's position: the clip's channel, or the mean.
    std::int64_t readMono(RenderEventState& state, std::int64_t frames, float* out) {
        // May be fewer than asked for, and 0 when nothing could be read. Callers go by the
        // returned count, and only that many values of `out` are written.
        const std::int64_t got = state.file->read(frames, block_);
        const int channels = state.file->channels();
        const auto& channel = state.event->sourceChannel;
        // Integer samples are scaled by 2^31, so 1073741824 becomes 0.5. Float samples pass
        // unchanged.
        auto sampleAt = [&](int c, std::int64_t i) {
            const auto ci = static_cast<std::size_t>(c);
            const auto ii = static_cast<std::size_t>(i);
            return block_.form == PlanarSoundFile::SampleForm::float32
                       ? block_.floats[ci][ii]
                       : static_cast<float>(block_.ints[ci][ii] / 2147483648.0);
        };
        // A channel number the file does not have falls through to the mean instead of indexing
        // past the block.
        if (channel && *channel >= 0 && *channel < channels) {
            for (std::int64_t i = 0; i < got; ++i) out[i] = sampleAt(static_cast<int>(*channel), i);
        } else {
            // Weighting by the channel count keeps the mean within the range of its inputs: 0.8
            // and 0.4 in a stereo file give 0.6.
            const float weight = channels > 0 ? 1.0f / static_cast<float>(channels) : 1.0f;
            for (std::int64_t i = 0; i < got; ++i) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) sum += sampleAt(c, i) * weight;
                out[i] = sum;
            }
        }
        return got;
    }

    // Seeks on each call, so it needs no state from the call before and takes pieces at any
    // offset.
    void readSameRate(RenderEventState& state, std::int64_t offset, std::int64_t n, float* out) {
        const std::int64_t length = state.file->length();
        const std::int64_t position = state.event->sourceStartSample + offset;
        // The whole span lies past the end of the source; `out` is already silent, so only the
        // flag is needed.
        if (position >= length) {
            state.sawBeyondSource = true;
            return;
        }
        state.file->setFramePosition(position);
        // With 1000 frames in the file, a position of 900 and n = 200, 100 frames are read, the
        // last 100 stay silent and the event is flagged.
        const std::int64_t want = std::min(n, length - position);
        if (want < n) state.sawBeyondSource = true;
        std::int64_t done = 0;
        // A single read may return less than asked. A read of nothing before the known end must
        // throw, because the loop would otherwise never finish.
        while (done < want) {
            const std::int64_t got = readMono(state, want - done, out + done);
            if (got == 0)
                throw AAFStemRenderError::unreadableEssence(
                    state.essence->id, "read returned 0 frames at " + std::to_string(position + done) + " of " +
                                           std::to_string(length));
            done += got;
        }
    }

    // The converter carries its filter state and leftover output from piece to piece, so
    // consecutive pieces join without a seam. Only the first read or a jump in offset starts a new
    // one.
    void readConverted(RenderEventState& state, std::int64_t offset, std::int64_t n, float* out, double fileRate) {
        if (!state.converter || offset != state.deliveredFrames) restartConverter(state, offset, fileRate);
        pull(state, n, out, fileRate);
        // Advances by the frames asked for, including any filled with silence, so that the next
        // consecutive piece still matches and does not restart the converter.
        state.deliveredFrames += n;
    }

    // Starts conversion at any event frame as though it had been running already: source from
    // before the wanted point is converted and its output thrown away, so that the filter is
    // settled at the first frame used.
    void restartConverter(RenderEventState& state, std::int64_t offset, double fileRate) {
        try {
            state.converter = std::make_unique<AudioResampler>(fileRate, static_cast<double>(targetRate_), 1);
        } catch (const std::exception&) {
            throw AAFStemRenderError::unreadableEssence(state.essence->id, "converter creation failed");
        }
        state.converterFinished = false;
        // Output left over from the old converter belongs to another position and must not be
        // delivered.
        state.partialScratch.clear();
        const std::int64_t length = state.file->length();
        const auto sourceRate = static_cast<std::int64_t>(fileRate);
        const std::int64_t target = targetRate_;
        // 128 bits, since the product of rate and offset, doubled below, may exceed 64. The
        // division rounds to the nearest source frame: offset 48001 from 44100 to 48000 Hz is
        // 44100.92 and gives 44101.
        const __int128 scaled = static_cast<__int128>(sourceRate) * offset;
        const std::int64_t start =
            state.event->sourceStartSample + static_cast<std::int64_t>((2 * scaled + target) / (2 * target));
        std::int64_t preRoll = 0;
        std::int64_t discard = 0;
        // Pre-roll needs a whole-number rate for the exact ratio below, and is pointless when the
        // start is already past the end of the source.
        if (start < length && static_cast<double>(sourceRate) == fileRate && sourceRate > 0) {
            const std::int64_t g = std::gcd(sourceRate, target);
            const std::int64_t l = sourceRate / g;
            const std::int64_t m = target / g;
            // Both lengths are whole multiples of the reduced ratio, so they cover exactly the
            // same time. For 44100 to 48000, l = 147, m = 160 and r = 112: 16464 source frames are
            // read and 17920 output frames discarded. The bound on l keeps the pre-roll to 65536
            // source frames at most.
            if (l <= 65536) {
                const std::int64_t r = (16384 + l - 1) / l;
                preRoll = l * r;
                discard = r * m;
            }
        }
        const std::int64_t readStart = std::min(start, length) - preRoll;
        // Near the start of the file the pre-roll reaches before frame 0. With start 0 and a
        // pre-roll of 16464, that many zeros are fed and the file is read from its first frame,
        // which keeps the discard count right.
        state.pendingLeadSilence = readStart < 0 ? -readStart : 0;
        state.file->setFramePosition(std::max<std::int64_t>(readStart, 0));
        // Read after the seek above. A start at or past the end leaves nothing to feed, so the
        // converter is finished at once and the output is silence.
        state.sourceExhausted = state.pendingLeadSilence == 0 && state.file->framePosition() >= length;
        state.deliveredFrames = offset;
        if (discard > 0) {
            // The discarded frames are not part of the event, so running short during them must
            // not mark it. The pull that follows sets the flag if the event itself runs out.
            const bool saw = state.sawBeyondSource;
            discardScratch_.resize(static_cast<std::size_t>(discard));
            pull(state, discard, discardScratch_.data(), fileRate);
            state.sawBeyondSource = saw;
        }
    }

    // Feeds the converter until k output frames are waiting or its input has ended, then hands out
    // k frames. The input comes in a fixed order: lead silence, the file, then one finish for the
    // converter's tail. Output beyond k stays for the next call.
    void pull(RenderEventState& state, std::int64_t k, float* out, double fileRate) {
        auto& pending = state.partialScratch;
        while (static_cast<std::int64_t>(pending.size()) < k && !state.converterFinished) {
            const std::int64_t missing = k - static_cast<std::int64_t>(pending.size());
            // The source frames needed for the missing output plus 64, as the converter may hold
            // some back: 4800 missing frames from 44100 to 48000 ask for 4410 + 64 = 4474. The
            // upper limit bounds the input buffer, and the loop comes round again for more.
            const std::int64_t chunk = std::clamp<std::int64_t>(
                static_cast<std::int64_t>(std::ceil(static_cast<double>(missing) * fileRate /
                                                    static_cast<double>(targetRate_))) + 64,
                64, 65536);
            input_.resize(static_cast<std::size_t>(chunk));
            if (state.pendingLeadSilence > 0) {
                const std::int64_t silent = std::min(chunk, state.pendingLeadSilence);
                std::fill(input_.begin(), input_.begin() + silent, 0.0f);
                state.converter->process(input_.data(), static_cast<std::size_t>(silent), pending);
                state.pendingLeadSilence -= silent;
            } else if (!state.sourceExhausted) {
                const std::int64_t got = readMono(state, chunk, input_.data());
                if (got > 0) state.converter->process(input_.data(), static_cast<std::size_t>(got), pending);
                // Noticing the end right after the last frames saves an empty read, and the next
                // turn goes straight to the finish.
                if (got == 0 || state.file->framePosition() >= state.file->length()) state.sourceExhausted = true;
            } else {
                // Releases the output still held in the converter. The flag stops the loop even if
                // that is less than k, and prevents feeding a finished converter.
                state.converter->finish(pending);
                state.converterFinished = true;
            }
        }
        // Less than k only when the converter has finished, so a shortfall here really means the
        // end of the source.
        const std::int64_t available = std::min<std::int64_t>(k, static_cast<std::int64_t>(pending.size()));
        std::copy(pending.begin(), pending.begin() + available, out);
        std::fill(out + available, out + k, 0.0f);
        if (available < k) state.sawBeyondSource = true;
        pending.erase(pending.begin(), pending.begin() + available);
    }

    std::int64_t targetRate_;
    SoundlessSampleCount soundless_;  // before the files that count into it
    // Idle open files by path; shelved_ is their number over all paths and must change with each
    // push and pop.
    std::unordered_map<std::string, std::vector<std::unique_ptr<PlanarSoundFile>>> shelf_;
    std::size_t shelved_ = 0;
    PlanarSoundFile::Block block_;
    std::vector<float> input_;
    std::vector<float> discardScratch_;
};

// The weight of each role stem at event frame N under category boundaries.
void routeCategories(const RenderEventState& state, std::int64_t rate, std::int64_t offset, std::int64_t n,
                     const double* contribution, std::array<std::vector<double>, 4>& stems, std::int64_t bufferOffset) {
    // `offset` counts from the start of the event and picks the weights, while `bufferOffset`
    // counts from the start of the piece and picks the place in the stems. `contribution` starts
    // at the first frame of the span.
    const auto& segments = state.categorySegments;
    // The stem of each role looked up once, not per frame.
    auto stemOf = [&](AAFStemRole role) -> double* {
        const int index = renderRoleIndex(role);
        return index < 0 ? nullptr : stems[static_cast<std::size_t>(index)].data() + 2 * bufferOffset;
    };
    auto addInto = [&](double* stem, std::int64_t i, double weight) {
        if (!stem || weight == 0) return;
        double* out = stem + 2 * i;
        out[0] += weight * contribution[2 * i];
        out[1] += weight * contribution[2 * i + 1];
    };
    // With at most one segment the category does not change, so the weights need not be worked out
    // for each frame.
    if (segments.size() <= 1) {
        double* stem = stemOf(segments.empty() ? state.role : segments.front().second);
        for (std::int64_t i = 0; i < n; ++i) addInto(stem, i, 1.0);
        return;
    }
    // Parallel to the segments, so that the segment numbers in the shares index it directly. A
    // role without a stem gives null, which addInto skips.
    std::vector<double*> segmentStems;
    for (const auto& segment : segments) segmentStems.push_back(stemOf(segment.second));
    for (std::int64_t i = 0; i < n; ++i) {
        const AAFCategoryShares shares = AAFCategoryShares::at(segments, state.frameCount, rate, offset + i);
        for (std::size_t k = 0; k < shares.count; ++k)
            addInto(segmentStems[shares.segment[k]], i, shares.weight[k]);
    }
}

// How long a stop waits for the piece being written: a write still held by its
// volume after that is left to finish on its own thread.
constexpr auto stalledWriteBound = std::chrono::seconds(1);

// What limiting and writing a piece use, held by the task that does it as well
// as by the render: a task left to a stalled write after a stop keeps it.
struct PieceOutput {
    // The latency is taken from the member, not from the moved-from parameter. This relies on
    // `limiter` being declared before `latencyLeft`, as members are initialized in order of
    // declaration.
    PieceOutput(AAFStemWriters w, TruePeakLimiter l, bool routedStems, const std::array<int, 4>& channelOfRole)
        : writers(std::move(w)), limiter(std::move(l)), latencyLeft(limiter.latencyFrames()), routed(routedStems),
          roleChannel(channelOfRole) {}

    AAFStemWriters writers;
    TruePeakLimiter limiter;
    // Two pieces: the next is mixed while the current one is limited and written.
    std::array<std::vector<float>, 2> blocks;
    // Limited frames still to be dropped at the start. The limiter delays its output, and without
    // the drop the files would begin with that delay.
    std::int64_t latencyLeft;
    const bool routed;
    // The first channel of each role's pair in the limiter block, or -1 for a role left out.
    const std::array<int, 4> roleChannel;
    std::vector<double> writeFull, writeStems[4];
    // Running totals of how far the stems' sum strays from the mix after limiting, over `compared`
    // channel values, two for each frame.
    double squaredError = 0;
    double maxError = 0;
    std::int64_t compared = 0;

    // Limits the block in place, so it must be run once per block and in timeline order: the
    // limiter and the latency count carry over to the next one.
    void limitAndWrite(float* block, std::int64_t n) {
        limiter.processFrames(block, static_cast<int>(n));
        write(block, n);
    }

    // Frames [0, n) of a limited block, less the limiter's latency still to drop.
    void write(const float* block, std::int64_t n) {
        // With a latency of 300 and pieces of 1000, the first writes 700 frames and later ones
        // 1000. A render of only 200 frames drops them all and leaves 100 to drop from the flushed
        // tail.
        const std::int64_t dropped = std::min(latencyLeft, n);
        latencyLeft -= dropped;
        emit(block, dropped, n);
    }

    // Compares and writes limited frames [from, to) of an interleaved block,
    // a few seconds at a time: the copies of a whole block for every file held tens of MB.
    void emit(const float* block, std::int64_t from, std::int64_t to) {
        constexpr std::int64_t emitFrames = 16384;
        const int channels = limiter.channels();
        for (std::int64_t at = from; at < to; at += emitFrames) {
            const std::int64_t k = std::min(to, at + emitFrames) - at;
            writeFull.resize(static_cast<std::size_t>(2 * k));
            for (auto& stem : writeStems) stem.resize(static_cast<std::size_t>(2 * k));
            for (std::int64_t f = 0; f < k; ++f) {
                const float* frame = block + (at + f) * channels;
                for (int c = 0; c < 2; ++c) {
                    const double full = frame[c];
                    double sum = 0;
                    for (int r = 0; r < 4; ++r) {
                        // With routing the stem files hold the category stems, from channel 10 on,
                        // so voice (r = 2) is read at 14. Otherwise they hold the role stems, and
                        // a role without a channel is written as silence.
                        const int first = routed ? 10 + 2 * r : roleChannel[static_cast<std::size_t>(r)];
                        const double v = first < 0 ? 0.0 : frame[first + c];
                        writeStems[r][static_cast<std::size_t>(2 * f + c)] = v;
                        sum += v;
                    }
                    writeFull[static_cast<std::size_t>(2 * f + c)] = full;
                    // The channels were rounded to float separately, so the sum can differ
                    // slightly from the mix even under one shared gain.
                    const double difference = std::abs(full - sum);
                    squaredError += difference * difference;
                    maxError = std::max(maxError, difference);
                    ++compared;
                }
            }
            writers.write(writeFull.data(),
                          {writeStems[0].data(), writeStems[1].data(), writeStems[2].data(), writeStems[3].data()}, k);
        }
    }
};

}  // namespace

// In the render order, whatever the order of the map's keys, and only roles that have an output
// file.
std::vector<AAFStemRole> AAFStemRenderer::Output::stemRoles() const {
    std::vector<AAFStemRole> roles;
    for (AAFStemRole role : kRenderRoles)
        if (stems.contains(role)) roles.push_back(role);
    return roles;
}

// Returns a pan, from 0 for left to 1 for right, and a gain. No value means the event is not
// folded by this table.
std::optional<AAFStemRenderer::NativeFoldDown> AAFStemRenderer::nativeFoldDown(const AAFClipEvent& event) {
    // Every layout of 3 to 8 channels folds by one table of its roles (a pair
    // plays as a stereo pair): side and rear surrounds share the surround roles,
    // and the pan is constant-power, so a centre (or a lone surround) at the
    // middle feeds each side at -3 dB. The LFE is left out.
    if (!event.nativeChannelGroup || event.nativeChannelGroup->count < 3 || event.nativeChannelGroup->count > 8)
        return std::nullopt;
    constexpr double surround = 0.7071067811865476;
    switch (event.channelRole) {
        case AAFChannelRole::left: return NativeFoldDown{0.0, 1.0};
        case AAFChannelRole::right: return NativeFoldDown{1.0, 1.0};
        case AAFChannelRole::center: return NativeFoldDown{0.5, 1.0};
        case AAFChannelRole::lfe: return NativeFoldDown{0.5, 0.0};
        case AAFChannelRole::leftSurround: return NativeFoldDown{0.0, surround};
        case AAFChannelRole::rightSurround: return NativeFoldDown{1.0, surround};
        case AAFChannelRole::monoSurround: return NativeFoldDown{0.5, 1.0};
        // These roles name no place in a multichannel layout, so they get no fold-down even inside
        // a group of valid size.
        case AAFChannelRole::mono:
        case AAFChannelRole::unknown: break;
    }
    return std::nullopt;
}

// Checks the plan before creating a file, mixes and writes in pieces, then corrects the finished
// levels. Failures are thrown, and a cancellation leaves as an exception too, so a returned result
// means that the files were completed.
AAFStemRenderResult AAFStemRenderer::render(const AAFPreparedRenderPlan& prepared, const Output& output,
                                            const std::function<void(double)>& progress,
                                            const std::function<bool()>& isCancelled) {
    if (prepared.schemaVersion != 1 && prepared.schemaVersion != 2)
        throw AAFStemRenderError::invalidTimeline("unsupported preparation version");
    const AAFTimeline& timeline = prepared.timeline;
    const AAFRenderPlan& plan = prepared.renderPlan;
    // Lookups by id into the prepared plan. They hold pointers, not copies, and the first entry
    // wins where an id occurs twice.
    std::unordered_map<std::string, const AAFSourceEssence*> essences;
    std::unordered_map<std::string, const AAFTrackState*> tracks;
    std::unordered_map<std::string, const AAFClipEvent*> events;
    for (const auto& essence : timeline.essences) essences.emplace(essence.id, &essence);
    for (const auto& track : timeline.tracks) tracks.emplace(track.id, &track);
    for (const auto& event : timeline.events) events.emplace(event.id, &event);

    std::vector<RenderEventState> states(prepared.events.size());
    for (std::size_t i = 0; i < prepared.events.size(); ++i) {
        const AAFPreparedRenderPlan::Event& edit = prepared.events[i];
        const auto event = events.find(edit.eventID);
        // A missing clip turns the two lookups below into end iterators, so one test covers the
        // broken references without following a null pointer.
        const AAFClipEvent* clip = event == events.end() ? nullptr : event->second;
        const auto track = clip ? tracks.find(clip->trackID) : tracks.end();
        const auto essence = clip ? essences.find(clip->essenceID) : essences.end();
        if (!clip || track == tracks.end() || essence == essences.end() || !essence->second->fileURL)
            throw AAFStemRenderError::invalidTimeline("prepared event reference unavailable");
        auto hasTarget = [&](AAFStemRole role) { return output.stems.contains(role); };
        // Each role the event can sound in needs a file. Otherwise part of it would be in the mix
        // but in no stem, and the stems would no longer sum to the mix.
        const bool targeted = edit.categorySegments.empty()
                                  ? hasTarget(edit.role)
                                  : std::all_of(edit.categorySegments.begin(), edit.categorySegments.end(),
                                                [&](const auto& segment) { return hasTarget(segment.role); });
        if (!targeted) throw AAFStemRenderError::invalidTimeline("prepared category without output target");
        if (clip->id != edit.eventID)
            throw AAFStemRenderError::invalidTimeline("prepared event identity mismatch for " + edit.eventID);
        RenderEventState& state = states[i];
        // Assigns only the base part of the state; the fields added for rendering are filled in
        // one by one below.
        static_cast<AAFPlayedEvent&>(state) = AAFPlayedEvent::of(edit, *clip, *track->second);
        state.essence = essence->second;
        state.fileURL = *essence->second->fileURL;
        state.role = edit.role;
        for (const auto& segment : edit.categorySegments) state.categorySegments.emplace_back(segment.frame, segment.role);
    }

    std::int64_t fileBytes = 0;
    // A frame takes 8 bytes, two channels of 32-bit float. With the 668-byte header, 536870828
    // frames still fit below 2^32 bytes and one more does not. This comes before the writers are
    // made, as creating them replaces existing files.
    if (plan.outputFrames < 0 || __builtin_mul_overflow(plan.outputFrames, std::int64_t(8), &fileBytes) ||
        fileBytes + static_cast<std::int64_t>(AAFStemFile::headerBytes) >= (std::int64_t(1) << 32))
        throw AAFStemRenderError::outputFailed("output exceeds the 4 GiB WAV limit");
    AAFStemWriters created(output.fullMix, output.stems, plan.targetSampleRate, plan.timeReferenceSamples,
                           timeline.compositionName.value_or("AAF"));

    const bool routed = !prepared.categoryRouting.empty();
    // Limiter channels: the full mix, the role stems, and with routing the category stems.
    // Without routing a role that no event has is silent throughout and is left out: a
    // channel of zeros never raises the detector's reading, so the one gain is the same.
    std::array<int, 4> roleChannel{2, 4, 6, 8};
    // The mix and four role stems, two channels each. The category stems that routing adds come
    // after these.
    int detectionChannels = 10;
    if (!routed) {
        std::array<bool, 4> present{};
        for (const RenderEventState& state : states)
            if (const int index = renderRoleIndex(state.role); index >= 0) present[static_cast<std::size_t>(index)] = true;
        detectionChannels = 2;
        // Packs the roles in use without gaps. With only music and voice present the table becomes
        // 2, -1, 4, -1 and the block has 6 channels.
        for (std::size_t r = 0; r < 4; ++r) {
            roleChannel[r] = present[r] ? detectionChannels : -1;
            if (present[r]) detectionChannels += 2;
        }
    }
    const int channels = routed ? 18 : detectionChannels;
    // Shared because a write that is still stalled after a stop may outlive this call and needs
    // the writers, the limiter and the blocks.
    const auto out = std::make_shared<PieceOutput>(
        std::move(created), TruePeakLimiter(static_cast<double>(plan.targetSampleRate), channels, -1.0, 1.5, 120,
                                            detectionChannels,
                                            routed ? std::optional<TruePeakLimiter::ChannelRange>(
                                                         TruePeakLimiter::ChannelRange{2, 10})
                                                   : std::nullopt),
        routed, roleChannel);
    // Up to 18 channels are read for one gain: each on its own processor.
    out->limiter.setDetectionThreads(detectionChannels);
    AAFStemWriters& writers = out->writers;
    TruePeakLimiter& limiter = out->limiter;

    // A render shorter than a piece gets smaller buffers. The minimum of 1 keeps them from being
    // empty when there are no frames at all.
    const std::int64_t bufferFrames = std::min<std::int64_t>(pieceFrames, std::max<std::int64_t>(plan.outputFrames, 1));
    const auto stereoSize = static_cast<std::size_t>(2 * bufferFrames);
    std::vector<double> fullMix(stereoSize);
    std::array<std::vector<double>, 4> roleStems, categoryStems;
    for (auto& stem : roleStems) stem.assign(stereoSize, 0.0);
    if (routed)
        for (auto& stem : categoryStems) stem.assign(stereoSize, 0.0);
    std::vector<double> eventBuffer(stereoSize);
    std::vector<float> source(static_cast<std::size_t>(bufferFrames));
    for (auto& block : out->blocks) block.resize(static_cast<std::size_t>(bufferFrames * channels));

    StemRenderSourceReader reader(plan.targetSampleRate);
    // Indices of the events that have begun and not yet ended. nextState is the first one not yet
    // admitted.
    std::vector<std::size_t> active;
    std::size_t nextState = 0;
    // A set of ids, so a clip that occurs in several prepared events counts once.
    std::unordered_set<std::string> rendered;
    std::int64_t beyondSource = 0;
    double largestPeak = 0;
    std::int64_t framesAboveCeiling = 0;

    // Reads and sums piece [pieceStart, +pieceFrames) into `limiterBlock`.
    auto mixPiece = [&](std::int64_t pieceStart, float* limiterBlock) {
        const std::int64_t pieceEnd = std::min(plan.outputFrames, pieceStart + pieceFrames);
        const std::int64_t n = pieceEnd - pieceStart;
        std::fill(fullMix.begin(), fullMix.end(), 0.0);
        for (auto& stem : roleStems) std::fill(stem.begin(), stem.end(), 0.0);
        if (routed)
            for (auto& stem : categoryStems) std::fill(stem.begin(), stem.end(), 0.0);

        while (nextState < states.size() && states[nextState].startFrame < pieceEnd) active.push_back(nextState++);
        // Ended events are shelved before any read of this piece, so an event that begins now can
        // take over the open file of one that has just ended.
        std::erase_if(active, [&](std::size_t i) {
            if (states[i].endFrame() > pieceStart) return false;
            reader.shelve(states[i], active.size());
            states[i].release();
            return true;
        });
        // With more active events than files allowed open, each file is opened for its read and
        // closed right after, with its position saved, so one at a time is open. The loop below
        // first closes those still open from earlier pieces.
        const bool budget = active.size() > maximumOpenSources;
        if (budget) reader.clearShelf();
        if (budget)
            for (std::size_t i : active)
                if (states[i].file) {
                    states[i].resumeFramePosition = states[i].file->framePosition();
                    states[i].file.reset();
                }

        for (std::size_t i : active) {
            RenderEventState& state = states[i];
            const std::int64_t spanStart = std::max(state.startFrame, pieceStart);
            const std::int64_t spanEnd = std::min(pieceEnd, state.endFrame());
            if (spanEnd <= spanStart) continue;
            const std::int64_t frames = spanEnd - spanStart;
            // Relative to the event, while `at` further down is relative to the piece. For a piece
            // starting at 1000, an event starting at 1200 has offset 0 and at = 200; one that
            // started at 400 has offset 600 and at = 0.
            const std::int64_t offset = spanStart - state.startFrame;
            try {
                reader.read(state, offset, frames, source.data());
            } catch (...) {
                if (budget && state.file) {
                    state.resumeFramePosition = state.file->framePosition();
                    state.file.reset();
                }
                throw;
            }
            if (budget && state.file) {
                state.resumeFramePosition = state.file->framePosition();
                state.file.reset();
            }
            if (state.sawBeyondSource && !state.beyondSourceCounted) {
                state.beyondSourceCounted = true;
                ++beyondSource;
            }
            // The buffer is shared by the events, so what the previous one left must be cleared.
            // Only the part used by this span needs it.
            std::fill(eventBuffer.begin(), eventBuffer.begin() + 2 * frames, 0.0);
            AAFEventGain(state, plan).add(source.data(), offset, frames, eventBuffer.data());
            const std::int64_t at = spanStart - pieceStart;
            double* full = fullMix.data() + 2 * at;
            // The same values go into the mix and into the role stem, in double precision, which
            // is what makes the stems add up to the mix.
            for (std::int64_t s = 0; s < 2 * frames; ++s) full[s] += eventBuffer[static_cast<std::size_t>(s)];
            const int roleIndex = renderRoleIndex(state.role);
            if (roleIndex >= 0) {
                double* stem = roleStems[static_cast<std::size_t>(roleIndex)].data() + 2 * at;
                for (std::int64_t s = 0; s < 2 * frames; ++s) stem[s] += eventBuffer[static_cast<std::size_t>(s)];
                rendered.insert(state.event->id);
            }
            if (routed) routeCategories(state, plan.targetSampleRate, offset, frames, eventBuffer.data(), categoryStems, at);
        }

        double piecePeak = 0;
        for (std::int64_t f = 0; f < n; ++f) {
            float* frame = limiterBlock + f * channels;
            const auto s = static_cast<std::size_t>(2 * f);
            frame[0] = static_cast<float>(fullMix[s]);
            frame[1] = static_cast<float>(fullMix[s + 1]);
            for (int r = 0; r < 4; ++r) {
                if (const int at = roleChannel[static_cast<std::size_t>(r)]; at >= 0) {
                    frame[at] = static_cast<float>(roleStems[static_cast<std::size_t>(r)][s]);
                    frame[at + 1] = static_cast<float>(roleStems[static_cast<std::size_t>(r)][s + 1]);
                }
                if (routed) {
                    frame[10 + 2 * r] = static_cast<float>(categoryStems[static_cast<std::size_t>(r)][s]);
                    frame[11 + 2 * r] = static_cast<float>(categoryStems[static_cast<std::size_t>(r)][s + 1]);
                }
            }
            // Measured before limiting and over the mix and role stems only; the category channels
            // are not looked at.
            for (int c = 0; c < detectionChannels; ++c) piecePeak = std::max(piecePeak, static_cast<double>(std::abs(frame[c])));
        }
        largestPeak = std::max(largestPeak, piecePeak);
        // The second pass runs only for pieces that go over. It counts a frame once, however many
        // of its channels exceed the ceiling.
        if (piecePeak > kCeilingLinear)
            for (std::int64_t f = 0; f < n; ++f) {
                const float* frame = limiterBlock + f * channels;
                double framePeak = 0;
                for (int c = 0; c < detectionChannels; ++c) framePeak = std::max(framePeak, static_cast<double>(std::abs(frame[c])));
                if (framePeak > kCeilingLinear) ++framesAboveCeiling;
            }

    };

    // The current piece is limited and written on one thread for the whole render while the
    // next is read and summed here: the reads keep the heap the analysis left them (on a thread
    // of their own they took 90 MiB more at 32,000 clips). Whatever leaves the loop joins the
    // write, the job's stop heard on each wait; after a stop a write its volume holds is waited
    // for a second at most, and finishes on its own with what it uses.
    SerielleArbeit behind(1);
    // Makes an empty callback mean "not cancelled", so it can be passed to the waits.
    const std::function<bool()> cancelled = [&] { return isCancelled && isCancelled(); };
    std::size_t current = 0;
    std::int64_t writtenEnd = 0;  // the end of the piece being written
    // The blocks alternate: piece 0 uses block 0, piece 1 block 1, piece 2 block 0 again. By then
    // piece 0 has been waited for, so the mix does not overwrite a block still being written.
    for (std::int64_t pieceStart = 0; pieceStart < plan.outputFrames; pieceStart += pieceFrames, current ^= 1) {
        const std::int64_t pieceEnd = std::min(plan.outputFrames, pieceStart + pieceFrames);
        const std::int64_t n = pieceEnd - pieceStart;
        float* limiterBlock = out->blocks[current].data();
        // Lets a job stopped early end before its first piece is read.
        if (pieceStart == 0 && cancelled()) throw AAFStemRenderError::cancelled();
        // A read's failure comes after the pieces before it were written, as it did.
        std::exception_ptr mixFailure;
        try {
            mixPiece(pieceStart, limiterBlock);
        } catch (...) {
            mixFailure = std::current_exception();
        }
        if (pieceStart > 0) {
            // The piece before must be finished before this one is handed over, both to keep the
            // limiter's input in order and to free its block.
            if (!behind.warte(cancelled)) {
                behind.beende(stalledWriteBound);
                throw AAFStemRenderError::cancelled();
            }
            // Reports frames that were written, not merely mixed, and only at multiples of
            // blockFrames.
            if (progress && writtenEnd % blockFrames == 0)
                progress(static_cast<double>(writtenEnd) / static_cast<double>(plan.outputFrames));
        }
        if (mixFailure) std::rethrow_exception(mixFailure);
        if (pieceStart > 0 && cancelled()) throw AAFStemRenderError::cancelled();
        writtenEnd = pieceEnd;
        // `out` is captured by value, so the task keeps the block alive that limiterBlock points
        // into.
        behind.gib([out, limiterBlock, n] { out->limitAndWrite(limiterBlock, n); });
    }
    // The last piece has no following turn to wait for it. Without frames no task was given, so
    // there is nothing to wait for and no progress to report.
    if (plan.outputFrames > 0) {
        if (!behind.warte(cancelled)) {
            behind.beende(stalledWriteBound);
            throw AAFStemRenderError::cancelled();
        }
        if (progress) progress(1.0);
    }
    for (auto& state : states) state.release();

    // Gets the frames the limiter still holds because of its latency. It may be used here
    // directly, as the last task has ended. The tail goes through the same write, so that a very
    // short render still drops what is left of the latency.
    const std::vector<float> tail = limiter.flush();
    out->write(tail.data(), static_cast<std::int64_t>(tail.size()) / channels);
    // Holds only if the frames dropped at the start equal those gained by the flush. A mismatch
    // would mean files of the wrong length, shifted or cut.
    if (writers.framesWritten() != plan.outputFrames)
        throw AAFStemRenderError::outputFailed("frame count mismatch " + std::to_string(writers.framesWritten()) +
                                               " != " + std::to_string(plan.outputFrames));
    // The limiter's detector reads a short neighbourhood of each sample and
    // lets broadband peaks over: what was written is read back, and where a
    // file passes the ceiling every file is trimmed by one gain, so that the
    // stems still sum to the mix.
    if (isCancelled && isCancelled()) throw AAFStemRenderError::cancelled();
    // The high-precision meter reads a saturated programme up to 0.014 dB
    // under its ideal peak: the trim brings every reading the delivery margin
    // under the ceiling, as a delivery's does.
    const double writtenPeak = writers.writtenTruePeakDBTP(static_cast<double>(plan.targetSampleRate));
    const double trimDB = deliveryTrimDB(kCeilingDB, writtenPeak);
    // A trim of -0.5 dB multiplies by about 0.944. It has to come before finish, which closes the
    // files.
    if (trimDB < 0) writers.scaleWritten(static_cast<float>(std::pow(10.0, trimDB / 20)));
    writers.finish();

    AAFStemRenderResult result;
    result.plan = plan;
    result.renderedEvents = static_cast<std::int64_t>(rendered.size());
    result.skippedInaudibleEvents = prepared.skippedEvents;
    result.beyondSourceEvents = beyondSource;
    result.notes = prepared.notes;
    if (beyondSource >= 1)
        result.notes.push_back(std::to_string(beyondSource) +
                               " event(s) read beyond their source media; missing tail rendered as silence");
    if (const std::int64_t soundless = reader.soundlessSamples(); soundless > 0) {
        char note[160];
        plainSnprintf(note, sizeof note,
                      "%lld source sample(s) held no sound (NaN, infinite or far beyond full scale) and were rendered as silence",
                      static_cast<long long>(soundless));
        result.notes.push_back(note);
    }
    if (framesAboveCeiling > 0) {
        // The peak is above the ceiling here, so the logarithm is finite: a peak of 1.5 is shown
        // as +3.52 dBFS.
        char note[160];
        plainSnprintf(note, sizeof note, "safety limiter engaged: %lld frame(s) above %.1f dBTP ceiling, pre-limit peak %+.2f dBFS",
                      static_cast<long long>(framesAboveCeiling), -1.0, 20.0 * std::log10(largestPeak));
        result.notes.push_back(note);
    }
    if (trimDB < 0) {
        char note[160];
        plainSnprintf(note, sizeof note, "written files trimmed by %.2f dB to hold the %.1f dBTP ceiling", -trimDB,
                      kCeilingDB);
        result.notes.push_back(note);
    }
    // Gathered before the trim, so these describe the limited signal and not the scaled files. The
    // RMS is 0 when nothing was compared, which avoids dividing by zero.
    result.numericMaxError = static_cast<float>(out->maxError);
    result.numericRMSError = out->compared < 1 ? 0.0 : std::sqrt(out->squaredError / static_cast<double>(out->compared));
    result.numericValueCount = out->compared;
    return result;
}

}  // namespace tarvello
