#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MXFStore.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::TempDir;

namespace {

std::string toolPathText(const char* name) { return Bundle::toolPath(name).string(); }

testing::ToolRun runCinemaTool(const char* name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), toolPathText(name));
    return testing::runTool(arguments, std::chrono::seconds(120));
}

std::string infoValue(const std::string& output, const std::string& key) {
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
        at = end + 1;
    }
    return "<missing>";
}

std::string fileBytes(const fs::path& path) { return readFile(path, 1u << 30).value_or(""); }

// ffmpeg's md5 of every decoded frame of a file, in order.
std::vector<std::string> frameHashes(const fs::path& path, const std::string& format) {
    const auto run = testing::runTool({testing::ffmpegTool().string(), "-v", "error", "-i", path.string(), "-pix_fmt",
                                       format, "-f", "framemd5", "-"},
                                      std::chrono::seconds(120));
    std::vector<std::string> hashes;
    std::size_t at = 0;
    while ((at = run.output.find('\n', at)) != std::string::npos) {
        ++at;
        // ffmpeg's frame lines only.
        if (run.output.compare(at, 2, "0,") == 0) {
            const std::size_t end = run.output.find('\n', at);
            const std::string line = run.output.substr(at, end - at);
            hashes.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return hashes;
}

nlohmann::json mediainfoTracks(const fs::path& path) {
    const auto run = testing::runTool({testing::mediainfoTool().string(), "--Output=JSON", path.string()});
    const auto json = nlohmann::json::parse(run.output, nullptr, false);
    return json.is_discarded() ? nlohmann::json::array() : json["media"]["track"];
}

nlohmann::json trackOfType(const nlohmann::json& tracks, const std::string& type) {
    for (const auto& track : tracks)
        if (track.value("@type", "") == type) return track;
    return nlohmann::json::object();
}

// Frames of ffmpeg's X'Y'Z' test picture encoded by the frame encoder.
std::vector<fs::path> encodeFrames(const fs::path& folder, int width, int height, int count) {
    fs::create_directories(folder);
    const fs::path raw = folder.parent_path() / "frames.raw";
    testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height),
                        "-frames:v", std::to_string(count), "-pix_fmt", "xyz12le", "-f", "rawvideo", raw.string()});
    std::string bytes = fileBytes(raw);
    const std::size_t frameBytes = std::size_t(width) * height * 6;
    std::vector<fs::path> frames;
    // Written last to first, so that the folder's order is not the names' order.
    for (int i = count - 1; i >= 0; --i) {
        std::string frame = bytes.substr(i * frameBytes, frameBytes);
        for (std::size_t k = 0; k + 1 < frame.size(); k += 2) {
            const unsigned v = (static_cast<unsigned char>(frame[k]) | static_cast<unsigned char>(frame[k + 1]) << 8) >> 4;
            frame[k] = static_cast<char>(v & 0xff);
            frame[k + 1] = static_cast<char>(v >> 8);
        }
        const fs::path input = folder.parent_path() / "frame.raw";
        std::ofstream(input, std::ios::binary) << frame;
        char name[16];
        std::snprintf(name, sizeof name, "%06d.j2c", i);
        const fs::path out = folder / name;
        const auto run = runCinemaTool("vadezi-jcodec", {input.string(), out.string(), std::to_string(width),
                                                          std::to_string(height), "250000"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        frames.insert(frames.begin(), out);
    }
    fs::remove(raw);
    return frames;
}

class TrackFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new TempDir;
        frames2K_ = encodeFrames(fixtures_->path() / "2k", 1998, 1080, 3);
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }
    static fs::path framesFolder() { return fixtures_->path() / "2k"; }

    // A picture track file of the 2K frames, made once per test.
    fs::path wrapPicture() {
        const fs::path out = dir_ / "picture.mxf";
        const auto run = runCinemaTool("asdcp-wrap", {"-a", assetUUID, "-p", "24", "-L", framesFolder().string(), out.string()});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return out;
    }

    static constexpr const char* assetUUID = "0b6d6c1e-3a2f-4c55-9d7e-5f2a8e1b4c3d";
    static TempDir* fixtures_;
    static std::vector<fs::path> frames2K_;
    TempDir dir_;
};
TempDir* TrackFiles::fixtures_ = nullptr;
std::vector<fs::path> TrackFiles::frames2K_;

// Mono 24-bit channel files whose samples tell channel and position apart.
std::vector<fs::path> writeChannels(const fs::path& folder, int channels, std::int64_t frames,
                                    std::vector<std::int32_t>& interleaved) {
    std::vector<fs::path> paths;
    interleaved.assign(std::size_t(frames) * channels, 0);
    for (int c = 0; c < channels; ++c) {
        std::vector<std::int32_t> samples(static_cast<std::size_t>(frames));
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int32_t value = static_cast<std::int32_t>(((i * 7919 + c * 104729) % 16777216) - 8388608);
            samples[i] = value;
            interleaved[std::size_t(i) * channels + c] = value;
        }
        paths.push_back(folder / ("channel-" + std::to_string(c + 1) + ".wav"));
        testing::writePCMWav(paths.back(), 48000, 1, 24, samples);
    }
    return paths;
}

std::string packed24(const std::vector<std::int32_t>& samples) {
    std::string bytes;
    for (std::int32_t s : samples) {
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
        bytes.push_back(static_cast<char>((s >> 16) & 0xff));
    }
    return bytes;
}

}  // namespace

TEST_F(TrackFiles, PicturesWrapInNameOrderAndReadBackEverywhere) {
    const fs::path mxfFile = wrapPicture();
    const auto info = runCinemaTool("asdcp-info", {"-i", "-d", mxfFile.string()});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(infoValue(info.output, "AssetUUID"), assetUUID);
    EXPECT_EQ(infoValue(info.output, "EditRate"), "24/1");
    EXPECT_EQ(infoValue(info.output, "ContainerDuration"), "3");
    EXPECT_EQ(infoValue(info.output, "StoredWidth"), "1998");
    EXPECT_EQ(infoValue(info.output, "StoredHeight"), "1080");
    EXPECT_EQ(infoValue(info.output, "Xsize"), "1998");
    EXPECT_EQ(infoValue(info.output, "Ysize"), "1080");
    EXPECT_EQ(infoValue(info.output, "Rsize"), "3");

    // Every frame is found through the index, and the components' duration under its registered label.
    EXPECT_EQ(testing::ffmpegReadComplaints(mxfFile), "");
    const std::string registeredDuration("\x06\x0e\x2b\x34\x01\x01\x01\x02\x07\x02\x02\x01\x01\x03\x00\x00", 16);
    EXPECT_NE(fileBytes(mxfFile).find(registeredDuration), std::string::npos);

    const auto tracks = mediainfoTracks(mxfFile);
    EXPECT_EQ(trackOfType(tracks, "General").value("Format_Profile", ""), "OP-Atom");
    const auto video = trackOfType(tracks, "Video");
    EXPECT_EQ(video.value("Format", ""), "JPEG 2000");
    EXPECT_EQ(video.value("ColorSpace", ""), "XYZ");
    EXPECT_EQ(video.value("Width", ""), "1998");
    EXPECT_EQ(video.value("Height", ""), "1080");

    // The same pictures as the codestreams, in their names' order.
    std::vector<std::string> expected;
    for (const fs::path& frame : frames2K_) expected.push_back(frameHashes(frame, "xyz12le").at(0));
    EXPECT_EQ(frameHashes(mxfFile, "xyz12le"), expected);

    // The library reads the very bytes of every codestream back.
    const auto read = mxf::readTrackFile(mxfFile);
    const std::string whole = fileBytes(mxfFile);
    ASSERT_EQ(read.frameOffsets.size(), frames2K_.size());
    for (std::size_t i = 0; i < frames2K_.size(); ++i)
        EXPECT_EQ(whole.substr(read.frameOffsets[i] + 20, read.frameLengths[i]), fileBytes(frames2K_[i]));
}

TEST_F(TrackFiles, FourKPicturesCarryTheirProfile) {
    encodeFrames(dir_ / "4k", 3996, 2160, 1);
    const fs::path out = dir_ / "picture.mxf";
    ASSERT_EQ(runCinemaTool("asdcp-wrap", {"-p", "48", "-L", (dir_ / "4k").string(), out.string()}).exitCode, 0);
    const auto info = runCinemaTool("asdcp-info", {"-i", "-d", out.string()});
    EXPECT_EQ(infoValue(info.output, "Rsize"), "4");
    EXPECT_EQ(infoValue(info.output, "StoredWidth"), "3996");
    EXPECT_EQ(infoValue(info.output, "EditRate"), "48/1");
    EXPECT_EQ(trackOfType(mediainfoTracks(out), "Video").value("Width", ""), "3996");
}

TEST_F(TrackFiles, SoundChannelsInterleaveInTheirOrder) {
    for (int channels : {6, 12}) {
        SCOPED_TRACE(channels);
        TempDir folder;
        std::vector<std::int32_t> interleaved;
        // Two edit units and a part of a third, which is filled with silence.
        const auto paths = writeChannels(folder.path(), channels, 2 * 2000 + 700, interleaved);
        const fs::path out = folder / "sound.mxf";
        std::vector<std::string> arguments{"-a", assetUUID, "-p", "24", "-L", "-l", "WTF"};
        for (const auto& path : paths) arguments.push_back(path.string());
        arguments.push_back(out.string());
        const auto wrap = [&] {
            const testing::ScopedUmask mask(002);
            return runCinemaTool("asdcp-wrap", arguments);
        }();
        ASSERT_EQ(wrap.exitCode, 0) << wrap.output;
        EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, fs::perms(0664));

        const auto info = runCinemaTool("asdcp-info", {"-i", "-d", out.string()});
        ASSERT_EQ(info.exitCode, 0) << info.output;
        EXPECT_EQ(infoValue(info.output, "AssetUUID"), assetUUID);
        EXPECT_EQ(infoValue(info.output, "ContainerDuration"), "3");
        EXPECT_EQ(infoValue(info.output, "ChannelCount"), std::to_string(channels));
        EXPECT_EQ(infoValue(info.output, "AudioSamplingRate"), "48000/1");
        EXPECT_EQ(infoValue(info.output, "QuantizationBits"), "24");
        EXPECT_EQ(infoValue(info.output, "ChannelFormat"), "WTF");
        EXPECT_EQ(testing::ffmpegReadComplaints(out), "");

        const auto tracks = mediainfoTracks(out);
        EXPECT_EQ(trackOfType(tracks, "General").value("Format_Profile", ""), "OP-Atom");
        const auto audio = trackOfType(tracks, "Audio");
        EXPECT_EQ(audio.value("Format", ""), "PCM");
        EXPECT_EQ(audio.value("BitDepth", ""), "24");
        EXPECT_EQ(audio.value("SamplingRate", ""), "48000");
        EXPECT_EQ(audio.value("Channels", ""), std::to_string(channels));

        const fs::path decoded = folder / "decoded.raw";
        ASSERT_TRUE(testing::runFFmpeg({"-i", out.string(), "-f", "s24le", "-c:a", "pcm_s24le", decoded.string()}));
        std::string expected = packed24(interleaved);
        expected.resize(std::size_t(3) * 2000 * channels * 3, '\0');
        EXPECT_TRUE(fileBytes(decoded) == expected);
    }
}

// The channel labels are read back by readers of their own: ffprobe lays the
// 5.1 out from them, mediainfo lists each labelled channel and the language.
TEST_F(TrackFiles, SoundChannelsCarryTheirMultichannelLabels) {
    struct Case {
        int channels;
        const char* configuration;
        const char* language;
        const char* ffprobeLayout;  // ffmpeg has none for 12 channels with HI, VI-N and empty slots
        std::string mediainfoLayoutStart;
        std::size_t labelled;
        const char* mediainfoLanguage;
    };
    for (const Case& c : {Case{6, "51/L,R,C,LFE,Ls,Rs", "en", "5.1(side)", "L R C LFE Ls Rs", 6, "en"},
                          Case{12, "71/L,R,C,LFE,Lss,Rss,HI,VIN,-,-,Lrs,Rrs", "de-AT", "", "L R C LFE ", 10,
                               "de-AT"}}) {
        SCOPED_TRACE(c.configuration);
        TempDir folder;
        std::vector<std::int32_t> interleaved;
        const auto paths = writeChannels(folder.path(), c.channels, 2000, interleaved);
        const fs::path out = folder / "sound.mxf";
        std::vector<std::string> arguments{"-p", "24", "-L", "-l", "WTF", "-m", c.configuration, "-M", c.language};
        for (const auto& path : paths) arguments.push_back(path.string());
        arguments.push_back(out.string());
        const auto wrap = runCinemaTool("asdcp-wrap", arguments);
        ASSERT_EQ(wrap.exitCode, 0) << wrap.output;

        const auto probe = testing::probeMedia(out);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), std::to_string(c.channels));
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channel_layout"), c.ffprobeLayout);
        const std::string layout = testing::mediaInfoField(out, "Audio;%ChannelLayout%");
        EXPECT_TRUE(layout.starts_with(c.mediainfoLayoutStart)) << layout;
        EXPECT_EQ(std::size_t(std::count(layout.begin(), layout.end(), ' ') + 1), c.labelled) << layout;
        EXPECT_EQ(testing::mediaInfoField(out, "Audio;%Language%"), c.mediainfoLanguage);
        EXPECT_EQ(testing::ffmpegReadComplaints(out), "");
    }

    // A text that does not fit the channels is refused before anything is written.
    std::vector<std::int32_t> interleaved;
    const auto six = writeChannels(dir_.path(), 6, 2000, interleaved);
    for (const char* configuration : {"51/L,R,C,LFE,Ls", "51/L,R,C,LFE,Ls,Xx", "51/L,R,C,LFE,Ls,Ls", "61/L,R,C,LFE,Ls,Rs",
                                      "L,R,C,LFE,Ls,Rs", "71/L,R,C,LFE,Lss,Rss"}) {
        SCOPED_TRACE(configuration);
        std::vector<std::string> arguments{"-p", "24", "-L", "-l", "WTF", "-m", configuration};
        for (const auto& path : six) arguments.push_back(path.string());
        arguments.push_back((dir_ / "refused.mxf").string());
        const auto wrap = runCinemaTool("asdcp-wrap", arguments);
        EXPECT_EQ(wrap.exitCode, 1);
        EXPECT_NE(wrap.output.find("asdcp-wrap: "), std::string::npos) << wrap.output;
        EXPECT_FALSE(fs::exists(dir_ / "refused.mxf"));
    }
    std::vector<std::string> badLanguage{"-p", "24", "-L", "-m", "51/L,R,C,LFE,Ls,Rs", "-M", "en us"};
    for (const auto& path : six) badLanguage.push_back(path.string());
    badLanguage.push_back((dir_ / "refused.mxf").string());
    EXPECT_EQ(runCinemaTool("asdcp-wrap", badLanguage).exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "refused.mxf"));
}

TEST_F(TrackFiles, TheChannelFormatIsKnownWhateverTheLabelsVersion) {
    std::vector<std::int32_t> interleaved;
    const auto paths = writeChannels(dir_.path(), 1, 2000, interleaved);
    const fs::path wrapped = dir_ / "sound.mxf";
    ASSERT_EQ(runCinemaTool("asdcp-wrap", {"-p", "24", "-L", "-l", "WTF", paths[0].string(), wrapped.string()}).exitCode,
              0);
    const std::string bytes = fileBytes(wrapped);
    const mxf::UL& wtf = mxf::labels::wildTrackFormat;
    const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(wtf.data()), wtf.size()));
    ASSERT_NE(at, std::string::npos);
    const struct {
        std::size_t byte;
        std::uint8_t value;
        const char* format;
    } cases[] = {
        {7, 0x01, "WTF"}, {7, 0x07, "WTF"}, {7, 0x0b, "WTF"}, {7, 0x0d, "WTF"},
        {13, 0x02, "none"},  // another assignment of the same version
        {6, 0x02, "none"},   // a byte that is not the version
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.byte) + "=" + std::to_string(c.value));
        mxf::UL label = wtf;
        label[c.byte] = c.value;
        EXPECT_EQ(mxf::sameLabel(label, wtf), std::string(c.format) == "WTF");
        std::string patched = bytes;
        patched[at + c.byte] = static_cast<char>(c.value);
        const fs::path file = dir_ / "patched.mxf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << patched;
        const auto info = runCinemaTool("asdcp-info", {"-d", file.string()});
        ASSERT_EQ(info.exitCode, 0) << info.output;
        EXPECT_EQ(infoValue(info.output, "ChannelFormat"), c.format);
    }
}

TEST_F(TrackFiles, WrapFailuresSayWhyAndLeaveNothing) {
    std::vector<std::int32_t> interleaved;
    const auto channels = writeChannels(dir_.path(), 2, 4000, interleaved);
    const fs::path stereo = dir_ / "stereo.wav";
    testing::writePCMWav(stereo, 48000, 2, 24, std::vector<std::int32_t>(8000, 0));
    const fs::path sixteen = dir_ / "sixteen.wav";
    testing::writePCMWav(sixteen, 48000, 1, 16, std::vector<std::int32_t>(4000, 0));
    const fs::path shorter = dir_ / "shorter.wav";
    testing::writePCMWav(shorter, 48000, 1, 24, std::vector<std::int32_t>(3999, 0));
    const fs::path existing = dir_ / "existing.mxf";
    testing::writeText(existing, "keep me");
    const std::string out = (dir_ / "out.mxf").string();
    const std::string frames = framesFolder().string();
    const std::string a = channels[0].string(), b = channels[1].string();
    const struct {
        std::vector<std::string> arguments;
        std::string fragment;
    } cases[] = {
        {{"-p", "24", frames, out}, "-L is required"},
        {{"-L", "-p", "24", (dir_ / "gone.wav").string(), b, out}, "No such file"},
        {{"-L", "-p", "24", (dir_ / "no-such-folder").string(), out}, "No such file"},
        {{"-L", "-p", "24", a, stereo.string(), out}, "must be mono 24-bit"},
        {{"-L", "-p", "24", sixteen.string(), out}, "must be mono 24-bit"},
        {{"-L", "-p", "24", a, shorter.string(), out}, "differ in length"},
        {{"-L", "-p", "23", frames, out}, "must be 24 or 48"},
        {{"-L", "-p", "7", a, out}, "does not divide 48000"},
        {{"-L", "-p", "x", frames, out}, "-p needs"},
        {{"-L", "-a", "not-a-uuid", frames, out}, "-a needs a UUID"},
        {{"-L", "-l", "51", a, out}, "only WTF"},
        {{"-L", frames}, "needs at least one input"},
        {{"-L", "-p", "24", frames, existing.string()}, "already exists"},
        {{"-L", "-p", "24", frames, (dir_ / "missing-folder" / "out.mxf").string()}, "cannot create"},
        {{"-L", "-p", "24", stereo.string(), out}, "must be mono"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        const auto run = runCinemaTool("asdcp-wrap", c.arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.fragment), std::string::npos) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n') >= 1, true);
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(fileBytes(existing), "keep me");
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

    const auto version = runCinemaTool("asdcp-wrap", {"-V"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output.rfind("asdcp-wrap ", 0), 0u) << version.output;
}

TEST_F(TrackFiles, AnotherWritersFileIsReadUpToWhatItLacks) {
    // ffmpeg aligns to a 512-byte KAG and describes J2K in a CDCI descriptor.
    const fs::path other = dir_ / "ffmpeg.mxf";
    ASSERT_TRUE(testing::runFFmpeg({"-framerate", "24", "-i", (framesFolder() / "%06d.j2c").string(), "-c", "copy",
                                    "-f", "mxf_opatom", other.string()}));
    const auto run = runCinemaTool("asdcp-info", {"-i", "-d", other.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("neither JPEG 2000 pictures nor PCM sound"), std::string::npos) << run.output;
}

TEST_F(TrackFiles, AFullDiskLeavesNothingBehind) {
    auto mount = testing::ScratchMount::make(dir_ / "small", "256k");
    if (!mount) GTEST_SKIP() << "this process may not mount";
    const fs::path out = mount->path() / "picture.mxf";
    const auto run = runCinemaTool("asdcp-wrap", {"-p", "24", "-L", framesFolder().string(), out.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_empty(mount->path()));
}

TEST_F(TrackFiles, AStoppedWrapLeavesNothingUnderTheFinalName) {
    std::vector<std::int32_t> interleaved;
    const auto channels = writeChannels(dir_.path(), 12, 48000 * 40, interleaved);
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const fs::path out = dir_ / "sound.mxf";
        std::vector<std::string> arguments{toolPathText("asdcp-wrap"), "-p", "24", "-L"};
        for (const auto& path : channels) arguments.push_back(path.string());
        arguments.push_back(out.string());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Wait until the hidden file has begun to grow, then stop the tool.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool growing = false;
        while (!growing && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir_.path()))
                if (entry.path().filename().string().ends_with(".partial")) growing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(growing);
        EXPECT_FALSE(fs::exists(out));
        if (signal == SIGTERM) {
            for (const auto& entry : fs::directory_iterator(dir_.path()))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
        }
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path().filename().string().ends_with(".partial")) fs::remove(entry.path());
    }
}

}  // namespace tarvello
