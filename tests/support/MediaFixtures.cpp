/*
 * Makes, alters and inspects media files for tests, mostly by running ffmpeg, ffprobe and
 * mediainfo as child processes. Everything external goes through runTool, which gathers the output
 * and enforces a time limit; runFFmpeg adds a test failure when a command goes wrong. Recipes are
 * turned into command lines, while finer changes, such as extra boxes or damaged indexes, are made
 * by editing the bytes of a finished file. The reading helpers turn tool output or raw bytes into
 * values that tests compare. Most failures are recorded in GoogleTest where they happen, so
 * callers often get an empty result and go on.
 */
#include "support/MediaFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/Video/VideoConverter.h"

// Handed on to each tool as it is, so variables set with setenv in the test program reach the
// tools too.
extern char** environ;

namespace tarvello::testing {

// Runs a tool with its output and errors joined in one text. argv[0] must be a path, as
// posix_spawn does not search PATH. An empty argv or a failed pipe returns the untouched default
// result.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ToolRun run;
    if (argv.empty()) return run;
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of other children. If a tool started by another thread held
    // the writing end, the end of this output would not be seen until that tool ended as well.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // With /dev/null as its input, a tool that asks a question gets the end of input instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, with the child's pid as its number, lets kill(-pid) below reach
    // the tool's own children as well.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    // The pointers lead into argv's strings, which outlive the call; posix_spawn wants them
    // non-const but does not write to them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the writing end must go, or read would never report the end of the
    // output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        run.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return run;
    }

    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    char buffer[4096];
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        // The wait is capped at 200 ms and the time left is worked out anew on each turn, so the
        // timeout holds however often output arrives.
        int ready = poll(&fd, 1, int(std::min<long long>(left.count(), 200)));
        if (ready > 0) {
            ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, std::size_t(n));
            else open = false;
        }
    }
    close(pipeFds[0]);
    // The kill comes before the waiting below, which then collects the child so that no zombie is
    // left.
    if (run.timedOut) kill(-pid, SIGKILL);
    int status = 0;
    // The pipe closed or the time ran out; the child is gone or about to be
    // (looked at every millisecond: the tests run thousands of tools).
    for (int i = 0; i < 5000; ++i) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // The exit code is taken only from a normal exit within the time. A tool ended by a
            // signal leaves the field at its default.
            if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
            return run;
        }
        // A tool that closed its output but still runs after 2500 looks, some 2.5 seconds, is
        // killed and counted as timed out. The other half of the loop is left for collecting it.
        if (i == 2500) {
            kill(-pid, SIGKILL);
            run.timedOut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return run;
}

std::filesystem::path ffmpegTool() { return "/usr/bin/ffmpeg"; }

// Reads the integrated loudness and the true peak from the summary that the ebur128 filter logs at
// its end; nothing when ffmpeg fails or a figure is missing.
std::optional<FFmpegLoudness> ffmpegLoudness(const std::filesystem::path& file) {
    const auto run = runTool({ffmpegTool().string(), "-hide_banner", "-nostats", "-i", file.string(), "-af",
                              "ebur128=peak=true", "-f", "null", "-"});
    // Searched from the back, and the figures are then looked for only after this point, because
    // the filter also logs running values that carry the same "I:" label.
    const auto summary = run.output.rfind("Integrated loudness:");
    if (run.exitCode != 0 || summary == std::string::npos) return std::nullopt;
    const auto integrated = run.output.find("I:", summary);
    const auto truePeak = run.output.find("True peak:", summary);
    // The heading "True peak:" has a small p, so this search passes it and finds the "Peak:" line
    // beneath.
    const auto peak = truePeak == std::string::npos ? truePeak : run.output.find("Peak:", truePeak);
    if (integrated == std::string::npos || peak == std::string::npos) return std::nullopt;
    // stod skips the blanks before a number and stops at its unit, so "I:  -23.0 LUFS" gives -23.
    return FFmpegLoudness{std::stod(run.output.substr(integrated + 2)), std::stod(run.output.substr(peak + 5))};
}

// Decodes the whole file to nowhere and returns the warnings left after the known notes are
// dropped. An empty text means ffmpeg read it without complaint.
std::string ffmpegReadComplaints(const std::filesystem::path& file) {
    // A guess limit of 0 stops ffmpeg from guessing a layout for unnamed channels, which it would
    // announce with a warning of its own.
    const ToolRun run = runTool({ffmpegTool().string(), "-hide_banner", "-nostdin", "-v", "warning", "-guess_layout_max",
                                 "0", "-i", file.string(), "-f", "null", "-"},
                                std::chrono::seconds(120));
    std::string complaints;
    std::istringstream lines(run.output);
    // Notes, not faults: the cinema track files' two essence container labels,
    // and channel labels (a 7.1 cinema layout with HI, VI-N and empty slots)
    // that ffmpeg has no layout of its own for, so it leaves the channels unnamed.
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"OPAtom\" with 2 ECs - assuming OP1a") == std::string::npos &&
            !(line.starts_with("[mxf @") && line.find("falling back to unknown channel layout") != std::string::npos))
            complaints += line + "\n";
    // A failed run must not look like a file without complaints, even when ffmpeg printed nothing.
    if (run.exitCode != 0) complaints += "exit status " + std::to_string(run.exitCode) + "\n";
    return complaints;
}

// Existing outputs are overwritten (-y). A failure is recorded with the full command line, so
// callers need only stop on false and add no message of their own.
bool runFFmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{ffmpegTool().string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ToolRun run = runTool(argv);
    if (run.exitCode != 0) {
        std::ostringstream line;
        for (const auto& a : argv) line << a << ' ';
        ADD_FAILURE() << "ffmpeg failed (" << run.exitCode << (run.timedOut ? ", timed out" : "") << "): " << line.str()
                      << "\n" << run.output;
        return false;
    }
    return true;
}

namespace {

const char* headerName(CodedWavHeader header) {
    switch (header) {
    case CodedWavHeader::stereo16: return "";
    case CodedWavHeader::mono32: return "-mono32";
    case CodedWavHeader::stereo24: return "-stereo24";
    case CodedWavHeader::sixChannels8: return "-six8";
    case CodedWavHeader::extensible32Valid16: return "-extensible32valid16";
    }
    return "";
}

// Lowest byte first: 300 in two bytes becomes 2C 01. Higher bytes that do not fit are dropped.
void putLE(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The sound bytes of a WAV ffmpeg wrote under another header.
bool restateHeader(const std::filesystem::path& wav, CodedWavHeader header, int sampleRate) {
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::string sound;
    // Chunks start after the 12 bytes of RIFF header, each with a 4-byte name and a 4-byte size.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[at + 4 + std::size_t(i)]);
        if (bytes.compare(at, 4, "data") == 0) {
            // substr stops at the end of the file, even if the size claims more.
            sound = bytes.substr(at + 8, size);
            break;
        }
        // A chunk of odd size is followed by a padding byte that its size leaves out: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        at += 8 + std::size_t(size) + (size & 1);
    }
    if (sound.empty()) return false;
    struct Layout {
        std::uint32_t channels, bits;
        bool extensible;
    };
    // The caller comes here only for headers other than stereo16, so the last arm stands for
    // extensible32Valid16.
    const Layout layout = header == CodedWavHeader::mono32           ? Layout{1, 32, false}
                          : header == CodedWavHeader::stereo24       ? Layout{2, 24, false}
                          : header == CodedWavHeader::sixChannels8   ? Layout{6, 8, false}
                                                                     : Layout{2, 32, true};
    // Bytes in one frame of all channels: stereo24 gives 2 × 24 / 8 = 6, and sixChannels8 also 6 ×
    // 8 / 8 = 6.
    const std::uint32_t align = layout.channels * layout.bits / 8;
    std::string fmt;
    putLE(fmt, layout.extensible ? 0xFFFE : 1, 2);
    putLE(fmt, layout.channels, 2);
    putLE(fmt, std::uint32_t(sampleRate), 4);
    putLE(fmt, std::uint32_t(sampleRate) * align, 4);
    putLE(fmt, align, 2);
    putLE(fmt, layout.bits, 2);
    if (layout.extensible) {
        // The length of the extension that follows: 2 bytes of valid bits, 4 of channel mask and
        // 16 of sub-format make 22. The chunk then holds 16 + 2 + 22 = 40 bytes.
        putLE(fmt, 22, 2);
        putLE(fmt, 16, 2);  // valid bits
        putLE(fmt, 3, 4);   // front left and right
        fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
    }
    std::string out = "RIFF";
    // The RIFF size counts all that follows it, the padding byte included. A 16-byte fmt chunk and
    // 1000 sound bytes give 4 + 8 + 16 + 8 + 1000 = 1036.
    putLE(out, std::uint32_t(4 + 8 + fmt.size() + 8 + sound.size() + (sound.size() & 1)), 4);
    out += "WAVEfmt ";
    putLE(out, std::uint32_t(fmt.size()), 4);
    out += fmt + "data";
    putLE(out, std::uint32_t(sound.size()), 4);
    out += sound;
    if (sound.size() & 1) out += '\0';
    std::ofstream(wav, std::ios::binary | std::ios::trunc).write(out.data(), std::streamsize(out.size()));
    return true;
}

}  // namespace

// Builds a label from whatever differs between the recipes: bursts of "dca" at 48000 under a
// mono32 header, with two channels, give "dts-bursts-48000-mono32". Stereo and the stereo16 header
// add nothing.
std::string CodedWavRecipe::name() const {
    return (encoder == "dca" ? std::string("dts") : encoder) + (bursts ? "-bursts-" : "-raw-") +
           std::to_string(sampleRate) + headerName(header) + (channels == 2 ? "" : "-" + std::to_string(channels));
}

// Gives 16 recipes: two encoders, with and without bursts, at two rates make 8, and the same two
// encoders in bursts under four other headers make 8 more.
std::vector<CodedWavRecipe> codedWavKinds() {
    std::vector<CodedWavRecipe> kinds;
    for (const char* encoder : {"ac3", "dca"})
        for (const bool bursts : {true, false})
            for (const int rate : {44100, 48000}) kinds.push_back({encoder, bursts, rate});
    // The decoder finds bursts under any header of integer samples.
    for (const char* encoder : {"ac3", "dca"})
        for (const auto header : {CodedWavHeader::mono32, CodedWavHeader::stereo24, CodedWavHeader::sixChannels8,
                                  CodedWavHeader::extensible32Valid16})
            kinds.push_back({encoder, true, 48000, 3, header});
    return kinds;
}

// Makes a WAV whose sample data is really a coded AC-3 or DTS stream. The tones are encoded,
// wrapped in S/PDIF bursts if asked, and the resulting bytes are then declared to be 16-bit stereo
// samples.
bool makeCodedSoundWav(const std::filesystem::path& wav, const CodedWavRecipe& recipe) {
    const std::string rate = std::to_string(recipe.sampleRate);
    const std::filesystem::path coded = wav.string() + (recipe.encoder == "dca" ? ".dts" : ".ac3");
    const std::filesystem::path bursts = wav.string() + ".spdif";
    // Two tones a channel, so that the sound has a loudness a meter can tell from noise.
    if (!runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:r=" + rate + ":d=" + std::to_string(recipe.seconds), "-f",
                    "lavfi", "-i", "sine=f=1000:r=" + rate + ":d=" + std::to_string(recipe.seconds),
                    "-filter_complex",
                    recipe.channels == 6 ? "[0:a][1:a]amerge=inputs=2,pan=5.1|FL=c0|FR=c1|FC=c0|LFE=c1|BL=c1|BR=c0[a]"
                                         : "[0:a][1:a]amerge=inputs=2[a]",
                    "-map", "[a]", "-c:a", recipe.encoder,
                    "-strict", "-2", coded.string()}))
        return false;
    // Without bursts this step is skipped and the coded stream itself goes into the WAV.
    if (recipe.bursts && !runFFmpeg({"-i", coded.string(), "-c", "copy", "-f", "spdif", bursts.string()})) return false;
    // The input is described as raw s16le and copied, not converted: any resampling or change of
    // level would destroy the coded stream.
    bool made = runFFmpeg({"-f", "s16le", "-ar", rate, "-ac", "2", "-i", (recipe.bursts ? bursts : coded).string(),
                           "-c", "copy", "-f", "wav", wav.string()});
    // ffmpeg's WAV already has the stereo16 header, so only the others need their header
    // rewritten.
    if (made && recipe.header != CodedWavHeader::stereo16) {
        made = restateHeader(wav, recipe.header, recipe.sampleRate);
        EXPECT_TRUE(made) << wav;
    }
    // The error code keeps remove from throwing; the burst file does not exist when the recipe
    // asks for none.
    std::error_code ignored;
    std::filesystem::remove(coded, ignored);
    std::filesystem::remove(bursts, ignored);
    return made;
}

FixtureRecipe pictureRecipe(std::string videoCodec) {
    FixtureRecipe recipe;
    // An empty audio codec is what tells makeMediaFixture to leave the sound out.
    recipe.audioCodec.clear();
    recipe.videoCodec = std::move(videoCodec);
    return recipe;
}

FixtureRecipe dnxQuickTimeRecipe(int frames) {
    FixtureRecipe recipe = pictureRecipe("dnxhd");
    recipe.width = 256;
    recipe.height = 144;
    recipe.videoFrames = frames;
    recipe.pixelFormat = "yuv422p";
    // The DNxHR profile allows this small size; the older DNxHD profiles are bound to fixed
    // picture sizes.
    recipe.videoExtra = {"-profile:v", "dnxhr_lb"};
    return recipe;
}

// Builds one ffmpeg command from the recipe. The order counts: all inputs come first, then the
// options of each output stream, then the path. Either codec may be empty, which drops that
// stream.
void makeMediaFixture(const std::filesystem::path& path, const FixtureRecipe& recipe) {
    std::vector<std::string> args;
    bool audio = !recipe.audioCodec.empty();
    bool video = !recipe.videoCodec.empty();
    if (video) {
        std::ostringstream source;
        // The test source only makes even sizes; odd ones are cropped in full-chroma form.
        source << "testsrc2=size=" << (recipe.width + 1) / 2 * 2 << "x" << (recipe.height + 1) / 2 * 2
               << ":rate=" << recipe.frameRate;
        args.insert(args.end(), {"-f", "lavfi", "-i", source.str()});
    }
    if (audio) {
        std::ostringstream source;
        source << "aevalsrc=exprs=";
        // Each channel has its own tone, 220 Hz for the first, 440 for the second, 660 for the
        // third, so that swapped or lost channels can be told apart.
        for (int c = 0; c < recipe.channels; ++c)
            source << (c ? "|" : "") << "0.5*sin(2*PI*" << (220 * (c + 1)) << "*t)";
        source << ":s=" << recipe.sampleRate;
        args.insert(args.end(), {"-f", "lavfi", "-i", source.str()});
    }
    if (video) {
        // The picture ends by its own filter: a frame limit would end the sound with it.
        std::string filter = "trim=end_frame=" + std::to_string(recipe.videoFrames);
        if (!recipe.videoFilter.empty()) filter += "," + recipe.videoFilter;
        args.insert(args.end(), {"-map", "0:v", "-c:v", recipe.videoCodec});
        // A picture of 101x57 starts from a source of 102x58 and is cropped from the top left
        // corner. With subsampled chroma the crop could not cut at an odd position, hence yuv444p
        // unless the recipe names a format.
        if (recipe.width % 2 || recipe.height % 2) {
            std::string format = recipe.pixelFormat.empty() ? "yuv444p" : recipe.pixelFormat;
            filter += ",format=" + format + ",crop=" + std::to_string(recipe.width) + ":" +
                      std::to_string(recipe.height) + ":0:0";
        }
        args.insert(args.end(), {"-vf", filter});
        if (!recipe.pixelFormat.empty()) args.insert(args.end(), {"-pix_fmt", recipe.pixelFormat});
        args.insert(args.end(), recipe.videoExtra.begin(), recipe.videoExtra.end());
    }
    if (audio) {
        // The sound is input 1 only when a picture input stands before it. atrim ends it after an
        // exact number of samples per channel, which a duration in seconds might round.
        args.insert(args.end(), {"-map", video ? "1:a" : "0:a", "-c:a", recipe.audioCodec, "-af",
                                 "atrim=end_sample=" + std::to_string(recipe.frames)});
        if (recipe.audioCodec == "aac" || recipe.audioCodec == "libmp3lame") args.insert(args.end(), {"-b:a", "128k"});
    }
    if (!recipe.timecode.empty()) args.insert(args.end(), {"-timecode", recipe.timecode});
    args.push_back(path.string());
    // The rotation is patched into the finished file, so it needs a successful run; 0 leaves the
    // file alone.
    if (runFFmpeg(args) && recipe.rotation) setQuickTimeRotation(path, recipe.rotation);
}

namespace {

// Overwrites four bytes in place, highest first. The text must already reach to at + 4.
void putBigEndian(std::string& to, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to[at + std::size_t(i)] = char(value >> (24 - 8 * i));
}

std::string wholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t bigEndian32(const std::string& data, std::size_t at) {
    // Going through uint8_t matters where char is signed: a byte such as 0xF0 would otherwise turn
    // negative and fill the higher bits with ones.
    return std::uint32_t(std::uint8_t(data[at])) << 24 | std::uint32_t(std::uint8_t(data[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(data[at + 2])) << 8 | std::uint32_t(std::uint8_t(data[at + 3]));
}

// The first box of `type` among the boxes in [from, to); npos when none.
std::size_t findBoxIn(const std::string& data, std::size_t from, std::size_t to, const char* type) {
    // A box starts with its length, header included, and then its type, so adding the length leads
    // to the next one. A length below 8 ends the search, which also keeps a zero length from
    // looping for ever.
    for (std::size_t at = from; at + 8 <= to && bigEndian32(data, at) >= 8; at += bigEndian32(data, at))
        if (data.compare(at + 4, 4, type) == 0) return at;
    return std::string::npos;
}

// The boxes enclosing the first picture track's sample descriptions, outermost
// first, the 'stsd' last; empty when the file has none.
std::vector<std::size_t> pictureDescriptionsChain(const std::string& data) {
    // Only the top level is searched here; each further search stays between the bounds of the box
    // found before.
    const std::size_t moov = findBoxIn(data, 0, data.size(), "moov");
    if (moov == std::string::npos) return {};
    const std::size_t moovEnd = moov + bigEndian32(data, moov);
    for (std::size_t trak = findBoxIn(data, moov + 8, moovEnd, "trak"); trak != std::string::npos;
         trak = findBoxIn(data, trak + bigEndian32(data, trak), moovEnd, "trak")) {
        // A full path has five offsets: trak, mdia, minf, stbl and stsd. A missing box ends the
        // descent early, and the shorter path rules the track out below.
        std::vector<std::size_t> path{trak};
        for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
            const std::size_t parent = path.back();
            const std::size_t next = findBoxIn(data, parent + 8, parent + bigEndian32(data, parent), type);
            if (next == std::string::npos) break;
            path.push_back(next);
        }
        // The media handler, ahead of minf, names a picture track.
        if (path.size() == 5 && data.find("vide", path[1]) < path[2]) {
            // With moov in front the result has six offsets. Each of these boxes encloses the
            // next, so a change of length inside the last must be added to all of them.
            path.insert(path.begin(), moov);
            return path;
        }
    }
    return {};
}

// Appends `boxes` to the first picture sample description of a QuickTime file
// whose movie box follows its media.
void appendToPictureDescription(const std::filesystem::path& path, const std::string& boxes) {
    std::string data = wholeFile(path);
    auto be32 = [&](std::size_t p) { return bigEndian32(data, p); };
    std::vector<std::size_t> chain = pictureDescriptionsChain(data);
    // An assertion leaves only this function, so the file stays unchanged while the caller runs on
    // with a recorded failure.
    ASSERT_FALSE(chain.empty()) << "no picture sample description in " << path;
    const std::size_t stsd = chain.back();
    // The first entry follows 8 bytes of box header, 4 of version and flags and 4 of entry count.
    const std::size_t entry = stsd + 16;
    chain.push_back(entry);
    // Inside the children of the entry, ahead of a closing 4 zero bytes (DNx).
    std::size_t end = entry + be32(entry);
    if (data.compare(end - 4, 4, std::string(4, '\0')) == 0) end -= 4;
    // All offsets in the chain lie before the insertion, so they still point at their boxes
    // afterwards. Chunk offsets count from the start of the file and stay right only because the
    // media comes before the movie box.
    data.insert(end, boxes);
    // The six boxes and the entry itself grow by the same amount: 44 bytes of new boxes add 44 to
    // seven lengths.
    for (std::size_t at : chain) putBigEndian(data, at, be32(at) + std::uint32_t(boxes.size()));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

// Lists each sample description of the first picture track with its four-letter format and its
// child boxes, each box kept whole with its header.
std::vector<SampleDescription> pictureSampleDescriptions(const std::filesystem::path& movie) {
    const std::string data = wholeFile(movie);
    const std::vector<std::size_t> chain = pictureDescriptionsChain(data);
    if (chain.empty()) {
        ADD_FAILURE() << "no picture sample description in " << movie;
        return {};
    }
    const std::size_t stsd = chain.back();
    std::vector<SampleDescription> descriptions;
    const std::size_t end = stsd + bigEndian32(data, stsd);
    // The children of a picture entry begin after its 8-byte header and 78 bytes of fixed fields.
    // An entry too short for these ends the loop.
    for (std::size_t entry = stsd + 16; entry + 8 + 78 <= end && bigEndian32(data, entry) >= 8;
         entry += bigEndian32(data, entry)) {
        SampleDescription description{data.substr(entry + 4, 4), {}};
        const std::size_t entryEnd = entry + bigEndian32(data, entry);
        for (std::size_t box = entry + 8 + 78; box + 8 <= entryEnd && bigEndian32(data, box) >= 8;
             box += bigEndian32(data, box))
            description.boxes.emplace(data.substr(box + 4, 4), data.substr(box, bigEndian32(data, box)));
        descriptions.push_back(std::move(description));
    }
    // The count stated in the stsd must match the entries walked, so an entry cut off by a wrong
    // length does not go unnoticed.
    if (descriptions.size() != bigEndian32(data, stsd + 12)) ADD_FAILURE() << "sample description count in " << movie;
    return descriptions;
}

// Returns the positions, counted from 0 in the order ffprobe lists the packets, at which a new
// sample description takes effect. If the third packet carries it, the result is {2}.
std::vector<int> describedAnewAt(const std::filesystem::path& movie) {
    const ToolRun run = runTool({ffprobeTool().string(), "-v", "error", "-select_streams", "v", "-show_entries",
                                 "packet=pts:packet_side_data=side_data_type", "-of", "json", movie.string()});
    // With exceptions turned off, broken JSON gives a discarded value, which is tested below
    // together with the exit code.
    const auto parsed = nlohmann::json::parse(run.output, nullptr, false);
    std::vector<int> found;
    if (run.exitCode != 0 || parsed.is_discarded()) {
        ADD_FAILURE() << "ffprobe failed (" << run.exitCode << "): " << run.output;
        return found;
    }
    int index = 0;
    for (const auto& packet : parsed.value("packets", nlohmann::json::array())) {
        for (const auto& side : packet.value("side_data_list", nlohmann::json::array()))
            if (side.value("side_data_type", "") == "New Extradata") found.push_back(index);
        // Packets without side data count as well, or the positions would not be packet numbers.
        ++index;
    }
    return found;
}

// Replaces the picture track's 32-bit chunk offset table with the 64-bit kind and the same values.
// As with added boxes, the media must come before the movie box, since the movie box grows.
void widenChunkOffsets(const std::filesystem::path& movie) {
    std::string data = wholeFile(movie);
    std::vector<std::size_t> chain = pictureDescriptionsChain(data);
    ASSERT_FALSE(chain.empty()) << "no picture sample description in " << movie;
    chain.pop_back();  // the sample table is the last box that grows
    const std::size_t stbl = chain.back();
    const std::size_t stco = findBoxIn(data, stbl + 8, stbl + bigEndian32(data, stbl), "stco");
    ASSERT_NE(stco, std::string::npos) << "no 32-bit chunk offsets in " << movie;
    const std::uint32_t count = bigEndian32(data, stco + 12);
    // Both tables have 16 bytes ahead of the entries; each entry grows from 4 to 8 bytes. For 10
    // chunks the box goes from 56 to 96 bytes.
    std::string co64(16 + 8 * std::size_t(count), '\0');
    putBigEndian(co64, 0, std::uint32_t(co64.size()));
    co64.replace(4, 4, "co64");
    putBigEndian(co64, 12, count);
    // Each old value goes into the lower four bytes of its entry; the upper four stay zero from
    // the filling above.
    for (std::uint32_t i = 0; i < count; ++i) putBigEndian(co64, 16 + 8 * std::size_t(i) + 4, bigEndian32(data, stco + 16 + 4 * i));
    // Worked out before the replacement, because it reads the length of the old box: 96 - 56 = 40
    // for 10 chunks.
    const std::uint32_t grown = std::uint32_t(co64.size()) - bigEndian32(data, stco);
    data.replace(stco, bigEndian32(data, stco), co64);
    // What remains in the chain, from moov down to stbl, encloses the table and starts before it,
    // so these offsets are still valid.
    for (std::size_t at : chain) putBigEndian(data, at, bigEndian32(data, at) + grown);
    std::ofstream(movie, std::ios::binary | std::ios::trunc) << data;
}

void addMasteringDisplay(const std::filesystem::path& path) {
    // mdcv: display primaries G, B, R and white point in 0.00002, luminance in 0.0001 cd/m2.
    std::string boxes(32 + 12, '\0');
    // The mdcv box is 8 bytes of header, 16 of chromaticities and 8 of luminance, 32 in all; the
    // 12 bytes of clli follow directly.
    putBigEndian(boxes, 0, 32);
    boxes.replace(4, 4, "mdcv");
    const std::uint16_t primaries[8] = {8500, 39850, 6550, 2300, 35400, 14600, 15635, 16450};
    // Two bytes each, highest first: 35400, the x of red, is 0.708 and is stored as 8A 48.
    for (int i = 0; i < 8; ++i) {
        boxes[8 + 2 * std::size_t(i)] = char(primaries[i] >> 8);
        boxes[9 + 2 * std::size_t(i)] = char(primaries[i] & 0xff);
    }
    // 10000000 × 0.0001 is a peak of 1000 cd/m2, and 50 × 0.0001 is a floor of 0.005.
    // statesMasteringDisplay looks for these same numbers, so change both together.
    putBigEndian(boxes, 24, 10000000);
    putBigEndian(boxes, 28, 50);
    putBigEndian(boxes, 32, 12);
    boxes.replace(36, 4, "clli");
    // Two 16-bit fields written as one: the highest content level, 1000, in the upper half and the
    // highest frame average, 400, in the lower.
    putBigEndian(boxes, 40, (1000u << 16) | 400u);
    appendToPictureDescription(path, boxes);
}

// Takes the eight fields as they are to stand in the box, so a test can state fractions that
// addCleanAperture cannot. Eight bytes of header and 8 × 4 of fields make the 40.
void addCleanApertureFields(const std::filesystem::path& path, const std::array<std::int32_t, 8>& fields) {
    std::string box(40, '\0');
    putBigEndian(box, 0, 40);
    box.replace(4, 4, "clap");
    // Negative offsets keep their two's complement bits through the cast.
    for (std::size_t i = 0; i < fields.size(); ++i) putBigEndian(box, 8 + 4 * i, std::uint32_t(fields[i]));
    appendToPictureDescription(path, box);
}

void addCleanAperture(const std::filesystem::path& path, int width, int height, int right, int down) {
    // Whole numbers as fractions over 1; the offsets signed.
    addCleanApertureFields(path, {width, 1, height, 1, right, 1, down, 1});
}

void makeMXFCopies(const std::filesystem::path& master, const std::filesystem::path& ours,
                   const std::filesystem::path& ffmpegs) {
    // Both copies come from the same master: one through the program's converter, the other
    // through ffmpeg, which only wraps the packets anew and so serves for comparison.
    VideoConverter::convert(master, ours, *VideoConversionPlan::make(VideoOption::dnxhdMXFOriginal), {});
    runFFmpeg({"-r", "25", "-i", master.string(), "-c:v", "copy", "-f", "mxf", ffmpegs.string()});
}

// Writes a rotation into the first track header found, so the picture track has to come first. The
// matrix is overwritten in place; no length changes and no other box has to be adjusted.
void setQuickTimeRotation(const std::filesystem::path& path, int clockwiseDegrees) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t at = data.find("tkhd");
    // The byte after the type is the version. Version 1 has wider time fields, which would put the
    // matrix at another offset.
    if (at == std::string::npos || data[at + 4] != 0) {
        ADD_FAILURE() << "no version-0 track header in " << path;
        return;
    }
    // Matrix {a b u; c d v; x y w} in 16.16 (u, v, w 2.30), after 40 bytes of header fields.
    std::int32_t a = 0x10000, b = 0, c = 0, d = 0x10000;
    // Brings the angle into 0 to 359, so -90 becomes 270. Angles that are no multiple of 90 leave
    // the picture upright.
    switch (((clockwiseDegrees % 360) + 360) % 360) {
    // The picture's right, (1, 0), goes to (a, b) = (0, 1), which is down because y grows
    // downwards: a clockwise turn.
    case 90: a = 0; b = 0x10000; c = -0x10000; d = 0; break;
    case 180: a = -0x10000; d = -0x10000; break;
    case 270: a = 0; b = -0x10000; c = 0x10000; d = 0; break;
    default: break;
    }
    std::int32_t matrix[9] = {a, b, 0, c, d, 0, 0, 0, 0x40000000};
    file.clear();
    // The seek is also needed because a file stream may not pass from reading to writing without
    // one. The 40 bytes count from the version byte, just after the type.
    file.seekp(std::streamoff(at + 4 + 40));
    for (std::int32_t v : matrix)
        for (int i = 3; i >= 0; --i) file.put(char((std::uint32_t(v) >> (8 * i)) & 0xff));
}

// Writes a plain PCM WAV with a 44-byte header. The samples are interleaved, channel by channel
// within each frame, and must fit in `bits`, since only their low bytes are written.
void writePCMWav(const std::filesystem::path& path, int sampleRate, int channels, int bits,
                 const std::vector<std::int32_t>& samples) {
    int bytes = bits / 8;
    std::uint32_t dataSize = std::uint32_t(samples.size() * std::size_t(bytes));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&](std::uint16_t v) { out.put(char(v & 0xff)); out.put(char(v >> 8)); };
    // 36 is what follows the size field ahead of the samples: "WAVE" (4), the fmt chunk (24) and
    // the header of the data chunk (8).
    out.write("RIFF", 4); u32(36 + dataSize); out.write("WAVE", 4);
    out.write("fmt ", 4); u32(16); u16(1); u16(std::uint16_t(channels)); u32(std::uint32_t(sampleRate));
    u32(std::uint32_t(sampleRate * channels * bytes)); u16(std::uint16_t(channels * bytes)); u16(std::uint16_t(bits));
    out.write("data", 4); u32(dataSize);
    for (std::int32_t s : samples)
        for (int i = 0; i < bytes; ++i) out.put(char((std::uint32_t(s) >> (8 * i)) & 0xff));
}

// Despite the name these are pseudo-random values over the full range, and the same on each run,
// so failures can be repeated.
std::vector<std::int32_t> rampSamples(std::int64_t frames, int channels, int bits) {
    // For 16 bits top is 32767 and bottom -32768. The 64-bit shift keeps the 32-bit case from
    // overflowing.
    std::int64_t top = (std::int64_t(1) << (bits - 1)) - 1;
    std::int64_t bottom = -top - 1;
    std::vector<std::int32_t> samples(std::size_t(frames * channels));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The upper 31 bits of the state are reduced to 0 to top; the next line maps half the
        // values to -1 down to bottom, so 0 becomes -1 and top becomes bottom.
        std::int64_t value = std::int64_t(state >> 33) % (top + 1);
        if (state & 1) value = -value - 1;
        samples[i] = std::int32_t(value);
    }
    // Both extremes are placed by hand, as chance might miss them, and clipping or a wrong sign
    // shows there first.
    if (samples.size() >= 2) {
        samples[0] = std::int32_t(top);
        samples[1] = std::int32_t(bottom);
    }
    return samples;
}

// Fills a 4:2:2 picture: chroma planes of half the width and full height in one flat colour, and a
// luma ramp from left to right that moves with the frame number, so pictures can be told apart.
void fillTestPicture(int width, int height, int frame, std::vector<std::uint8_t>& y, std::vector<std::uint8_t>& cb,
                     std::vector<std::uint8_t>& cr) {
    y.resize(std::size_t(width) * height);
    cb.assign(std::size_t(width / 2) * height, 90);
    cr.assign(std::size_t(width / 2) * height, 160);
    // Luma stays within 16 to 235. At width 256, x = 128 and frame 10 it is 16 + (100 + 30) % 220
    // = 146.
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            y[std::size_t(row) * width + x] = std::uint8_t(16 + (x * 200 / width + frame * 3) % 220);
}

// Encodes test pictures and writes them with the recipe's sound through the program's own DNx
// bridge. Returns the encoded pictures as they went into the file, for comparison with what is
// read back; empty after any failure.
std::vector<std::vector<std::uint8_t>> makeDNxMXF(const std::filesystem::path& path, const DNxMXFRecipe& recipe) {
    std::vector<std::vector<std::uint8_t>> written;
    dnx_encoder* encoder = dnx_open(recipe.width, recipe.height, recipe.fpsNum, recipe.fpsDen, recipe.profile);
    if (!encoder) {
        ADD_FAILURE() << "dnx_open: " << dnx_last_error();
        return {};
    }
    dnx_mxf_options options{};
    options.color_primaries = recipe.primaries;
    options.color_trc = recipe.transfer;
    options.colorspace = recipe.matrix;
    // Only a pointer is passed; the recipe owns the text and outlives the writer.
    options.timecode = recipe.timecode.c_str();
    dnx_mxf_writer* writer = dnx_mxf_open(path.c_str(), recipe.width, recipe.height, recipe.fpsNum, recipe.fpsDen,
                                          dnx_is_dnxhr(encoder), recipe.channels, 48000, recipe.bits, &options);
    if (!writer) {
        ADD_FAILURE() << "dnx_mxf_open: " << dnx_last_error();
        dnx_close(encoder);
        return {};
    }
    std::vector<std::uint8_t> y, cb, cr;
    const int bytes = recipe.bits / 8;
    std::int64_t position = 0;
    bool ok = true;
    // `ok` holds the first failure: each later step is skipped, and the error is reported once
    // after the loop.
    for (int frame = 0; ok && frame < recipe.frames; ++frame) {
        fillTestPicture(recipe.width, recipe.height, frame, y, cb, cr);
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        ok = dnx_encode(encoder, y.data(), recipe.width, cb.data(), recipe.width / 2, cr.data(), recipe.width / 2, frame,
                        &data, &size) == 0 &&
             dnx_mxf_write_video(writer, data, size, frame, 1) == 0;
        if (ok) written.emplace_back(data, data + size);
        if (ok && recipe.channels > 0) {
            // Sample frames that belong to this picture: 48000 × fpsDen / fpsNum, spread exactly.
            std::int64_t end = (std::int64_t(frame) + 1) * 48000 * recipe.fpsDen / recipe.fpsNum;
            // At 30000/1001 pictures a second one picture lasts 1601.6 samples. Rounding the
            // running end, not each count, gives 1601, 1602, 1601, 1602, 1602, which is exactly
            // 8008 after five pictures, so the sound never drifts.
            std::int64_t count = end - position;
            std::vector<std::uint8_t> block(std::size_t(count * recipe.channels * bytes), 0);
            for (std::int64_t i = 0; i < count * recipe.channels; ++i) {
                std::size_t index = std::size_t(position * recipe.channels + i);
                // Where the recipe has too few samples, silence fills the rest, so that each
                // picture still gets its full share of sound.
                std::int32_t value = index < recipe.samples.size() ? recipe.samples[index] : 0;
                for (int b = 0; b < bytes; ++b)
                    block[std::size_t(i * bytes + b)] = std::uint8_t((std::uint32_t(value) >> (8 * b)) & 0xff);
            }
            ok = dnx_mxf_write_audio(writer, block.data(), std::int32_t(count), position) == 0;
            position = end;
        }
    }
    // The file is finished only if everything before went well; writer and encoder are closed
    // below in either case.
    if (ok) ok = dnx_mxf_finish(writer) == 0;
    if (!ok) {
        ADD_FAILURE() << "writing " << path << ": " << dnx_last_error();
        written.clear();
    }
    dnx_mxf_close(writer);
    dnx_close(encoder);
    return written;
}

// Encodes without a container. firstFrame shifts the ramp of the test picture, so runs with
// different starts can give different pictures. On an encoder error the frames made so far are
// returned beside the recorded failure.
std::vector<std::vector<std::uint8_t>> encodeDNxFrames(int width, int height, int count, int firstFrame) {
    std::vector<std::vector<std::uint8_t>> frames;
    dnx_encoder* encoder = dnx_open(width, height, 25, 1, 0);
    if (!encoder) {
        ADD_FAILURE() << "dnx_open: " << dnx_last_error();
        return frames;
    }
    std::vector<std::uint8_t> y, cb, cr;
    for (int frame = firstFrame; frame < firstFrame + count; ++frame) {
        fillTestPicture(width, height, frame, y, cb, cr);
        const std::uint8_t* data = nullptr;
        std::int32_t size = 0;
        if (dnx_encode(encoder, y.data(), width, cb.data(), width / 2, cr.data(), width / 2, frame, &data, &size) != 0) {
            ADD_FAILURE() << "dnx_encode: " << dnx_last_error();
            break;
        }
        frames.emplace_back(data, data + size);
    }
    dnx_close(encoder);
    return frames;
}

// Reads the compression ID from bytes 40 to 43 of a frame, highest first: 00 00 04 F8 is 1272. A
// frame too short to hold it gives -1.
int dnxCompressionID(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 44) return -1;
    return (frame[40] << 24) | (frame[41] << 16) | (frame[42] << 8) | frame[43];
}

std::vector<std::vector<std::uint8_t>> readDNxPackets(const std::filesystem::path& path) {
    std::vector<std::vector<std::uint8_t>> packets;
    dnx_packet_reader* reader = dnx_packets_open(path.c_str());
    if (!reader) {
        ADD_FAILURE() << "dnx_packets_open: " << dnx_last_error();
        return packets;
    }
    // Any answer but 1 ends the reading. Each packet is copied into a vector of its own before the
    // next is fetched.
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    while (dnx_packets_next(reader, &data, &size, nullptr, nullptr) == 1) packets.emplace_back(data, data + size);
    dnx_packets_close(reader);
    return packets;
}

void writeRawDNxStream(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& frames) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& frame : frames) out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
}

void truncateCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The limit matters for a length beyond the file: resize would pad the copy with zeros,
    // whereas now it is simply whole.
    data.resize(std::min<std::uintmax_t>(bytes, data.size()));
    std::ofstream(to, std::ios::binary | std::ios::trunc) << data;
}

// Rewrites a sound file in the chosen container and then cuts it inside the samples, so that its
// header promises more than the file holds.
void writeCutCopy(const std::filesystem::path& whole, const std::filesystem::path& to, CutContainer container,
                  std::int64_t keptFrames) {
    // Tags are dropped, because the cut below counts all bytes that are not sound as header.
    std::vector<std::string> args{"-i", whole.string(), "-map_metadata", "-1", "-bitexact"};
    // Bytes per sample, which must follow the codec chosen in the switch, as the cut is worked out
    // from it.
    int bytes = 2;
    switch (container) {
        case CutContainer::wav: args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"}); break;
        case CutContainer::rf64:
            args.insert(args.end(), {"-c:a", "pcm_s24le", "-rf64", "always", "-f", "wav"});
            bytes = 3;
            break;
        case CutContainer::aifc:
            args.insert(args.end(), {"-c:a", "pcm_f32be", "-f", "aiff"});
            bytes = 4;
            break;
        case CutContainer::w64: args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "w64"}); break;
    }
    const std::filesystem::path copy = to.string() + ".whole";
    args.push_back(copy.string());
    ASSERT_TRUE(runFFmpeg(args));
    const nlohmann::json probe = probeMedia(whole);
    const auto frameBytes = std::uintmax_t(bytes * std::stoi(streamField(probe, "audio", 0, "channels")));
    const std::uintmax_t size = std::filesystem::file_size(copy);
    // The bytes of sound in the full copy. This needs a source whose duration_ts counts samples,
    // as it does for a WAV.
    const auto held = std::uintmax_t(std::stoll(streamField(probe, "audio", 0, "duration_ts"))) * frameBytes;
    ASSERT_GE(size, held);
    // For 48000 frames of 16-bit stereo in 192044 bytes, held is 192000 and the header 44. Keeping
    // 1000 frames cuts at 44 + 4000 + 1 = 4045; the odd byte leaves a broken frame at the end.
    truncateCopy(copy, to, size - held + std::uintmax_t(keptFrames) * frameBytes + 1);
    std::filesystem::remove(copy);
}

// A DNx MXF as a writer that cannot seek back leaves it: the header stays open
// and states no duration, and only the footer closes the file.
void makeOpenDNxMXF(const std::filesystem::path& path, int frames) {
    // The fixture runs at 25 pictures a second, so 50 frames are 2 seconds, given to picture and
    // sound alike.
    const std::string seconds = std::to_string(frames / 25.0);
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=256x144:r=25:d=" + seconds, "-f", "lavfi", "-i",
                           "sine=r=48000:d=" + seconds, "-c:v", "dnxhd", "-profile:v", "dnxhr_lb", "-pix_fmt", "yuv422p",
                           "-c:a", "pcm_s24le", "-seekable", "0", "-f", "mxf", path.string()}));
}

// The offset of an MXF footer partition pack, to cut a file exactly before it.
std::uintmax_t mxfFooterOffset(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.rfind(std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x04", 14));
    // 0 stands for no footer; a real one cannot be there, since the header partition comes first.
    return at == std::string::npos ? 0 : at;
}

// Sets the length of the slice count in every index table segment to zero: the
// demuxer then loses the file's first picture and the rest move up one.
void damageMXFIndex(const std::filesystem::path& path) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The explicit length keeps the closing zero byte, which a plain C string would drop.
    const std::string key("\x06\x0e\x2b\x34\x02\x53\x01\x01\x0d\x01\x02\x01\x01\x10\x01\x00", 16);
    int damaged = 0;
    for (auto at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
        std::size_t p = at + 16;
        std::size_t length = std::uint8_t(bytes[p]);
        // A first byte below 0x80 is the length itself. Otherwise its low seven bits say how many
        // length bytes follow: 83 00 01 2C is three bytes and a length of 300.
        if (length & 0x80) {
            const std::size_t n = length & 0x7f;
            length = 0;
            for (std::size_t i = 1; i <= n; ++i) length = (length << 8) | std::uint8_t(bytes[p + i]);
            p += n;
        }
        // Steps over the last length byte to the first byte of the value.
        ++p;
        // The value is a row of items, each with a 2-byte tag, a 2-byte size and as many bytes as
        // the size says.
        for (const std::size_t end = p + length; p + 4 <= end;) {
            const int tag = (std::uint8_t(bytes[p]) << 8) | std::uint8_t(bytes[p + 1]);
            const std::size_t size = (std::uint8_t(bytes[p + 2]) << 8) | std::uint8_t(bytes[p + 3]);
            if (tag == 0x3f08) {
                // Only the stated size changes. The item's bytes stay, so the file keeps its
                // length and everything after stays in place.
                bytes[p + 2] = bytes[p + 3] = 0;
                ++damaged;
                break;
            }
            p += 4 + size;
        }
    }
    // A file without such a segment would come through undamaged and make the calling test
    // meaningless.
    ASSERT_GT(damaged, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the stated size of the given samples, counted from 0, to zero; an empty list means all of
// them. The media itself is not touched.
void zeroPictureSampleSizes(const std::filesystem::path& movie, const std::vector<std::uint32_t>& samples) {
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // This is the first size table in the file, so the picture track must come before any other.
    // The offset is that of the type, four bytes into the box.
    const auto at = bytes.find("stsz");
    ASSERT_NE(at, std::string::npos);
    auto be32 = [&](std::size_t p) {
        return std::uint32_t(std::uint8_t(bytes[p])) << 24 | std::uint32_t(std::uint8_t(bytes[p + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[p + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[p + 3]));
    };
    ASSERT_EQ(be32(at + 8), 0u);  // one size per sample
    const std::uint32_t count = be32(at + 12);
    ASSERT_GT(count, 0u);
    for (std::uint32_t n = 0; n < count; ++n) {
        if (!samples.empty() && std::find(samples.begin(), samples.end(), n) == samples.end()) continue;
        // The table begins 16 bytes after the type, with 4 bytes per sample: sample 2 lies at at +
        // 24 to at + 27.
        for (std::size_t i = at + 16 + 4 * std::size_t(n); i < at + 20 + 4 * std::size_t(n) && i < bytes.size(); ++i)
            bytes[i] = 0;
    }
    std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
}

// Linux counts in rchar what the process has asked for through read calls, whether or not it came
// from the disk cache. Tests take the difference of two calls to see how much a step read.
std::int64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

void corruptBytes(const std::filesystem::path& path, std::uintmax_t offset, std::uintmax_t count) {
    // Opened for reading and writing, the file keeps its other bytes; with output alone it would
    // be emptied.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(std::streamoff(offset));
    // A fixed start gives the same damage on every run.
    std::uint32_t state = 0xC0FFEE;
    for (std::uintmax_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        file.put(char(state >> 16));
    }
}

// Makes an AAC stream whose channel count changes midway. Each ADTS frame has a header of its own,
// so two streams joined byte for byte remain one readable stream. The two parts stay beside the
// result.
void makeChannelSwitchADTS(const std::filesystem::path& path, int firstChannels, int secondChannels) {
    const auto parts = {std::pair{0, firstChannels}, std::pair{1, secondChannels}};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (auto [index, channels] : parts) {
        const auto part = path.parent_path() / (path.stem().string() + "-part" + std::to_string(index) + ".aac");
        FixtureRecipe recipe;
        recipe.audioCodec = "aac";
        recipe.channels = channels;
        recipe.frames = 48000;
        makeMediaFixture(part, recipe);
        std::ifstream in(part, std::ios::binary);
        out << in.rdbuf();
    }
}

void makeTransportStreamFromWav(const std::filesystem::path& wav, const std::filesystem::path& ts) {
    // ffmpeg marks its s302m encoder as experimental and refuses it without -strict -2.
    runFFmpeg({"-i", wav.string(), "-c:a", "s302m", "-strict", "-2", ts.string()});
}

// Makes a movie at 25 pictures a second whose first `head` and last `tail` pictures are black and
// silent. The picture is switched by frame number, the sound by time.
std::filesystem::path blackEdgedMovie(const std::filesystem::path& path, int head, int content, int tail) {
    const int total = head + content + tail;
    const double seconds = total / 25.0;
    // The sum serves as an "or". With 10, 50 and 15 pictures it is black for n below 10 and from
    // 60 on.
    const std::string black = "drawbox=c=black:t=fill:enable='lt(n," + std::to_string(head) + ")+gte(n," +
                              std::to_string(total - tail) + ")'";
    // The same edges in seconds, 0.4 and 2.4. The filter switches per block of sound, so the
    // source is told to make blocks of 48 samples, one millisecond, which puts the silence right
    // at the picture's edge.
    const std::string quiet = "volume=0:enable='lt(t," + std::to_string(head / 25.0) + ")+gte(t," +
                              std::to_string((total - tail) / 25.0) + ")'";
    runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25", "-f", "lavfi", "-i",
               "sine=f=440:r=48000:samples_per_frame=48", "-t", std::to_string(seconds), "-vf", black, "-af", quiet,
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", path.string()});
    return path;
}

std::filesystem::path rateChangingBlackEdgedMovie(const std::filesystem::path& path) {
    const auto dir = path.parent_path();
    // Black for 0.5 s at 30 pictures a second and for 1 s at 15: both edges have 15 pictures but
    // different lengths, so counting pictures and measuring time give different answers.
    const std::pair<const char*, const char*> parts[] = {{"color=c=black:s=320x180:r=30:d=0.5", "edges-a.mov"},
                                                         {"testsrc2=s=320x180:r=30:d=1", "edges-b.mov"},
                                                         {"color=c=black:s=320x180:r=15:d=1", "edges-c.mov"}};
    std::string list;
    for (const auto& [source, name] : parts) {
        runFFmpeg({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt",
                   "yuv420p", (dir / name).string()});
        list += "file '" + (dir / name).string() + "'\n";
    }
    std::ofstream(dir / "edges.txt") << list;
    // The parts are joined without encoding them again, which keeps their rates. A time scale of
    // 600 holds both exactly: 20 ticks for a picture at 30 a second, 40 at 15. -safe 0 admits
    // absolute paths in the list.
    runFFmpeg({"-f", "concat", "-safe", "0", "-i", (dir / "edges.txt").string(), "-c", "copy",
               "-video_track_timescale", "600", path.string()});
    return path;
}

// Adds a tone that begins `lead` seconds before the picture and ends `past` seconds after it. The
// picture is copied, not encoded again.
std::filesystem::path withSoundAround(const std::filesystem::path& picture, const std::filesystem::path& movie,
                                      double lead, double past) {
    const auto run = runTool({ffprobeTool().string(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=duration", "-of", "default=nw=1:nk=1", picture.string()});
    // strtod gives 0 for text that is no number, which the check below then reports with ffprobe's
    // output.
    const double seconds = std::strtod(run.output.c_str(), nullptr);
    EXPECT_GT(seconds, 0) << run.output;
    std::ostringstream sound;
    // Seventeen digits carry a double without loss; the default of six would round the times.
    sound.precision(17);
    sound << "sine=f=997:r=48000:d=" << lead + seconds + past;
    std::ostringstream offset;
    offset.precision(17);
    offset << lead;
    // -itsoffset delays only the input after it. With a lead of 0.5, a picture of 2 s and 1 s
    // past, the tone lasts 3.5 s from zero and the picture starts at 0.5.
    runFFmpeg({"-itsoffset", offset.str(), "-i", picture.string(), "-f", "lavfi", "-i", sound.str(), "-map", "0:v:0",
               "-map", "1:a", "-c:v", "copy", "-c:a", "pcm_s16le", movie.string()});
    return movie;
}

void writeSineWav(const std::filesystem::path& path, int sampleRate, int channels, std::int64_t frames,
                  double levelDB, double hz) {
    std::vector<std::int32_t> samples(static_cast<std::size_t>(frames * channels));
    // The level is that of the peak against full scale: -20 dB gives 3276.7. It must not exceed 0,
    // as higher values would not fit in 16 bits.
    const double amplitude = 32767.0 * std::pow(10.0, levelDB / 20.0);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(i * channels + c)] =
                static_cast<std::int32_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / sampleRate)));
    writePCMWav(path, sampleRate, channels, 16, samples);
}

std::filesystem::path ffprobeTool() { return "/usr/bin/ffprobe"; }
std::filesystem::path mediainfoTool() { return "/usr/bin/mediainfo"; }

namespace {
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}
}  // namespace

// Returns ffprobe's description of the file, packet counts included, or a null value after
// recording a failure. streamField and pictureSideData accept that null and answer with nothing.
nlohmann::json probeMedia(const std::filesystem::path& path) {
    std::vector<std::string> argv{ffprobeTool().string(), "-hide_banner", "-v", "error", "-count_packets",
                                  "-show_streams", "-show_format", "-of", "json", path.string()};
    ToolRun run = runTool(argv);
    auto parsed = nlohmann::json::parse(run.output, nullptr, false);
    if (run.exitCode != 0 || parsed.is_discarded()) {
        ADD_FAILURE() << "ffprobe failed (" << run.exitCode << "): " << run.output;
        return nullptr;
    }
    return parsed;
}

std::map<std::string, nlohmann::json> pictureSideData(const std::filesystem::path& movie) {
    std::map<std::string, nlohmann::json> found;
    const auto probe = probeMedia(movie);
    if (!probe.is_object()) return found;
    for (const auto& stream : probe["streams"])
        if (stream.value("codec_type", "") == "video") {
            for (const auto& entry : stream.value("side_data_list", nlohmann::json::array()))
                found[entry.value("side_data_type", "")] = entry;
            // Only the first video stream counts; side data of later ones is not mixed in.
            break;
        }
    return found;
}

// Checks that a file still states what addMasteringDisplay wrote.
bool statesMasteringDisplay(const std::filesystem::path& movie, bool lightLevels) {
    const auto side = pictureSideData(movie);
    const auto display = side.find("Mastering display metadata");
    const auto light = side.find("Content light level metadata");
    // Without lightLevels the light level entry must be absent, not merely different.
    const bool lightAsMade = lightLevels ? light != side.end() && light->second.value("max_content", 0) == 1000 &&
                                               light->second.value("max_average", 0) == 400
                                         : light == side.end();
    return display != side.end() && lightAsMade && display->second.value("red_x", "") == "35400/50000" &&
           display->second.value("white_point_y", "") == "16450/50000" &&
           display->second.value("max_luminance", "") == "10000000/10000" &&
           display->second.value("min_luminance", "") == "50/10000";
}

// Finds the n-th stream of a kind, counted from 0, and follows a dotted path into it:
// "tags.language" looks up "tags" and then "language". A missing stream or key gives an empty
// text.
std::string streamField(const nlohmann::json& probe, const std::string& kind, int n, const std::string& field) {
    if (!probe.is_object() || !probe.contains("streams")) return {};
    for (const auto& stream : probe["streams"]) {
        // n goes down only for streams of the right kind, because the second test runs only when
        // the first is false. With n = 1 the first match is passed over and the second is taken.
        if (stream.value("codec_type", "") != kind || n-- > 0) continue;
        const nlohmann::json* value = &stream;
        std::size_t from = 0;
        while (value && from <= field.size()) {
            std::size_t dot = field.find('.', from);
            std::string key = field.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
            value = value->is_object() && value->contains(key) ? &(*value)[key] : nullptr;
            if (dot == std::string::npos) break;
            from = dot + 1;
        }
        if (!value) return {};
        // Strings come without their quotes and other values as JSON text, so a number 2 and a
        // string "2" compare alike.
        return value->is_string() ? value->get<std::string>() : value->dump();
    }
    return {};
}

std::string mediaInfoField(const std::filesystem::path& path, const std::string& inform) {
    ToolRun run = runTool({mediainfoTool().string(), "--Inform=" + inform, path.string()});
    if (run.exitCode != 0) ADD_FAILURE() << "mediainfo failed (" << run.exitCode << "): " << run.output;
    return trimmed(run.output);
}

// The two containers state the visible area in different fields: an MXF by size and offsets,
// others by their clean aperture. The results therefore have different forms.
std::string shownPictureArea(const std::filesystem::path& movie) {
    if (movie.extension() == ".mxf")
        return mediaInfoField(movie, "Video;%Width%x%Height%+%Width_Offset%+%Height_Offset%");
    return mediaInfoField(movie, "Video;%Width_CleanAperture%x%Height_CleanAperture%");
}

// Compares two pictures in RGB after scaling the first to the given size; the reference must
// already have that size, as it is not scaled.
double rgbPSNR(const std::filesystem::path& test, const std::filesystem::path& reference, int width, int height) {
    const std::string size = std::to_string(width) + ":" + std::to_string(height);
    const auto run = runTool({ffmpegTool().string(), "-hide_banner", "-nostats", "-i", test.string(), "-i",
                              reference.string(), "-lavfi",
                              "[0:v]scale=" + size + ",format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr", "-f", "null",
                              "-"});
    const auto at = run.output.find("average:");
    if (run.exitCode != 0 || at == std::string::npos) {
        ADD_FAILURE() << run.output;
        return 0;
    }
    // Takes the text between "average:" and the next blank. Identical pictures give "inf",
    // returned as 100 so that comparisons with a limit work on a plain number.
    const std::string value = run.output.substr(at + 8, run.output.find(' ', at + 8) - at - 8);
    return value == "inf" ? 100 : std::stod(value);
}

// Gives one line for each packet of the chosen stream, with its times, size and digest. The
// packets are copied, not decoded, so equal lists mean the same coded bytes at the same times. A
// selector "v:0" becomes the map "0:v:0".
std::vector<std::string> packetDigests(const std::filesystem::path& path, const std::string& selector) {
    std::vector<std::string> argv{ffmpegTool().string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                                  path.string(), "-map", "0:" + selector, "-c", "copy", "-f", "framemd5", "-"};
    ToolRun run = runTool(argv);
    if (run.exitCode != 0) ADD_FAILURE() << "framemd5 failed (" << run.exitCode << "): " << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

}  // namespace tarvello::testing
