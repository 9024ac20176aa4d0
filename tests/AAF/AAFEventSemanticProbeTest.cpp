/*
 * Checks how clip events get their stem roles, from the audio windows that are read to the
 * finished decisions and their changes over time. The first three tests need no model and pin
 * window ranges, the cache key and the spread of a role to unclassified neighbours with hand-made
 * input. The later ones make real sound with python3 and ffmpeg, lay it out as a timeline and run
 * probe on it, followed by categorize where roles over time matter. They start from the clips of
 * writeHeldOutClips, and WatchedProgress records the progress calls so that their order can be
 * asserted afterwards.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/AAF/Import/AAFEventSemanticProbe.h"
#include "Tarvello/AAF/Import/AAFTemporalCategories.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace AAFEventSemanticProbe;

// The start counts source samples and the duration is an exact fraction of seconds, so
// AAFRational(480001, 48000) is ten seconds and one frame at 48 kHz. The id is the same for every
// call. A test that puts several events into one timeline must set ids of its own, because results
// are looked up by id.
AAFClipEvent eventOf(std::int64_t start, AAFRational duration, std::optional<std::int64_t> channel = {}) {
    AAFClipEvent event;
    event.id = "e";
    event.sourceStartSample = start;
    event.duration = duration;
    event.sourceChannel = channel;
    return event;
}

// The classifier's held-out clips (kind-n.wav, 3 s at 32 kHz) in `folder`.
void writeHeldOutClips(const fs::path& folder) {
    // With the variable unset the script is looked for below the working directory, so a run from
    // elsewhere has to set it.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto made = testing::runTool({"/usr/bin/python3",
                                        (fs::path(root ? root : ".") / "tools/localintelligence/audio_classifier.py").string(),
                                        "heldout", folder.string()},
                                       std::chrono::seconds(120));
    // A fatal assertion leaves only this helper, not the test that called it. Callers therefore
    // ask HasFatalFailure() straight afterwards; without that they would go on with clips that
    // were not written.
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// A progress callback that notes whether it was entered while it ran (it
// lingers a little to let a second caller in) and what it was sent.
struct WatchedProgress {
    std::vector<double> fractions;
    // Number of calls running at this moment, atomic because they may come from different threads.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // The returned function holds a pointer to this object, so the object has to outlive the run
    // that reports to it.
    std::function<void(double)> callback() {
        return [this](double f) {
            // fetch_add returns the count from before the call: 0 for a lone caller, 1 or more
            // while another is still inside. Nothing resets the flag, so a single clash is enough
            // to fail.
            if (inside.fetch_add(1) > 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fractions.push_back(f);
            inside.fetch_sub(1);
        };
    }
    // is_sorted accepts equal neighbours, so a repeated fraction passes and only a step backwards
    // fails. Ask this once the run is over.
    bool oneAtATimeInOrder() const { return !overlapped && std::is_sorted(fractions.begin(), fractions.end()); }
};

TEST(AAFEventEvidence, WindowsCoverStartMiddleAndEndOfTheSourceRange) {
    testing::TempDir dir;
    const fs::path long30 = dir / "long.wav";
    const fs::path short6 = dir / "short.wav";
    testing::writeSineWav(long30, 48000, 1, 48000 * 30, -12, 440.0 / 48000);
    testing::writeSineWav(short6, 48000, 1, 48000 * 6, -12, 440.0 / 48000);
    struct Case {
        const char* what;
        fs::path file;
        AAFClipEvent event;
        std::vector<std::pair<double, double>> ranges;
    };
    // Sample 48000 is second 1, so 25 s of source run from 1 to 26: the first window starts at 1,
    // the last ends at 26, and the middle one lies around 13.5, giving 8.5 to 18.5. Exactly ten
    // seconds need one window. One frame more gives two windows a frame apart, not three. The
    // six-second file is read whole although the event uses only four seconds of it.
    const Case cases[] = {
        {"25 s", long30, eventOf(48000, AAFRational(25)), {{1, 11}, {8.5, 18.5}, {16, 26}}},
        {"10 s", long30, eventOf(48000, AAFRational(10)), {{1, 11}}},
        {"4 s at the start of 6 s", short6, eventOf(0, AAFRational(4)), {{0, 6}}},
        {"one frame over a window", long30, eventOf(0, AAFRational(480001, 48000)), {{0, 10}, {1.0 / 48000, 10 + 1.0 / 48000}}},
    };
    for (const auto& c : cases) {
        const auto windows = analysisWindows(c.event, c.file);
        // The sizes must agree before the loop indexes the expected ranges, so a difference ends
        // the test here.
        ASSERT_EQ(windows.size(), c.ranges.size()) << c.what;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // One frame at 48 kHz lasts about 2.1e-5 s, so this tolerance still tells the
            // one-frame shift of the last case.
            EXPECT_NEAR(windows[i].range.lower, c.ranges[i].first, 1e-9) << c.what << " " << i;
            EXPECT_NEAR(windows[i].range.upper, c.ranges[i].second, 1e-9) << c.what << " " << i;
        }
    }
    // A file that cannot be read must end in the render error rather than in an empty list, and
    // the error names the file without its folder.
    try {
        analysisWindows(eventOf(0, AAFRational(1)), dir / "gone.wav");
        FAIL() << "a missing file gave windows";
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.failureCase(), AAFStemRenderError::Case::unreadableEssence);
        EXPECT_EQ(error.essenceID(), "gone.wav");
    }
}

TEST(AAFEventEvidence, TheKeyNamesRangeChannelAndModel) {
    testing::TempDir resources;
    LocalIntelligenceRuntime runtime(resources.path());  // no manifest
    const auto key = cacheKey(eventOf(48000, AAFRational(5, 2)), "/nowhere/a.wav", runtime);
    // The duration stays a fraction (5/2, not 2.5), a missing channel is written as -1 and a
    // runtime without a manifest as model=none. Only the start of the key is compared, which
    // leaves whatever follows the last bar open.
    EXPECT_TRUE(key.starts_with("aaf-event|start=48000|dur=5/2|ch=-1|model=none|/nowhere/a.wav|-1|")) << key;
}

TEST(AAFEventSemanticProbe, ContextGivesUnclassifiedMembersTheConfidentRole) {
    // The position in the list becomes the id, so the fourth role belongs to e3 and the groups
    // passed to applyContext have to count the same way. No evidence is attached.
    auto make = [](std::vector<std::pair<AAFStemRole, double>> roles) {
        Classifications results;
        for (std::size_t i = 0; i < roles.size(); ++i)
            results["e" + std::to_string(i)] = {{roles[i].first, roles[i].second, "own"}, std::nullopt};
        return results;
    };
    const std::map<std::string, std::vector<std::string>> track = {{"t", {"e0", "e1", "e2", "e3"}}};
    auto three = make({{AAFStemRole::music, 0.5}, {AAFStemRole::music, 0.45}, {AAFStemRole::music, 0.9},
                       {AAFStemRole::unclassified, 0}});
    // Three music members reach the floor of 0.45, one of them exactly, and three are required, so
    // e3 takes music with the fixed confidence 0.35. Members that already have a role keep their
    // own decision and reason.
    applyContext(three, track, 0.45, 0.75, 0.35, 3, "track context");
    EXPECT_EQ(three["e3"].decision, (AAFSemanticDecision{AAFStemRole::music, 0.35, "track context"}));
    EXPECT_EQ(three["e0"].decision.reason, "own");

    // With 0.449 in place of 0.45 only two members reach the floor, one short of the three
    // required, and e3 stays as it was.
    auto two = make({{AAFStemRole::music, 0.5}, {AAFStemRole::music, 0.449}, {AAFStemRole::music, 0.9},
                     {AAFStemRole::unclassified, 0}});
    applyContext(two, track, 0.45, 0.75, 0.35, 3, "track context");
    EXPECT_EQ(two["e3"].decision.role, AAFStemRole::unclassified);

    // Here one confident member would do, but music and voice hold half each, which is below the
    // 0.75 asked for.
    auto tie = make({{AAFStemRole::music, 0.9}, {AAFStemRole::voice, 0.9}, {AAFStemRole::unclassified, 0}});
    applyContext(tie, {{"g", {"e0", "e1", "e2"}}}, 0.3, 0.75, 0.45, 1, "source-group context");
    EXPECT_EQ(tie["e2"].decision.role, AAFStemRole::unclassified);
}

// One source of four events and a muted track, classified by the shipped model
// over a file it tells as speech.
TEST(AAFEventSemanticProbe, AgreeingRepresentativesDecideTheRestOfTheirSource) {
    testing::TempDir dir;
    writeHeldOutClips(dir / "clips");
    if (HasFatalFailure()) return;
    AAFTimeline timeline;
    AAFSourceEssence essence;
    essence.id = "s";
    essence.sourceName = "Dialog_L";
    essence.sampleRate = AAFRational(32000);
    essence.fileURL = dir / "clips" / "speech-1.wav";
    timeline.essences.push_back(essence);
    AAFTrackState track;
    track.id = "t";
    // Copied before the flag is set, so the two tracks differ only in id and mute.
    AAFTrackState muted = track;
    muted.id = "m";
    muted.muted = true;
    timeline.tracks = {track, muted};
    for (int i = 0; i < 4; ++i) {
        // The durations fall from 3/2 over 1 and 1/2 to 0, so e0, e1 and e2 are the longest and e3
        // is the one left to be decided by the others.
        AAFClipEvent event = eventOf(0, AAFRational(3 - i, 2));
        event.id = "e" + std::to_string(i);
        event.trackID = "t";
        event.essenceID = "s";
        event.timelineStart = AAFRational(2 * i);
        timeline.events.push_back(event);
    }
    // Same source and length as e0; only the track differs, so its absence from the results below
    // comes from the mute.
    AAFClipEvent silent = timeline.events.front();
    silent.id = "muted";
    silent.trackID = "m";
    timeline.events.push_back(silent);

    auto& runtime = LocalIntelligenceRuntime::shared();
    WatchedProgress watched;
    const auto results = probe(timeline, watched.callback(), runtime);
    const auto& fractions = watched.fractions;
    ASSERT_TRUE(results);
    EXPECT_EQ(results->size(), 4u);
    EXPECT_FALSE(results->contains("muted"));
    for (int i = 0; i < 3; ++i) {
        const auto& r = results->at("e" + std::to_string(i));
        EXPECT_EQ(r.decision.role, AAFStemRole::voice) << i;
        EXPECT_TRUE(r.evidence) << i;
    }
    // e3 takes the role its three representatives agree on. It was not analysed itself, hence the
    // reason text and the missing evidence.
    const auto& rest = results->at("e3");
    EXPECT_EQ(rest.decision.role, AAFStemRole::voice);
    EXPECT_EQ(rest.decision.reason, "source-group fast path (3 representatives)");
    EXPECT_FALSE(rest.evidence);
    ASSERT_FALSE(fractions.empty());
    // Compared exactly: the run has to finish on 1.0 itself, not on a sum that comes close to it.
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(watched.oneAtATimeInOrder());

    // Without a manifest there is no answer at all, not even an empty one.
    testing::TempDir empty;
    LocalIntelligenceRuntime none(empty.path());
    EXPECT_FALSE(probe(AAFTimeline{}, {}, none));
}

// A 5.1 clip with a line of dialogue in its centre and music around it, its
// six channels mono events on one track: they go to one stem, whole, and
// change category together over time.
TEST(AAFEventSemanticProbe, TheChannelsOfAMultichannelClipShareOneStem) {
    testing::TempDir dir;
    writeHeldOutClips(dir / "clips");
    if (HasFatalFailure()) return;
    const std::string music = (dir / "clips" / "music-1.wav").string(), speech = (dir / "clips" / "speech-1.wav").string();
    const fs::path surround = dir / "surround.wav";
    // join takes the inputs in the order of the 5.1 layout: left, right, centre, LFE and the two
    // surrounds, so input 2 puts speech in the centre and input 3 silence in the LFE. anullsrc has
    // no end of its own; -t 3 holds the file to the length of the events.
    const auto joined = testing::runTool(
        {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", music, "-i", music, "-i", speech, "-f", "lavfi", "-i",
         "anullsrc=r=32000:cl=mono", "-i", music, "-i", music, "-filter_complex",
         "[0:a][1:a][2:a][3:a][4:a][5:a]join=inputs=6:channel_layout=5.1[out]", "-map", "[out]", "-t", "3", "-c:a",
         "pcm_s16le", surround.string()});
    ASSERT_EQ(joined.exitCode, 0) << joined.output;

    AAFTimeline timeline;
    AAFSourceEssence essence;
    essence.id = "s";
    essence.sourceName = "Reel 5.1";
    essence.sampleRate = AAFRational(32000);
    essence.channelCount = 6;
    essence.fileURL = surround;
    timeline.essences.push_back(essence);
    AAFTrackState track;
    track.id = "t";
    timeline.tracks = {track};
    // Same order as the channels of the joined file, since the loop uses c both as source channel
    // and as index here.
    const AAFChannelRole roles[] = {AAFChannelRole::left,   AAFChannelRole::right,        AAFChannelRole::center,
                                    AAFChannelRole::lfe,    AAFChannelRole::leftSurround, AAFChannelRole::rightSurround};
    for (std::int64_t c = 0; c < 6; ++c) {
        AAFClipEvent event = eventOf(0, AAFRational(3), c);
        event.id = "e" + std::to_string(c);
        event.trackID = "t";
        event.essenceID = "s";
        event.channelRole = roles[c];
        // The shared group id, with position and count, is what marks the six events as one clip.
        event.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", c, 6};
        timeline.events.push_back(event);
    }

    auto& runtime = LocalIntelligenceRuntime::shared();
    const auto results = probe(timeline, {}, runtime);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 6u);
    // Any member could serve as the reference, as all six must agree in role and confidence. Which
    // role wins is left open.
    const AAFSemanticDecision& clip = results->at("e0").decision;
    for (const auto& [id, result] : *results) {
        EXPECT_EQ(result.decision.role, clip.role) << id;
        EXPECT_EQ(result.decision.confidence, clip.confidence) << id;
    }
    const auto routing = AAFTemporalCategories::categorize(timeline, {}, runtime);
    ASSERT_EQ(routing.size(), 6u);
    // Without this check six empty lists would pass the comparison below.
    ASSERT_FALSE(routing.at("e0").empty());
    for (const auto& [id, segments] : routing) EXPECT_EQ(segments, routing.at("e0")) << id;
}

// Dialogue cut from short sources as an editor cuts it: many events read the
// same window of a file (a source shorter than a window is read whole), on
// either channel, and some read windows of their own. The import analyses each
// window once for the probe and the temporal categories together; every event
// keeps the evidence its own window gives when analysed alone, and the
// categories are those of a run with nothing shared.
TEST(AAFEventSemanticProbe, EventsReadingTheSameWindowsShareOneAnalysisAndKeepTheirOwnEvidence) {
    testing::TempDir dir;
    writeHeldOutClips(dir / "clips");
    if (HasFatalFailure()) return;
    const fs::path stereo = dir / "stereo.wav", mono = dir / "long.wav";
    const std::string clips = (dir / "clips").string();
    // Left is speech and right is music, so a mix-up of channels would show in the evidence.
    const auto joined = testing::runTool(
        {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", clips + "/speech-1.wav", "-i", clips + "/music-1.wav",
         "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo,aresample=48000[out]", "-map", "[out]",
         "-c:a", "pcm_s24le", stereo.string()});
    ASSERT_EQ(joined.exitCode, 0) << joined.output;
    // Five clips of three seconds make 15 s, longer than a window, so events on this file do not
    // all read the whole of it.
    const auto long_ = testing::runTool(
        {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-i", clips + "/speech-2.wav", "-i", clips + "/effects-1.wav",
         "-i", clips + "/music-2.wav", "-i", clips + "/speech-3.wav", "-i", clips + "/music-3.wav", "-filter_complex",
         "[0:a][1:a][2:a][3:a][4:a]concat=n=5:v=0:a=1,aresample=48000[out]", "-map", "[out]", "-c:a", "pcm_s16le",
         mono.string()});
    ASSERT_EQ(long_.exitCode, 0) << long_.output;

    AAFTimeline timeline;
    struct Cut {
        const char* essence;
        std::int64_t start;  // frames
        AAFRational duration;
        std::optional<std::int64_t> channel;
    };
    std::vector<Cut> cuts;
    // The sixteen cuts differ in start and length but lie inside a three-second file. Each reads
    // it whole, which leaves two distinct windows, one for each channel.
    for (int i = 0; i < 8; ++i) {
        cuts.push_back({"short", 4800 * i, AAFRational(4 + i % 5, 5), 0});
        cuts.push_back({"short", 4800 * i + 960, AAFRational(3 + i % 4, 5), 1});
    }
    // Windows of their own: one frame apart, a long cut of three windows.
    cuts.push_back({"long", 48000, AAFRational(1), {}});
    cuts.push_back({"long", 48001, AAFRational(1), {}});
    cuts.push_back({"long", 96000, AAFRational(3, 2), {}});
    // Twelve seconds from 0 give the windows 0 to 10, 1 to 11 and 2 to 12.
    cuts.push_back({"long", 0, AAFRational(12), {}});
    AAFRational at = AAFRational::zero;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        AAFTrackState track;
        track.id = "t" + std::to_string(i % 4);
        if (i < 4) timeline.tracks.push_back(track);
        // Each cut its own source name, so that every one is analysed rather than decided with its group.
        const bool isShort = std::string(cuts[i].essence) == "short";
        AAFSourceEssence essence;
        essence.id = "s" + std::to_string(i);
        essence.sourceName = "take " + std::to_string(i);
        essence.sampleRate = AAFRational(48000);
        essence.channelCount = isShort ? 2 : 1;
        essence.fileURL = isShort ? stereo : mono;
        timeline.essences.push_back(essence);
        AAFClipEvent event = eventOf(cuts[i].start, cuts[i].duration, cuts[i].channel);
        event.id = "e" + std::to_string(i);
        event.trackID = track.id;
        event.essenceID = essence.id;
        event.timelineStart = at;
        // A second of gap after each cut keeps the events from touching or overlapping.
        at = at + cuts[i].duration + AAFRational(1);
        timeline.events.push_back(event);
    }

    // Three runtimes over the same resources: one for the run that shares its analysis, two for
    // the reference results, so that these do not lean on work done in the first.
    LocalIntelligenceRuntime sharedRuntime(Bundle::resourceDirectory()), alone(Bundle::resourceDirectory()),
        fresh(Bundle::resourceDirectory());
    for (auto* runtime : {&sharedRuntime, &alone, &fresh})
        ASSERT_TRUE(runtime->isAvailable(LocalIntelligenceSource::efficientATMN04));
    // Handed to both probe and categorize, which lets the second use windows the first has
    // analysed.
    AAFAnalysisCache analysis;
    const auto results = probe(timeline, {}, sharedRuntime, analysis);
    ASSERT_TRUE(results);
    WatchedProgress watched;
    const auto routing = AAFTemporalCategories::categorize(timeline, watched.callback(), sharedRuntime, analysis);
    EXPECT_TRUE(watched.oneAtATimeInOrder());

    std::size_t compared = 0;
    for (const auto& event : timeline.events) {
        const auto& result = results->at(event.id);
        if (!result.evidence) continue;
        // Essence i and event i were added in the same pass, so the number in the event id is also
        // the index of its essence.
        const auto windows = analysisWindows(event, *timeline.essences[std::stoul(event.id.substr(1))].fileURL);
        ASSERT_FALSE(windows.empty()) << event.id;
        // The key holds the event id, so events with the same window still ask under different
        // keys.
        const auto own = alone.inferSemanticEvidence(windows, "alone|" + event.id);
        ASSERT_TRUE(own.evidence) << event.id;
        EXPECT_EQ(*result.evidence, aggregateSemanticEvidence(*own.evidence)) << event.id;
        ++compared;
    }
    // The loop skips events without evidence; this count makes sure that none was skipped.
    EXPECT_EQ(compared, cuts.size());
    EXPECT_EQ(routing, AAFTemporalCategories::categorize(timeline, {}, fresh));
}

}  // namespace
}  // namespace tarvello
