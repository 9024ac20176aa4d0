#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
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

    // Builds the input of a stack (the main file with additional tracks); the
    // stem-sum renderer, handed in by its caller.
    using StackInputBuilder = std::function<PostInsertsPlayerAuditionInput(
        const std::filesystem::path& main, const std::vector<std::filesystem::path>& additional,
        bool effectsMainOnly, std::stop_token stop)>;
    // The input for a file: passed through with up to two channels, a 5.1 or
    // 7.1 file downmixed to stereo in a folder of its own; a stack through
    // `stack`. Throws AudioExportError::noAudioTrack for empty audio, the
    // pre-stage's and the files' errors and CancellationError; nothing it made survives a failure.
    static PostInsertsPlayerAuditionInput prepare(const std::filesystem::path& main,
                                                  const std::vector<std::filesystem::path>& additional,
                                                  bool effectsMainOnly, const StackInputBuilder& stack,
                                                  std::stop_token stop = {});
    // Removes the input's own folder; never the user's files. Throws the file system's error.
    void cleanUp() const;
};

class InsertsInputFile;

// A passage of the source, seconds: the loop plays from start to end.
struct PostInsertsPlayerLoopRegion {
    double start = 0;
    double end = 0;
    friend bool operator==(const PostInsertsPlayerLoopRegion&, const PostInsertsPlayerLoopRegion&) = default;

    // Moves both edges to nearby quiet zero crossings of the file, so that the
    // jump back to the start does not click. Throws
    // AudioExportError::noAudioTrack for an unusable file or a passage under
    // 20 ms, and the file's read errors.
    static PostInsertsPlayerLoopRegion snap(double start, double end, InsertsInputFile& file);
    // The quietest frame within 10 ms of `target` and within [lower, upper],
    // zero crossings first.
    static std::int64_t quietestCrossing(InsertsInputFile& file, std::int64_t length, std::int64_t target,
                                         std::int64_t lower, std::int64_t upper);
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
    // The waveform of one file: at most 1024 bins. Throws the file's errors,
    // AudioExportError::noAudioTrack for empty audio and CancellationError.
    static PostInsertsPlayerSourceWaveform compute(const std::filesystem::path& url, std::stop_token stop = {});
};

}  // namespace tarvello
