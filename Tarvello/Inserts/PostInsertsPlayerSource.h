#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tarvello {

// What the player auditions: the file sent through the insert chain, and a
// file added after it without the chain.
struct PostInsertsPlayerAuditionInput {
    std::filesystem::path mainURL;
    std::optional<std::filesystem::path> dryURL;
    double duration = 0;  // seconds
    double sampleRate = 0;
    int channels = 0;
    // The temporary folder holding the input's audio; the player removes it.
    std::optional<std::filesystem::path> directory;

    // A new "PostInsertsPlayerAudition-<UUID>" folder in the temporary work
    // folder. Throws the file system's error.
    static std::filesystem::path makeDirectory();
};

// The player's overview waveform: one peak magnitude per bin.
struct PostInsertsPlayerSourceWaveform {
    std::vector<float> peaks;
    double duration = 0;  // seconds

    // Raises the bins that the block's frames fall into to the block's largest
    // magnitudes; `totalFrames` and `channels` are those of the whole source.
    // A non-finite magnitude leaves its bin alone. Never fails.
    static void fold(std::vector<float>& peaks, std::span<const float> block, std::int64_t firstFrame,
                     std::int64_t totalFrames, int channels);
};

}  // namespace tarvello
