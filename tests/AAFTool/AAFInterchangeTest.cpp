// Our exports as two independent AAF implementations read them: LibAAF's
// aaftool (whose model follows the picture editor's files) and pyaaf2.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "AAFWriterRequest.h"
#include "support/AAFPeers.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/ToolInput.h"

namespace tarvello {
namespace aafinterchange {

namespace fs = std::filesystem;
using Doc = AAFExportDocument;
using R = AAFExportRational;
using Curve = AAFExportCurve;

// As E is also the sample rate of the media, E is one second, and the fractions used below (a
// tenth, a fifth, a quarter, a half) are whole samples: 4,800, 9,600, 12,000 and 24,000.
constexpr std::int64_t E = 48000;  // edit units: samples of every medium

// The two points, written as numerator and denominator, go from level 0 at the start to level 1 at
// the end. Fade-ins and fade-outs get the same rising pair, so the direction is told only by the
// member the fade is put in.
Doc::Fade interchangeFade(std::int64_t length, Curve::Interpolation kind) {
    return {length, kind, {{{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}}, false};
}

// Gain, automation and pan; fades, a cross-fade and a muted clip on one
// track; a stereo clip; a 5.1 clip folded onto six mono tracks; markers with
// and without names and colours.
Doc interchangePlan(std::vector<Doc::Media> media, bool external) {
    // The test's expectations repeat this plan's places, lengths, names and counts as literals, so
    // a change here has to be made there too. Each clip names its medium by id, which must be
    // among those passed in.
    Doc d;
    d.projectID = "0B6F3A2D-7C41-4E85-9A1F-2D3C4B5A6978";
    d.title = "Interchange";
    d.editRate = E;
    d.length = 3 * E;
    d.timecode = {R{25, 1}, 25, 0, 75, false};
    d.producer = Doc::Producer::current();
    if (external) {
        d.mediaFolder = "Interchange Media";
        // The copies are named by the pattern the fixture writes its files with, such as
        // music.wav. The argument is the function's own copy, so the caller's list stays without
        // copy names for the other pass.
        for (auto& m : media) m.copyName = m.id + ".wav";
    }
    Doc::Track dialog{"t1", "Dialog", {}, R{1, 1}, std::nullopt, R{1, 4}, std::nullopt, std::nullopt};
    // planClip takes the id, the medium, then start, length and offset into the medium; clip a
    // covers samples 0 to 48,000.
    Doc::Clip a = testing::planClip("a", "dialog-a", 0, E, 0);
    a.name = "Line 1";
    a.fadeIn = interchangeFade(E / 10, Curve::Interpolation::linear);
    a.fadeOut = interchangeFade(E / 5, Curve::Interpolation::power);
    // b starts at 38,400 and a ends at 48,000: the overlap of 9,600 samples equals a's fade-out
    // and b's fade-in. Moving or lengthening one alone would break the cross-fade.
    Doc::Clip b = testing::planClip("b", "dialog-b", 4 * E / 5, E, E / 10);
    b.name = "Line 2";
    b.fadeIn = interchangeFade(E / 5, Curve::Interpolation::power);  // with a's fade-out, a cross-fade
    b.gain = R{1, 2};
    // Point times are fractions of the clip: full level at both ends, a quarter at the middle, on
    // top of the clip's constant gain of one half.
    b.automation = Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 2}, {1, 4}}, {{1, 1}, {1, 1}}});
    Doc::Clip c = testing::planClip("c", "dialog-a", 2 * E, E / 2, E / 2);
    c.muted = true;
    c.fadeOut = interchangeFade(E / 10, Curve::Interpolation::linear);
    // A reader that keeps a mute until the clip's gain ends must not mute the clip after it.
    Doc::Clip after = testing::planClip("after", "dialog-b", 5 * E / 2, E / 2, 0);
    dialog.clips = {a, b, c, after};
    Doc::Track music{"t2", "Music", {}, R{3, 4}, Curve(Curve::Interpolation::linear, {{{0, 1}, {1, 1}}, {{1, 1}, {1, 2}}}),
                     std::nullopt, std::nullopt, std::nullopt};
    music.clips = {testing::planClip("music", "music", E / 2, 2 * E, 0)};
    d.tracks = {dialog, music};
    const char* sides[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    // Six clips at one place, all from one six-channel medium, differ in id and in sourceChannel,
    // which counts from 0. These tracks follow the two above, so channel 3 is on track index 5.
    for (std::int64_t channel = 0; channel < 6; ++channel) {
        Doc::Track track{"s" + std::to_string(channel), std::string("Surround ") + sides[channel], {}, R{1, 1},
                         std::nullopt, R{1, 2}, std::nullopt, std::nullopt};
        Doc::Clip clip = testing::planClip("surround-" + std::to_string(channel), "surround", 0, 2 * E, 0);
        clip.name = "Atmos bed";
        clip.sourceChannel = channel;
        track.clips = {clip};
        d.tracks.push_back(track);
    }
    // The three cover a name with a comment, a name without one, and a comment without a name;
    // only the last has no colour. The missing name shows up again in what both other readers are
    // expected to give.
    d.markers = std::vector<Doc::Marker>{{E / 4, 0, "Door", "slam", std::vector<std::uint16_t>{65535, 0, 0}},
                                         {3 * E / 2, E / 10, "Line", std::nullopt, std::vector<std::uint16_t>{0, 32768, 65535}},
                                         {2 * E, 0, std::nullopt, "room tone", std::nullopt}};
    d.media = std::move(media);
    return d;
}

// What aaftool lists of a file.
struct SeenClip {
    // parseAaftool fills the first four members by position, so their order must stay. A fade left
    // empty means that aaftool listed none for the clip.
    std::int64_t start = 0, length = 0, offset = 0;
    int channels = 0;
    bool muted = false;
    std::optional<std::int64_t> fadeIn{}, fadeOut{};
    std::vector<std::pair<std::string, std::string>> sources{};  // channel ("1", "ALL"), essence name
};
struct SeenTrack {
    std::string name;
    std::vector<SeenClip> clips;
    std::vector<std::int64_t> crossFades;
};
struct Seen {
    std::vector<SeenTrack> tracks;
    std::map<std::string, int> essences;  // name and channels
    std::vector<std::pair<std::int64_t, std::string>> markers;
};

// Reads the listing line by line and hangs each part on the latest one above it: a clip on the
// last track, a source on that track's last clip. A clip, source or cross-fade line with no such
// owner yet is dropped, as is a line that matches no pattern.
Seen parseAaftool(const std::string& text) {
    // The quote after a closing parenthesis is escaped because a bare one would end the raw string
    // at that point; the regex reads it as a plain quote. Being static, the patterns are compiled
    // once.
    static const std::regex track(R"(AudioTrack\[\d+\] ::.*Name: "([^"]*)\")"),
        clip(R"(Clip \(\d+\):\s+Start: (\d+)\s+Len: (\d+)\s+End: \d+\s+SourceOffset: (\d+)\s+Channels: (\d+)(.*))"),
        fadeIn(R"(FadeIn: \S+ \((\d+)\))"), fadeOut(R"(FadeOut: \S+ \((\d+)\))"),
        source(R"(SourceFile \[ch (\w+)\]: "([^"]*)\")"), crossFade(R"(X-FADE: \S+\s+Length: (\d+))"),
        essence(R"(Audio\[\d+\] :: Format: \S+ - (\d+) ch .*Name: "([^"]*)\")"),
        marker(R"(Marker\[\d+\]:.*Start: (\d+)\s+Length: \d+.*Label: "([^"]*)\")");
    Seen seen;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, track)) {
            seen.tracks.push_back({m[1], {}, {}});
        } else if (std::regex_search(line, m, clip) && !seen.tracks.empty()) {
            SeenClip c{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoi(m[4])};
            // The tail is copied out because the fade searches write their results into m again,
            // and regex_search refuses a temporary string when it fills a match.
            const std::string rest = m[5];
            c.muted = rest.find("Mute: MUTE") != std::string::npos;
            if (std::regex_search(rest, m, fadeIn)) c.fadeIn = std::stoll(m[1]);
            if (std::regex_search(rest, m, fadeOut)) c.fadeOut = std::stoll(m[1]);
            seen.tracks.back().clips.push_back(c);
        } else if (std::regex_search(line, m, source) && !seen.tracks.empty() && !seen.tracks.back().clips.empty()) {
            // A clip gets one entry for each source line, so a stereo clip ends up with two:
            // channels 1 and 2 of one medium.
            seen.tracks.back().clips.back().sources.emplace_back(m[1], m[2]);
        } else if (std::regex_search(line, m, crossFade) && !seen.tracks.empty()) {
            seen.tracks.back().crossFades.push_back(std::stoll(m[1]));
        } else if (std::regex_search(line, m, essence)) {
            seen.essences[m[2]] = std::stoi(m[1]);
        } else if (std::regex_search(line, m, marker)) {
            seen.markers.emplace_back(std::stoll(m[1]), m[2]);
        }
    }
    return seen;
}

// Every object pyaaf2 reaches from the header and the meta-dictionary, every
// property decoded and every weak reference resolved.
constexpr const char* pyaaf2Walk = R"(
import sys, aaf2
from aaf2.properties import WeakRefProperty, WeakRefArrayProperty, StrongRefProperty, StrongRefVectorProperty, StrongRefSetProperty
problems, count = [], [0, 0]
def walk(obj, path):
    count[0] += 1
    for p in obj.properties():
        count[1] += 1
        where = path + '/' + str(p.name)
        try:
            v = p.value
        except Exception as e:
            problems.append(where + ': ' + repr(e)); continue
        if isinstance(p, WeakRefProperty) and v is None: problems.append(where + ': unresolved')
        elif isinstance(p, WeakRefArrayProperty) and any(x is None for x in v): problems.append(where + ': unresolved')
        elif isinstance(p, StrongRefProperty): walk(v, where)
        elif isinstance(p, (StrongRefVectorProperty, StrongRefSetProperty)):
            for i, x in enumerate(v): walk(x, where + '[' + str(i) + ']')
with aaf2.open(sys.argv[1], 'r') as f:
    walk(f.header, 'Header')
    walk(f.metadict, 'MetaDictionary')
    # Each master slot: its name, its physical track and the channels its clip names.
    for mob in sorted(f.content.mastermobs(), key=lambda m: m.name):
        for s in mob.slots:
            ids = s.segment['ChannelIDs'].value if 'ChannelIDs' in s.segment.keys() else None
            print('slot', mob.name, s.name, s['PhysicalTrackNumber'].value, ids)
    markers = [m['CommentMarkerUser'].value for s in next(f.content.toplevel()).slots
               if type(s).__name__ == 'EventMobSlot' for m in s.segment.components if 'CommentMarkerUser' in m.keys()]
print('objects', count[0], 'properties', count[1], 'names', ','.join(markers))
for p in problems: print('PROBLEM', p)
)";

class AAFInterchange : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the reader's sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        fs::create_directories(dir_ / "media");
    }

    Doc::Media media(const std::string& id, int channels, std::int64_t frames) {
        const fs::path path = dir_ / "media" / (id + ".wav");
        testing::writePCMWav(path, E, channels, 24, testing::rampSamples(frames, channels, 24));
        return testing::recordedMedia(id, path, E, channels, frames);
    }

    // Writes the plan into `work` as output.aaf.
    void write(const Doc& plan, const fs::path& work) {
        fs::create_directories(work);
        const auto run = testing::runWithInput(Bundle::toolPath("tarvello-aaf-writer"), testing::writerRequest(plan, work));
        // ASSERT leaves only this function, not the test; the caller therefore wraps the call in
        // ASSERT_NO_FATAL_FAILURE, so that it does not go on to read a file that was not written.
        ASSERT_EQ(run.status, 0) << run.output << run.errors;
    }

    testing::ScopedEnvironment environment_;
    testing::TempDir dir_;
};

TEST_F(AAFInterchange, OtherImplementationsReadOurExportsAsWritten) {
    const auto& aaftool = testing::aaftool();
    if (!aaftool.program) GTEST_SKIP() << aaftool.failure;
    // Each medium covers the furthest sample its clips take: dialog-b is used up to 52,800 of
    // 96,000, and the surround clips use all 96,000. The files are made once and serve both
    // passes.
    const std::vector<Doc::Media> all{media("dialog-a", 1, 2 * E), media("dialog-b", 1, 2 * E), media("music", 2, 3 * E),
                                      media("surround", 6, 2 * E)};
    for (bool external : {false, true}) {
        SCOPED_TRACE(external ? "external media" : "embedded media");
        const Doc plan = interchangePlan(all, external);
        const fs::path work = dir_ / (external ? "external" : "embedded");
        ASSERT_NO_FATAL_FAILURE(write(plan, work));
        const fs::path file = work / "output.aaf";

        // Our reader reads it back exactly.
        fs::create_directories(work / "readback");
        const auto back = AAFExportWorkerClient().verifyExport(file, work / "readback", 120, 64 << 20, nullptr, {});
        ASSERT_TRUE(back.embeddedMediaSHA256);
        // The plan has 2 + 6 tracks, 4 + 1 + 6 clips and 4 media; a clip or track added to it
        // changes these totals.
        EXPECT_EQ(AAFExportVerification::compare(plan, back.timeline,
                                                 AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256)),
                  (AAFExportVerification::Summary{8, 11, 12, 11, 4}));
        // The 5.1 clip's channels keep their roles.
        const AAFChannelRole roles[] = {AAFChannelRole::left,   AAFChannelRole::right,        AAFChannelRole::center,
                                        AAFChannelRole::lfe,    AAFChannelRole::leftSurround, AAFChannelRole::rightSurround};
        // The reader names its essences itself; the medium is the one named after the plan's.
        std::map<std::int64_t, AAFChannelRole> surroundRoles;
        for (const auto& event : back.timeline.events)
            for (const auto& essence : back.timeline.essences)
                if (essence.id == event.essenceID && essence.sourceName == "surround" && event.sourceChannel)
                    surroundRoles[*event.sourceChannel] = event.channelRole;
        // Asserted first because operator[] below would add a default role for a channel that was
        // never seen.
        ASSERT_EQ(surroundRoles.size(), 6u);
        for (std::int64_t channel = 0; channel < 6; ++channel)
            EXPECT_EQ(surroundRoles[channel], roles[channel]) << "channel " << channel;

        // aaftool: every clip at its place on its channel, each medium once and
        // named after itself, the muted clip muted (and only it), every fade
        // and the cross-fade, every marker with its name.
        const auto run = testing::runTool({aaftool.program->string(), "--aaf-essences", "--aaf-clips", "--pos-format",
                                           "samples", "--verb", "0", "--no-color", file.string()},
                                          std::chrono::seconds(60));
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Seen seen = parseAaftool(run.output);
        EXPECT_EQ(seen.essences, (std::map<std::string, int>{{"dialog-a", 1}, {"dialog-b", 1}, {"music", 2}, {"surround", 6}}))
            << run.output;
        // Stops here on a wrong count, since the tracks are indexed from now on: 0 the dialogue, 1
        // the music, 2 to 7 the surround channels.
        ASSERT_EQ(seen.tracks.size(), 8u) << run.output;
        const SeenTrack& dialog = seen.tracks[0];
        EXPECT_EQ(dialog.name, "Dialog");
        ASSERT_EQ(dialog.clips.size(), 4u) << run.output;
        using Sources = std::vector<std::pair<std::string, std::string>>;
        struct Expected {
            std::int64_t start, length, offset;
            bool muted;
            std::optional<std::int64_t> fadeIn, fadeOut;
            Sources sources;
        };
        // a's fade-out and b's fade-in are expected to be absent: aaftool lists them as the one
        // cross-fade checked further down. The two clips still keep their full lengths of 48,000,
        // overlap included. Only a's fade-in and c's fade-out, 4,800 each, are listed as fades.
        const Expected dialogClips[] = {{0, E, 0, false, E / 10, std::nullopt, {{"1", "dialog-a"}}},
                                        {4 * E / 5, E, E / 10, false, std::nullopt, std::nullopt, {{"1", "dialog-b"}}},
                                        {2 * E, E / 2, E / 2, true, std::nullopt, E / 10, {{"1", "dialog-a"}}},
                                        {5 * E / 2, E / 2, 0, false, std::nullopt, std::nullopt, {{"1", "dialog-b"}}}};
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE("dialog clip " + std::to_string(i));
            const SeenClip& c = dialog.clips[i];
            const Expected& x = dialogClips[i];
            EXPECT_EQ(std::tie(c.start, c.length, c.offset, c.muted, c.fadeIn, c.fadeOut, c.sources),
                      std::tie(x.start, x.length, x.offset, x.muted, x.fadeIn, x.fadeOut, x.sources))
                << run.output;
        }
        EXPECT_EQ(dialog.crossFades, std::vector<std::int64_t>{E / 5}) << run.output;
        ASSERT_EQ(seen.tracks[1].clips.size(), 1u);
        const SeenClip& stereo = seen.tracks[1].clips[0];
        EXPECT_EQ(std::make_tuple(stereo.start, stereo.length, stereo.channels, stereo.muted), std::make_tuple(E / 2, 2 * E, 2, false));
        EXPECT_EQ(stereo.sources, (Sources{{"1", "music"}, {"2", "music"}}));
        for (std::size_t channel = 0; channel < 6; ++channel) {
            SCOPED_TRACE("surround channel " + std::to_string(channel));
            ASSERT_EQ(seen.tracks[2 + channel].clips.size(), 1u);
            const SeenClip& c = seen.tracks[2 + channel].clips[0];
            EXPECT_EQ(std::make_tuple(c.start, c.length, c.channels, c.muted), std::make_tuple(std::int64_t{0}, 2 * E, 1, false));
            // aaftool counts channels from 1 and the plan from 0, so LFE, channel 3 in the plan,
            // appears as 4.
            EXPECT_EQ(c.sources, (Sources{{std::to_string(channel + 1), "surround"}}));
        }
        // The marker without a name is printed as (null); its comment, room tone, does not stand
        // in for it.
        EXPECT_EQ(seen.markers, (std::vector<std::pair<std::int64_t, std::string>>{{E / 4, "Door"}, {3 * E / 2, "Line"}, {2 * E, "(null)"}}))
            << run.output;
        // It names a medium after its master clip and its channels by number; its
        // walk of the file shows each channel's track of the master by its name.
        const auto trace = testing::runTool({aaftool.program->string(), "--aaf-clips", "--trace", "--verb", "3", "--no-color",
                                             file.string()},
                                            std::chrono::seconds(60));
        ASSERT_EQ(trace.exitCode, 0) << trace.output;
        // The space after the side is part of the search: without it, surround.L would also be
        // found in surround.LFE or surround.Ls.
        for (const char* side : {"L", "R", "C", "LFE", "Ls", "Rs"})
            EXPECT_NE(trace.output.find("(DataDef: AAFDataDef_Sound) : surround." + std::string(side) + " "), std::string::npos)
                << side;

        // pyaaf2 decodes every property and resolves every weak reference.
        const auto walk = testing::runTool({"/usr/bin/env", "PYTHONPATH=" + testing::pyaaf2Source()->string(), "/usr/bin/python3",
                                            "-c", pyaaf2Walk, file.string()},
                                           std::chrono::seconds(120));
        ASSERT_EQ(walk.exitCode, 0) << walk.output;
        // The walk catches what a property raises and goes on, so it ends with exit code 0 even
        // then; its PROBLEM lines are what tells a failure.
        EXPECT_EQ(walk.output.find("PROBLEM"), std::string::npos) << walk.output;
        // The third marker is expected to have no CommentMarkerUser property and so to add nothing
        // to the list; the line end in the search makes sure that no further name follows.
        EXPECT_NE(walk.output.find("names Door,Line\n"), std::string::npos) << walk.output;
        // Every master slot names the channel it plays, by physical track and by
        // the object model's channel ids; a 5.1 file's slots carry the channels'
        // names as workstations suffix them.
        const char* surroundNames[] = {"L", "R", "C", "LFE", "Ls", "Rs"};
        // For LFE the line reads: slot surround surround.LFE 4 [4]. Both numbers count from 1,
        // unlike the plan's sourceChannel.
        for (int channel = 1; channel <= 6; ++channel)
            EXPECT_NE(walk.output.find("slot surround surround." + std::string(surroundNames[channel - 1]) + " " +
                                       std::to_string(channel) + " [" + std::to_string(channel) + "]\n"),
                      std::string::npos)
                << walk.output;
        // Slots of the mono and stereo masters are expected to have no name, which Python prints
        // as None. For music the second slot is looked up, as only there do the numbers differ
        // from those of a mono medium.
        EXPECT_NE(walk.output.find("slot dialog-a None 1 [1]\n"), std::string::npos) << walk.output;
        EXPECT_NE(walk.output.find("slot music None 2 [2]\n"), std::string::npos) << walk.output;
    }
}

}  // namespace aafinterchange
}  // namespace tarvello
