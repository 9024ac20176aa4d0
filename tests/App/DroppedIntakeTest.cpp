/*
 * Drives an AppState with dropped files and folders and checks the rows, error box and notice that
 * result. Ready-made entries go in through classifyDroppedEntries, whole folders through
 * startFolderDrop, which returns a task to wait for or cancel. Rows can appear before their files
 * have been read, so tests spin until loading has ended before they read facts from them. Expected
 * messages are built from the same localization keys as the real ones, which keeps the checks
 * independent of wording. Sound facts are compared with what ffprobe and ffmpeg's ebur128 filter
 * report for the same files.
 */
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppStateTestFixture.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The default of 4800 frames is a tenth of a second at 48000 Hz, long enough to be a real sound
// and quick to write. Parent folders are created first, so callers may name nested paths.
void writeTone(const fs::path& path, std::int64_t frames = 4800, int channels = 1, double levelDB = -20) {
    fs::create_directories(path.parent_path());
    testing::writeSineWav(path, 48000, channels, frames, levelDB, 1000);
}

// Opening a FIFO to read normally blocks until a writer comes, so code that opens one by mistake
// hangs and runs into a test's time limit. The ASSERT leaves this helper but not the calling test.
void makeFifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

std::vector<fs::path> listed(const std::vector<MediaFile>& files) {
    std::vector<fs::path> urls;
    for (const MediaFile& file : files) urls.push_back(file.url());
    return urls;
}

// True when no row is marked as loading, which includes a state without any rows. A test that
// expects a row to arrive or leave must therefore add its own condition on the list, or the wait
// may end too early.
bool loaded(const AppState& state) {
    const auto idle = [](const std::vector<MediaFile>& files) {
        return std::none_of(files.begin(), files.end(), [](const MediaFile& f) { return f.isLoading; });
    };
    return idle(state.audioFiles()) && idle(state.extraVideos()) && idle(state.deduzEzuruVideos()) &&
           (!state.referenceVideo() || !state.referenceVideo()->isLoading);
}

std::string intakeText(std::string_view key, const std::string& argument) {
    return localizedFormat(key, {argument});
}

// sha256sum prints 64 hexadecimal digits before the file name, so the prefix is the digest as long
// as the name holds no backslash or line break, which would put a mark in front.
std::string sha256Of(const fs::path& path) {
    const auto run = testing::runTool({"/usr/bin/sha256sum", path.string()});
    return run.output.substr(0, 64);
}

TEST(DroppedIntake, ClassificationSortsEachEntryAndReportsAtMostOneError) {
    struct Drop {
        std::string name;
        bool insideFolder = false;
    };
    struct Case {
        const char* title;
        std::vector<Drop> drops;
        // Handed to classifyDroppedEntries as it stands; the test does not work it out from the
        // drops.
        bool projectOnly = false;
        std::vector<std::string> audio;
        // Compared as the whole text of the box, so a surplus line fails the case; an empty
        // optional means that no box may appear.
        std::optional<std::string> error;
        std::optional<std::string> notice;
        std::size_t imports = 0;  // preparation rows the drop started
    };
    // Duplicates are recognised by the file they resolve to and the first one stays, so link.wav
    // dropped after a.wav adds no row. The same fault is treated differently by origin: a missing
    // file or a FIFO dropped directly is named in the box, while one found inside a folder passes
    // silently. Projects dropped with other files are skipped with a notice that names the first
    // of them, p.aaf and not q.omf. In the case with three refusals gone.wav is dropped first but
    // named last, after both unsupported files.
    const std::vector<Case> cases = {
        {"same file twice", {{"a.wav"}, {"a.wav"}}, false, {"a.wav"}, {}, {}},
        {"direct and inside a folder", {{"a.wav"}, {"a.wav", true}}, false, {"a.wav"}, {}, {}},
        {"a link to a file dropped beside it", {{"a.wav"}, {"link.wav"}}, false, {"a.wav"}, {}, {}},
        {"upper-case extension", {{"LOUD.WAV"}}, false, {"LOUD.WAV"}, {}, {}},
        {"two projects alone", {{"p.aaf"}, {"q.omf"}}, true, {}, {}, {}, 2},
        {"projects with a sound", {{"p.aaf"}, {"q.omf"}, {"a.wav"}}, false, {"a.wav"}, {},
         intakeText("aaf.notice.projectSkippedInDrop", "p.aaf")},
        {"a project inside a folder", {{"p.aaf", true}}, false, {}, {}, intakeText("aaf.notice.projectSkippedInDrop", "p.aaf")},
        {"a missing project alone", {{"gone.aaf"}}, true, {}, intakeText("error.sourceMissing", "gone.aaf"), {}},
        {"a text file", {{"notes.txt"}, {"a.wav"}}, false, {"a.wav"}, intakeText("error.unsupportedFile", "notes.txt"), {}},
        {"every refused file named, the unsupported first", {{"gone.wav"}, {"notes.txt"}, {"x.wav"}}, false, {},
         intakeText("error.unsupportedFile", "notes.txt") + "\n" + intakeText("error.unsupportedFile", "x.wav") + "\n" +
             intakeText("error.sourceMissing", "gone.wav"),
         {}},
        {"a missing file", {{"gone.wav"}, {"a.wav"}}, false, {"a.wav"}, intakeText("error.sourceMissing", "gone.wav"), {}},
        {"a missing file inside a folder", {{"gone.wav", true}}, false, {}, {}, {}},
        {"a FIFO named like a sound", {{"x.wav"}, {"a.wav"}}, false, {"a.wav"}, intakeText("error.unsupportedFile", "x.wav"), {}},
        {"a FIFO inside a folder", {{"x.wav", true}}, false, {}, {}, {}},
        {"nothing usable", {}, false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Every case gets the full set of files whether it uses them or not. The names starting
        // with "gone" are left out on purpose, so they are missing in each case that drops them.
        TempDir dir;
        writeTone(dir / "a.wav");
        writeTone(dir / "LOUD.WAV");
        testing::writeText(dir / "notes.txt", "notes");
        testing::writeText(dir / "p.aaf", "project");
        testing::writeText(dir / "q.omf", "project");
        fs::create_symlink(dir / "a.wav", dir / "link.wav");
        makeFifo(dir / "x.wav");

        std::vector<DroppedURL> urls;
        for (const Drop& drop : c.drops) urls.push_back({dir / drop.name, drop.insideFolder});
        auto state = testing::makeState();
        state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries(urls), c.projectOnly);

        std::vector<fs::path> expected;
        for (const std::string& name : c.audio) expected.push_back(dir / name);
        // Read straight after the call without a wait: rows, box and notice must be in place when
        // classifyDroppedEntries returns.
        EXPECT_EQ(listed(state->audioFiles()), expected);
        EXPECT_EQ(state->errorMessage() ? std::optional(state->errorMessage()->toStdString()) : std::nullopt, c.error);
        EXPECT_EQ(state->notice() ? std::optional(state->notice()->toStdString()) : std::nullopt, c.notice);
        EXPECT_EQ(state->cloudPrep().loadingCount(), 0);
        EXPECT_EQ(state->aafVorbereitungen().size(), c.imports);
        // The project files hold just the word "project", so the imports they started are cleared
        // rather than awaited. The wait that follows lets sounds finish loading before the state
        // and the folder go out of scope.
        state->resetAAFImports();
        ASSERT_TRUE(testing::spinUntil([&] { return loaded(*state); }, std::chrono::seconds(30)));
    }
}

TEST(DroppedIntake, AFolderDropListsExactlyItsMediaFilesWithTheFactsFFprobeAndEbur128Read) {
    TempDir dir;
    const fs::path folder = dir / "Dropped folder";
    // The names carry a space, "#", "%" and a non-ASCII letter, which would be damaged if a path
    // were treated as an encoded URL or as a format string on its way to a row.
    const std::vector<fs::path> sounds = {
        folder / "Take #1 100%.wav",
        folder / "nested" / "Über Mix.wav",
        folder / "nested" / "deeper" / "room tone.flac",
    };
    // Length, channel count and level differ from file to file, so facts stored on the wrong row
    // show up as a mismatch.
    writeTone(sounds[0], 48000 * 3, 2, -18);
    writeTone(sounds[1], 48000 * 4, 1, -26);
    fs::create_directories(sounds[2].parent_path());
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=3", "-af",
                                    "volume=-6dB", sounds[2].string()}));
    const fs::path direct = dir / "direct one.wav";
    writeTone(direct, 48000 * 2, 1, -30);
    // Three things the walk has to pass over: a text file, a hidden sound and a FIFO with a
    // sound's name.
    testing::writeText(folder / "readme.txt", "not media");
    testing::writeText(folder / ".hidden.wav", "hidden");
    makeFifo(folder / "nested" / "x.wav");

    // Taken before the drop and compared at the very end, to show that listing, reading and
    // measuring leave the sources unchanged.
    std::map<fs::path, std::string> digests;
    for (const fs::path& file : sounds) digests[file] = sha256Of(file);

    auto state = testing::makeState();
    auto task = state->startFolderDrop({{folder, true}, {direct, false}}, false);
    // Both conditions count: the task may still be walking while loaded is true of the empty
    // lists, and its rows may still be loading once it has finished.
    ASSERT_TRUE(testing::spinUntil([&] { return task->isFinished() && loaded(*state); }, std::chrono::seconds(60)));

    // The folder's files in the walk's order, then the file dropped beside it.
    std::vector<fs::path> expected = DroppedMedia::enumerateDroppedFolder(folder);
    // Sets are compared because this line checks which files are found; the order is checked below
    // through the row list.
    EXPECT_EQ(std::set<fs::path>(expected.begin(), expected.end()), std::set<fs::path>(sounds.begin(), sounds.end()));
    expected.push_back(direct);
    EXPECT_EQ(listed(state->audioFiles()), expected);
    EXPECT_FALSE(state->errorMessage().has_value());

    for (const MediaFile& file : state->audioFiles()) {
        SCOPED_TRACE(file.url().string());
        const auto probe = testing::probeMedia(file.url());
        ASSERT_TRUE(file.audio.has_value());
        // ffprobe's fields are compared as text, so the numbers are turned into strings; the cast
        // to long drops the decimals that std::to_string would add to a floating-point rate.
        EXPECT_EQ(std::to_string(file.audio->channels), testing::streamField(probe, "audio", 0, "channels"));
        EXPECT_EQ(std::to_string(static_cast<long>(file.audio->sampleRate)),
                  testing::streamField(probe, "audio", 0, "sample_rate"));
        ASSERT_TRUE(file.duration.has_value());
        EXPECT_NEAR(*file.duration, std::stod(probe["format"]["duration"].get<std::string>()), 0.01);

        // The measurement comes back later through the row's lufs field, so one request is made
        // for each row and the results are awaited together below.
        state->measureDisplayLoudness(file.url());
    }
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            return std::all_of(state->audioFiles().begin(), state->audioFiles().end(),
                               [](const MediaFile& f) { return f.audio && f.audio->lufs; });
        },
        std::chrono::seconds(60)));
    for (const MediaFile& file : state->audioFiles()) {
        SCOPED_TRACE(file.url().string());
        // The null output makes ffmpeg decode the whole file and write nothing; the loudness
        // summary arrives in its log.
        const auto run = testing::runTool({testing::ffmpegTool().string(), "-hide_banner", "-nostats", "-i",
                                           file.url().string(), "-af", "ebur128", "-f", "null", "-"});
        // The summary's "Integrated loudness:" block, then its "I:" line.
        const auto block = run.output.find("Integrated loudness:");
        ASSERT_NE(block, std::string::npos) << run.output;
        // The search starts at the summary because the filter's running log lines contain "I:"
        // too. Adding 2 steps over "I:", and std::stod skips the blanks and stops before the unit.
        // The tolerance of 0.1 matches the single decimal that the filter prints.
        const auto value = run.output.find("I:", block);
        ASSERT_NE(value, std::string::npos) << run.output;
        EXPECT_NEAR(*file.audio->lufs, std::stod(run.output.substr(value + 2)), 0.1);
    }
    for (const auto& [file, digest] : digests) EXPECT_EQ(sha256Of(file), digest);
}

TEST(DroppedIntake, HostileFilesEndInAMessageNeverInARowOrTileWithoutFacts) {
    TempDir dir;
    const fs::path garbled = dir / "garbled.wav";
    testing::writeText(garbled, std::string(4096, 'x'));
    ::chmod(garbled.c_str(), 0);
    const fs::path empty = dir / "empty.mov";
    testing::writeText(empty, "");
    // A valid sound for now; it is deleted between building the entries and classifying them.
    const fs::path vanishing = dir / "vanishing.wav";
    writeTone(vanishing);
    const fs::path noise = dir / "noise.mov";
    {
        std::string bytes(64 * 1024, '\0');
        // A xorshift generator with a fixed start value yields the same noise on every run. The
        // start must not be zero, since shifting and xoring zero gives zero for ever.
        std::uint32_t x = 2463534242u;
        // The comma operators run the three steps in order, and the low byte of the last result
        // becomes the next character.
        for (char& c : bytes) c = char((x ^= x << 13, x ^= x >> 17, x ^= x << 5) & 0xFF);
        testing::writeText(noise, bytes);
    }
    const fs::path fifo = dir / "x.wav";
    makeFifo(fifo);
    const fs::path fifoFolder = dir / "folder";
    makeFifo(fifoFolder / "x.wav");
    // A proper sound beside the FIFO shows that the folder drop carries on past it.
    writeTone(fifoFolder / "kept.wav");
    const std::string garbledDigest = sha256Of(garbled);

    // The FIFO alone, directly and inside a folder: a message or nothing, never a hang.
    {
        auto state = testing::makeState();
        state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{fifo, false}}), false);
        // Checked without a wait: a FIFO dropped directly is refused within the call and leaves no
        // row behind.
        ASSERT_TRUE(state->errorMessage().has_value());
        EXPECT_EQ(state->errorMessage()->toStdString(), intakeText("error.unsupportedFile", "x.wav"));
        EXPECT_FALSE(state->hasContent());

        auto task = state->startFolderDrop({{fifoFolder, true}}, false);
        ASSERT_TRUE(testing::spinUntil([&] { return task->isFinished() && loaded(*state); }, std::chrono::seconds(30)));
        EXPECT_EQ(listed(state->audioFiles()), std::vector<fs::path>{fifoFolder / "kept.wav"});
    }

    // Random bytes named like a movie, text named like a sound, an empty
    // picture, and a file deleted after the drop: the pictures are refused at
    // the drop (the first one named), the sounds leave their rows again, each
    // named in the one box.
    auto state = testing::makeState();
    const auto entries = DroppedMedia::makeDroppedMediaEntries(
        {{noise, false}, {garbled, false}, {empty, false}, {vanishing, false}});
    // The order matters. The entry was built while the file existed, so it still says so, and the
    // loss is discovered afterwards; removed any earlier, the file would be an ordinary missing
    // entry.
    fs::remove(vanishing);
    state->classifyDroppedEntries(entries, false);
    const auto noPictures = [&] { return !state->referenceVideo() && state->extraVideos().empty(); };
    // loaded alone could hold before the bad sounds have left, so the wait also asks for an empty
    // sound list and no pictures.
    ASSERT_TRUE(testing::spinUntil([&] { return loaded(*state) && state->audioFiles().empty() && noPictures(); },
                                   std::chrono::seconds(30)));
    ASSERT_TRUE(state->errorMessage().has_value());
    const std::string message = state->errorMessage()->toStdString();
    // Each line is searched for within the text, since the box gathers several messages and this
    // test does not fix their order. empty.mov is not looked for, as it is the second of the
    // refused pictures.
    for (const auto& name : {"noise.mov", "garbled.wav"})
        EXPECT_NE(message.find(intakeText("error.unsupportedFile", name)), std::string::npos) << message;
    // A vanished file gets the message for a missing source, not the one for an unsupported file.
    EXPECT_NE(message.find(intakeText("error.sourceMissing", "vanishing.wav")), std::string::npos) << message;
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    EXPECT_EQ(sha256Of(garbled), garbledDigest);
    EXPECT_EQ(fs::file_size(empty), 0u);
    ::chmod(garbled.c_str(), 0600);
}

// An extensible 16-bit WAV of `channels` channels at the positions `mask` names (none for 0).
void writeExtensibleWav(const fs::path& path, int channels, std::uint32_t mask) {
    using testing::Bytes;
    Bytes fmt;
    // The 22 counts the bytes that follow it in the chunk: 2, then 4 for the mask, then 2, then
    // the 14 raw bytes below. Adding or removing a field means changing this number as well.
    fmt.raw(testing::fmtBody(0xFFFE, std::uint16_t(channels), 48000, 16)).le16(22).le16(16).le32(mask).le16(1);
    fmt.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    Bytes data;
    // One second of sound, interleaved frame by frame. The factor c + 1 gives each channel a
    // frequency of its own, and the casts keep negative samples in two's complement.
    for (int i = 0; i < 48000; ++i)
        for (int c = 0; c < channels; ++c)
            data.le16(std::uint16_t(std::int16_t(std::lround(3000 * std::sin(0.01 * (c + 1) * i)))));
    testing::writeBytes(path, testing::wavFile({testing::riffChunk("fmt ", fmt), testing::riffChunk("data", data)}));
}

// A layout of channels that name no speaker positions has no stereo mix: it
// is refused at the drop with the box naming its layout, while a quad mix
// dropped beside it is listed.
TEST(DroppedIntake, ChannelsWithoutPositionsAreRefusedNamingTheirLayout) {
    TempDir dir;
    const fs::path discrete = dir / "discrete.wav", quad = dir / "quad.wav";
    writeExtensibleWav(discrete, 16, 0);
    // 0x33 is 0011 0011 in binary: four bits set for four channels, so each channel has a
    // position, while the 16 channels above have none.
    writeExtensibleWav(quad, 4, 0x33);
    // Dropped, and loaded with pictures for matching.
    const std::function<void(AppState&)> roads[] = {
        [&](AppState& state) {
            state.classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{discrete, false}, {quad, false}}), false);
        },
        [&](AppState& state) { state.loadDeduzEzuruVideos({}, {discrete, quad}); },
    };
    // Each road starts from a fresh state and must end the same way, so neither a drop nor a load
    // for matching can take in the file that the other refuses.
    for (const auto& road : roads) {
        auto state = testing::makeState();
        road(*state);
        // The row count belongs to the condition because loaded is also true before a row exists;
        // the wait ends when the quad mix alone is left.
        ASSERT_TRUE(testing::spinUntil([&] { return loaded(*state) && state->audioFiles().size() == 1; },
                                       std::chrono::seconds(30)));
        EXPECT_EQ(listed(state->audioFiles()), std::vector<fs::path>{quad});
        ASSERT_TRUE(state->errorMessage().has_value());
        // The layout's own name is formatted first, with the channel count 16, and then placed in
        // the message after the file name.
        EXPECT_EQ(state->errorMessage()->toStdString(),
                  localizedFormat("error.layoutWithoutPositions",
                                  {std::string("discrete.wav"), localizedFormat("downmix.layout.unknown", {std::int64_t(16)})}));
    }
}

// A WAV cut short of its header is kept, and the box says it is short: a
// plain 16-bit file dropped beside a whole one, a 24-bit stereo mix of 30 s
// cut to 10 s dropped with its picture, a cut 64-bit file, and the mix among
// the files a large batch inspects together. Its title says the file is
// short, unless the box also names a file that was refused.
TEST(DroppedIntake, ACutCopyOfAWavIsKeptAndSaidToBeShort) {
    TempDir dir;
    const fs::path whole = dir / "whole.wav", cut = dir / "cut.wav";
    writeTone(whole, 48000 * 3);
    // The header still promises three seconds; one is left.
    fs::copy_file(whole, cut);
    // Two seconds of mono 16-bit sound are 2 * 48000 * 2 = 192000 bytes. Of the 288000 bytes the
    // header states, 96000 remain, which is one second.
    fs::resize_file(cut, fs::file_size(whole) - 2 * 48000 * 2);
    testing::FixtureRecipe mixRecipe;
    mixRecipe.audioCodec = "pcm_s24le";
    mixRecipe.frames = 48000 * 30;
    const fs::path mix = dir / "SPOT_30s_MIX_ST.wav";
    testing::makeMediaFixture(mix, mixRecipe);
    // Here a frame is 2 channels of 3 bytes, so 20 seconds are 20 * 48000 * 6 = 5760000 bytes.
    // Taken from 30 seconds, that leaves 10. The sum counts on the samples being the last thing in
    // the file.
    fs::resize_file(mix, fs::file_size(mix) - 20 * 48000 * 2 * 3);
    auto pictureRecipe = testing::pictureRecipe("mpeg4");
    const fs::path picture = dir / "SPOT_30s_PIC.mov", otherPicture = dir / "OTHER_30s_PIC.mov";
    testing::makeMediaFixture(picture, pictureRecipe);
    testing::makeMediaFixture(otherPicture, pictureRecipe);
    // A 64-bit WAV states its data size in its ds64 chunk: three seconds, of which one is there.
    const fs::path wide = dir / "cut64.wav";
    {
        using testing::Bytes;
        // One second of a 1000 Hz tone, 96000 bytes in all, against the 288000 stated in the ds64
        // chunk.
        Bytes second;
        for (int i = 0; i < 48000; ++i)
            second.le16(std::uint16_t(std::int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0)))));
        // The 64-bit sizes are written as two 32-bit words, low word first. The data size 3 *
        // 48000 * 2 = 288000 fits in the low word, so the high word is zero.
        const testing::ByteVector ds64 = Bytes{}.le32(0).le32(0).le32(3 * 48000 * 2).le32(0).zeros(12);
        // In an RF64 file the value 0xFFFFFFFF in the data chunk's size field sends the reader to
        // ds64 for the real size. Read literally, it would promise about 4 GB.
        testing::writeBytes(wide, testing::wavFile({testing::riffChunk("ds64", ds64),
                                                    testing::riffChunk("fmt ", testing::fmtBody(1, 1, 48000, 16)),
                                                    testing::riffChunk("data", second, false, 0xFFFFFFFF)},
                                                   "RF64"));
    }
    // After the name come the length that is there and the length the header promises, in that
    // order.
    const std::string shortCut =
        localizedFormat("error.wavShorterThanHeader", {std::string("cut.wav"), std::string("00:01"), std::string("00:03")});
    const std::string shortMix = localizedFormat("error.wavShorterThanHeader", {mix.filename().string(),
                                                                                std::string("00:10"), std::string("00:30")});
    const fs::path garbled = dir / "notes.wav";
    testing::writeText(garbled, std::string(4096, 'x'));
    struct Case {
        const char* road;
        std::function<void(AppState&)> drop;
        // Rows that must remain once loading is over; a refused file does not count, so the case
        // with notes.wav expects one.
        std::size_t sounds;
        std::vector<std::string> said;  // the box's lines, in any order
        bool onlyKept = true;           // then its title says the file is short, not refused
    };
    // The lambdas refer to the files made above, which all cases share, while each case runs in a
    // state of its own. The batch case loads the whole file and the cut mix together with two
    // pictures, and just the mix may be reported.
    const Case cases[] = {
        {"beside a whole file",
         [&](AppState& state) {
             state.classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{cut, false}, {whole, false}}), false);
         },
         2, {shortCut}},
        {"with a file that cannot be used",
         [&](AppState& state) {
             state.classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{garbled, false}, {cut, false}}), false);
         },
         1, {shortCut, intakeText("error.unsupportedFile", "notes.wav")}, false},
        {"with its picture",
         [&](AppState& state) {
             state.classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{picture, false}, {mix, false}}), false);
         },
         1, {shortMix}},
        {"a 64-bit file",
         [&](AppState& state) {
             state.classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{wide, false}}), false);
         },
         1,
         {localizedFormat("error.wavShorterThanHeader",
                          {std::string("cut64.wav"), std::string("00:01"), std::string("00:03")})}},
        {"in a batch inspected together",
         [&](AppState& state) { state.loadDeduzEzuruVideos({picture, otherPicture}, {whole, mix}); }, 2, {shortMix}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        auto state = testing::makeState();
        c.drop(*state);
        ASSERT_TRUE(testing::spinUntil([&] { return loaded(*state) && state->audioFiles().size() == c.sounds; },
                                       std::chrono::seconds(30)));
        // The text is read anew on each call because lines may still be added; without a box the
        // list is empty, and the wait below goes on.
        const auto lines = [&] {
            return state->errorMessage() ? state->errorMessage()->split(QLatin1Char('\n')) : QStringList();
        };
        // A wait of its own, since the box may be completed after the rows have settled. Asking
        // for the exact number of lines also rules out a message about the whole file.
        ASSERT_TRUE(testing::spinUntil([&] { return std::size_t(lines().size()) == c.said.size(); },
                                       std::chrono::seconds(10)))
            << (state->errorMessage() ? state->errorMessage()->toStdString() : std::string("no box"));
        for (const auto& line : c.said) EXPECT_TRUE(lines().contains(QString::fromStdString(line))) << line;
        EXPECT_EQ(state->errorAlertTitle().toStdString(),
                  localized(c.onlyKept ? "error.wavShorterThanHeader.title" : "error.unsupportedFile.title"));
    }
}

TEST(DroppedIntake, AFolderDropThatOutlivesItsSessionAddsNothing) {
    TempDir dir;
    // Twenty sounds of 480 frames, 10 ms each: enough files for rows to show up if the drop were
    // not stopped, yet quick to write.
    for (int i = 0; i < 20; ++i) writeTone(dir / "folder" / ("take " + std::to_string(i) + ".wav"), 480);
    for (const bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "cancelled" : "reset");
        auto state = testing::makeState();
        auto task = state->startFolderDrop({{dir / "folder", true}}, false);
        // Either step follows the start directly, before the test waits for anything. The task has
        // to report that it is finished in both cases, and no row may reach the state.
        if (cancelFirst)
            task->cancel();
        else
            state->resetSessionState();
        ASSERT_TRUE(testing::spinUntil([&] { return task->isFinished(); }, std::chrono::seconds(30)));
        // The condition is never true, so this is a plain pause of 100 ms that gives a late result
        // time to show itself. The return value is of no interest.
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(state->audioFiles().empty());
        EXPECT_FALSE(state->hasContent());
    }
}

TEST(DroppedIntake, ACloudPlaceholderGoesToThePreparerAndComesBackAsADrop) {
    TempDir dir;
    const fs::path take = dir / "take.wav";
    // Just the placeholder is written; take.wav itself does not exist yet, so its entry asks for
    // the cloud.
    testing::writeText(dir / ".take.wav.icloud", "placeholder");

    // Never made local: the failure names the file.
    {
        auto state = testing::makeState();
        // A short limit lets the failure arrive quickly, well inside the ten seconds allowed
        // below.
        state->cloudPrep().timeoutSeconds = 0.2;
        state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{take, false}}), false);
        // While the preparer waits the file counts as loading there, and the sound list stays
        // empty.
        EXPECT_EQ(state->cloudPrep().loadingCount(), 1);
        EXPECT_TRUE(state->audioFiles().empty());
        ASSERT_TRUE(testing::spinUntil([&] { return state->errorMessage().has_value(); }, std::chrono::seconds(10)));
        EXPECT_EQ(state->errorMessage()->toStdString(), intakeText("error.cloudMaterialization", "take.wav"));
        EXPECT_TRUE(state->audioFiles().empty());
    }
    // Made local while waiting (where a provider takes the download): classified again as a drop of its own.
    {
        auto state = testing::makeState();
        // The replacement accepts the request and fetches nothing; the test plays the provider by
        // writing the file itself further down.
        state->cloudPrep().downloadRequest = [](const fs::path&) { return true; };
        state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{take, false}}), false);
        EXPECT_TRUE(state->audioFiles().empty());
        writeTone(take);
        // The list is empty until the file is noticed, and loaded is true of an empty list, so
        // both conditions are needed.
        ASSERT_TRUE(testing::spinUntil([&] { return !state->audioFiles().empty() && loaded(*state); },
                                       std::chrono::seconds(20)));
        EXPECT_EQ(listed(state->audioFiles()), std::vector<fs::path>{take});
        EXPECT_FALSE(state->errorMessage().has_value());
    }
    // A reset before the file arrives: the new workspace receives nothing.
    {
        // The block above left the real file in place; without removing it the entry would be an
        // ordinary sound and never reach the preparer.
        fs::remove(take);
        auto state = testing::makeState();
        state->cloudPrep().timeoutSeconds = 0.3;
        state->cloudPrep().downloadRequest = [](const fs::path&) { return true; };
        state->classifyDroppedEntries(DroppedMedia::makeDroppedMediaEntries({{take, false}}), false);
        state->resetSessionState();
        // At 800 ms the pause outlasts the 0.3 s limit, so a wait that survived the reset would
        // have put its failure in the box by now.
        testing::spinUntil([] { return false; }, std::chrono::milliseconds(800));
        EXPECT_FALSE(state->errorMessage().has_value());
        EXPECT_TRUE(state->audioFiles().empty());
    }
}

TEST(DroppedIntake, AFolderScopeStartsOncePerResolvedFolderAndARefusalIsSilent) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto state = testing::makeState();
    std::vector<fs::path> started;
    // Captured by reference, so the same callback refuses first and grants later.
    bool grant = false;
    state->inputScopeAccess.start = [&](const fs::path& url) {
        started.push_back(url);
        return grant;
    };
    state->startFolderSecurityScope(dir / "link");
    EXPECT_TRUE(state->inputSecurityScopedURLs().empty());
    grant = true;
    // The refusal was not remembered as a start, so this call asks again and is granted. The two
    // calls after it name the same folder in other ways and must not ask at all.
    state->startFolderSecurityScope(dir / "link");
    state->startFolderSecurityScope(dir / "real" / ".");
    state->startFolderSecurityScope(dir / "real");
    const fs::path resolved = fs::canonical(dir / "real");
    // Four calls give two starts, one refused and one granted, both with the link already
    // resolved.
    EXPECT_EQ(started, (std::vector<fs::path>{resolved, resolved}));
    EXPECT_EQ(state->inputSecurityScopedURLs(), (std::map<std::string, fs::path>{{resolved.string(), resolved}}));
}

TEST(DroppedIntake, TheWorkspaceHasContentWhenAnyListOrRowHoldsSomething) {
    // Each case fills one list or row and leaves the rest empty, so a list that hasContent
    // overlooked would fail under its own name. The paths need not exist, as the lists are set
    // directly.
    const std::vector<std::pair<const char*, std::function<void(AppState&)>>> cases = {
        {"reference video", [](AppState& s) { s.referenceVideo.set(testing::mediaFile("/m/a.mov", 25.0)); }},
        {"audio file", [](AppState& s) { s.audioFiles.set({testing::audioMedia("/m/a.wav")}); }},
        {"extra video", [](AppState& s) { s.extraVideos.set({testing::mediaFile("/m/a.mov", 25.0)}); }},
        {"matching video", [](AppState& s) { s.deduzEzuruVideos.set({testing::mediaFile("/m/a.mov", 25.0)}); }},
        {"multi-mono row",
         [](AppState& s) {
             MultiMonoVorbereitung row;
             row.id = QUuid::createUuid();
             s.multiMonoVorbereitungen.set({row});
         }},
        {"project row",
         [](AppState& s) {
             AAFVorbereitung row;
             row.id = QUuid::createUuid();
             s.aafVorbereitungen.set({row});
         }},
    };
    auto empty = testing::makeState();
    // The baseline: without it, a hasContent that is true of any state would pass all the cases
    // below.
    EXPECT_FALSE(empty->hasContent());
    for (const auto& [name, fill] : cases) {
        SCOPED_TRACE(name);
        auto state = testing::makeState();
        fill(*state);
        EXPECT_TRUE(state->hasContent());
    }
}

}  // namespace
}  // namespace tarvello
