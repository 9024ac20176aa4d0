#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "Tarvello/StackSum/StackSumRenderer.h"

namespace tarvello::StackSumRenderer {

// A whole stack in memory in one format: the main track first, then the
// additional tracks in stack order.
struct PreparedStack {
    std::vector<StackTrack> tracks;
    int channels = 1;
    double sampleRate = 0;
    // Samples of the sources (folded or decoded) that were no number or infinite, now silence.
    std::int64_t nichtEndlichErsetzt = 0;
};

// Decodes or conforms running at once: 2 under 8 processors, a quarter of
// them under 16, else 4.
std::size_t concurrencyLimit(std::int64_t activeProcessors);

// The active processors as the system facts tell them.
std::int64_t activeProcessorCount();

// Runs work(i) for every index on up to `limit` worker threads, in index
// order. The first failure (in order of completion) stops new work, waits for
// the running ones and is rethrown.
void forEachConcurrently(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& work);

// The results of `transform` over `items`, in input order, with the limit of
// the machine's active processors.
template <typename In, typename Transform>
auto concurrentMap(const std::vector<In>& items, Transform transform) {
    using Out = decltype(transform(items.front()));
    std::vector<std::optional<Out>> slots(items.size());
    forEachConcurrently(items.size(), concurrencyLimit(activeProcessorCount()),
                        [&](std::size_t i) { slots[i].emplace(transform(items[i])); });
    std::vector<Out> out;
    out.reserve(items.size());
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}
// Conforms every track to the first main track's rate and the stack's channel
// count. StackSumConformError::unsupportedChannelCount for a track of more
// than two channels.
PreparedStack conformStack(std::vector<DecodedTrack> tracks);

// Folds sources of three or more channels to stereo work files, decodes all
// sources and conforms them; the work files are gone when it returns or throws.
PreparedStack prepareDownmixStage(const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
                                  std::stop_token stop = {});
// The same for a main track that exists only in memory.
PreparedStack prepareAdditionalStage(const DecodedTrack& main, const std::vector<std::filesystem::path>& additional,
                                     std::stop_token stop = {});

// Removes each file; failures are ignored.
void removeTemporaryFiles(const std::vector<std::filesystem::path>& files);

}  // namespace tarvello::StackSumRenderer
