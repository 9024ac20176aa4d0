/*
 * Runs audio from a source reader through a helper that hosts the units, mixes in a second source,
 * converts the rate and applies the limiter, one block per render call. The data goes from
 * pullSource into the port's input, through renderSourceBlock into block_, then directly or by way
 * of converted_ into output_. The port carries the positions, the loop and the first source error
 * from one block to the next. helperMutex_ serialises the renders, resets, control requests and
 * timing reads, and the helper's turn is taken inside it. Requests go to the helper only after its
 * block mode has ended, and the next rendered block starts that mode again. Two factories build a
 * lane, over a new helper or over one that is already loaded.
 */
#include "Tarvello/Inserts/InsertRenderLane.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>
#include <soxr.h>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {

namespace {

// Room in source frames for one read. The lane asks for at most maxFrames (512) at a time, so the
// size check in InsertSourceReader::read passes.
constexpr std::int64_t laneSourceCapacity = 8192;

std::int64_t laneRound(double value) { return std::int64_t(std::llround(value)); }

// Positions below the loop's end come back unchanged, even those before its start. With a loop of
// 100 to 300, position 650 gives 100 + 550 % 200 = 250. An empty loop would divide by zero, which
// is why render drops such loops first.
std::int64_t wrapIntoLoop(std::int64_t position, const std::optional<InsertSourceRange>& loop) {
    if (!loop || position < loop->upper) return position;
    return loop->lower + (position - loop->lower) % (loop->upper - loop->lower);
}

}  // namespace

InsertSourceReader::InsertSourceReader(const std::filesystem::path& file)
    : file_(std::make_unique<InsertsInputFile>(file, std::stop_token{}, InsertsInputFile::NonFinite::silenced)) {
    channels_ = file_->channels();
    sampleRate_ = file_->sampleRate();
    length_ = file_->lengthFrames();
}

InsertSourceReader::~InsertSourceReader() = default;

void InsertSourceReader::read(std::vector<std::vector<float>>& destination, std::int64_t position, std::int64_t count,
                              const std::optional<InsertSourceRange>& loop) {
    // Everything starts as silence, so the code below can simply skip frames before the file,
    // frames past its end and channels the file does not have.
    for (auto& channel : destination) {
        if (std::int64_t(channel.size()) < count) throw AudioExportError::cannotCreateReader();
        std::fill_n(channel.begin(), count, 0.0f);
    }
    // The fade length in frames: 5 ms, but no more than a quarter of the loop. At 48000 Hz that is
    // 240, or 100 for a loop of 400 frames. The minimum of 2 keeps the divisor edge - 1 below from
    // being zero.
    std::int64_t edge = 2;
    if (loop) edge = std::max<std::int64_t>(2, std::min((loop->upper - loop->lower) / 4, laneRound(sampleRate_ * 0.005)));
    std::int64_t h = 0;
    while (h < count) {
        const auto m = wrapIntoLoop(position + h, loop);
        // Skips the lead-in before the file's first frame. Position -100 with a count of 512
        // leaves 100 zeros and goes on from file frame 0.
        if (m < 0) {
            h += std::min(-m, count - h);
            continue;
        }
        if (m >= length_) break;
        // A chunk stops at the loop's end so that the next turn wraps. With a loop of 0 to 1000,
        // 512 frames from 900 are read as 100 frames, then 412 from frame 0.
        const auto bound = loop ? std::min(length_, loop->upper) : length_;
        const auto chunk = std::min(count - h, bound - m);
        if (chunk < 1) break;
        // Blocks that follow one another need no seek; only a wrap, a rewind or a new origin moves
        // the file.
        if (file_->position() != m) file_->seek(m);
        const auto samples = file_->read(chunk);
        if (std::int64_t(samples.size()) < chunk * channels_) throw AudioExportError::cannotCreateReader();
        for (std::size_t c = 0; c < destination.size() && c < std::size_t(channels_); ++c)
            for (std::int64_t i = 0; i < chunk; ++i) {
                float gain = 1.0f;
                if (loop) {
                    // The gain depends on k, the distance to the nearer loop edge. With an edge of
                    // 240 it is 0 at k = 0 and reaches 1 at k = 239. Frames before the loop's
                    // start have a negative distance, held at 0, and come out silent.
                    const auto d = (m + i) - loop->lower;
                    const auto t = (loop->upper - 1) - (m + i);
                    const auto k = std::min(t, d);
                    if (k < edge)
                        gain = float(0.5 - 0.5 * std::cos(double(std::max<std::int64_t>(k, 0)) * std::numbers::pi /
                                                          double(edge - 1)));
                }
                destination[c][std::size_t(h + i)] = gain * samples[std::size_t(i * channels_) + c];
            }
        h += chunk;
    }
}

// Also true when the block ends exactly on the loop's end. With a loop of 0 to 1000, position 1500
// wraps to 500, and 500 + 512 reaches 1000.
bool InsertRenderPort::reachesLoopEnd(std::int64_t position, std::int64_t count,
                                      const std::optional<InsertSourceRange>& loop) {
    if (!loop) return false;
    return wrapIntoLoop(position, loop) + count >= loop->upper;
}

InsertRenderLane::InsertRenderLane(std::shared_ptr<InsertsRenderHelper> helper, std::vector<InsertsHostedUnit> units,
                                   std::shared_ptr<AudioUnitHostTimeline> timeline, std::uint32_t channels,
                                   double sourceRate, double renderRate, std::shared_ptr<InsertLaneLimiter> limiter,
                                   std::shared_ptr<PostInsertsPlayerMetering> laneMeter)
    : helper_(std::move(helper)),
      units_(std::move(units)),
      timeline_(std::move(timeline)),
      channels_(channels),
      sourceRate_(sourceRate),
      renderRate_(renderRate),
      limiter_(std::move(limiter)),
      laneMeter_(std::move(laneMeter)) {
    // Written as !(rate > 0) so that a NaN rate is refused along with zero and negative ones.
    if (channels < 1 || channels > 2 || !(sourceRate > 0) || !(renderRate > 0) || (!units_.empty() && !helper_))
        throw InsertsHostError::formatUnsupported();
    if (helper_ && (helper_->channels() != channels || helper_->maxFrames() < maxFrames))
        throw InsertsHostError::formatUnsupported();
    output_.assign(channels, std::vector<float>(maxFrames, 0.0f));
    block_.assign(channels, std::vector<float>(maxFrames, 0.0f));
    port_.input.assign(channels, std::vector<float>(laneSourceCapacity, 0.0f));
    port_.extraPCM.assign(channels, std::vector<float>(laneSourceCapacity, 0.0f));
    // A null converter_ means that both rates are equal, and render then copies its blocks
    // straight through.
    if (sourceRate_ != renderRate_) {
        soxr_error_t error = nullptr;
        const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const auto quality = soxr_quality_spec(SOXR_HQ, 0);
        converter_ = soxr_create(sourceRate_, renderRate_, channels, &error, &io, &quality, nullptr);
        if (!converter_ || error) throw InsertsHostError::formatUnsupported();
        interleavedIn_.resize(std::size_t(maxFrames) * channels);
        // Room in frames for what one source block converts to, plus two blocks for frames left
        // waiting and for uneven output. From 44100 to 48000 Hz this is 558 + 1024 = 1582.
        const auto most = std::size_t(std::ceil(double(maxFrames) * renderRate_ / sourceRate_)) + 2 * maxFrames;
        converted_.resize(most * channels);
    }
    if (!units_.empty()) lastUnitName_ = units_.back().name;
    if (helper_) {
        // The helper may come from another lane that left it in block mode, so that mode is ended
        // before the request, with the turn held throughout.
        const auto turn = helper_->turn();
        if (helper_->inBlocks()) helper_->endBlocks();
        helper_->call({{"op", "activate"}}, insertsHelperLimits().call);
    }
    refreshLatency();
    // Reports made before this lane rendered (a reused helper's) are not news.
    if (helper_) {
        // Taken after refreshLatency, so that changes counted during activation or the probe do
        // not call an observer at the first render.
        seenLatencyChanges_ = helper_->latencyChanges();
        for (const auto& unit : units_)
            seenUnitLatencyChanges_.push_back(helper_->unitLatencyChanges(unit.index).value_or(0));
    }
}

// The helper may outlive this lane in another one, so it is handed back out of block mode. Errors
// are swallowed because an exception leaving a destructor would end the process.
InsertRenderLane::~InsertRenderLane() {
    if (helper_) {
        const auto turn = helper_->turn();
        try {
            if (helper_->inBlocks()) helper_->endBlocks();
        } catch (...) {
        }
    }
    if (converter_) soxr_delete(converter_);
}

void InsertRenderLane::refreshLatency() { readTiming("probe"); }

void InsertRenderLane::refreshTiming() { readTiming("latencies"); }

nlohmann::json InsertRenderLane::control(const nlohmann::json& request) {
    if (!helper_) throw InsertsHostError::formatUnsupported();
    // Waits for a render in progress, so a request falls between blocks and never inside one.
    std::lock_guard lock(helperMutex_);
    const auto turn = helper_->turn();
    if (helper_->inBlocks()) helper_->endBlocks();
    return helper_->call(request, insertsHelperLimits().call);
}

// The lane keeps only a weak reference, so dropping the returned token ends the observation. Dead
// entries are cleared at the next registration.
std::shared_ptr<void> InsertRenderLane::observeLatency(std::size_t index, std::function<void()> handler) {
    auto token = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(observersMutex_);
    std::erase_if(latencyObservers_, [](const auto& observer) { return observer.second.expired(); });
    latencyObservers_.emplace_back(index, token);
    return token;
}

// Runs inside renderSourceBlock, with helperMutex_ and the helper's turn held. The total count is
// compared first, so a block without news costs one comparison.
void InsertRenderLane::noteLatencyReports() {
    if (helper_->latencyChanges() == seenLatencyChanges_) return;
    seenLatencyChanges_ = helper_->latencyChanges();
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const auto index = units_[i].index;
        const auto count = helper_->unitLatencyChanges(index);
        if (seenUnitLatencyChanges_.size() <= i) seenUnitLatencyChanges_.resize(i + 1, 0);
        // Units past those the block reports one by one count as moved with any of them.
        if (!count || *count != seenUnitLatencyChanges_[i]) moved.push_back(i);
        if (count) seenUnitLatencyChanges_[i] = *count;
    }
    // The handlers are gathered under the lock but called after it is released, so a handler may
    // register another observer. The shared pointers keep each one alive during its call, even if
    // its token is dropped meanwhile.
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [index, observer] : latencyObservers_)
            if (std::find(moved.begin(), moved.end(), index) != moved.end())
                if (auto handler = observer.lock()) handlers.push_back(std::move(handler));
    }
    // render still holds helperMutex_ here and that mutex is not recursive, so a handler must not
    // call render, reset, control, refreshLatency or refreshTiming on this lane.
    for (const auto& handler : handlers) (*handler)();
}

void InsertRenderLane::readTiming(const char* op) {
    std::lock_guard lock(helperMutex_);
    std::vector<double> latencies, tails;
    std::vector<std::string> names;
    if (helper_ && !units_.empty()) {
        const auto turn = helper_->turn();
        if (helper_->inBlocks()) helper_->endBlocks();
        const auto probed = helper_->call({{"op", op}}, insertsHelperLimits().call);
        const auto all = answerList(probed, "latencies");
        // A helper shared with another lane holds exactly this lane's units, in order.
        if (all.size() != units_.size()) throw InsertsHostError::formatUnsupported();
        for (const auto& unit : units_) {
            if (unit.index >= all.size()) throw InsertsHostError::formatUnsupported();
            // The helper answers in source frames, and the division makes seconds: 480 frames at
            // 48000 Hz are 0.01 s.
            latencies.push_back(all[unit.index].get<double>() / sourceRate_);
            names.push_back(unit.name);
        }
    }
    const auto total = chainLatencyAndTail(latencies, tails, names, sourceRate_);
    double seconds = 0;
    for (double latency : latencies) seconds += latency;
    // The units differ: this value is in source frames, while the latency and tail below are in
    // render frames. With 0.01 s in the chain, 0.002 s in the limiter and a render rate of 44100
    // Hz, reportedLatency is 529.2.
    reportedVendorSourceLatency.store(total.latencyFrames);
    reportedLatency.store((std::max(0.0, seconds) + (limiter_ ? limiter_->latencySeconds() : 0.0)) * renderRate_);
    reportedTail.store(laneRound(double(total.tailFrames) / sourceRate_ * renderRate_));
    // The limiter's latency is left out because the second source joins before the limiter, which
    // then delays both signals alike.
    port_.vendorDelay.store(total.latencyFrames);
}

// The count is added, so a negative one moves both positions back: -480 at a render rate of 48000
// Hz is -441 source frames at 44100 Hz.
void InsertRenderLane::rewind(std::int64_t renderFrames) {
    const auto frames = laneRound(sourceRate_ * double(renderFrames) / renderRate_);
    port_.mainPosition += frames;
    port_.extraPosition += frames;
}

// Each bound is rounded by itself, so a very short range can come out empty.
InsertSourceRange InsertRenderLane::sourceRange(const InsertSourceRange& range) const {
    return {laneRound(sourceRate_ * double(range.lower) / renderRate_),
            laneRound(sourceRate_ * double(range.upper) / renderRate_)};
}

void InsertRenderLane::reset() {
    std::lock_guard lock(helperMutex_);
    if (helper_ && !units_.empty()) {
        const auto turn = helper_->turn();
        if (helper_->inBlocks()) helper_->endBlocks();
        helper_->call({{"op", "reset"}}, insertsHelperLimits().call);
    }
    // The limiter and the converter hold audio from earlier blocks, which would otherwise sound at
    // the start of the next programme.
    if (limiter_) limiter_->reset();
    if (converter_) soxr_clear(converter_);
    convertedFrames_ = 0;
    // A main position of 0 also makes pullSource mark the transport as changed with the next
    // block.
    port_.mainPosition = 0;
    port_.extraPosition = 0;
    port_.failure = nullptr;
    programme_ = {};
    programmeLength_ = -1;
    programmeInOrder_ = true;
}

std::optional<InsertRenderLane::HeardProgramme> InsertRenderLane::heardProgramme() const {
    // Before anything is read the length is -1 and the frame count 0, so the two differ and there
    // is no result.
    if (!programmeInOrder_ || programme_.frames() != programmeLength_) return std::nullopt;
    return HeardProgramme{programme_.value(), programme_.frames()};
}

void InsertRenderLane::pullSource(std::uint32_t frames) {
    auto& port = port_;
    // Without a main source the block is silent and the main position stands still.
    if (!port.main) {
        for (auto& channel : port.input) std::fill_n(channel.begin(), frames, 0.0f);
        return;
    }
    const auto position = port.origin + port.mainPosition;
    try {
        port.main->read(port.input, position, frames, port.loop);
    } catch (...) {
        // Only the first error is kept. The block goes on with silence, and render throws the
        // stored error once the block is finished.
        if (!port.failure) port.failure = std::current_exception();
        for (auto& channel : port.input) std::fill_n(channel.begin(), frames, 0.0f);
        programmeInOrder_ = false;
        return;
    }
    // What the chain hears of the programme, for the tail's owner: frames
    // read again after a rewind were heard already.
    if (port.loop || position > programme_.frames() ||
        (programmeLength_ >= 0 && programmeLength_ != port.main->length())) {
        programmeInOrder_ = false;
    } else if (programmeInOrder_) {
        programmeLength_ = port.main->length();
        // Only new frames are added. With 1000 digested, a block of 512 from position 900 skips
        // 100 and adds 412. After a longer rewind the count is negative and nothing is added; near
        // the end it stops at the file's length.
        const std::int64_t from = programme_.frames() - position;
        const std::int64_t count = std::min<std::int64_t>(frames, port.main->length() - position) - from;
        if (count > 0) {
            std::vector<const float*> heard;
            for (const auto& channel : port.input) heard.push_back(channel.data() + from);
            programme_.add(heard, count);
        }
    }
    if (timeline_) {
        auto* timing = timeline_->timing();
        // A tempo or time signature set since the last block is news for the
        // units too: the transport below would otherwise clear its mark unsent.
        const bool retimed = hostTimingTempo(timing) != toldTempo_ || hostTimingNumerator(timing) != toldNumerator_ ||
                             hostTimingDenominator(timing) != toldDenominator_;
        toldTempo_ = hostTimingTempo(timing);
        toldNumerator_ = hostTimingNumerator(timing);
        toldDenominator_ = hostTimingDenominator(timing);
        const bool changed =
            retimed || port.mainPosition == 0 || InsertRenderPort::reachesLoopEnd(position, frames, port.loop);
        hostTimingSetTransport(timing, 1, changed, false, double(wrapIntoLoop(position, port.loop)));
    }
    // The position runs on without wrapping; the loop is applied where it is used. After a failed
    // read this line is not reached.
    port.mainPosition += frames;
}

void InsertRenderLane::renderSourceBlock(std::uint32_t frames) {
    pullSource(frames);
    if (helper_ && !units_.empty()) {
        const auto turn = helper_->turn();
        for (std::uint32_t c = 0; c < channels_; ++c) std::copy_n(port_.input[c].begin(), frames, helper_->input(c));
        // Block mode stays on from block to block and has to be started again only after a request
        // has ended it.
        if (!helper_->inBlocks()) helper_->beginBlocks();
        const auto result =
            helper_->renderBlock(frames, timeline_ ? timeline_->timing() : nullptr, insertsHelperLimits().block);
        if (result != InsertsRenderHelper::BlockResult::done)
            throw InsertsHostError::renderFailed(
                "Audio Unit render: " + std::to_string(int(result)) + ", " +
                (result == InsertsRenderHelper::BlockResult::timedOut ? std::string("-1") : helper_->endDescription()));
        for (std::uint32_t c = 0; c < channels_; ++c) std::copy_n(helper_->output(c), frames, block_[c].begin());
        noteLatencyReports();
    } else {
        for (std::uint32_t c = 0; c < channels_; ++c) std::copy_n(port_.input[c].begin(), frames, block_[c].begin());
    }
    // The second file does not pass through the chain: it is held back by the
    // chain's latency so that it meets the processed signal in time.
    if (port_.extra) {
        // With a delay of 256 and an origin of 0, the first 512 frames are read from -256: 256
        // frames of silence, then the file's first 256. An error here is stored, and the block
        // keeps the chain's signal.
        try {
            port_.extra->read(port_.extraPCM, port_.origin + port_.extraPosition - port_.vendorDelay.load(), frames,
                              port_.loop);
            for (std::uint32_t c = 0; c < channels_; ++c)
                for (std::uint32_t i = 0; i < frames; ++i) block_[c][i] += port_.extraPCM[c][i];
        } catch (...) {
            if (!port_.failure) port_.failure = std::current_exception();
        }
    }
    // Advances even without a second source, so one that is given later starts at the current time
    // and not at its beginning.
    port_.extraPosition += frames;
}

const std::vector<std::vector<float>>& InsertRenderLane::render(InsertSourceReader* main, InsertSourceReader* extra,
                                                                std::uint32_t count, std::int64_t origin,
                                                                const std::optional<InsertSourceRange>& loop) {
    if (count < 1 || count > maxFrames) throw AudioExportError::cannotCreateReader();
    std::lock_guard lock(helperMutex_);
    port_.main = main;
    port_.extra = extra;
    port_.origin = laneRound(sourceRate_ * double(origin) / renderRate_);
    port_.loop = loop ? std::optional(sourceRange(*loop)) : std::nullopt;
    // Rounding can close a short loop: 100 to 101 at a render rate of 96000 Hz becomes 46 to 46 at
    // 44100 Hz. Such a loop is ignored, which keeps wrapIntoLoop from dividing by zero.
    if (port_.loop && port_.loop->upper <= port_.loop->lower) port_.loop.reset();
    // Read before the block is rendered, so a change of generation during the rendering shows only
    // with a later render.
    renderedParameterGeneration = parameterGeneration.load(std::memory_order_acquire);

    if (!converter_) {
        renderSourceBlock(count);
        for (std::uint32_t c = 0; c < channels_; ++c) std::copy_n(block_[c].begin(), count, output_[c].begin());
    } else {
        // The converter may hold frames back at first, so full source blocks are fed until enough
        // have come out. The source positions therefore run ahead of the frames handed out.
        while (convertedFrames_ < count) {
            renderSourceBlock(maxFrames);
            for (std::uint32_t i = 0; i < maxFrames; ++i)
                for (std::uint32_t c = 0; c < channels_; ++c) interleavedIn_[std::size_t(i) * channels_ + c] = block_[c][i];
            std::size_t used = 0, made = 0;
            const auto room = converted_.size() / channels_ - convertedFrames_;
            if (soxr_process(converter_, interleavedIn_.data(), maxFrames, &used,
                             converted_.data() + convertedFrames_ * channels_, room, &made))
                throw InsertsHostError::renderFailed("Audio Unit render: 0, -1");
            convertedFrames_ += made;
        }
        for (std::uint32_t i = 0; i < count; ++i)
            for (std::uint32_t c = 0; c < channels_; ++c) output_[c][i] = converted_[std::size_t(i) * channels_ + c];
        // Moves the waiting frames to the front for the next call: of 558 converted frames, 46
        // stay after 512 are taken. The copy goes towards the front, so the overlap does no harm.
        std::copy(converted_.begin() + std::ptrdiff_t(count * channels_),
                  converted_.begin() + std::ptrdiff_t(convertedFrames_ * channels_), converted_.begin());
        convertedFrames_ -= count;
    }
    if (limiter_) limiter_->process(output_, count);
    // The failure is not cleared here, so each later render throws it again until reset.
    if (port_.failure) std::rethrow_exception(port_.failure);
    // Checked last, so bad samples from the units, the second source or the limiter are all
    // caught, under the name of the chain's last unit.
    for (const auto& channel : output_)
        if (!std::all_of(channel.begin(), channel.begin() + count, [](float x) { return std::isfinite(x); }))
            throw InsertsHostError::invalidSamples(lastUnitName_.empty() ? "Inserts" : lastUnitName_);
    return output_;
}

std::shared_ptr<InsertRenderLane> makeInsertRenderLane(const std::vector<AudioEffectSlotConfig>& activeSlots,
                                                       std::uint32_t channels, double sourceRate, double renderRate,
                                                       std::shared_ptr<InsertLaneLimiter> limiter,
                                                       std::shared_ptr<PostInsertsPlayerMetering> laneMeter,
                                                       std::stop_token stop) {
    if (channels < 1 || channels > 2) throw InsertsHostError::formatUnsupported();
    auto timeline = std::make_shared<AudioUnitHostTimeline>(AudioUnitHostTimingSettings::current(), true, sourceRate);
    std::shared_ptr<InsertsRenderHelper> helper;
    std::vector<InsertsHostedUnit> units;
    throwIfCancelled(stop);
    // A cancelled load kills the helper; that is the cancellation, not a failure.
    if (!activeSlots.empty()) try {
        helper = std::make_shared<InsertsRenderHelper>(sourceRate, channels, InsertRenderLane::maxFrames, stop);
        for (const auto& slot : activeSlots) {
            throwIfCancelled(stop);
            if (!slot.component) throw InsertsHostError::instantiationFailed(slot.name);
            auto unit = instantiate(*helper, *slot.component, slot.name, insertsHelperLimits().instantiation, stop);
            throwIfCancelled(stop);
            // The index is the unit's place in the chain, and readTiming uses it to find the
            // unit's latency in the helper's answer.
            unit.index = units.size();
            configureInsertUnit(unit, slot.name, channels, *timeline, InsertRenderLane::maxFrames);
            unit.contextName = "Tarvello Inserts — " + slot.name;
            restoreAudioUnitState(slot.stateData, unit, slot.name);
            units.push_back(std::move(unit));
        }
    } catch (...) {
        // Whatever error the stopped helper caused, the caller sees a cancellation once a stop was
        // requested.
        if (stop.stop_requested()) throw CancellationError();
        throw;
    }
    auto lane = std::make_shared<InsertRenderLane>(std::move(helper), std::move(units), std::move(timeline), channels,
                                                   sourceRate, renderRate, std::move(limiter), std::move(laneMeter));
    // There is one unit per slot in the same order, so i fits both lists. The bindings point into
    // the lane's own vector, which is not changed after construction, and must not be used after
    // the lane is gone.
    for (std::size_t i = 0; i < lane->units().size(); ++i)
        lane->bindings.push_back({activeSlots[i].id, *activeSlots[i].component, &lane->units()[i], activeSlots[i].name});
    return lane;
}

std::shared_ptr<InsertRenderLane> makeInsertRenderLaneOver(const std::vector<AudioUnitLiveRenderBinding>& bindings,
                                                       std::uint32_t channels, double sourceRate, double renderRate,
                                                       std::shared_ptr<InsertLaneLimiter> limiter,
                                                       std::shared_ptr<PostInsertsPlayerMetering> laneMeter) {
    if (channels < 1 || channels > 2) throw InsertsHostError::formatUnsupported();
    auto timeline = std::make_shared<AudioUnitHostTimeline>(AudioUnitHostTimingSettings::current(), true, sourceRate);
    std::shared_ptr<InsertsRenderHelper> helper;
    std::vector<InsertsHostedUnit> units;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto& binding = bindings[i];
        // The units must be one helper's whole chain, in its order, at this
        // format: the helper renders all it holds, at the rate it started with.
        if (!binding.unit || !binding.unit->helper || binding.unit->index != i)
            throw InsertsHostError::formatUnsupported();
        // Turns the unit's plain reference into shared ownership, so the helper lives as long as
        // this lane. It fails if no shared owner is left.
        auto owner = binding.unit->helper->weak_from_this().lock();
        if (!owner || (helper && owner != helper) || owner->channels() != channels || owner->sampleRate() != sourceRate)
            throw InsertsHostError::formatUnsupported();
        helper = std::move(owner);
        // The unit is copied and configured with this lane's own timeline.
        auto unit = *binding.unit;
        configureInsertUnit(unit, binding.name, channels, *timeline, InsertRenderLane::maxFrames);
        units.push_back(std::move(unit));
    }
    // A list that leaves out the chain's last units passes the loop above, but the constructor's
    // latency probe finds more latencies than units and throws.
    auto lane = std::make_shared<InsertRenderLane>(std::move(helper), std::move(units), std::move(timeline), channels,
                                                   sourceRate, renderRate, std::move(limiter), std::move(laneMeter));
    for (std::size_t i = 0; i < lane->units().size(); ++i)
        lane->bindings.push_back({bindings[i].slotID, bindings[i].component, &lane->units()[i], bindings[i].name});
    return lane;
}

}  // namespace tarvello
