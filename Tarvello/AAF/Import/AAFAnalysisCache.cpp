/*
 * Gives the analysis a media file's facts, its samples at the model's rate and computed answers,
 * and keeps them for later askers on any thread. A request for samples goes from modelRateSamples
 * through span to blocks, which hands out kept blocks and has makeBlocks make the rest; resampled
 * blocks are in turn made from decoded ones. One lock guards the maps, the age list and the
 * counters. It is held for lookups and bookkeeping only, not while a file is read, samples are
 * resampled or another thread's result is awaited.
 */
#include "Tarvello/AAF/Import/AAFAnalysisCache.h"

#include <algorithm>
#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

namespace tarvello {

namespace Features = LocalAudioFeatureExtractor;

// The lock is released while the file is opened, so two threads may read the same header; emplace
// keeps the first result and both return it. A failure stores nothing, and the next call tries
// again.
AAFAnalysisCache::Media AAFAnalysisCache::facts(const std::filesystem::path& url, std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (const auto found = media_.find(url); found != media_.end()) return found->second;
    }
    SampleReaderOptions options;
    options.stop = stop;
    SampleReader reader(url, options);
    const Media made{double(reader.sampleRate()), reader.channels(), AAFEventSemanticProbe::frameLength(reader)};
    std::lock_guard guard(lock_);
    return media_.emplace(url, made).first->second;
}

AAFAnalysisCache::Media AAFAnalysisCache::media(const std::filesystem::path& url, std::stop_token stop) {
    try {
        return facts(url, stop);
    } catch (const CancellationError&) {
        // A stop is passed on unchanged, as it says nothing about whether the media can be read.
        throw;
    } catch (const std::exception& error) {
        throw AAFStemRenderError::unreadableEssence(url.filename().string(), error.what());
    }
}

// Must have run for a file before makeBlocks does, which looks the file's entry up with at().
// Errors come through as they are, without the wrapping that media() adds.
AAFAnalysisCache::Source AAFAnalysisCache::source(const std::filesystem::path& url, std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (const auto found = sources_.find(url); found != sources_.end()) return found->second;
    }
    const Media known = facts(url, stop);
    // The last value, the signal's end, starts as the header's length; makeBlocks lowers it if
    // decoding stops sooner.
    Source made{known, std::make_shared<const Features::Resampling>(Features::modelSampleRate, known.rate), known.length};
    std::lock_guard guard(lock_);
    return sources_.emplace(url, std::move(made)).first->second;
}

// Makes the blocks `first` to `last` in one go and returns one vector for each, without storing
// them. `what` is either `decoded` or the media frame at which a resampled signal begins.
std::vector<std::vector<float>> AAFAnalysisCache::makeBlocks(const std::filesystem::path& url, const Source& source,
                                                             std::int64_t channel, std::int64_t what,
                                                             std::int64_t first, std::int64_t last,
                                                             std::stop_token stop) {
    const std::int64_t length = source.facts.length;
    std::vector<float> made;
    std::int64_t from = first * blockSamples;
    if (what == decoded) {
        // The media's frames, within what its header states.
        const std::int64_t to = std::min((last + 1) * blockSamples, length);
        // Blocks wholly past the end read nothing and come back empty.
        if (to > from) {
            SampleReaderOptions options;
            options.stop = stop;
            SampleReader reader(url, options);
            // A negative channel asks readMono for no single channel.
            made = AAFEventSemanticProbe::readMono(
                reader, from, to - from, channel < 0 ? std::nullopt : std::optional<std::int64_t>(channel), stop);
            if (std::int64_t(made.size()) < to - from) {
                // The media decodes to fewer frames than its header says.
                std::lock_guard guard(lock_);
                auto& end = sources_.at(url).end;
                // The minimum lets the end only move down, whichever order the blocks are made in.
                end = std::min(end, from + std::int64_t(made.size()));
            }
        }
    } else {
        // The media from frame `what` on, resampled: its outputs at a window's
        // start `what` + j·period lie j·period outputs on.
        const auto& resampling = *source.resampling;
        const std::int64_t to = std::min((last + 1) * blockSamples, resampling.outputLength(length - what));
        if (to > from) {
            const auto [lower, upper] = resampling.inputsFor(from, to - from);
            // The range needed can begin before the signal does. It is cut at 0, which here is
            // frame `what` of the media, and stretch is told where its first frame lies.
            const std::int64_t begin = std::max<std::int64_t>(0, lower);
            // Comes back into blocks() for the decoded signal. That goes no deeper, since decoded
            // blocks are read from the file.
            const auto frames = decodedFrames(url, source, channel, what + begin, what + std::max(begin, upper), stop);
            made = resampling.stretch(frames.data(), std::int64_t(frames.size()), begin, from, to - from);
            std::lock_guard guard(lock_);
            // Counts resampled output only; decoded samples are not added.
            samplesMade_ += std::int64_t(made.size());
        }
    }
    std::vector<std::vector<float>> blocks;
    for (std::int64_t b = first; b <= last; ++b) {
        // Both bounds are held within what was made. If B is blockSamples, 2.5 B samples for four
        // blocks give B, B, B/2 and an empty block.
        const std::int64_t lo = std::min(b * blockSamples - from, std::int64_t(made.size()));
        const std::int64_t hi = std::min(lo + blockSamples, std::int64_t(made.size()));
        blocks.emplace_back(made.begin() + lo, made.begin() + hi);
    }
    return blocks;
}

// The caller holds lock_. Marks a block as made by giving it a size, then brings the total back
// towards the bound.
void AAFAnalysisCache::keepLocked(const BlockKey& key, std::size_t bytes) {
    const auto found = blocks_.find(key);
    if (found == blocks_.end()) return;
    // A size of 0 means the block is still being made, so an empty finished block counts as 1 byte
    // and can be dropped like any other.
    found->second.bytes = std::max<std::size_t>(1, bytes);
    sampleBytes_ += found->second.bytes;
    // The least recently asked made blocks go while the bound is passed; a
    // block being made stays, and whoever holds one keeps its samples.
    for (auto it = ages_.begin(); sampleBytes_ > sampleBound_ && it != ages_.end();) {
        const auto block = blocks_.find(*it);
        // The block just made is kept even if it alone passes the bound, so sampleBytes_ can stay
        // above it.
        if (block == blocks_.end() || block->second.bytes == 0 || *it == key) {
            ++it;
            continue;
        }
        sampleBytes_ -= block->second.bytes;
        blocks_.erase(block);
        it = ages_.erase(it);
    }
}

std::vector<AAFAnalysisCache::Samples> AAFAnalysisCache::blocks(const std::filesystem::path& url, const Source& source,
                                                                std::int64_t channel, std::int64_t what,
                                                                std::int64_t first, std::int64_t last,
                                                                std::stop_token stop) {
    std::vector<std::shared_future<Samples>> futures;
    std::vector<std::int64_t> mine;
    std::map<std::int64_t, std::promise<Samples>> promises;
    {
        std::lock_guard guard(lock_);
        for (std::int64_t b = first; b <= last; ++b) {
            const BlockKey key{url, channel, what, b};
            if (const auto found = blocks_.find(key); found != blocks_.end()) {
                // Moving the entry to the back makes it the most recently asked, and splice keeps
                // the iterator stored in the block valid.
                ages_.splice(ages_.end(), ages_, found->second.age);
                futures.push_back(found->second.samples);
                continue;
            }
            auto& promise = promises[b];
            // The entry goes in with size 0 under the same lock as the lookup, so another thread
            // asking now finds this future and does not make the block again.
            Block block{promise.get_future().share(), 0, ages_.insert(ages_.end(), key)};
            futures.push_back(block.samples);
            blocks_.emplace(key, std::move(block));
            mine.push_back(b);
        }
    }
    // This asker makes the blocks nobody made or is making, a run of
    // neighbours at once, before it waits for any other's. Making a resampled
    // block waits only for decoded ones, and making those waits for nothing.
    std::size_t done = 0;
    try {
        while (done < mine.size()) {
            // Missing blocks 3, 4 and 6 give two runs, 3 to 4 and then 6, each made with one call.
            std::size_t run = done + 1;
            while (run < mine.size() && mine[run] == mine[run - 1] + 1) ++run;
            auto made = makeBlocks(url, source, channel, what, mine[done], mine[run - 1], stop);
            for (std::size_t i = done; i < run; ++i) {
                auto samples = std::make_shared<const std::vector<float>>(std::move(made[i - done]));
                const std::size_t bytes = samples->size() * sizeof(float);
                // Waiting threads can go on from here, before the block is counted. If it is
                // dropped later, the shared pointer keeps the samples for those who have it.
                promises.at(mine[i]).set_value(std::move(samples));
                std::lock_guard guard(lock_);
                keepLocked({url, channel, what, mine[i]}, bytes);
            }
            done = run;
        }
    } catch (...) {
        {
            // Failed entries leave the map before their promises get the exception, so a later
            // asker makes the blocks anew, while those already waiting receive this error.
            std::lock_guard guard(lock_);
            for (std::size_t i = done; i < mine.size(); ++i) {
                const auto found = blocks_.find({url, channel, what, mine[i]});
                if (found == blocks_.end()) continue;
                ages_.erase(found->second.age);
                blocks_.erase(found);
            }
        }
        for (std::size_t i = done; i < mine.size(); ++i) promises.at(mine[i]).set_exception(std::current_exception());
        throw;
    }
    std::vector<Samples> out;
    // The futures are in block order, so out[i] is block first + i. An error in a block made by
    // another thread is thrown here.
    for (auto& future : futures) out.push_back(future.get());
    return out;
}

// Joins pieces of blocks into one run of samples, which is shorter than `count` when the signal
// ends early.
std::vector<float> AAFAnalysisCache::span(const std::filesystem::path& url, const Source& source, std::int64_t channel,
                                          std::int64_t what, std::int64_t first, std::int64_t count,
                                          std::stop_token stop) {
    std::vector<float> out;
    if (count <= 0 || first < 0) return out;
    const std::int64_t firstBlock = first / blockSamples;
    // With blocks of B samples, a start of B - 10 and a count of 20 need blocks 0 and 1, and give
    // 10 samples from each.
    const auto held = blocks(url, source, channel, what, firstBlock, (first + count - 1) / blockSamples, stop);
    out.reserve(std::size_t(count));
    for (std::int64_t k = first; k < first + count;) {
        const auto& block = *held[std::size_t(k / blockSamples - firstBlock)];
        const std::int64_t offset = k % blockSamples;
        // A block shorter than blockSamples ends the signal: once its samples are taken, the next
        // round finds none left and stops.
        const std::int64_t n = std::min<std::int64_t>(first + count - k, std::int64_t(block.size()) - offset);
        if (n <= 0) break;  // the signal ends here
        out.insert(out.end(), block.begin() + offset, block.begin() + offset + n);
        k += n;
    }
    return out;
}

std::vector<float> AAFAnalysisCache::decodedFrames(const std::filesystem::path& url, const Source& source,
                                                   std::int64_t channel, std::int64_t lower, std::int64_t upper,
                                                   std::stop_token stop) {
    lower = std::clamp<std::int64_t>(lower, 0, source.facts.length);
    // Clamped against the new `lower`, so the count passed on is never negative.
    upper = std::clamp<std::int64_t>(upper, lower, source.facts.length);
    return span(url, source, channel, decoded, lower, upper - lower, stop);
}

AAFAnalysisCache::ModelRateSamples AAFAnalysisCache::modelRateSamples(const std::filesystem::path& url,
                                                                      std::optional<std::int64_t> channel,
                                                                      std::int64_t start, std::int64_t count,
                                                                      std::stop_token stop) {
    const Source found = source(url, stop);
    const Media& media = found.facts;
    // One channel key for one signal: a mono file's mean is its channel.
    const std::int64_t key = media.channels == 1                     ? 0
                             : channel && *channel < media.channels ? std::max<std::int64_t>(0, *channel)
                                                                    : -1;
    if (start < 0 || start >= media.length || count <= 0) return {};
    const auto mono = decodedFrames(url, found, key, start, start + count, stop);
    // Can be less than `count` near the media's end; what follows works with the frames that were
    // really there.
    const auto n = std::int64_t(mono.size());
    ModelRateSamples out;
    out.frames = n;
    if (n == 0) return out;
    const auto& resampling = *found.resampling;
    if (resampling.identity()) {
        out.samples = mono;
        return out;
    }
    const std::int64_t outputs = resampling.outputLength(n);
    const auto period = resampling.period();
    const auto [lower, upper] = resampling.interior(n);
    // Each kernel position has its own kept signal, so a period with too many positions would fill
    // the cache with signals that few windows share. A window without an interior has nothing to
    // cut from one.
    if (period.inputs == 0 || period.inputs > mostPositions || upper <= lower) {
        // The window resampled on its own, as it always was.
        out.samples = resampling.stretch(mono.data(), n, 0, 0, outputs);
        std::lock_guard guard(lock_);
        samplesMade_ += outputs;
        return out;
    }
    // Its edges resampled on their own (the window's silence around them
    // reaches them), the rest cut from the media resampled from the window's
    // kernel position.
    const std::int64_t position = start % period.inputs;
    // With a period of 3 inputs to 1 output, a start of 3001 has position 1 and offset 1000.
    // Windows at 1, 4 and 3001 thus share one signal. The division is exact, as the position is
    // taken off first.
    const std::int64_t offset = (start - position) / period.inputs * period.outputs;
    out.samples = resampling.stretch(mono.data(), n, 0, 0, lower);
    const auto middle = span(url, found, key, position, offset + lower, upper - lower, stop);
    out.samples.insert(out.samples.end(), middle.begin(), middle.end());
    const auto tail = resampling.stretch(mono.data(), n, 0, upper, outputs - upper);
    out.samples.insert(out.samples.end(), tail.begin(), tail.end());
    std::lock_guard guard(lock_);
    // Only the edges are added here; makeBlocks counts the middle when its blocks are made, so
    // reused blocks add nothing.
    samplesMade_ += lower + (outputs - upper);
    return out;
}

// The first asker for a key computes the answer and the others wait for it. `compute` must not ask
// for the same key, as it would wait for itself.
LocalSemanticAnswer AAFAnalysisCache::answer(const std::string& key, const std::function<LocalSemanticAnswer()>& compute) {
    std::promise<LocalSemanticAnswer> promise;
    std::shared_future<LocalSemanticAnswer> pending;
    {
        std::lock_guard guard(lock_);
        if (const auto found = answers_.find(key); found != answers_.end()) {
            pending = found->second;
        } else {
            answers_.emplace(key, promise.get_future().share());
        }
    }
    // Valid only if the key was found; the wait takes place without the lock, which the computing
    // thread may need.
    if (pending.valid()) return pending.get();
    try {
        LocalSemanticAnswer made = compute();
        promise.set_value(made);
        return made;
    } catch (...) {
        {
            std::lock_guard guard(lock_);
            // Removed before the exception is set, so the next asker computes again and a failure
            // is not kept.
            answers_.erase(key);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

// Drops the finished blocks; facts, resamplings and answers stay.
void AAFAnalysisCache::releaseSamples() {
    std::lock_guard guard(lock_);
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        // A block being made stays, as its maker still has to enter its size.
        if (it->second.bytes == 0) {
            ++it;
            continue;
        }
        ages_.erase(it->second.age);
        it = blocks_.erase(it);
    }
    // Exact, as the blocks left have size 0 and are added by keepLocked once made.
    sampleBytes_ = 0;
}

std::int64_t AAFAnalysisCache::samplesMade() const {
    std::lock_guard guard(lock_);
    return samplesMade_;
}

// Leaves out blocks still being made and samples that live on only with their holders.
std::size_t AAFAnalysisCache::sampleBytes() const {
    std::lock_guard guard(lock_);
    return sampleBytes_;
}

}  // namespace tarvello
