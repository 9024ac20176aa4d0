/*
 * Gives the stack sum tests their outside view of audio: raw float files to exchange with
 * command-line tools, generated tone files, and a loudness reading by ffmpeg. peerLoudness writes
 * its samples with writeRawFloats, runs the tool on that file and picks two figures out of the
 * printed summary. A failed run or an unreadable summary is reported as a test failure and also
 * gives an empty result.
 */
#include "StackSum/StackSumPeer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "Tarvello/StackSum/StackSumStreamRenderer.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

// Floats go out in the machine's own byte order, which matches f32le on a little-endian machine.
// An existing file is replaced.
void writeRawFloats(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
}

std::vector<float> readRawFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes beyond the last whole float are dropped. A file that cannot be opened gives an empty
    // vector, so callers should compare the size before the samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void makeToneFile(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames) {
    FixtureRecipe recipe;
    recipe.sampleRate = sampleRate;
    recipe.channels = channels;
    recipe.frames = frames;
    makeMediaFixture(path, recipe);
}

std::vector<float> readStageSamples(const std::filesystem::path& path) {
    namespace S = StackSumStreamRenderer;
    S::StageReader reader(path);
    S::StageBuffer buffer(reader.channels(), S::chunkFrames);
    std::vector<float> out;
    while (S::readChunk(reader, buffer, S::chunkFrames) > 0) out.insert(out.end(), buffer.data().begin(), buffer.data().end());
    // Chunks were appended in file order until a read returned no frames, so the result is
    // interleaved like the file.
    return out;
}

std::optional<PeerLoudness> peerLoudness(const std::vector<float>& samples, int channels, int sampleRate,
                                         const std::filesystem::path& scratch) {
    writeRawFloats(scratch, samples);
    // The file has no header, so format, rate and channel count must stand before -i, where ffmpeg
    // applies them to the input. The null output discards the audio and leaves the printed report.
    const ToolRun run = runTool({ffmpegTool().string(), "-hide_banner", "-nostats", "-nostdin", "-f", "f32le", "-ar",
                                 std::to_string(sampleRate), "-ac", std::to_string(channels), "-i", scratch.string(),
                                 "-af", "ebur128=peak=true", "-f", "null", "-"});
    if (run.exitCode != 0) {
        ADD_FAILURE() << run.output;
        return std::nullopt;
    }
    // The filter also prints running values while it works, so the search starts at the last
    // summary. If there is none, the clamp yields an empty string, where substr with npos would
    // throw.
    const std::string summary = run.output.substr(std::min(run.output.rfind("Summary:"), run.output.size()));
    std::smatch integrated, peak;
    static const std::regex integratedLine(R"(I:\s+(-?[0-9.]+) LUFS)"), peakLine(R"(Peak:\s+(-?[0-9.]+) dBFS)");
    if (!std::regex_search(summary, integrated, integratedLine) || !std::regex_search(summary, peak, peakLine)) {
        ADD_FAILURE() << "no ebur128 summary: " << run.output;
        return std::nullopt;
    }
    return PeerLoudness{std::stod(integrated[1]), std::stod(peak[1])};
}

}  // namespace tarvello::testing
