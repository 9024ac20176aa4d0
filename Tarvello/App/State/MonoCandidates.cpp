/*
 * Finds stereo files whose two channels carry the same signal, judging the samples block by block
 * and giving up at the first block that differs. For a list of files, worker threads draw indices
 * from one atomic counter and write each answer to its own slot. The slots are read only after the
 * threads have been joined, which also keeps the input order.
 */
#include "Tarvello/App/State/MonoCandidates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>

#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

// About 1.4 seconds at 48 kHz. Blocks are counted apart from the reader's chunks, so the chunk
// size does not shift their borders.
constexpr std::int64_t blockFrames = 65536;
// 100 dB below a full scale of 1.0; a block that peaks no higher counts as silent.
constexpr float silenceThreshold = 1e-5f;
// 60 dB below the block's peak.
constexpr float differenceRatio = 0.001f;

// Peak and largest channel difference of the block being filled.
struct Block {
    float peak = 0;
    float diff = 0;
    std::int64_t frames = 0;
    // Not reset by close(), because the final answer needs to know whether some block had signal.
    bool sawSignal = false;

    // False when the block's channels differ; a silent block changes nothing.
    bool close() {
        bool same = true;
        if (frames > 0 && peak > silenceThreshold) {
            // A peak of 0.5 allows a difference of up to 0.0005, so 0.0006 makes the channels
            // differ.
            if (peak * differenceRatio < diff)
                same = false;
            else
                sawSignal = true;
        }
        peak = diff = 0;
        frames = 0;
        return same;
    }
};

}  // namespace

bool isEffectivelyMono(const std::filesystem::path& url, std::stop_token stop) noexcept {
    try {
        SampleReaderOptions options;
        options.stop = stop;
        SampleReader reader(url, options);
        // A single channel is mono whatever it holds, so silence is not looked for here.
        if (reader.channels() == 1) return true;
        if (reader.channels() != 2) return false;
        // A damaged tail would end the reading in an error; stop where reading is known to work.
        const std::int64_t end = MediaInspector::verifiedReadableLength(url, -1, stop);
        Block block;
        std::int64_t position = 0;
        while (position < end) {
            if (stop.stop_requested()) return false;
            auto chunk = reader.nextChunk();
            // The reader may end before `end`; what was read up to then is judged.
            if (!chunk || chunk->frames == 0) break;
            const std::int64_t take = std::min(chunk->frames, end - position);
            const float* samples = chunk->samples.data();
            std::int64_t done = 0;
            while (done < take) {
                // A chunk of 100000 frames fills one block with 65536 and leaves 34464 in the
                // next, which then takes at most 31072 from the following chunk.
                const std::int64_t n = std::min(take - done, blockFrames - block.frames);
                float peak = block.peak;
                float diff = block.diff;
                for (const float* s = samples + 2 * done; s != samples + 2 * (done + n); s += 2) {
                    peak = std::max(peak, std::max(std::fabs(s[0]), std::fabs(s[1])));
                    diff = std::max(diff, std::fabs(s[0] - s[1]));
                }
                block.peak = peak;
                block.diff = diff;
                block.frames += n;
                done += n;
                if (block.frames == blockFrames) {
                    if (!block.close()) return false;
                    if (stop.stop_requested()) return false;
                }
            }
            position += take;
        }
        // Judges the last, partly filled block. If the reading ended on a block border it is empty
        // and close() gives true.
        if (!block.close()) return false;
        return block.sawSignal;
    } catch (...) {
        return false;
    }
}

std::vector<std::filesystem::path> checkMonoCandidates(const std::vector<std::filesystem::path>& urls,
                                                       int maxConcurrent, std::stop_token stop,
                                                       const MonoCheck& check) {
    // Has to precede the cast below, where a negative count would turn into a huge one.
    if (maxConcurrent < 1 || urls.empty()) return {};
    const MonoCheck standard = [](const std::filesystem::path& url, std::stop_token token) {
        return isEffectivelyMono(url, token);
    };
    // The threads share this one callable, so a `check` passed in must stand concurrent calls.
    const MonoCheck& run = check ? check : standard;
    // Bytes instead of vector<bool>, whose packed bits would make writes to neighbouring slots a
    // data race.
    std::vector<char> mono(urls.size(), 0);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < urls.size(); i = next++) {
            // An exception leaving a thread's function would end the program, so a failing check
            // counts as not mono.
            try {
                mono[i] = run(urls[i], stop) ? 1 : 0;
            } catch (...) {
                mono[i] = 0;
            }
        }
    };
    {
        // The threads are joined when this scope ends, before `mono` is read.
        std::vector<std::jthread> workers;
        const std::size_t count = std::min(static_cast<std::size_t>(maxConcurrent), urls.size());
        for (std::size_t i = 0; i < count; ++i) {
            try {
                workers.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // fewer threads still drain the list
            }
        }
        // If not even one thread could be started, the calling thread does the whole list.
        if (workers.empty()) worker();
    }
    std::vector<std::filesystem::path> found;
    for (std::size_t i = 0; i < urls.size(); ++i)
        if (mono[i]) found.push_back(urls[i]);
    return found;
}

}  // namespace tarvello
