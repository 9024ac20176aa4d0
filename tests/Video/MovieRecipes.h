#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// The names in a folder, to show that a refused or cancelled conversion left nothing.
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

inline FixtureRecipe movie(std::string codec, int width, int height, std::string rate, int frames) {
    FixtureRecipe recipe = pictureRecipe(std::move(codec));
    recipe.width = width;
    recipe.height = height;
    recipe.frameRate = std::move(rate);
    recipe.videoFrames = frames;
    return recipe;
}

inline FixtureRecipe withSound(FixtureRecipe recipe, std::string codec, std::int64_t frames) {
    recipe.audioCodec = std::move(codec);
    recipe.frames = frames;
    return recipe;
}

// Mean luma of the even and the odd rows of the first picture, as FFmpeg decodes it.
inline std::pair<double, double> rowLuma(const std::filesystem::path& path, int width, int height) {
    const auto raw = path.parent_path() / "rows.gray";
    EXPECT_TRUE(runFFmpeg({"-i", path.string(), "-frames:v", "1", "-vf", "scale=out_range=tv", "-pix_fmt",
                                    "gray", "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), std::size_t(width) * std::size_t(height));
    double sums[2] = {0, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i) sums[(i / std::size_t(width)) % 2] += std::uint8_t(bytes[i]);
    const double perParity = double(width) * double(height) / 2;
    return {sums[0] / perParity, sums[1] / perParity};
}

// ffprobe's report of a file's streams with their packets counted, its
// complaints about a damaged file left out (probeMedia takes them for a failure).
inline nlohmann::json quietProbe(const std::filesystem::path& path) {
    const auto run = runTool({ffprobeTool().string(), "-v", "quiet", "-count_packets", "-show_streams", "-of", "json",
                              path.string()});
    return nlohmann::json::parse(run.output, nullptr, false);
}

// A QuickTime movie whose first track (the picture, in the recipes above) is
// emptied of its samples: its sample tables keep their boxes and count none.
inline void emptyFirstTrack(const std::filesystem::path& movie) {
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const char* box : {"stts", "stsc", "stsz", "stco"}) {
        const auto at = bytes.find(box);
        if (at == std::string::npos) continue;
        const std::size_t count = at + 8 + (std::string(box) == "stsz" ? 4 : 0);  // after version, flags (and size)
        for (std::size_t i = at + 8; i < count + 4 && i < bytes.size(); ++i) bytes[i] = 0;
    }
    std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
}

// The standard definition masters as they state their pixels' shape: PAL and
// NTSC, 4:3 and 16:9, in the ITU forms and their rounder ones, NTSC DV, and
// a DNx master of one.
struct StandardShape {
    const char* name;
    int width, height;
    const char* rate;
    int aspectNum, aspectDen;
    const char* codec = "prores_ks";
    const char* pixelFormat = "";
    std::vector<std::string> extra = {};
};
inline const std::vector<StandardShape>& standardShapes() {
    static const std::vector<StandardShape> shapes = {
        {"PAL 4:3", 720, 576, "25", 59, 54},
        {"PAL 16:9", 720, 576, "25", 118, 81},
        {"PAL 4:3 round", 720, 576, "25", 12, 11},
        {"PAL 16:9 round", 720, 576, "25", 16, 11},
        {"NTSC 4:3", 720, 486, "30000/1001", 10, 11},
        {"NTSC 16:9", 720, 486, "30000/1001", 40, 33},
        {"NTSC DV 16:9", 720, 480, "30000/1001", 32, 27, "dvvideo", "yuv411p"},
        {"PAL 4:3 DNx", 720, 576, "25", 59, 54, "dnxhd", "yuv422p", {"-profile:v", "dnxhr_lb"}},
    };
    return shapes;
}
// Two pictures of the shape, without sound.
inline FixtureRecipe standardShapeMaster(const StandardShape& shape, int frames = 2) {
    FixtureRecipe recipe = movie(shape.codec, shape.width, shape.height, shape.rate, frames);
    recipe.pixelFormat = shape.pixelFormat;
    recipe.videoExtra = shape.extra;
    recipe.videoFilter = "setsar=" + std::to_string(shape.aspectNum) + "/" + std::to_string(shape.aspectDen);
    return recipe;
}
// A movie shows the master's picture at its shape: drawn square with the
// stretched side even, or at the master's raster with its pixels' shape.
inline void expectStandardShape(const std::filesystem::path& out, const StandardShape& shape) {
    const auto probe = probeMedia(out);
    const std::string written = streamField(probe, "video", 0, "width");
    const int width = written.empty() ? 0 : std::stoi(written);
    EXPECT_EQ(streamField(probe, "video", 0, "height"), std::to_string(shape.height));
    const std::string aspect = streamField(probe, "video", 0, "sample_aspect_ratio");
    if (width == shape.width) {
        EXPECT_EQ(aspect, std::to_string(shape.aspectNum) + ":" + std::to_string(shape.aspectDen));
        return;
    }
    const double shown = double(shape.width) * shape.aspectNum / shape.aspectDen;
    EXPECT_EQ(aspect, "1:1");
    EXPECT_EQ(width % 2, 0) << width;
    EXPECT_LE(std::abs(width - shown), 1.0) << width << " for " << shown;
}

// Overwrites the coded bytes of the first predicted picture (ffprobe's type
// P) shown at or after `seconds`, all but its first `kept` bytes (a length
// prefix and slice header kept: damage the decoder meets in the picture's
// data; 8: its header too), with bytes of no meaning. The time of that
// picture, as ffprobe reads it; none when there is no such picture.
inline std::optional<double> damagePredictedPicture(const std::filesystem::path& movie, double seconds,
                                                    std::size_t kept) {
    const auto frames = runTool({ffprobeTool().string(), "-v", "quiet", "-select_streams", "v:0", "-show_frames",
                                 "-show_entries", "frame=pts_time,pict_type,pkt_pos,pkt_size", "-of", "json",
                                 movie.string()});
    const auto parsed = nlohmann::json::parse(frames.output, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    for (const auto& frame : parsed.value("frames", nlohmann::json::array())) {
        const double at = std::stod(frame.value("pts_time", "-1"));
        if (frame.value("pict_type", "") != "P" || at < seconds - 1e-6) continue;
        const auto position = std::stoull(frame.value("pkt_pos", "0"));
        const auto size = std::stoull(frame.value("pkt_size", "0"));
        if (size <= kept) return std::nullopt;
        corruptBytes(movie, position + kept, size - kept);
        return at;
    }
    return std::nullopt;
}

// The time and length of every picture of a movie's first picture track, in
// seconds, in the order shown.
inline std::vector<std::pair<double, double>> pictureTimes(const std::filesystem::path& movie) {
    const auto run = runTool({ffprobeTool().string(), "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", movie.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::pair<double, double>> times;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string length = line.substr(comma + 1);
        times.emplace_back(std::stod(line.substr(0, comma)), length == "N/A" || length.empty() ? 0 : std::stod(length));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// A phone movie whose rate changes: parts of pictures at their own rates
// (each given as "30" and a length in seconds), each picture lasting until the
// next, as a phone writes it; its pictures reordered (two B-frames) or not.
struct RatePart {
    const char* rate;
    const char* seconds;
};
inline void makeRateChangingMovie(const std::filesystem::path& movie, const std::string& codec,
                                  const std::vector<RatePart>& parts,
                                  const std::vector<std::string>& containerOptions = {}, bool reordered = false) {
    const auto dir = movie.parent_path();
    const std::string extension = movie.extension().string();
    const std::vector<std::string> coding = {"-c:v", codec, "-pix_fmt", "yuv420p", "-bf", reordered ? "2" : "0"};
    std::string list;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = dir / ("part" + std::to_string(i) + extension);
        std::vector<std::string> arguments = {
            "-f", "lavfi", "-i",
            std::string("testsrc2=s=256x144:r=") + parts[i].rate + ":d=" + parts[i].seconds};
        arguments.insert(arguments.end(), coding.begin(), coding.end());
        arguments.push_back(part.string());
        ASSERT_TRUE(runFFmpeg(arguments));
        list += "file '" + part.string() + "'\n";
    }
    writeText(dir / "parts.txt", list);
    std::vector<std::string> joined = {"-f", "concat", "-safe", "0", "-i", (dir / "parts.txt").string(), "-c", "copy",
                                       "-video_track_timescale", "600"};
    joined.insert(joined.end(), containerOptions.begin(), containerOptions.end());
    joined.push_back(movie.string());
    ASSERT_TRUE(runFFmpeg(joined));
}

// A picture whose pictures each show a flat grey of their own, 16 + 4 × their
// number from 0, in parts of their own rates (each picture lasting until the
// next), H.264, 256 × 144, reordered (B-frames) or not; `leftOut` pictures (by
// number) are missing, the one before each lasting until the next. Read back
// with pictureNumbers.
inline void makeNumberedPictures(const std::filesystem::path& movie, const std::vector<RatePart>& parts,
                                 const std::vector<int>& leftOut = {}, bool reordered = false) {
    const auto dir = movie.parent_path();
    std::string list;
    int first = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = dir / ("numbered" + std::to_string(i) + ".mov");
        const int count = int(std::lround(std::stod(parts[i].rate) * std::stod(parts[i].seconds)));
        std::string select;
        for (int n : leftOut)
            if (n >= first && n < first + count) select += "*not(eq(n\\," + std::to_string(n - first) + "))";
        std::string filter = "geq=lum='16+4*(N+" + std::to_string(first) + ")':cb=128:cr=128";
        if (!select.empty()) filter += ",select='1" + select + "'";
        // Lossless coding takes no B-frames: reordered pictures are coded nearly so.
        std::vector<std::string> coding = {"-c:v", "libx264", "-qp", "0", "-bf", "0"};
        if (reordered) coding = {"-c:v", "libx264", "-qp", "1", "-bf", "2", "-x264-params", "b-adapt=0"};
        std::vector<std::string> arguments = {
            "-f", "lavfi", "-i", std::string("color=c=black:s=256x144:r=") + parts[i].rate + ":d=" + parts[i].seconds,
            "-vf", filter, "-fps_mode", "passthrough"};
        arguments.insert(arguments.end(), coding.begin(), coding.end());
        arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", part.string()});
        ASSERT_TRUE(runFFmpeg(arguments));
        list += "file '" + part.string() + "'\n";
        first += count;
    }
    writeText(dir / "numbered.txt", list);
    ASSERT_TRUE(runFFmpeg({"-f", "concat", "-safe", "0", "-i", (dir / "numbered.txt").string(), "-c", "copy",
                           "-video_track_timescale", "600", movie.string()}));
}

// The number of the picture every frame of a movie shows, as FFmpeg decodes
// them (frames of pictures made by makeNumberedPictures), in the order shown.
inline std::vector<int> pictureNumbers(const std::filesystem::path& movie) {
    const auto raw = movie.parent_path() / "numbers.gray";
    EXPECT_TRUE(runFFmpeg({"-i", movie.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                           "scale=16:12:out_range=tv", "-pix_fmt", "gray", "-f", "rawvideo", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(raw);
    std::vector<int> numbers;
    for (std::size_t at = 0; at + 192 <= bytes.size(); at += 192) {
        double sum = 0;
        for (std::size_t i = at; i < at + 192; ++i) sum += std::uint8_t(bytes[i]);
        numbers.push_back(int(std::lround((sum / 192 - 16) / 4)));
    }
    return numbers;
}

// A phone movie whose rate drops: 42 pictures at 30 a second, then 17 at 15.
inline void makeRateDroppingMovie(const std::filesystem::path& movie, const std::string& codec,
                                  const std::vector<std::string>& containerOptions = {}, bool reordered = false) {
    makeRateChangingMovie(movie, codec, {{"30", "1.4"}, {"15", "1.1333333"}}, containerOptions, reordered);
}

}  // namespace tarvello::testing
