// WAV files whose chunks are made to stall a reader: many empty or unknown
// chunks around the sound still read sample-exact through the media layer and
// the intake's own readers, walked once per file; layouts no reader can use
// fail with a clear error.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Media/LoudnessSupport.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/MovieFile.h"
#include "Platform/Media/RiffCompaction.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/WAVPCMInspector.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

std::string layoutLE32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string layoutChunk(const std::string& id, const std::string& body) {
    std::string chunk = id + layoutLE32(std::uint32_t(body.size())) + body;
    if (body.size() & 1) chunk.push_back('\0');
    return chunk;
}

// 16-bit stereo at 48 kHz, a ramp that no two frames share.
std::vector<std::int16_t> layoutRamp(int frames) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < frames; ++i) {
        samples.push_back(std::int16_t((i * 37) % 30000 - 15000));
        samples.push_back(std::int16_t(-((i * 53) % 30000 - 15000)));
    }
    return samples;
}

std::string layoutFormat() {
    std::string fmt;
    fmt += std::string("\x01\x00\x02\x00", 4) + layoutLE32(48000) + layoutLE32(48000 * 4) + std::string("\x04\x00\x10\x00", 4);
    return layoutChunk("fmt ", fmt);
}

std::string layoutData(const std::vector<std::int16_t>& samples) {
    return layoutChunk("data", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
}

std::string layoutRepeated(const std::string& chunk, int count) {
    std::string out;
    out.reserve(chunk.size() * std::size_t(count));
    for (int i = 0; i < count; ++i) out += chunk;
    return out;
}

void writeLayout(const fs::path& path, const std::string& chunks, std::uint32_t statedSize = 0) {
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << layoutLE32(statedSize ? statedSize : std::uint32_t(chunks.size() + 4)) << "WAVE" << chunks;
}

std::shared_ptr<const ffmpeg::RiffCompaction> layoutView(const fs::path& path) {
    const UniqueFd fd = openRegularFileForReading(path);
    return ffmpeg::RiffCompaction::forFile(fd.get(), path.string());
}

std::vector<float> layoutFloats(const std::vector<std::int16_t>& samples) {
    std::vector<float> out;
    for (std::int16_t s : samples) out.push_back(float(s) / 32768.0f);
    return out;
}

class RiffChunkLayout : public ::testing::Test {
protected:
    testing::TempDir dir;
};

// Empty and unknown chunks before and after the sound, a metadata chunk the
// demuxer reads and an odd-sized one: the media layer decodes every sample as
// stored, the intake inspects and measures the file as its plain twin, the
// export delivers its samples unchanged, and the file is walked once for
// every open.
TEST_F(RiffChunkLayout, ManyEmptyChunksReadSampleExactAndAreWalkedOnce) {
    const auto samples = layoutRamp(4800);
    const std::string empties = layoutRepeated(layoutChunk("junk", ""), 50000) + layoutRepeated(layoutChunk("zzzz", "abc"), 500);
    const fs::path padded = dir.path() / "padded.wav", plain = dir.path() / "plain.wav";
    writeLayout(padded, layoutFormat() + empties + layoutData(samples) + layoutChunk("LIST", "INFOISFT") + empties);
    writeLayout(plain, layoutFormat() + layoutData(samples));

    const auto view = layoutView(padded);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->droppedChunks(), 2u * 50500u);
    EXPECT_EQ(layoutView(padded), view) << "walked again";
    EXPECT_FALSE(layoutView(plain)) << "an ordinary file is read as it is stored";

    EXPECT_EQ(SampleReader(padded).readAll(), layoutFloats(samples));
    EXPECT_EQ(countAudioFrames(padded), 4800);
    const auto movie = MovieFile::open(padded);
    ASSERT_EQ(movie->tracksOf(TrackKind::audio).size(), 1u);
    EXPECT_EQ(movie->tracksOf(TrackKind::audio).front()->channels, 2);

    const auto inspected = WAVPCMInspector::inspect(padded);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(inspected->sampleFrames, 4800u);
    EXPECT_EQ(inspected->channels, 2);
    const MediaFile file = MediaInspector::inspect(padded, MediaKind::audio);
    ASSERT_TRUE(file.audio);
    EXPECT_EQ(file.audio->channels, 2);
    const auto measured = LoudnessAnalyzer::measureFile(padded), twin = LoudnessAnalyzer::measureFile(plain);
    EXPECT_EQ(measured.integratedLUFS, twin.integratedLUFS);
    EXPECT_EQ(measured.truePeakDBTP, twin.truePeakDBTP);

    // Delivered as a WAV of its own format, every sample is the stored one.
    AudioConversionPlan wav;
    wav.codec = AudioConversionPlan::Codec::pcm();
    wav.pcmBitDepth = 16;
    wav.fileExtension = "wav";
    wav.fileTypeRaw = std::string(AudioConversionPlan::fileTypeWAVE);
    AudioExporter::ExportParameters delivery;
    delivery.source = padded;
    delivery.destination = dir.path() / "delivery.wav";
    delivery.plan = wav;
    AudioExporter::exportAudio(delivery);
    EXPECT_EQ(SampleReader(delivery.destination).readAll(), layoutFloats(samples));
}

// Layouts made to stall or mislead a reader: each fails at once with a
// message that says what is wrong, or reads what the file really holds.
TEST_F(RiffChunkLayout, HostileLayoutsGiveClearErrors) {
    const auto samples = layoutRamp(480);
    const std::string empties = layoutRepeated(layoutChunk("junk", ""), 1000);
    struct Case {
        const char* name;
        std::string chunks;
        std::string error;  // empty: the file reads
        std::size_t frames = 0;
    };
    const std::string cutData = layoutChunk("data", "").substr(0, 4) + layoutLE32(480 * 4 * 10) +
                                std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    const Case cases[] = {
        {"no sound data", layoutFormat() + empties, "no sound data among 1001 RIFF chunks"},
        {"no sound format", empties + layoutData(samples), "no sound format among 1001 RIFF chunks"},
        {"too many chunks to keep", layoutFormat() + empties + layoutRepeated(layoutChunk("LIST", "ab"), 4096) + layoutData(samples),
         "more than 4096 RIFF chunks"},
        {"sound cut short", layoutFormat() + empties + cutData, "", 480},
        {"a header cut at the end", layoutFormat() + empties + layoutData(samples) + "jun", "", 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "hostile.wav";
        fs::remove(path);
        writeLayout(path, c.chunks);
        if (c.error.empty()) {
            EXPECT_EQ(SampleReader(path).readAll().size(), c.frames * 2);
            continue;
        }
        try {
            SampleReader reader(path);
            ADD_FAILURE() << "opened";
        } catch (const MediaError& error) {
            EXPECT_EQ(error.errorCase(), MediaError::Case::cannotOpen);
            EXPECT_EQ(error.detail(), c.error);
        }
        // The intake's own reader stays bounded and refuses or reads the same.
        const auto inspected = WAVPCMInspector::inspect(path);
        if (inspected) {
            EXPECT_EQ(inspected->sampleFrames, 480u);
        }
    }
}

// The DNx probes open through the bridge's own input: they read a padded file
// through the same view as every other open, answer as for its plain twin,
// and refuse a layout the view refuses with the same words.
TEST_F(RiffChunkLayout, DNxProbesReadTheCompactedView) {
    const auto samples = layoutRamp(4800);
    const std::string empties = layoutRepeated(layoutChunk("junk", ""), 50000);
    const fs::path padded = dir.path() / "padded.wav", plain = dir.path() / "plain.wav",
                   hostile = dir.path() / "hostile.wav";
    writeLayout(padded, empties + layoutFormat() + empties + layoutData(samples) + empties);
    writeLayout(plain, layoutFormat() + layoutData(samples));
    writeLayout(hostile, layoutFormat() + empties + layoutRepeated(layoutChunk("LIST", "ab"), 4096) + layoutData(samples));

    for (const fs::path& file : {padded, plain}) {
        SCOPED_TRACE(file.filename().string());
        int video = -1, audio = -1;
        ASSERT_EQ(dnx_probe_stream_types(file.c_str(), &video, &audio), DNX_OK) << dnx_last_error();
        EXPECT_EQ(video, 0);
        EXPECT_EQ(audio, 1);
        EXPECT_EQ(dnx_count_audio_streams(file.c_str()), 1);
        EXPECT_EQ(dnx_probe_audio_tail(file.c_str(), 0.1, 0.001), DNX_ITEM) << dnx_last_error();
        EXPECT_EQ(dnx_probe_audio_tail(file.c_str(), 0.2, 0.001), DNX_OK) << "past its 0.1 s";
    }
    int video = -1, audio = -1;
    EXPECT_EQ(dnx_probe_stream_types(hostile.c_str(), &video, &audio), DNX_ERR_INPUT);
    EXPECT_NE(std::string(dnx_last_error()).find("more than 4096 RIFF chunks"), std::string::npos) << dnx_last_error();
}

}  // namespace
}  // namespace tarvello
