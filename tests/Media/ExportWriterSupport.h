#pragma once

// Helpers of the export writer tests: outside tools run as child processes,
// and the bytes of the files the writers leave.

#include <sys/mount.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media/CoverImage.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t le32At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Runs a tool and returns its output; a failed or timed-out run fails the test.
inline std::string toolOutput(const std::vector<std::string>& argv) {
    ToolRun run = runTool(argv, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << argv[0] << (run.timedOut ? " timed out" : "") << ": " << run.output;
    return run.output;
}

// The first number after the first `marker` in a tool's output (from the
// start when the marker is empty).
inline std::optional<double> numberAfter(const std::string& text, const std::string& marker) {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at = text.find_first_of("-0123456789", at + marker.size());
    if (at == std::string::npos) return std::nullopt;
    return std::stod(text.substr(at));
}

// Sample frames of the first sound stream as ffprobe, sox and libsndfile count them.
inline std::optional<double> ffprobeFrames(const std::filesystem::path& path) {
    return numberAfter(toolOutput({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "stream=duration_ts", "-of", "default=nw=1", path.string()}),
                       "duration_ts=");
}
inline std::optional<double> soxFrames(const std::filesystem::path& path) {
    return numberAfter(toolOutput({"/usr/bin/soxi", "-s", path.string()}), "");
}
inline std::optional<double> sndfileFrames(const std::filesystem::path& path) {
    return numberAfter(toolOutput({"/usr/bin/sndfile-info", path.string()}), "Frames");
}

// The file decoded by ffmpeg to interleaved float at its own rate and channels.
inline std::vector<float> ffmpegDecode(const std::filesystem::path& path, const std::filesystem::path& raw) {
    if (!runFFmpeg({"-i", path.string(), "-f", "f32le", "-acodec", "pcm_f32le", raw.string()})) return {};
    auto bytes = fileBytes(raw);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Every tag set, with text beyond Latin-1 (U+1D11E needs a surrogate pair)
// and a small JPEG picture made by the media layer.
inline SourceTags everyTag() {
    SourceTags tags;
    tags.title = "Grüße aus Köln 日本 \xF0\x9D\x84\x9E";
    tags.artist = "Ørsted Ensemble";
    tags.album = "Album";
    tags.albumArtist = "Album Artist";
    tags.year = "2024";
    tags.genre = "Score";
    tags.grouping = "Reel 3";
    tags.comment = "Mix v2 – final";
    tags.artwork = encodeJPEG(RGBAImage{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 200)}, 0.9);
    return tags;
}

// A small tmpfs for disk-full and read-only cases; none without the right to mount.
class ScratchVolume {
public:
    static std::unique_ptr<ScratchVolume> make(const std::filesystem::path& at, const std::string& size) {
        std::filesystem::create_directories(at);
        std::string options = "size=" + size + ",mode=0700";
        if (::mount("tarvello-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return nullptr;
        return std::unique_ptr<ScratchVolume>(new ScratchVolume(at));
    }
    ~ScratchVolume() { ::umount2(path_.c_str(), MNT_DETACH); }
    bool remountReadOnly() {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchVolume(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tarvello::testing
