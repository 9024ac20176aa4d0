#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

// Effectively mono stereo files: two channels that carry the same signal.
// Knows nothing of the application state; blocking, run it off the main thread.
namespace tarvello {

// Whether the file is mono, or stereo with channels that differ in no
// non-silent block by more than 60 dB below the block's peak. Reads float PCM
// up to the verified readable length and stops at the first block that
// differs. Every failure, and a stop, gives false; a file silent throughout is
// not mono.
bool isEffectivelyMono(const std::filesystem::path& url, std::stop_token stop = {}) noexcept;

using MonoCheck = std::function<bool(const std::filesystem::path&, std::stop_token)>;

// Runs `check` over the URLs on at most `maxConcurrent` threads, the next file
// starting as soon as one ends; the URLs that gave true, in input order. None
// start with `maxConcurrent` below 1.
std::vector<std::filesystem::path> checkMonoCandidates(const std::vector<std::filesystem::path>& urls,
                                                       int maxConcurrent, std::stop_token stop = {},
                                                       const MonoCheck& check = {});

}  // namespace tarvello
