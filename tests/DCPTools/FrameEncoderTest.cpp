#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Files/FileOps.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace fs = std::filesystem;
using testing::TempDir;

namespace {

fs::path jcodecTool() { return Bundle::toolPath("vadezi-jcodec"); }

// Frames are millions of samples: copied whole on a little-endian machine, the
// only kind the raw files' byte order needs no swap on.
static_assert(std::endian::native == std::endian::little);

std::vector<std::uint16_t> readSamples16(const fs::path& path) {
    const std::string bytes = readFile(path, 1u << 30).value_or("");
    std::vector<std::uint16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void writeSamples16(const fs::path& path, const std::vector<std::uint16_t>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// ffmpeg's X'Y'Z' test picture, its 12 bits moved down from the top of each sample.
fs::path xyzFrame(const fs::path& folder, int width, int height) {
    const fs::path shifted = folder / ("frame-" + std::to_string(width) + "x" + std::to_string(height) + ".raw");
    if (fs::exists(shifted)) return shifted;
    const fs::path raw = folder / "ffmpeg.raw";
    // The test source keeps to even sizes; an odd one is cut from the next larger.
    const int evenWidth = (width + 1) & ~1, evenHeight = (height + 1) & ~1;
    testing::runFFmpeg({"-f", "lavfi", "-i",
                        "testsrc2=size=" + std::to_string(evenWidth) + "x" + std::to_string(evenHeight), "-frames:v",
                        "1", "-pix_fmt", "xyz12le", "-f", "rawvideo", raw.string()});
    const auto samples = readSamples16(raw);
    const std::size_t rowSamples = std::size_t(width) * 3, evenRowSamples = std::size_t(evenWidth) * 3;
    std::vector<std::uint16_t> cut(rowSamples * std::size_t(height));
    if (samples.size() >= evenRowSamples * std::size_t(height)) {
        for (int y = 0; y < height; ++y) {
            const std::uint16_t* from = samples.data() + std::size_t(y) * evenRowSamples;
            std::uint16_t* to = cut.data() + std::size_t(y) * rowSamples;
            for (std::size_t x = 0; x < rowSamples; ++x) to[x] = std::uint16_t(from[x] >> 4);
        }
    } else {
        ADD_FAILURE() << "ffmpeg gave " << samples.size() << " samples for " << evenWidth << "x" << evenHeight;
    }
    writeSamples16(shifted, cut);
    fs::remove(raw);
    return shifted;
}

testing::ToolRun encode(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{jcodecTool().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::runTool(argv, std::chrono::seconds(120));
}

class FrameEncoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frames_ = new TempDir; }
    static void TearDownTestSuite() {
        delete frames_;
        frames_ = nullptr;
    }
    static fs::path frame(int width, int height) { return xyzFrame(frames_->path(), width, height); }
    static TempDir* frames_;
    TempDir dir_;
};
TempDir* FrameEncoder::frames_ = nullptr;

}  // namespace

TEST_F(FrameEncoder, CinemaCodestreamsStayUnderTheirCap) {
    const struct {
        int width, height, cap;
        const char* profile;
        int resolutions;
    } cases[] = {
        {1998, 1080, 4097, "JPEG 2000 digital cinema 2K", 6},
        {1998, 1080, 80000, "JPEG 2000 digital cinema 2K", 6},
        {2048, 1080, 1302083, "JPEG 2000 digital cinema 2K", 6},
        {2049, 1080, 400000, "JPEG 2000 digital cinema 4K", 7},
        {4096, 2160, 4097, "JPEG 2000 digital cinema 4K", 7},
        {4096, 2160, 1302083, "JPEG 2000 digital cinema 4K", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " cap " + std::to_string(c.cap));
        const fs::path out = dir_ / "frame.j2c";
        const auto run = encode({frame(c.width, c.height).string(), out.string(), std::to_string(c.width),
                                 std::to_string(c.height), std::to_string(c.cap)});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output, "");
        // The library aims at the cap less 256 bytes and may pass that aim by a
        // few bytes of headers; the margin keeps it under the cap itself.
        EXPECT_LE(fs::file_size(out), static_cast<std::uintmax_t>(c.cap));

        const auto dump = testing::runTool({"/usr/bin/opj_dump", "-i", out.string()});
        EXPECT_NE(dump.output.find("tw=1, th=1"), std::string::npos);
        EXPECT_NE(dump.output.find("prg=0x4"), std::string::npos);  // CPRL
        EXPECT_NE(dump.output.find("numresolutions=" + std::to_string(c.resolutions)), std::string::npos);
        EXPECT_NE(dump.output.find("cblkw=2^5"), std::string::npos);
        EXPECT_NE(dump.output.find("cblkh=2^5"), std::string::npos);
        const auto probe = testing::probeMedia(out);
        ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty());
        EXPECT_EQ(probe["streams"][0].value("profile", ""), c.profile);
        EXPECT_EQ(probe["streams"][0].value("width", 0), c.width);
        EXPECT_EQ(probe["streams"][0].value("height", 0), c.height);
        fs::remove(out);  // the encoder never replaces a file
    }
}

TEST_F(FrameEncoder, DecodersAgreeWithEachOtherAndTheSource) {
    const fs::path source = frame(1998, 1080);
    const fs::path out = dir_ / "frame.j2c";
    ASSERT_EQ(encode({source.string(), out.string(), "1998", "1080", "1302083"}).exitCode, 0);
    const fs::path viaFFmpeg = dir_ / "ffmpeg.raw";
    ASSERT_TRUE(testing::runFFmpeg({"-i", out.string(), "-f", "rawvideo", "-pix_fmt", "xyz12le", viaFFmpeg.string()}));
    const fs::path viaGrok = dir_ / "grok.rawl";
    const auto grok = testing::runTool({"/usr/bin/grk_decompress", "-i", out.string(), "-o", viaGrok.string()});
    ASSERT_EQ(grok.exitCode, 0) << grok.output;

    const auto original = readSamples16(source);
    const auto ffmpeg = readSamples16(viaFFmpeg);
    const auto planes = readSamples16(viaGrok);  // planar, little-endian
    ASSERT_EQ(ffmpeg.size(), original.size());
    ASSERT_EQ(planes.size(), original.size());
    const std::size_t pixels = original.size() / 3;
    int between = 0, fromSource = 0;
    for (std::size_t i = 0; i < pixels; ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            const int grokValue = planes[c * pixels + i];
            between = std::max(between, std::abs(grokValue - (ffmpeg[3 * i + c] >> 4)));
            fromSource = std::max(fromSource, std::abs(grokValue - int(original[3 * i + c])));
        }
    EXPECT_LE(between, 1);
    EXPECT_LE(fromSource, 64);
}

TEST_F(FrameEncoder, BadInputsEndWithOneLineAndTheirCode) {
    const fs::path source = frame(64, 32);
    const std::string in = source.string();
    const fs::path shortFile = dir_ / "short.raw";
    testing::truncateCopy(source, shortFile, 64 * 32 * 6 - 2);
    const fs::path out = dir_ / "out.j2c";
    const std::string o = out.string();
    const struct {
        std::vector<std::string> arguments;
        int code;
        std::string message;
    } cases[] = {
        {{in, o, "64", "32"}, 64, "Aufruf: " + jcodecTool().string() + " <ein.raw> <aus.j2c> <breite> <hoehe> <deckelBytes>\n"},
        {{in, o, "0", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "4097", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "64", "2161", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "abc", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "-64", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "64", "32", "0"}, 64, "Ungueltige Masse oder Deckel\n"},
        // atoi would wrap these into range; they are refused instead.
        {{in, o, "64", "32", "99999999999"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "4294967360", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        // A number is the whole argument: "2k" is no width of 2.
        {{in, o, "2k", "32", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "64", "32px", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "64", "32", "5000 "}, 64, "Ungueltige Masse oder Deckel\n"},
        {{in, o, "64", "", "5000"}, 64, "Ungueltige Masse oder Deckel\n"},
        {{(dir_ / "absent.raw").string(), o, "64", "32", "5000"}, 66,
         "Eingabe nicht lesbar: " + (dir_ / "absent.raw").string() + "\n"},
        {{shortFile.string(), o, "64", "32", "5000"}, 65, "Eingabe unvollstaendig: 6143 von 6144\n"},
        {{in, (dir_ / "no-folder" / "out.j2c").string(), "64", "32", "5000"}, 73,
         "Ausgabe nicht schreibbar: " + (dir_ / "no-folder" / "out.j2c").string() + "\n"},
        // Too small for the five decompositions of the 2K profile.
        {{in, o, "1", "1", "5000"}, 74, "Kodierung fehlgeschlagen\n"},
        // The library passes a small cap: a codestream over it is no result.
        {{in, o, "64", "32", "300"}, 74, "Kodierung fehlgeschlagen\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = encode(c.arguments);
        EXPECT_EQ(run.exitCode, c.code);
        EXPECT_EQ(run.output, c.message);
        EXPECT_FALSE(fs::exists(out));
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            EXPECT_EQ(entry.path().filename(), shortFile.filename()) << "nothing else stays behind";
    }
}

TEST_F(FrameEncoder, NothingAtTheOutputPathIsEverReplaced) {
    const fs::path source = frame(64, 32);
    const fs::path input = dir_ / "in.raw";
    fs::copy_file(source, input);
    const fs::path taken = dir_ / "taken.j2c";
    testing::writeText(taken, "mine");
    const fs::path link = dir_ / "link.j2c";
    fs::create_symlink(dir_ / "elsewhere", link);
    for (const fs::path& output : {taken, input, link}) {
        SCOPED_TRACE(output.filename().string());
        const auto run = encode({input.string(), output.string(), "64", "32", "20000"});
        EXPECT_EQ(run.exitCode, 73);
        EXPECT_EQ(run.output, "Ausgabe nicht schreibbar: " + output.string() + "\n");
    }
    EXPECT_EQ(readFile(taken), "mine");
    EXPECT_EQ(readFile(input), readFile(source)) << "the input named as output is kept";
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

    // A run into a free name leaves the codestream alone in the folder.
    const fs::path out = dir_ / "out.j2c";
    const auto run = encode({input.string(), out.string(), "64", "32", "20000"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.raw", "link.j2c", "out.j2c", "taken.j2c"}));
    EXPECT_EQ(readFile(out)->substr(0, 4), std::string("\xFF\x4F\xFF\x51", 4));
}

TEST_F(FrameEncoder, StandardInputIsReadUntilTheFrameIsComplete) {
    const std::string in = frame(64, 32).string();
    const std::string jcodec = jcodecTool().string();
    const fs::path out = dir_ / "out.j2c";
    // Delivered in pieces, with a tail beyond the frame that is ignored.
    auto run = testing::runTool({"/bin/sh", "-c",
                                 "(head -c 5001 \"$1\"; sleep 0.1; tail -c +5002 \"$1\"; echo tail) | \"$2\" - \"$3\" 64 32 20000",
                                 "sh", in, jcodec, out.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(out));
    fs::remove(out);
    run = testing::runTool({"/bin/sh", "-c", "head -c 101 \"$1\" | \"$2\" - \"$3\" 64 32 20000", "sh", in, jcodec,
                            out.string()});
    EXPECT_EQ(run.exitCode, 65);
    EXPECT_EQ(run.output, "Eingabe unvollstaendig: 50 von 6144\n");
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace tarvello

namespace tarvello {

TEST(FrameEncoderLifetime, EndsWhenItsParentIsKilled) {
    TempDir dir;
    // The encoder waits on a pipe that stays open; its parent shell is then killed.
    const std::string command = "sh -c 'echo $$; sleep 5 | \"$0\" - \"$1\" 64 32 5000' " +
                                Bundle::toolPath("vadezi-jcodec").string() + " " + (dir / "out.j2c").string();
    std::FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    long parent = 0, encoder = 0;
    ASSERT_EQ(std::fscanf(shell, "%ld", &parent), 1);
    const std::string self = std::to_string(parent);
    for (int attempt = 0; attempt < 500 && !encoder; ++attempt) {
        std::istringstream children(readFile("/proc/" + self + "/task/" + self + "/children").value_or(""));
        for (long child = 0; children >> child;)
            if (readFile("/proc/" + std::to_string(child) + "/comm").value_or("").starts_with("vadezi-jcodec"))
                encoder = child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(encoder, 0);
    // Killed only once it waits for its input, long after it asked to end with its parent.
    const std::string waiting = "/proc/" + std::to_string(encoder) + "/wchan";
    for (int attempt = 0; attempt < 200 && !readFile(waiting).value_or("").ends_with("pipe_read"); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(static_cast<pid_t>(parent), SIGKILL);
    ::pclose(shell);
    auto alive = [&] {
        const auto stat = readFile("/proc/" + std::to_string(encoder) + "/stat");
        return stat && stat->find(") Z") == std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive());
}

}  // namespace tarvello
