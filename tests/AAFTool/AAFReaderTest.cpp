/*
 * Writes small AAF files into temporary folders, reads them back and checks the timeline, the
 * essences, the notices and the errors that come out. Most tests describe their project with
 * AAFBuilder: a composition plays clips of master mobs, these point at file mobs, and a file mob
 * holds its samples or names an external file. Tests of damaged or extreme structures write the
 * objects themselves through AAFObjectWriter, which must finish before the compound file is
 * written. Reading goes through readAAF, except where a test needs the object store itself, to
 * look at stored text or to count property reads. The EditorProject tests share one larger
 * project, written afresh for each of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/AAFReader.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;
using testing::TempDir;
using Kind = AAFBuilder::Seg::Kind;
using Op = AAFWorkerProtocol::Request::Operation;

// The mobs get fixed numbers so that clips, references and digests can name them: masters from 10,
// files from 20. A test that adds further mobs with mobID must keep clear of these.
const AAFMobID composition = AAFBuilder::mobID(1);
const AAFMobID masterA = AAFBuilder::mobID(10), masterB = AAFBuilder::mobID(11), masterC = AAFBuilder::mobID(12);
const AAFMobID fileA = AAFBuilder::mobID(20), fileB = AAFBuilder::mobID(21), fileC = AAFBuilder::mobID(22);
const AAFMobID tape = AAFBuilder::mobID(30);

// Builds a mono 24-bit WAVE file at 48 kHz: a 44-byte header, then three bytes a frame in a
// repeating pattern, so that a shifted or cut copy compares unequal. waveBytes(100) is 344 bytes
// long, and waveBytes(0) is the bare header. The callers pass even frame counts, so the data chunk
// has an even length and needs no pad byte.
std::string waveBytes(int frames) {
    std::string data;
    for (int i = 0; i < frames * 3; ++i) data += static_cast<char>(i * 13);
    std::string wav = "RIFF";
    // Appends the low w bytes of v, lowest first, as RIFF stores its numbers: le(48000, 4) gives
    // 80 BB 00 00 in hexadecimal.
    auto le = [&](std::uint32_t v, int w) {
        for (int i = 0; i < w; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The RIFF size leaves out its own eight-byte chunk header: 44 - 8 = 36 bytes of header, plus
    // the data.
    le(static_cast<std::uint32_t>(36 + data.size()), 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(48000, 4);
    // Bytes per second, 48000 frames of 3 bytes. It has to agree with the rate before it and the
    // frame size after it.
    le(144000, 4);
    le(3, 2);
    le(24, 2);
    wav += "data";
    le(static_cast<std::uint32_t>(data.size()), 4);
    return wav + data;
}

// Runs one request in this process, so that what the reader throws reaches the test. Without a
// media folder the request leaves that field unset, and external media can be found only from the
// project's own place. An inspection does not need the work folder to exist; several tests pass a
// path they never create.
AAFWorkerProtocol::Result readAAF(const fs::path& file, const fs::path& work, Op operation = Op::inspect,
                                  std::optional<fs::path> media = std::nullopt) {
    AAFWorkerProtocol::Request request;
    request.operation = operation;
    request.aafPath = file.string();
    request.workDirectory = work.string();
    if (media) request.mediaSearchDirectory = media->string();
    return AAFReader::process(request);
}

// Embedded WAVE, external AIFC found beside the file, embedded stereo PCM
// that came from a tape; nested sequences, a dissolve, clip fades, constant
// and varying gain, pan, timecode and a marker.
class EditorProject : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "Media");
        // This text has no audio header to compare with the declared 44.1 kHz stereo, and the
        // tests expect the file to be taken all the same. A file is turned down when its header
        // can be read and disagrees, as a later test shows.
        testing::writeText(dir_ / "Media" / "take2.aif", "not really audio");
        AAFBuilder aaf;
        // The mob's name is a path that climbs out of the folder. The extraction test relies on it
        // to show that names from the file do not decide where media is written.
        aaf.addFileMob({fileA, "../../evil/Take 1", AAFBuilder::Media::wave, 48000, 1, 24, waveBytes(100), {}, {}, {}, {}});
        // The recorded volume does not exist, but the last recorded folder, "Media", does exist
        // beside the project, and the file is found there.
        aaf.addFileMob({fileB, "Take 2", AAFBuilder::Media::aifc, 44100, 2, 16, {}, {}, "file:///Volumes/Gone/Media/take2.aif", {}, {}});
        // 4000 bytes are 1000 frames of 16-bit stereo, without any header. The reference to the
        // tape makes this file mob a link in the chain and not its end, yet the samples must be
        // taken from here.
        aaf.addFileMob({fileC, "Room", AAFBuilder::Media::pcm, 48000, 2, 16, std::string(4000, '\x01'), {}, {}, tape, {}});
        aaf.addFileMob({tape, "Tape 7", AAFBuilder::Media::tape, 48000, 2, 16, {}, {}, {}, {}, {}});
        aaf.addMasterMob(masterA, "Line 12", fileA);
        aaf.addMasterMob(masterB, "Line 13", fileB);
        aaf.addMasterMob(masterC, "Room tone", fileC);
        // The clip is 50 units long and starts 10 units into its source. At 25 units a second this
        // is 10 * 48000 / 25 = 19200 samples, and the fade of 5 units is 1/5 s.
        auto fadedA = AAFBuilder::clip(masterA, 50, 10);
        fadedA.fadeIn = 5;
        // A transition overlaps its neighbours, so it moves what follows back by its length. The
        // filler covers 0 to 25 and the first clip 25 to 75; the second starts at 75 - 10 = 65,
        // which is 13/5 s, and ends at 105; the last runs from 105 to 125. The overlap of 10 units
        // also becomes the 2/5 s fade out of the first clip and the fade in of the second.
        AAFBuilder::Track dialog{"Dialog", {25, 1},
                                 AAFBuilder::sequence({AAFBuilder::filler(25), fadedA, AAFBuilder::transition(10),
                                                       AAFBuilder::clip(masterB, 40),
                                                       AAFBuilder::curve(Kind::gain, {{{0, 1}, 0.5}, {{1, 1}, 1.0}},
                                                                         AAFBuilder::clip(masterA, 20))}),
                                 1};
        // The first clip lies under two further sequences and a pan, which must change neither its
        // place nor its length. The gain of 0.5 wraps a sequence of two clips and has to reach
        // both of them.
        AAFBuilder::Track effects{
            "FX", {25, 1},
            AAFBuilder::sequence(
                {AAFBuilder::sequence({AAFBuilder::sequence({AAFBuilder::operation(Kind::pan, 0.25, AAFBuilder::clip(masterC, 30))})}),
                 AAFBuilder::operation(Kind::gain, 0.5,
                                       AAFBuilder::sequence({AAFBuilder::clip(masterA, 10), AAFBuilder::clip(masterB, 10)}))}),
            2};
        // The timecode starts at frame 90000, which at 25 frames a second is 3600 s, one hour. The
        // marker at unit 50 falls at 2 s.
        aaf.addComposition(composition, "Reel 1", {dialog, effects}, std::pair<std::int64_t, bool>{90000, false}, 25,
                           {{50, "cue"}});
        aaf.write(project_);
    }

    // The folder must be declared before the two paths, since members are initialised in the order
    // of declaration and both paths are built from it.
    TempDir dir_;
    fs::path project_ = dir_ / "Reel 1.aaf";
    fs::path work_ = dir_ / "work";
};

// Reads the whole project once and checks it from the outside in: the composition and its clock,
// then the events of both tracks, then the media behind them.
TEST_F(EditorProject, TheCompositionBecomesItsTimeline) {
    fs::create_directories(work_);
    const auto result = readAAF(project_, work_);
    const AAFTimeline& t = result.timeline;
    EXPECT_EQ(t.compositionName, "Reel 1");
    EXPECT_EQ(t.sourceApplication, "Test Editor");
    EXPECT_EQ(t.hasNativeTimecode, true);
    EXPECT_EQ(t.clock.timelineZero.hours, 1);
    EXPECT_EQ(t.clock.timelineZero.frames, 0);
    ASSERT_TRUE(t.markers);
    ASSERT_EQ(t.markers->size(), 1u);
    EXPECT_EQ(t.markers->front().start, AAFRational(2));
    EXPECT_EQ(t.markers->front().comment, "cue");
    ASSERT_EQ(t.tracks.size(), 2u);
    EXPECT_EQ(t.tracks[0].name, "Dialog");
    EXPECT_EQ(t.tracks[1].name, "FX");
    // An inspection computes no digests, so this must be unset and not just an empty map.
    EXPECT_FALSE(result.embeddedMediaSHA256);

    // One row for each event, with times in seconds and the source start in samples of the file.
    // An empty optional is an expectation too: the event must have no such pan, fade or channel.
    // The two mono clips under "Dialog" and the one under "FX" name no channel, while each stereo
    // clip fills two rows that differ only in the channel.
    struct Expected {
        std::size_t track;
        AAFRational start, duration;
        std::int64_t sourceStart;
        double gain;
        std::optional<double> pan;
        std::optional<AAFRational> fadeIn, fadeOut;
        std::optional<std::int64_t> channel;
    };
    // A stereo file behind a master clip of one track plays both its channels.
    const Expected expected[] = {
        {0, AAFRational(1), AAFRational(2), 19200, 1, {}, AAFRational(1, 5), AAFRational(2, 5), {}},
        {0, AAFRational(13, 5), AAFRational(8, 5), 0, 1, {}, AAFRational(2, 5), {}, 0},
        {0, AAFRational(13, 5), AAFRational(8, 5), 0, 1, {}, AAFRational(2, 5), {}, 1},
        {0, AAFRational(21, 5), AAFRational(4, 5), 0, 1, {}, {}, {}, {}},
        {1, AAFRational(0), AAFRational(6, 5), 0, 1, 0.25, {}, {}, 0},
        {1, AAFRational(0), AAFRational(6, 5), 0, 1, 0.25, {}, {}, 1},
        {1, AAFRational(6, 5), AAFRational(2, 5), 0, 0.5, {}, {}, {}, {}},
        {1, AAFRational(8, 5), AAFRational(2, 5), 0, 0.5, {}, {}, {}, 0},
        {1, AAFRational(8, 5), AAFRational(2, 5), 0, 0.5, {}, {}, {}, 1},
    };
    // The rows are matched by index, so the order is tested as well: track by track, by start
    // within a track, left before right. The count must stop the test here, because the loop
    // indexes the rows by event.
    ASSERT_EQ(t.events.size(), std::size(expected));
    for (std::size_t i = 0; i < t.events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = t.events[i];
        EXPECT_EQ(e.trackID, t.tracks[expected[i].track].id);
        EXPECT_EQ(e.timelineStart, expected[i].start);
        EXPECT_EQ(e.duration, expected[i].duration);
        EXPECT_EQ(e.sourceStartSample, expected[i].sourceStart);
        EXPECT_DOUBLE_EQ(e.fixedClipGain, expected[i].gain);
        EXPECT_EQ(e.fixedClipPan, expected[i].pan);
        EXPECT_EQ(e.fadeIn ? std::optional(e.fadeIn->duration) : std::nullopt, expected[i].fadeIn);
        EXPECT_EQ(e.fadeOut ? std::optional(e.fadeOut->duration) : std::nullopt, expected[i].fadeOut);
        EXPECT_EQ(e.sourceChannel, expected[i].channel);
        if (expected[i].channel) { EXPECT_EQ(e.channelRole, *expected[i].channel == 0 ? AAFChannelRole::left : AAFChannelRole::right); }
    }
    // Event 3 is the clip under the gain curve. Its fixed gain stays 1 and the change is held in
    // the points, whose offsets are measured within the clip: the second point, at 1, is the
    // clip's end.
    ASSERT_TRUE(t.events[3].clipGainAutomation);
    ASSERT_EQ(t.events[3].clipGainAutomation->points.size(), 2u);
    EXPECT_EQ(t.events[3].clipGainAutomation->points[1].timelineOffset, AAFRational(1));
    EXPECT_DOUBLE_EQ(t.events[3].clipGainAutomation->points[0].value, 0.5);
    EXPECT_EQ(t.events[0].clipName, "Line 12");

    // Three essences for nine events: a file played again is not listed again, although the first
    // file is used by events 0, 3 and 6. The tape has no media of its own and does not appear.
    ASSERT_EQ(t.essences.size(), 3u);
    // Returns a copy. The ids passed in come from events of this same timeline, so each must have
    // its essence.
    auto essence = [&](const std::string& id) {
        return *std::find_if(t.essences.begin(), t.essences.end(), [&](const auto& e) { return e.id == id; });
    };
    // Events 0, 1 and 4 are the first to play the embedded WAVE, the external file and the
    // embedded PCM.
    const auto a = essence(t.events[0].essenceID), b = essence(t.events[1].essenceID), c = essence(t.events[4].essenceID);
    EXPECT_TRUE(a.embedded);
    EXPECT_FALSE(a.fileURL);  // inspected, not extracted
    EXPECT_FALSE(b.embedded);
    EXPECT_EQ(b.fileURL, fs::absolute(dir_ / "Media" / "take2.aif"));
    EXPECT_EQ(b.sampleRate, AAFRational(44100));
    EXPECT_EQ(b.channelCount, 2);
    EXPECT_EQ(b.codec, "AIFC");
    EXPECT_EQ(b.originalPath, "file:///Volumes/Gone/Media/take2.aif");
    EXPECT_EQ(c.codec, "PCM");
    EXPECT_TRUE(t.unsupportedFeatures.empty());
}

// The listing covers the whole temporary folder and not just the work folder, so a file written
// elsewhere in it shows up as one path too many.
TEST_F(EditorProject, ExtractionWritesGeneratedNamesInsideTheWorkFolderOnly) {
    fs::create_directories(work_);
    const auto result = readAAF(project_, work_, Op::extractAndInspect);
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), dir_.path()));
    // A directory iterator gives no fixed order, so the paths are sorted before they are compared.
    std::sort(written.begin(), written.end());
    // Two files for two embedded essences. The external file is not copied, and the names hold a
    // running number and nothing from the mobs.
    const std::vector<fs::path> expected{"Media/take2.aif", "Reel 1.aaf", "work/essences/essence-1.wav",
                                         "work/essences/essence-2.wav"};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(readFile(work_ / "essences" / "essence-1.wav"), waveBytes(100));
    // Bare PCM gains a WAVE header.
    const auto pcm = readFile(work_ / "essences" / "essence-2.wav").value_or("");
    // The 4000 bytes of samples follow a 44-byte header and must themselves be unchanged.
    ASSERT_EQ(pcm.size(), 44u + 4000u);
    EXPECT_EQ(pcm.substr(0, 4), "RIFF");
    EXPECT_EQ(pcm.substr(44), std::string(4000, '\x01'));
    for (const auto& e : result.timeline.essences) {
        if (e.embedded) {
            EXPECT_TRUE(e.fileURL && e.fileURL->parent_path() == fs::absolute(work_ / "essences"));
        }
    }

    // A second extraction into the same folder never overwrites the first.
    readAAF(project_, work_, Op::extractAndInspect);
    // With essence-1 and essence-2 already there, the numbering goes on at 3. A project that was
    // extracted earlier may still refer to the first files.
    EXPECT_TRUE(fs::exists(work_ / "essences" / "essence-3.wav"));
    EXPECT_EQ(readFile(work_ / "essences" / "essence-1.wav"), waveBytes(100));
}

// The digests are keyed by the text of the file mob's id, not of the master's, so they can be
// compared between two AAF files that name their clips differently. The external file is digested
// too when it is found.
TEST_F(EditorProject, VerifyingDigestsEveryEssenceFound) {
    const auto result = readAAF(project_, work_, Op::verifyExport);
    ASSERT_TRUE(result.embeddedMediaSHA256);
    const auto& digests = *result.embeddedMediaSHA256;
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(digests.at(aafMobIDText(fileA)), sha256Hex(waveBytes(100)));
    // The digest covers the samples as they are stored, without the WAVE header that an extraction
    // puts before them.
    EXPECT_EQ(digests.at(aafMobIDText(fileC)), sha256Hex(std::string(4000, '\x01')));
    EXPECT_EQ(digests.at(aafMobIDText(fileB)), sha256Hex("not really audio"));
    // Digesting leaves nothing behind: the embedded media is not written out for it.
    EXPECT_FALSE(fs::exists(work_ / "essences"));
}

// The record says "take9.wav" and the disk holds "TAKE9.WAV" one folder further down, so the
// search has to go into subfolders and ignore case.
TEST(AAFReader, MediaIsFoundByNameInTheMediaFolderWhenNothingElseHolds) {
    TempDir dir;
    fs::create_directories(dir / "media" / "day 2");
    testing::writeText(dir / "media" / "day 2" / "TAKE9.WAV", "x");
    AAFBuilder aaf(9);
    aaf.addFileMob({fileA, "Take 9", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "C:\\Audio\\take9.wav", {}, {}});
    aaf.addMasterMob(masterA, "Take 9", fileA);
    aaf.addComposition(composition, "R", {{"A1", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(masterA, 25)}), 1}});
    aaf.write(dir / "p.aaf");
    const auto found = readAAF(dir / "p.aaf", dir / "work", Op::inspect, dir / "media");
    EXPECT_EQ(found.timeline.essences.at(0).fileURL, fs::absolute(dir / "media" / "day 2" / "TAKE9.WAV"));
    // The same file read without a media folder shows that the first answer came from there. The
    // missing file is no error: the essence stays, without a path, and a diagnostic names the
    // recorded locator.
    const auto missing = readAAF(dir / "p.aaf", dir / "work");
    EXPECT_FALSE(missing.timeline.essences.at(0).fileURL);
    EXPECT_NE(std::find(missing.diagnostics.begin(), missing.diagnostics.end(), "external media not found: C:\\Audio\\take9.wav"),
              missing.diagnostics.end());
}

// A file found whose header disagrees with its source's rate or channels is
// not the source's media: the answer leaves it out and says why, as the
// import judges it.
TEST(AAFReader, AFileFoundWithOtherChannelsOrRateIsNotTaken) {
    using Media = AAFBuilder::Media;
    // The file's own header behind a long chunk, where a reader of its first bytes sees no format.
    auto behindLongChunk = [](const fs::path& path) {
        testing::writePCMWav(path, 44100, 1, 16, testing::rampSamples(100, 1, 16));
        std::string bytes = readFile(path).value_or("");
        std::string chunk = "bext";
        for (int i = 0; i < 4; ++i) chunk += static_cast<char>((70000 >> (8 * i)) & 0xFF);
        // The first 12 bytes are "RIFF", the size and "WAVE"; the chunk goes in right after them.
        // Its header and 70000 bytes push the format chunk from offset 12 to 70020, so the reader
        // has to follow the chunk sizes to get there.
        bytes.insert(12, chunk + std::string(70000, '\0'));
        testing::writeText(path, bytes);
    };
    auto wave = [](int rate, int channels) {
        // The values are captured by copy, since rate and channels are gone by the time the
        // returned function is called.
        return [=](const fs::path& path) {
            testing::writePCMWav(path, rate, channels, 16, testing::rampSamples(100, channels, 16));
        };
    };
    struct Case {
        const char* what;
        Media media;
        int declaredRate, declaredChannels;
        const char* file;
        std::function<void(const fs::path&)> write;
        bool taken;
    };
    const Case cases[] = {
        {"a stereo 48 kHz source over a mono 44.1 kHz file", Media::wave, 48000, 2, "take.wav", wave(44100, 1), false},
        {"the rate alone", Media::wave, 48000, 1, "take.wav", wave(44100, 1), false},
        {"the channels alone", Media::wave, 48000, 2, "take.wav", wave(48000, 1), false},
        {"a file that agrees", Media::wave, 48000, 2, "take.wav", wave(48000, 2), true},
        {"a mono AIFF under a stereo source", Media::aifc, 44100, 2, "take.aif",
         [](const fs::path& path) {
             testing::FixtureRecipe recipe;
             recipe.audioCodec = "pcm_s16be";
             recipe.sampleRate = 44100;
             recipe.channels = 1;
             testing::makeMediaFixture(path, recipe);
         },
         false},
        {"a format behind a long chunk", Media::wave, 48000, 1, "take.wav", behindLongChunk, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own. Several use the name "take.wav", and a file left by
        // an earlier case could otherwise be found.
        TempDir dir;
        c.write(dir / c.file);
        AAFBuilder aaf(9);
        aaf.addFileMob({fileA, "Take 4", c.media, c.declaredRate, c.declaredChannels, 16, {}, {}, c.file, {}, {}});
        aaf.addMasterMob(masterA, "Take 4", fileA);
        aaf.addComposition(composition, "R", {{"A1", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(masterA, 25)}), 1}});
        aaf.write(dir / "p.aaf");
        const auto result = readAAF(dir / "p.aaf", dir / "work");
        const AAFSourceEssence& essence = result.timeline.essences.at(0);
        // The essence keeps what the project declares in both outcomes; the numbers of a refused
        // file must not leak into it.
        EXPECT_EQ(essence.sampleRate, AAFRational(c.declaredRate));
        EXPECT_EQ(essence.channelCount, c.declaredChannels);
        const auto& features = result.timeline.unsupportedFeatures;
        const auto told = std::find_if(features.begin(), features.end(), [](const auto& f) { return f.id == "media-format"; });
        if (c.taken) {
            EXPECT_EQ(essence.fileURL, fs::absolute(dir / c.file));
            EXPECT_EQ(told, features.end());
            continue;
        }
        EXPECT_FALSE(essence.fileURL);
        // Without the notice there is nothing to look into, so the case ends here and the
        // remaining ones still run.
        if (told == features.end()) {
            ADD_FAILURE() << "no notice of the file's format";
            continue;
        }
        // Informational, because the sound is treated like media that was not found and the
        // timeline itself is read in full.
        EXPECT_EQ(told->severity, AAFUnsupportedFeature::Severity::informational);
        const std::string path = fs::canonical(dir / c.file).string();
        EXPECT_NE(told->description.find(path), std::string::npos) << told->description;
        EXPECT_NE(std::find(result.diagnostics.begin(), result.diagnostics.end(), "external media not used: " + told->description),
                  result.diagnostics.end());
        // Compares addresses, which works because the loop binds c by reference; with a copy it
        // would never be true. The first case differs in both rate and channels, so its sentence
        // is checked word for word.
        if (&c == &cases[0]) {
            EXPECT_EQ(told->description, "the file " + path +
                                             " found for \"Take 4\" holds 1 channel at 44100 Hz where its source declares "
                                             "2 channels at 48000 Hz; it is not used");
        }
    }
}

// A 5.1 file laid over six mono tracks, a channel each, is one clip of that file:
// its channels form one group with their roles, so the fold-down reaches them.
TEST(AAFReader, ASurroundFileOverSixMonoTracksIsOneChannelGroup) {
    struct Case {
        const char* what;
        int fileChannels, tracks;
        std::int64_t lastStart;  // the last track's clip starts here in the source
        bool grouped;
    };
    for (const Case& c : {Case{"six channels on six tracks", 6, 6, 0, true},
                          Case{"five of the six channels", 6, 5, 0, false},
                          Case{"one channel from elsewhere in the file", 6, 6, 25, false},
                          Case{"a file of eight channels", 8, 6, 0, false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        AAFBuilder aaf(9);
        aaf.addFileMob({fileA, "Stem 51", AAFBuilder::Media::wave, 48000, c.fileChannels, 24, {}, {}, "stem51.wav", {}, {}});
        // The master gets one track for each channel of the file, and the clips below choose
        // theirs by number, counted from 1.
        aaf.addMasterMob(masterA, "Stem 51", fileA, 1 << 20, c.fileChannels);
        std::vector<AAFBuilder::Track> tracks;
        for (int k = 0; k < c.tracks; ++k)
            tracks.push_back({"A" + std::to_string(k + 1), {25, 1},
                              AAFBuilder::sequence({AAFBuilder::filler(10),
                                                    AAFBuilder::clip(masterA, 50, k + 1 == c.tracks ? c.lastStart : 0, k + 1)}),
                              k + 1});
        aaf.addComposition(composition, "R", tracks);
        aaf.write(dir / "p.aaf");
        const auto timeline = readAAF(dir / "p.aaf", dir / "work").timeline;
        // One event a track: a clip that names one of several master tracks plays that channel
        // alone, unlike a clip of a master with a single track over a stereo file.
        ASSERT_EQ(timeline.events.size(), static_cast<std::size_t>(c.tracks));
        // The roles follow the channel order of a 5.1 WAVE file: left, right, centre, low
        // frequency, then the two surrounds.
        const AAFChannelRole roles[] = {AAFChannelRole::left,   AAFChannelRole::right,        AAFChannelRole::center,
                                        AAFChannelRole::lfe,    AAFChannelRole::leftSurround, AAFChannelRole::rightSurround};
        for (int k = 0; k < c.tracks; ++k) {
            const AAFClipEvent& event = timeline.events[static_cast<std::size_t>(k)];
            // Source channels count from 0 while the tracks count from 1, so the clip on track k +
            // 1 plays channel k. This holds without a group as well.
            EXPECT_EQ(event.sourceChannel, k);
            EXPECT_EQ(event.nativeChannelGroup.has_value(), c.grouped);
            if (!c.grouped) continue;
            EXPECT_EQ(event.nativeChannelGroup->id, timeline.events[0].nativeChannelGroup->id);
            EXPECT_EQ(event.nativeChannelGroup->index, k);
            EXPECT_EQ(event.nativeChannelGroup->count, 6);
            EXPECT_EQ(event.channelRole, roles[k]);
        }
    }
}

TEST(AAFReader, DescriptorsThatOnlyCarryAFileHeaderGiveTheFormat) {
    // The length is given because the bytes contain NULs, at the first of which the string would
    // otherwise end. The literal is split before "AIFC" because its "A" would be read as a further
    // digit of the escape in front of it.
    std::string aifc("FORM\x00\x00\x00\x2e" "AIFC" "COMM\x00\x00\x00\x18\x00\x02\x00\x00\x10\x00\x00\x10"
                     "\x40\x0e\xac\x44\x00\x00\x00\x00\x00\x00" "NONE\x00\x00",
                     44);
    struct Case {
        const char* name;
        AAFBuilder::Media media;
        std::string summary;
        AAFRational rate;
        std::int64_t channels, bits;
    };
    const Case cases[] = {
        {"WAVE", AAFBuilder::Media::wave, waveBytes(0), AAFRational(48000), 1, 24},
        {"AIFC", AAFBuilder::Media::aifc, aifc, AAFRational(44100), 2, 16},
        // A chunk longer than the summary is not read past it; the file's rate stands.
        {"cut", AAFBuilder::Media::wave, waveBytes(0).substr(0, 20), AAFRational(96000), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AAFBuilder aaf;
        // The descriptor declares 96000 Hz, one channel and 24 bits, which differs from both
        // complete headers in the rate. An answer of 48000 or 44100 can therefore come only from
        // the summary.
        aaf.addFileMob({fileA, "A", c.media, 96000, 1, 24, {}, {}, {}, {}, c.summary});
        aaf.addMasterMob(masterA, "A", fileA);
        aaf.addComposition(composition, "R", {{"A1", {25, 1}, AAFBuilder::clip(masterA, 25), 1}});
        aaf.write(dir / "p.aaf");
        const auto essence = readAAF(dir / "p.aaf", dir / "work").timeline.essences.at(0);
        EXPECT_EQ(essence.sampleRate, c.rate);
        EXPECT_EQ(essence.channelCount, c.channels);
        // A missing bit depth counts as 0 here. This is the case of the cut header: its 20 bytes
        // end just before the contents of the format chunk, so the depth is not known.
        EXPECT_EQ(essence.bitDepth.value_or(0), c.bits);
    }
}

// A segment of the model that holds no sound the reader plays is named by what
// it is, so that the user can act on it.
TEST(AAFReader, SegmentsThatPlayNoSoundAreNamedByWhatTheyAre) {
    TempDir dir;
    AAFBuilder aaf;
    // Makes a segment of the model class with this number that has a length and nothing inside,
    // for classes the builder has no kind for.
    auto raw = [](std::uint8_t number) {
        AAFBuilder::Seg s;
        s.kind = Kind::raw;
        s.classID = AAFModel::classID(number);
        s.length = 10;
        return s;
    };
    aaf.addComposition(composition, "R", {{"A1", {25, 1}, AAFBuilder::sequence({raw(0x04), raw(0x0C), raw(0x12)}), 1}});
    aaf.write(dir / "p.aaf");
    std::vector<std::string> notices;
    for (const auto& f : readAAF(dir / "p.aaf", dir / "work").timeline.unsupportedFeatures) notices.push_back(f.id + ": " + f.description);
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "unsupported-segment: an edge code (film edge numbers, which hold no sound) is read as silence",
                           "unsupported-segment: a pulldown (a change between film and video rates), with the clip it holds, is read as silence",
                           "unsupported-segment: a text clip is read as silence"}));
}

// One sequence mixes five pieces of 10 units, some readable and some not. A piece that cannot be
// read must cost its own notice and nothing else, and keep its length so that the later pieces
// stay in place.
TEST(AAFReader, WhatTheTimelineCannotHoldIsReportedAndTheRestIsRead) {
    TempDir dir;
    const AAFAUID extension = aafAUID("aaaaaaaa-0000-0000-0000-000000000042");
    AAFBuilder aaf;
    // The file itself declares this class as derived from the sequence. The reader does not know
    // its id but can treat it as its parent, so the clip inside is read and no notice is given.
    aaf.defineExtensionClass(extension, AAFModel::classID(AAFModel::Class::sequence));
    aaf.addFileMob({fileA, "A", AAFBuilder::Media::wave, 48000, 1, 24, waveBytes(10), {}, {}, {}, {}});
    aaf.addMasterMob(masterA, "A", fileA);
    // Two masters that play each other.
    aaf.addMasterMob(masterB, "loop B", masterC);
    // The masters refer to each other, so following the references would never reach a file. This
    // must end as one unresolved clip.
    aaf.addMasterMob(masterC, "loop C", masterB);
    AAFBuilder::Seg selector;
    selector.kind = Kind::selector;
    selector.length = 10;
    AAFBuilder::Seg extended;
    extended.kind = Kind::raw;
    extended.classID = extension;
    extended.children = {AAFBuilder::clip(masterA, 10)};
    extended.length = 10;
    aaf.addComposition(composition, "R",
                       {{"A1", {25, 1},
                         AAFBuilder::sequence({AAFBuilder::operation(Kind::effect, 0, AAFBuilder::clip(masterA, 10)), selector,
                                               extended, AAFBuilder::clip(masterB, 10), AAFBuilder::curve(Kind::gain, {{{0, 1}, 1}},
                                                   AAFBuilder::sequence({AAFBuilder::clip(masterA, 5), AAFBuilder::clip(masterA, 5)}))}),
                         1}},
                       std::pair<std::int64_t, bool>{107892, true}, 30);
    aaf.write(dir / "p.aaf");
    const auto result = readAAF(dir / "p.aaf", dir / "work");
    const auto& t = result.timeline;
    EXPECT_EQ(t.clock.timecodeRate.dropFrame, true);
    EXPECT_EQ(t.clock.timelineZero.hours, 1);  // 107892 frames at 29.97 drop is 01:00:00;00
    EXPECT_EQ(t.clock.timelineZero.minutes, 0);
    std::vector<std::string> ids;
    for (const auto& f : t.unsupportedFeatures) {
        ids.push_back(f.id);
        EXPECT_EQ(f.severity, AAFUnsupportedFeature::Severity::renderAffecting) << f.id;
    }
    // The order is that of the pieces: the effect, the selector, the looping clip. The extension
    // class and the gain curve are absent because they are read.
    const std::vector<std::string> expectedIDs{"audio-effect", "unsupported-segment", "unresolved-clip"};
    EXPECT_EQ(ids, expectedIDs);
    EXPECT_EQ(t.unsupportedFeatures[2].lossNotice->kind, AAFImportLossNotice::Kind::unresolvedClip);
    // The effect's input, the extension class's clip and the two clips under the curve, each with its piece of it.
    ASSERT_EQ(t.events.size(), 4u);
    // The effect covers 0 to 10 and the selector, read as silence, 10 to 20, so the clip in the
    // extension class starts at unit 20 of 25 a second.
    EXPECT_EQ(t.events[1].timelineStart, AAFRational(20, 25));
    // The curve has one point and lies over two clips of 5 units. Each clip gets two points of its
    // own and the constant value between them.
    for (std::size_t i : {2u, 3u}) {
        ASSERT_TRUE(t.events[i].clipGainAutomation);
        EXPECT_EQ(t.events[i].clipGainAutomation->points.size(), 2u);
        EXPECT_EQ(t.events[i].clipGainAutomation->value(0.5), 1.0);
    }
}

// Each case damages one stream of the content storage while the compound file around it stays well
// formed, so the error has to come from reading the objects. The sizes claimed in the streams must
// be held against what is there before they are used.
TEST(AAFReader, HostileObjectsEndInAnErrorWithinTheLimits) {
    TempDir dir;
    // The content storage's bytes as a hostile file holds them: its mob index, or its properties stream.
    struct Case {
        const char* name;
        std::string mobIndex;
        std::string contentProperties;
    };
    // The byte strings carry explicit lengths because they contain NULs. A row fills either the
    // index or the properties, and the loop chooses by whether the index is empty.
    const Case cases[] = {
        {"an index of 2^31 elements", std::string("\x00\x00\x00\x80\x00\x00\x00\x00\xff\xff\xff\xff", 12), ""},
        {"an index shorter than its header", std::string("\x05\x00\x00\x00", 4), ""},
        {"an element the index names but the file lacks", std::string("\x01\x00\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff\x07\x00\x00\x00", 16), ""},
        {"a property count past the end", "", std::string("\x4C\x20\xE8\x03", 4) + std::string(10, '\0')},
        {"a value past the end", "", std::string("\x4C\x20\x01\x00\x01\x19\x32\x00\xff\x7f", 10)},
        {"a stream read as big-endian", "", std::string("\x42\x20\x00\x00", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompoundFileWriter file;
        AAFObjectWriter writer(file);
        auto root = writer.rootObject();
        auto header = writer.addStrong(*root, 0x0002, "Header-2", AAFModel::classID(AAFModel::Class::header));
        // The reference to the content storage is entered by hand, the entry and its value
        // together, and the storage is made directly in the file. With addStrong the writer would
        // own the storage and write its properties itself, which leaves no room for the damaged
        // ones.
        header->entries.emplace_back(AAFModel::Pid::headerContent, AAFStoredForm::strongReference);
        header->values.push_back(utf16Value("Content-3b03"));
        const auto content = file.addStorage(header->storage, u"Content-3b03", AAFModel::classID(AAFModel::Class::contentStorage));
        if (!c.mobIndex.empty()) {
            std::string properties("\x4C\x20\x01\x00", 4);
            const std::string name = utf16Value("Mobs-1901");
            // The properties are sound here and hold one value, the name of the index stream that
            // carries the damage. The size is written as one byte and a zero, so the name must
            // stay under 256 bytes in UTF-16.
            properties += std::string("\x01\x19\x32\x00", 4) + static_cast<char>(name.size()) + '\0' + name;
            file.addStream(content, u"properties", properties);
            file.addStream(content, u"Mobs-1901 index", c.mobIndex);
        } else {
            file.addStream(content, u"properties", c.contentProperties);
        }
        writer.finish();
        const fs::path path = dir / (std::string(c.name) + ".aaf");
        file.write(path);
        // The type matters: the damage must be noticed as a fault of the file, not surface as a
        // failed allocation or an error from the standard library.
        EXPECT_THROW(readAAF(path, dir / "work"), CompoundFileError);
    }
}

// Class ids sit in the directory in GUID byte order: the first three fields little-endian.
TEST(AAFReader, ClassIDsAreKeptInGUIDByteOrder) {
    const AAFAUID header = AAFModel::classID(AAFModel::Class::header);
    EXPECT_EQ(header, aafAUID("0d010101-0101-2f00-060e-2b3402060101"));
    EXPECT_EQ(aafAUIDText(header), "0d010101-0101-2f00-060e-2b3402060101");
    // The same id as bytes: 0d010101 is stored as 01 01 01 0d and 2f00 as 00 2f, while the last
    // eight bytes keep the order of the text. A swap made in both conversions of the text would
    // cancel out, so the bytes are checked as well.
    const AAFAUID expected{0x01, 0x01, 0x01, 0x0d, 0x01, 0x01, 0x00, 0x2f, 0x06, 0x0e, 0x2b, 0x34, 0x02, 0x06, 0x01, 0x01};
    EXPECT_EQ(header, expected);
    EXPECT_EQ(AAFModel::fileSignature[0], 'A');
    // The length is given because the signature contains a NUL after the carriage return.
    EXPECT_EQ(std::string(AAFModel::fileSignature.begin(), AAFModel::fileSignature.begin() + 8), std::string("AAFB\r\0OM", 8));
}

// The values are written as raw bytes and read back through the object store, without a
// composition around them. Text ends at the first NUL or at the end of the value, and an unpaired
// surrogate becomes U+FFFD, so what comes out is valid UTF-8.
TEST(AAFReader, StoredTextBecomesValidUTF8WhateverItHolds) {
    // Writes UTF-16 units low byte first, one by one and unchecked, so that unpaired surrogates
    // can be stored.
    auto units = [](std::initializer_list<char16_t> list) {
        std::string bytes;
        for (char16_t u : list) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        return bytes;
    };
    std::string longName;
    // 32766 units are 65532 bytes, close to the most that a size of two bytes can state, and there
    // is no NUL to stop at.
    for (int i = 0; i < 32766; ++i) longName += units({u'x'});
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"a path", utf16Value("../../etc/passwd"), "../../etc/passwd"},
        {"a NUL inside", units({u'a', 0, u'b', 0}), "a"},
        {"a lone high surrogate", units({u'a', 0xD800, u'b', 0}), "a\xEF\xBF\xBD" "b"},
        {"a lone low surrogate at the end", units({0xDC00}), "\xEF\xBF\xBD"},
        {"a pair", units({0xD83D, 0xDE00, 0}), "\xF0\x9F\x98\x80"},
        {"no terminator and 32766 units", longName, std::string(32766, 'x')},
        {"an odd length", std::string("abc"), ""},
    };
    TempDir dir;
    CompoundFileWriter file;
    AAFObjectWriter writer(file);
    auto root = writer.rootObject();
    // Each case is stored under the next property id from 0x7000 on. The loop that reads them
    // starts at the same id and must go through the cases in the same order.
    std::uint16_t pid = 0x7000;
    for (const auto& c : cases) writer.setData(*root, pid++, c.bytes);
    writer.finish();
    file.write(dir / "text.aaf");
    CompoundFile read(dir / "text.aaf");
    AAFObjectStore store(read);
    pid = 0x7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = store.string(store.root(), pid++);
        // An empty expectation means no string at all, not an empty one: a value of an odd number
        // of bytes is not UTF-16.
        if (c.text.empty()) {
            EXPECT_FALSE(text);
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(AAFReader, DeepNestingAndCyclesStopAtTheLimits) {
    // 10,000 sequences each holding the next, written without recursion.
    TempDir dir;
    CompoundFileWriter file;
    AAFObjectWriter w(file);
    auto root = w.rootObject();
    auto header = w.addStrong(*root, 0x0002, "Header-2", AAFModel::classID(AAFModel::Class::header));
    auto content = w.addStrong(*header, AAFModel::Pid::headerContent, "Content-3b03", AAFModel::classID(AAFModel::Class::contentStorage));
    auto mobs = w.addStrongVector(*content, AAFModel::Pid::contentMobs, "Mobs-1901", {AAFModel::classID(AAFModel::Class::compositionMob)});
    w.setMobID(*mobs[0], AAFModel::Pid::mobID, composition);
    auto slots = w.addStrongVector(*mobs[0], AAFModel::Pid::mobSlots, "Slots-4403", {AAFModel::classID(AAFModel::Class::timelineMobSlot)});
    w.setInt(*slots[0], AAFModel::Pid::slotID, 1, 4);
    w.setRational(*slots[0], AAFModel::Pid::timelineSlotEditRate, 25, 1);
    // The definition's id as a string of its 16 bytes, which is the key that the weak references
    // below are written with.
    const std::string sound(AAFModel::Definition::sound.begin(), AAFModel::Definition::sound.end());
    auto segment = w.addStrong(*slots[0], AAFModel::Pid::slotSegment, "Segment-4803", AAFModel::classID(AAFModel::Class::sequence));
    // Each round completes the current sequence and then makes its only component the current one.
    // The definition and the length are the same at every depth, so the outermost sequence alone
    // already tells how long the track is.
    for (int depth = 0; depth < 10000; ++depth) {
        w.setWeakReference(*segment, AAFModel::Pid::componentDataDefinition, AAFModel::Pid::definitionIdentification, sound);
        w.setInt(*segment, AAFModel::Pid::componentLength, 10, 8);
        segment = w.addStrongVector(*segment, AAFModel::Pid::sequenceComponents, "C", {AAFModel::classID(AAFModel::Class::sequence)})[0];
    }
    w.finish();
    file.write(dir / "deep.aaf");
    const auto result = readAAF(dir / "deep.aaf", dir / "work");
    // One notice for the whole nest and not one for each level. The length still stands, because
    // it is taken from the outer sequence: 10 units at 25 a second.
    ASSERT_EQ(result.timeline.unsupportedFeatures.size(), 1u);
    EXPECT_EQ(result.timeline.unsupportedFeatures[0].id, "nesting-depth");
    EXPECT_EQ(result.timeline.compositionLength, AAFRational(10, 25));
}

// A clip through compositions nested many levels deep plays what the last
// one plays; one through more than the reader follows is lost saying how deep
// the file's references go.
TEST(AAFReader, DeeplyNestedCompositionsResolveOrSayHowDeepTheyGo) {
    // The reader follows 256 references, so 15 levels lie well within the limit and 300 beyond it.
    for (const int levels : {15, 300}) {
        SCOPED_TRACE(levels);
        TempDir dir;
        AAFBuilder aaf;
        aaf.addFileMob({fileA, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(masterA, "Take", fileA);
        auto level = [](int k) {
            AAFMobID id = AAFBuilder::mobID(static_cast<std::uint8_t>(k % 256));
            // mobID takes a single byte, too little for 301 levels. The higher part goes into
            // another byte of the id, so that level 44 (44 and 1) and level 300 (44 and 2) stay
            // apart.
            id[29] = static_cast<std::uint8_t>(k / 256 + 1);
            return id;
        };
        // Level 0 is the timeline; each plays the next, one unit longer, from one unit in; the last the master clip.
        for (int k = 0; k <= levels; ++k)
            aaf.addComposition(level(k), "Level " + std::to_string(k),
                               {{"A1", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(k == levels ? masterA : level(k + 1), 10 + k, 1)}), 1}});
        aaf.write(dir / "deep.aaf");
        const auto t = readAAF(dir / "deep.aaf", dir / "work").timeline;
        if (levels == 15) {
            ASSERT_EQ(t.events.size(), 1u);
            // Levels 0 to 15 are 16 compositions, and each clip starts one unit into what it
            // plays. The starts add up to 16 units, which are 30720 samples.
            EXPECT_EQ(t.events[0].sourceStartSample, 16 * 48000 / 25);
            for (const auto& feature : t.unsupportedFeatures) ADD_FAILURE() << feature.id << ": " << feature.description;
        } else {
            EXPECT_TRUE(t.events.empty());
            ASSERT_EQ(t.unsupportedFeatures.size(), 1u);
            // The number is the full depth of the chain and not the point where the reader
            // stopped, so the user sees how far the file is over the limit.
            EXPECT_EQ(t.unsupportedFeatures[0].description,
                      "source references nest 302 mobs deep, deeper than the 256 the reader follows");
        }
    }
}

// N one-unit clips that play into one sub-composition of N clips: each clip's
// place in it is found without walking it, so the objects read grow with N,
// not with N squared.
TEST(AAFReader, ClipsIntoOneLongSubCompositionReadItOnce) {
    // Builds the project for a given number of clips and returns how many properties were read for
    // it. The count depends on the file alone, so the test does not vary with the speed of the
    // machine as a timed one would.
    auto reads = [](int clips) {
        TempDir dir;
        AAFBuilder aaf;
        aaf.addFileMob({fileA, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(masterA, "Take", fileA);
        const AAFMobID sub = AAFBuilder::mobID(2);
        std::vector<AAFBuilder::Seg> inner, outer;
        // Outer clip c plays unit c of the sub-composition, which is exactly inner clip c, and
        // that one starts at unit c of the file. Each outer clip thus becomes one event.
        for (int c = 0; c < clips; ++c) {
            inner.push_back(AAFBuilder::clip(masterA, 1, c));
            outer.push_back(AAFBuilder::clip(sub, 1, c));
        }
        aaf.addComposition(composition, "Reel", {{"A1", {25, 1}, AAFBuilder::sequence(outer), 1}});
        aaf.addComposition(sub, "Sub", {{"A1", {25, 1}, AAFBuilder::sequence(inner), 1}});
        aaf.write(dir / "nested.aaf");
        CompoundFile file(dir / "nested.aaf");
        AAFObjectStore store(file);
        // The reader is set up here and not through readAAF, because the store has to stay at hand
        // for its counter.
        AAFCompositionReader reader(store, {.source = dir / "nested.aaf", .work = dir / "work"});
        const auto result = reader.read({});
        EXPECT_EQ(result.timeline.events.size(), static_cast<std::size_t>(clips));
        if (!result.timeline.events.empty()) {
            // The last clip must have found the last place: for 400 clips this is unit 399, or
            // 766080 samples.
            EXPECT_EQ(result.timeline.events.back().sourceStartSample, (clips - 1) * 48000 / 25);
        }
        return static_cast<double>(store.propertyReads());
    };
    const double few = reads(400), many = reads(1600);
    // Four times the clips should cost about four times the reads; a walk from the start for each
    // clip would bring the ratio towards 16. The bound of 4.8 leaves a fifth for costs that do not
    // grow evenly.
    EXPECT_LT(many / few, 4.8) << few << " reads for 400 clips, " << many << " for 1,600";
}

// Clips cut across the clips of nested compositions multiply through the
// nesting; a small file that would expand past what one answer carries is
// refused with the reason, before the expansion takes the machine.
TEST(AAFReader, ACompositionThatExpandsPastTheAnswerIsRefused) {
    struct Case {
        const char* name;
        int levels, clips;  // compositions nested in each other, of so many clips each playing all of the next
        int innerClips;     // the innermost's one-unit clips of the file
    };
    const Case cases[] = {
        {"six levels of ten clips, a million parts", 6, 10, 10},
        {"2,000 clips each across 2,000 one-unit clips", 2, 2000, 2000},
    };
    // The limit is what one answer carries: a plain clip of one unit takes more than its share of it.
    {
        TempDir dir;
        AAFBuilder aaf;
        aaf.addFileMob({fileA, "T", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/T.wav", {}, {}});
        aaf.addMasterMob(masterA, "T", fileA);
        aaf.addComposition(composition, "R", {{"", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(masterA, 1)}), 1}});
        aaf.write(dir / "plain.aaf");
        const auto events = readAAF(dir / "plain.aaf", dir / "work").timeline.events;
        ASSERT_EQ(events.size(), 1u);
        // Checks the constant against a real event with names as short as they can be. A change
        // that makes the JSON of an event shorter than this fails here, and the limit on events
        // has to be worked out again.
        EXPECT_GT(nlohmann::json(events[0]).dump().size(), static_cast<std::size_t>(AAFWorkerProtocol::plainEventBytes));
        EXPECT_LE(AAFCompositionReader::eventLimit * AAFWorkerProtocol::plainEventBytes,
                  static_cast<std::uint64_t>(AAFWorkerProtocol::maximumResultBytes));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AAFBuilder aaf;
        aaf.addFileMob({fileA, "Take", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file:///Gone/take.wav", {}, {}});
        aaf.addMasterMob(masterA, "Take", fileA);
        std::vector<AAFBuilder::Seg> inner;
        for (int k = 0; k < c.innerClips; ++k) inner.push_back(AAFBuilder::clip(masterA, 1, k));
        // The innermost composition comes first, and each level then plays the one in "below". The
        // last one added is therefore the outermost, which nothing else plays.
        AAFMobID below = AAFBuilder::mobID(100);
        aaf.addComposition(below, "Level 1", {{"A1", {25, 1}, AAFBuilder::sequence(inner), 1}});
        std::int64_t length = c.innerClips;
        for (int level = 2; level <= c.levels; ++level) {
            // All the clips of a level are copies of one clip that plays the whole level beneath.
            std::vector<AAFBuilder::Seg> clips(static_cast<std::size_t>(c.clips), AAFBuilder::clip(below, length, 0));
            const AAFMobID id = AAFBuilder::mobID(static_cast<std::uint8_t>(100 + level));
            aaf.addComposition(id, "Level " + std::to_string(level), {{"A1", {25, 1}, AAFBuilder::sequence(clips), 1}});
            below = id;
            // The length grows with each level as the number of parts does: from 10 units to
            // 1,000,000 after five rounds in the first case, and from 2000 to 4,000,000 after one
            // in the second.
            length *= c.clips;
        }
        aaf.write(dir / "expanding.aaf");
        // The file stays under 4 MiB, so its size gives no hint of the expansion and a limit on
        // file size would not catch it.
        ASSERT_LT(fs::file_size(dir / "expanding.aaf"), 4u << 20);
        try {
            readAAF(dir / "expanding.aaf", dir / "work");
            ADD_FAILURE() << "the composition was read";
        } catch (const AAFReadError& error) {
            // The whole sentence is compared, with the limit taken from the constant, since it is
            // what the user gets in place of a timeline. An error of another type is not caught
            // here and fails the test.
            EXPECT_EQ(std::string(error.what()),
                      "the composition expands to more than " + std::to_string(AAFCompositionReader::eventLimit) +
                          " clips: a clip cut across the clips of a nested composition plays each part as a clip; "
                          "fewer levels of nesting in the editor's export make fewer");
        }
    }
}

// An independent program reads the file, which shows that the builder writes AAF that others
// recognise and not just what this reader accepts. It needs mediainfo installed at the path below.
TEST_F(EditorProject, MediainfoSeesAnAAFFileAndItsExternalMedia) {
    // 48000 frames are one second, the length of the clip of 25 units that plays them.
    testing::writeText(dir_ / "Media" / "real.wav", waveBytes(48000));
    AAFBuilder aaf(9);  // mediainfo names only files of 512-byte sectors AAF
    aaf.addFileMob({fileB, "Take 2", AAFBuilder::Media::wave, 48000, 1, 24, {}, {}, "file://" + (dir_ / "Media" / "real.wav").string(), {}, {}});
    aaf.addMasterMob(masterB, "Line 13", fileB);
    aaf.addComposition(composition, "R", {{"A1", {25, 1}, AAFBuilder::clip(masterB, 25), 1}});
    aaf.write(dir_ / "ext.aaf");
    auto run = testing::runTool({"/usr/bin/mediainfo", (dir_ / "ext.aaf").string()});
    EXPECT_EQ(run.exitCode, 0);
    // The label and its padding are matched exactly as the tool prints them, and the full output
    // is shown when the match fails.
    EXPECT_NE(run.output.find("Format                                   : AAF\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Source                                   : file://" + (dir_ / "Media" / "real.wav").string()),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace tarvello
