/*
 * Drives the preparation engine at two levels. The seam tests build clip states by hand in a
 * SeamScene, let resolveSeams write fade lengths into them and compare the four numbers; WAV files
 * written on the spot decide whether two neighbouring clips run on, crossfade or get short safety
 * fades. The plan tests pass whole timelines to prepare and check the frame grid, roles, skipped
 * events, stereo panning, refusals and joins between tracks. Expected frame numbers are for 48 kHz
 * unless a case sets another rate.
 */
#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {


// A 32-bit WAV whose float samples are exactly the given values (to 2^-31).
std::filesystem::path seamWav(const testing::TempDir& dir, const std::string& name, std::int64_t frames,
                              const std::function<double(std::int64_t)>& value) {
    // The value function has to stay at or above -1 and below 1. The scale turns 0.5 into
    // 1073741824, but 1.0 into 2147483648, one more than a 32-bit sample can hold.
    std::vector<std::int32_t> samples;
    for (std::int64_t i = 0; i < frames; ++i) samples.push_back(static_cast<std::int32_t>(std::lround(value(i) * 2147483648.0)));
    const auto path = dir / name;
    testing::writePCMWav(path, 48000, 1, 32, samples);
    return path;
}

// A fade as the timeline itself carries it, 1/100 s or 480 frames at 48 kHz. Tests set it on a
// clip to show that the engine adds no safety fade to an edge that already has a fade of its own.
AAFFade authoredFadeOut() {
    AAFFade fade;
    fade.direction = AAFFade::Direction::fadeOut;
    fade.duration = AAFRational(1, 100);
    return fade;
}

// Holds hand-built preparation states and the essences they name, so that resolveSeams can run
// without a timeline. Essences have to be registered before add, which copies a known essence into
// the new state. resolve then writes the fades into the same state objects, so the references that
// add returned show the results.
struct SeamScene {
    AAFEssencesByID essences;
    // Each state has its own allocation, so the references returned by add stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<AAFPreparationEngine::PreparationState>> states;

    // Sets the id and the file and leaves the other essence fields at their defaults. A second
    // call with the same id replaces the entry, but states added earlier keep the copy they took.
    void essence(const std::string& id, std::optional<std::filesystem::path> file) {
        AAFSourceEssence e;
        e.id = id;
        e.fileURL = std::move(file);
        essences[id] = e;
    }
    // start and count are frames at 48 kHz. They are written twice, as seconds in the event and as
    // whole frames in the state, and both forms have to describe the same span. sourceStart is the
    // first media sample played: a clip of 1000 frames from sample 0 is continued by a clip with
    // sourceStart 1000.
    AAFPreparationEngine::PreparationState& add(const std::string& id, const std::string& track, const std::string& essence,
                          std::int64_t start, std::int64_t count, std::int64_t sourceStart = 0) {
        auto state = std::make_unique<AAFPreparationEngine::PreparationState>();
        state->event.id = id;
        state->event.trackID = track;
        state->event.essenceID = essence;
        state->event.timelineStart = AAFRational(start, 48000);
        state->event.duration = AAFRational(count, 48000);
        state->event.sourceStartSample = sourceStart;
        state->startFrame = start;
        state->frameCount = count;
        // An unknown essence id is allowed and leaves the default essence in place. The fade
        // length test relies on this, as its single clip has no neighbour to be compared with.
        if (auto found = essences.find(essence); found != essences.end()) state->essence = found->second;
        states.push_back(std::move(state));
        return *states.back();
    }
    // partners leads from an event id to the id of its stereo partner; an empty map means that the
    // scene has no pairs. rate is the render rate, from which the longest fade follows.
    void resolve(const std::unordered_map<std::string, std::string>& partners = {}, double rate = 48000) {
        std::vector<AAFPreparationEngine::PreparationState*> sorted;
        for (auto& state : states) sorted.push_back(state.get());
        // Clips of different tracks are sorted together by start frame. The sort is stable, so
        // clips that start on the same frame keep the order in which they were added.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->startFrame < b->startFrame; });
        AAFPreparationEngine::resolveSeams(sorted, essences, partners, rate);
    }
};

// The four fade lengths of one state, in frames. {240, 0, 0, 240} reads as a safety fade-in of
// 240, no safety fade-out, no crossfade in and a crossfade out of 240.
struct SeamFades {
    std::int64_t safetyIn, safetyOut, crossIn, crossOut;
    friend bool operator==(const SeamFades&, const SeamFades&) = default;
};
SeamFades fadesOf(const AAFPreparationEngine::PreparationState& s) {
    return {s.safetyFadeInFrames, s.safetyFadeOutFrames, s.crossfadeInFrames, s.crossfadeOutFrames};
}
// GoogleTest finds this overload through the namespace of SeamFades and prints the four numbers
// when a comparison fails.
void PrintTo(const SeamFades& f, std::ostream* os) {
    *os << "{" << f.safetyIn << ", " << f.safetyOut << ", " << f.crossIn << ", " << f.crossOut << "}";
}

TEST(AAFSeams, SafetySeamFadesFollowLengthAndRate) {
    // The cap is 5 ms rounded to whole frames: 44100 * 0.005 = 220.5 gives 221.
    EXPECT_EQ(AAFPreparationEngine::fadeCap(48000), 240);
    EXPECT_EQ(AAFPreparationEngine::fadeCap(44100), 221);
    EXPECT_EQ(AAFPreparationEngine::fadeCap(96000), 480);
    struct Case {
        double rate;
        std::int64_t frames;
        std::int64_t expected;
    };
    // A safety fade is the smaller of the cap and half the clip, in whole frames. 100 frames give
    // 50, one frame gives 0, and 10000 frames reach the cap of 240. At a rate of 99 the cap itself
    // is 0.495 and rounds to 0, so even a long clip gets no fade.
    for (const Case& c : {Case{48000, 100, 50}, Case{48000, 1, 0}, Case{48000, 10000, 240}, Case{44100, 10000, 221},
                          Case{99, 10000, 0}}) {
        SeamScene scene;
        AAFPreparationEngine::PreparationState& state = scene.add("e", "t", "s", 0, c.frames);
        scene.resolve({}, c.rate);
        EXPECT_EQ(fadesOf(state), (SeamFades{c.expected, c.expected, 0, 0})) << c.rate << " " << c.frames;
    }
    SeamScene authored;
    AAFPreparationEngine::PreparationState& faded = authored.add("e", "t", "s", 0, 1000);
    // The authored fade takes the place of the safety fade on its own edge; the other edge keeps
    // 240.
    faded.event.fadeOut = authoredFadeOut();
    authored.resolve();
    EXPECT_EQ(fadesOf(faded), (SeamFades{240, 0, 0, 0}));
}

TEST(AAFSeams, TreatmentOfAbuttingClips) {
    testing::TempDir dir;
    // Each file holds 2000 frames of a steep ramp, so no two files join smoothly.
    const auto longFile = seamWav(dir, "long.wav", 2000, [](std::int64_t i) { return 0.9 * std::sin(i * 0.7); });
    // 1000 frames, so a clip of 1000 frames from sample 0 plays this file to its end and leaves
    // nothing for a crossfade.
    const auto shortFile = seamWav(dir, "short.wav", 1000, [](std::int64_t i) { return 0.9 * std::cos(i * 0.9); });

    {  // the same file continued exactly: no fades at the seam, outer edges keep theirs
        SeamScene scene;
        scene.essence("long", longFile);
        auto& a = scene.add("a", "t", "long", 0, 1000, 0);
        // The start frame and the source sample are both 1000, exactly where a stops in the
        // timeline and in the media.
        auto& b = scene.add("b", "t", "long", 1000, 1000, 1000);
        scene.resolve();
        EXPECT_EQ(fadesOf(a), (SeamFades{240, 0, 0, 0}));
        EXPECT_EQ(fadesOf(b), (SeamFades{0, 240, 0, 0}));
    }
    {  // a one-frame gap: no seam
        SeamScene scene;
        scene.essence("long", longFile);
        auto& a = scene.add("a", "t", "long", 0, 1000, 0);
        // The media would run on at sample 1000, but a ends at frame 1000 and this clip starts at
        // 1001, so the edges do not touch and each keeps its own safety fade.
        auto& b = scene.add("b", "t", "long", 1001, 1000, 1000);
        scene.resolve();
        EXPECT_EQ(fadesOf(a), (SeamFades{240, 240, 0, 0}));
        EXPECT_EQ(fadesOf(b), (SeamFades{240, 240, 0, 0}));
    }
    {  // enough source after the earlier clip: crossfaded; none left: safety fades
        SeamScene scene;
        scene.essence("long", longFile);
        scene.essence("short", shortFile);
        // Plays 1000 of the 2000 frames in its file, so 1000 are left to supply the 240 frames of
        // a crossfade into b.
        auto& a = scene.add("a", "t", "long", 0, 1000, 0);
        auto& b = scene.add("b", "t", "short", 1000, 1000, 0);
        auto& c = scene.add("c", "t", "long", 2000, 1000, 500);
        scene.resolve();
        // A crossfade takes the place of both safety fades at its seam: a's safety fade-out and
        // b's safety fade-in are 0, and the two crossfade lengths are equal.
        EXPECT_EQ(fadesOf(a), (SeamFades{240, 0, 0, 240}));
        EXPECT_EQ(fadesOf(b), (SeamFades{0, 240, 240, 0}));  // short.wav ends with b
        EXPECT_EQ(fadesOf(c), (SeamFades{240, 240, 0, 0}));
    }
    {  // a 10-frame later clip would crossfade below 16 frames; a different track never meets
        SeamScene scene;
        scene.essence("long", longFile);
        scene.essence("short", shortFile);
        auto& a = scene.add("a", "t", "long", 0, 1000, 0);
        // With the crossfade ruled out, each side falls back to its own safety fade: 240 for a and
        // half of 10 frames, 5, for this clip.
        auto& b = scene.add("b", "t", "short", 1000, 10, 0);
        // Starts at frame 1010, just where b ends, but on track u.
        auto& other = scene.add("o", "u", "short", 1010, 500, 0);
        scene.resolve();
        EXPECT_EQ(fadesOf(a), (SeamFades{240, 240, 0, 0}));
        EXPECT_EQ(fadesOf(b), (SeamFades{5, 5, 0, 0}));
        EXPECT_EQ(fadesOf(other), (SeamFades{240, 240, 0, 0}));
    }
    {  // an authored fade-out: no seam; the next clip keeps its safety fade-in
        SeamScene scene;
        scene.essence("long", longFile);
        auto& a = scene.add("a", "t", "long", 0, 1000, 0);
        a.event.fadeOut = authoredFadeOut();
        // The media continues a exactly, 0 + 1000 = 1000. Even so the authored fade-out keeps the
        // two from being joined, since a no longer reaches its end at full level.
        auto& b = scene.add("b", "t", "long", 1000, 1000, 1000);
        scene.resolve();
        EXPECT_EQ(fadesOf(a), (SeamFades{240, 0, 0, 0}));
        EXPECT_EQ(fadesOf(b), (SeamFades{240, 240, 0, 0}));
    }
}

TEST(AAFSeams, WaveformContinuityAcrossFiles) {
    testing::TempDir dir;
    // The step across the seam is 0.005; neighbouring steps 0.001 (not smooth enough) or 0.002 (smooth).
    for (const auto& [inner, continuous] : {std::pair{0.001, false}, std::pair{0.002, true}}) {
        // The first file ends at 0.2 and the second begins at 0.205. The jump of 0.005 is five
        // times the slope 0.001, which counts as a break, but 2.5 times the slope 0.002, which
        // counts as continuous.
        const double step = inner;
        // to_string turns the flag into 0 or 1, so the two rounds write files of different names.
        const auto first = seamWav(dir, "first-" + std::to_string(continuous) + ".wav", 1000,
                                   [&](std::int64_t i) { return 0.2 + (i - 999) * step; });
        const auto second = seamWav(dir, "second-" + std::to_string(continuous) + ".wav", 1000,
                                    [&](std::int64_t i) { return 0.205 + i * step; });
        SeamScene scene;
        scene.essence("x", first);
        scene.essence("y", second);
        auto& a = scene.add("a", "t", "x", 0, 1000, 0);
        auto& b = scene.add("b", "t", "y", 1000, 1000, 0);
        AAFPreparationEngine::OpenAudioFiles files;
        // The verdict is asked for directly before resolve runs, so a wrong fade below can be told
        // from a wrong verdict here.
        EXPECT_EQ(AAFPreparationEngine::isWaveformContinuous(a, b, scene.essences, files), continuous) << inner;
        scene.resolve();
        EXPECT_EQ(a.safetyFadeOutFrames, continuous ? 0 : 240) << inner;
    }
    SeamScene unreadable;  // a file that does not open keeps the seam's safety fades
    unreadable.essence("x", dir / "missing.wav");
    unreadable.essence("y", dir / "missing.wav");
    // The clips name different essences and the later one starts at sample 0, so only the samples
    // could show that the sound runs on. As they cannot be read, the seam is neither joined nor
    // crossfaded.
    auto& a = unreadable.add("a", "t", "x", 0, 1000, 0);
    auto& b = unreadable.add("b", "t", "y", 1000, 1000, 0);
    unreadable.resolve();
    EXPECT_EQ(fadesOf(a), (SeamFades{240, 240, 0, 0}));
    EXPECT_EQ(fadesOf(b), (SeamFades{240, 240, 0, 0}));
}

// The two channels of a stereo pair are softened alike at their seams, except that a
// channel whose media plays on is never softened for its partner.
TEST(AAFSeams, StereoPairsGetOneTreatment) {
    testing::TempDir dir;
    const auto longFile = seamWav(dir, "long.wav", 2000, [](std::int64_t i) { return 0.9 * std::sin(i * 0.7); });
    // Holds exactly the 1000 frames that R1 plays in the first case, so nothing is left after that
    // clip.
    const auto endFile = seamWav(dir, "end.wav", 1000, [](std::int64_t i) { return 0.9 * std::sin(i * 1.3); });
    const auto nextFile = seamWav(dir, "next.wav", 1000, [](std::int64_t i) { return 0.9 * std::cos(i * 0.4); });
    // Listed in both directions, so either id leads to the other. Some scenes below have no L2 and
    // R2, so the map may name ids that are not among the states.
    const std::unordered_map<std::string, std::string> partners{{"L1", "R1"}, {"R1", "L1"}, {"L2", "R2"}, {"R2", "L2"}};

    {  // only the left side could crossfade: both keep safety fades
        SeamScene scene;
        scene.essence("long", longFile);
        scene.essence("end", endFile);
        scene.essence("next", nextFile);
        auto& l1 = scene.add("L1", "tl", "long", 0, 1000, 0);
        // R1 has no samples left for a crossfade while L1 has 1000. A crossfade on the left alone
        // would make the two channels sound different at the seam, so L1 gives up its own.
        auto& r1 = scene.add("R1", "tr", "end", 0, 1000, 0);
        auto& l2 = scene.add("L2", "tl", "next", 1000, 1000, 0);
        auto& r2 = scene.add("R2", "tr", "next", 1000, 1000, 0);
        scene.resolve(partners);
        for (auto* s : {&l1, &r1}) EXPECT_EQ(fadesOf(*s), (SeamFades{240, 240, 0, 0})) << s->event.id;
        for (auto* s : {&l2, &r2}) EXPECT_EQ(fadesOf(*s), (SeamFades{240, 240, 0, 0})) << s->event.id;
    }
    {  // only one member abuts its next clip, which could crossfade: that seam keeps safety fades
        SeamScene scene;
        scene.essence("long", longFile);
        scene.essence("next", nextFile);
        auto& l1 = scene.add("L1", "tl", "long", 0, 1000, 0);
        auto& r1 = scene.add("R1", "tr", "long", 0, 1000, 0);
        // Follows on the left track only; nothing starts on the right track where R1 ends. The
        // crossfade that L1 could make is dropped to match its partner.
        auto& next = scene.add("n", "tl", "next", 1000, 1000, 0);
        scene.resolve(partners);
        EXPECT_EQ(fadesOf(l1), (SeamFades{240, 240, 0, 0}));
        EXPECT_EQ(fadesOf(r1), (SeamFades{240, 240, 0, 0}));
        EXPECT_EQ(fadesOf(next), (SeamFades{240, 240, 0, 0}));
    }
    {  // only one member's media plays on where its partner ends: it plays on without a fade
        SeamScene scene;
        scene.essence("long", longFile);
        auto& l1 = scene.add("L1", "tl", "long", 0, 1000, 0);
        auto& r1 = scene.add("R1", "tr", "long", 0, 1000, 0);
        // Continues L1 in the timeline and in the media, both at 1000. A fade at the end of L1
        // would dip a sound that plays on, so R1 alone gets the safety fade-out.
        auto& next = scene.add("n", "tl", "long", 1000, 1000, 1000);
        scene.resolve(partners);
        EXPECT_EQ(fadesOf(l1), (SeamFades{240, 0, 0, 0}));
        EXPECT_EQ(fadesOf(r1), (SeamFades{240, 240, 0, 0}));
        EXPECT_EQ(fadesOf(next), (SeamFades{0, 240, 0, 0}));
    }
    {  // one seam continuous, the other a crossfade with handles on both: each keeps its own,
       // the continuous side neither faded nor crossfaded with itself
        SeamScene scene;
        scene.essence("long", longFile);
        scene.essence("next", nextFile);
        auto& l1 = scene.add("L1", "tl", "long", 0, 1000, 0);
        auto& r1 = scene.add("R1", "tr", "long", 0, 1000, 0);
        auto& l2 = scene.add("L2", "tl", "long", 1000, 1000, 1000);
        // R1 still has 1000 unplayed samples, so it can crossfade into next.wav even though the
        // left seam needs no treatment.
        auto& r2 = scene.add("R2", "tr", "next", 1000, 1000, 0);
        scene.resolve(partners);
        EXPECT_EQ(fadesOf(l1), (SeamFades{240, 0, 0, 0}));
        EXPECT_EQ(fadesOf(r1), (SeamFades{240, 0, 0, 240}));
        EXPECT_EQ(fadesOf(l2), (SeamFades{0, 240, 0, 0}));
        EXPECT_EQ(fadesOf(r2), (SeamFades{0, 240, 240, 0}));
    }
}

// Three tracks at 48 kHz; events start on whole frames unless a case moves them.
AAFTimeline engineTimeline() {
    AAFTimeline timeline;
    timeline.sourceAAF = "/projects/Reel 1.aaf";
    timeline.clock.editRate = AAFRational(25);
    timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
    timeline.clock.timelineZero = AAFTimecodeAddress(1, 0, 0, 0, AAFTimecodeRate::fps25());
    AAFSourceEssence essence;
    essence.id = "s";
    essence.sampleRate = AAFRational(48000);
    essence.channelCount = 2;
    // prepare accepts a path where no file can be opened. It refuses an essence that has no path
    // at all, as the refusal test shows.
    essence.fileURL = "/nonexistent/s.wav";
    timeline.essences.push_back(essence);
    for (const char* id : {"t1", "t2", "t3"}) {
        AAFTrackState track;
        track.id = id;
        timeline.tracks.push_back(track);
    }
    auto add = [&](const std::string& id, const std::string& track, AAFRational start, AAFRational duration) {
        AAFClipEvent event;
        event.id = id;
        event.trackID = track;
        event.essenceID = "s";
        event.timelineStart = start;
        event.duration = duration;
        // Each event carries its own role, so prepare can run with empty role and routing maps.
        event.semanticDecision = AAFSemanticDecision{AAFStemRole::voice, 0.9, "test"};
        timeline.events.push_back(event);
    };
    add("a", "t1", AAFRational(0), AAFRational(2));
    // Begins on frame 4 * 48000 = 192000 and ends at 192001.5, which becomes 192002: a frame count
    // of 2.
    add("b", "t2", AAFRational(4), AAFRational(3, 96000));  // 1.5 frames long
    add("c", "t3", AAFRational(5), AAFRational(1));
    return timeline;
}

// Runs the call and returns the detail of the AAFStemRenderError it throws, or the word "prepared"
// if it returns normally. A refusal that does not come thus shows up as a plain text mismatch.
// Exceptions of other types pass through and fail the test.
std::string preparationFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const AAFStemRenderError& error) {
        return error.detail();
    }
    return "prepared";
}

TEST(AAFPreparationEnginePlan, GridRolesAndSkippedEvents) {
    AAFTimeline timeline = engineTimeline();
    // push_back copies an element of the same vector; the standard library keeps that valid even
    // if the vector has to grow. The copy shares c's track and times, so it needs a new id.
    timeline.events.push_back(timeline.events[2]);
    timeline.events.back().id = "muted";
    timeline.events.back().clipMuted = true;
    timeline.events.push_back(timeline.events[2]);
    timeline.events.back().id = "excluded";
    AAFCleanupDecisions cleanup;
    // The pair remove and true takes the event out of the plan. The pair mute and false, given to
    // c below, leaves it in.
    cleanup["excluded"] = AAFCleanupDecision{AAFCleanupSilent{-120}, AAFCleanupPolicy::Disposition::remove, true, {}};
    cleanup["c"] = AAFCleanupDecision{AAFCleanupSilent{-120}, AAFCleanupPolicy::Disposition::mute, false, {}};
    // Segment starts are seconds counted from the start of the event, not of the timeline: b
    // begins at 4 s, yet its one segment begins at 0.
    const std::map<std::string, std::vector<AAFCategorySegment>> routing{
        {"a", {{AAFRational(0), {AAFStemRole::music, 0.8, ""}}, {AAFRational(1), {AAFStemRole::voice, 0.8, ""}}}},
        {"b", {{AAFRational(0), {AAFStemRole::voice, 0.8, ""}}}},
        {"c", {{AAFRational(0), {AAFStemRole::sounds, 0.8, ""}}}}};
    const AAFPreparedRenderPlan plan = AAFPreparationEngine::prepare(timeline, {{"c", AAFStemRole::sounds}}, routing, cleanup);

    ASSERT_EQ(plan.events.size(), 3u);
    // Five events went in. The muted one and the excluded one are counted here, and a, b and c are
    // planned.
    EXPECT_EQ(plan.skippedEvents, 2);
    EXPECT_EQ(plan.events[0].eventID, "a");
    // The second segment starts at 1 s, which is frame 1 * 48000 of the event.
    EXPECT_EQ(plan.events[0].categorySegments,
              (std::vector<AAFPreparedRenderPlan::CategoryBoundary>{{0, AAFStemRole::music}, {48000, AAFStemRole::voice}}));
    EXPECT_EQ(plan.events[1].frameCount, 2);  // 1.5 frames round up at the end
    // The event's own decision says voice; the role and routing passed to prepare take precedence.
    EXPECT_EQ(plan.events[2].role, AAFStemRole::sounds);
    // With no stereo pairs the reason for the chosen rate is the one note, and the stereo
    // decisions are present but empty.
    EXPECT_EQ(plan.notes, std::vector<std::string>{plan.renderPlan.targetRateReason});
    ASSERT_TRUE(plan.stereoDecisions);
    EXPECT_TRUE(plan.stereoDecisions->empty());
    // What the engine prepares is what a stored plan must re-derive.
    EXPECT_EQ(decodeAAFPreparedRenderPlan(nlohmann::json(plan)), plan);

    AAFTimeline before = engineTimeline();  // an event 1.5 frames before the render start begins at -2
    before.events[1].timelineStart = before.events[0].timelineStart - AAFRational(3, 96000);
    before.events[1].duration = AAFRational(1);
    const AAFPreparedRenderPlan early = AAFPreparationEngine::prepare(before, {}, {}, {});
    const auto renderStart = early.renderPlan.renderStart;
    const std::int64_t aStart = ((before.events[0].timelineStart - renderStart) * AAFRational(48000)).roundedInt64();
    // b now starts before a, so it comes first in the plan although it is second in the timeline.
    // Its start of -1.5 frames relative to a becomes -2; cutting off the fraction would give -1.
    EXPECT_EQ(early.events[0].startFrame, aStart - 2);

    AAFTimeline allExcluded = engineTimeline();
    AAFCleanupDecisions everything;
    for (const auto& event : allExcluded.events)
        everything[event.id] = AAFCleanupDecision{AAFCleanupSilent{-120}, AAFCleanupPolicy::Disposition::remove, true, {}};
    // Excluding each event gives an empty plan, not an error. A timeline that holds no events to
    // begin with is refused, as the next test shows.
    const AAFPreparedRenderPlan none = AAFPreparationEngine::prepare(allExcluded, {}, {}, everything);
    EXPECT_TRUE(none.events.empty());
    EXPECT_EQ(none.skippedEvents, 3);
}

TEST(AAFPreparationEnginePlan, RefusalsInTimelineOrder) {
    // Builds a routing for event a alone, one segment for each start given. As a lasts 2 s, valid
    // starts begin at 0, rise and stay below 2.
    const auto routed = [](std::vector<AAFRational> starts, AAFStemRole role = AAFStemRole::voice) {
        std::vector<AAFCategorySegment> segments;
        for (const auto& start : starts) segments.push_back({start, {role, 0.5, ""}});
        return std::map<std::string, std::vector<AAFCategorySegment>>{{"a", segments}};
    };
    const AAFTimeline timeline = engineTimeline();
    // In turn: starts out of order, a first start that is not 0, a start at the very end of the 2
    // s clip, an unclassified role, and no segments at all.
    for (const auto& routing : {routed({AAFRational(0), AAFRational(2), AAFRational(1)}), routed({AAFRational(1, 2)}),
                                routed({AAFRational(0), AAFRational(2)}), routed({AAFRational(0)}, AAFStemRole::unclassified),
                                routed({})})
        EXPECT_EQ(preparationFailure([&] { AAFPreparationEngine::prepare(timeline, {}, routing, {}); }), "invalid category intervals for a");

    // An explicit unclassified role is refused; prepare does not fall back to the voice decision
    // that c carries.
    EXPECT_EQ(preparationFailure([&] { AAFPreparationEngine::prepare(timeline, {{"c", AAFStemRole::unclassified}}, {}, {}); }),
              "event c is unclassified");
    AAFTimeline shortUnclassified = engineTimeline();  // shorter than a frame, and still checked first
    // 1/480000 s is a tenth of a frame at 48 kHz. The missing role is reported even though the
    // clip is too short to be planned; once it has a role, it is merely counted as skipped.
    shortUnclassified.events[1].duration = AAFRational(1, 480000);
    shortUnclassified.events[1].semanticDecision.reset();
    EXPECT_EQ(preparationFailure([&] { AAFPreparationEngine::prepare(shortUnclassified, {}, {}, {}); }), "event b is unclassified");
    shortUnclassified.events[1].semanticDecision = AAFSemanticDecision{AAFStemRole::music, 1, ""};
    EXPECT_EQ(AAFPreparationEngine::prepare(shortUnclassified, {}, {}, {}).skippedEvents, 1);

    AAFTimeline noFile = engineTimeline();
    noFile.essences[0].fileURL.reset();
    try {
        AAFPreparationEngine::prepare(noFile, {}, {}, {});
        // Without this line the test would pass if prepare returned normally, since the checks
        // stand in the catch block.
        ADD_FAILURE() << "prepared without a file";
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.failureCase(), AAFStemRenderError::Case::missingEssence);
    }
    AAFTimeline empty = engineTimeline();
    empty.events.clear();
    EXPECT_EQ(preparationFailure([&] { AAFPreparationEngine::prepare(empty, {}, {}, {}); }), "timeline contains no events");
}

TEST(AAFPreparationEnginePlan, StereoPairsArePannedHardOnlyWhenTheyAgree) {
    // Keeps event a as "right" with channel number 1 and appends a copy as "left" with channel
    // number 0. The right channel comes first in the timeline, so the sides have to follow from
    // the channel numbers and not from the order. pan is set on the right event only.
    auto pairTimeline = [](std::optional<double> pan) {
        AAFTimeline timeline = engineTimeline();
        timeline.events.resize(1);
        timeline.events[0].id = "right";
        timeline.events[0].nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 1, 2};
        timeline.events[0].fixedClipPan = pan;
        AAFClipEvent left = timeline.events[0];
        left.id = "left";
        left.nativeChannelGroup = AAFClipEvent::NativeChannelGroup{"g", 0, 2};
        left.fixedClipPan.reset();
        timeline.events.push_back(left);
        return timeline;
    };
    using Disposition = AAFPreparedRenderPlan::StereoDecision::Disposition;
    const AAFPreparedRenderPlan hard = AAFPreparationEngine::prepare(pairTimeline(std::nullopt), {}, {}, {});
    ASSERT_EQ(hard.events.size(), 2u);
    EXPECT_EQ(hard.events[0].eventID, "right");
    // Pan runs from 0.0 at the left to 1.0 at the right.
    EXPECT_EQ(hard.events[0].panOverride, std::optional<double>(1.0));
    EXPECT_EQ(hard.events[1].panOverride, std::optional<double>(0.0));
    ASSERT_EQ(hard.stereoDecisions->size(), 1u);
    // A hard-panned pair is listed left first, whatever the order of its events in the plan.
    EXPECT_EQ((*hard.stereoDecisions)[0].eventIDs, (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ((*hard.stereoDecisions)[0].disposition, Disposition::monoLeftRight);
    EXPECT_EQ(hard.notes.back(), "1 stereo pair(s): 1 hard-panned L/R");
    EXPECT_EQ(decodeAAFPreparedRenderPlan(nlohmann::json(hard)), hard);

    // 0.5 is not a hard position, so the note counts a pan that was overridden. The 1.0 tried next
    // is already hard, and the note leaves that part out.
    EXPECT_EQ(AAFPreparationEngine::prepare(pairTimeline(0.5), {}, {}, {}).notes.back(),
              "1 stereo pair(s): 1 hard-panned L/R, 1 overriding non-hard track/clip panning");
    EXPECT_EQ(AAFPreparationEngine::prepare(pairTimeline(1.0), {}, {}, {}).notes.back(), "1 stereo pair(s): 1 hard-panned L/R");

    const AAFPreparedRenderPlan conflict = AAFPreparationEngine::prepare(pairTimeline(std::nullopt), {{"left", AAFStemRole::music}}, {}, {});
    // With left sent to music and right still voice, no sides are assigned, and the ids stand in
    // plan order: right, then left.
    EXPECT_EQ((*conflict.stereoDecisions)[0].eventIDs, (std::vector<std::string>{"right", "left"}));
    EXPECT_EQ((*conflict.stereoDecisions)[0].disposition, Disposition::roleConflict);
    EXPECT_FALSE(conflict.events[0].panOverride);
    EXPECT_EQ(conflict.notes.back(), "1 stereo pair(s): 0 hard-panned L/R, 1 with conflicting stem roles left unpanned");

    AAFTimeline partnerMuted = pairTimeline(std::nullopt);
    // events[1] is the left channel. Once it is skipped, the right one has no partner in the plan,
    // so there is neither a decision nor a stereo note.
    partnerMuted.events[1].clipMuted = true;
    const AAFPreparedRenderPlan alone = AAFPreparationEngine::prepare(partnerMuted, {}, {}, {});
    EXPECT_TRUE(alone.stereoDecisions->empty());
    EXPECT_EQ(alone.notes.size(), 1u);
}

// Two one-second clips of one mono media on tracks t1 and t2, the second starting
// where the first ends, with the media going on there.
AAFTimeline joinAcrossTracks() {
    AAFTimeline timeline = engineTimeline();
    timeline.essences[0].channelCount = 1;
    timeline.events.resize(2);
    timeline.events[0].duration = AAFRational(1);
    timeline.events[1].trackID = "t2";
    timeline.events[1].timelineStart = AAFRational(1);
    timeline.events[1].duration = AAFRational(1);
    // The first clip plays 1 s from sample 0, so its media goes on at sample 48000.
    timeline.events[1].sourceStartSample = 48000;
    return timeline;
}

// One variation on a base timeline. The name appears in the failure trace, change edits a copy of
// the base, and softened tells whether the join has to keep a safety fade of 240 frames on both
// sides or none.
struct JoinCase {
    const char* name;
    std::function<void(AAFTimeline&)> change;
    bool softened;
};

// Whether the join of `base` is softened on both sides as each case says; the outer edge always is.
void expectJoins(const AAFTimeline& base, const std::vector<JoinCase>& cases) {
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so changes do not add up from case to case.
        AAFTimeline timeline = base;
        c.change(timeline);
        const AAFPreparedRenderPlan plan = AAFPreparationEngine::prepare(timeline, {}, {}, {});
        // A failed ASSERT leaves the whole function, so the cases after it would not run.
        ASSERT_GE(plan.events.size(), 1u);
        EXPECT_EQ(plan.events[0].safetyFadeOutFrames, c.softened ? 240 : 0);
        // A muted clip is not planned. With the second clip gone, the end of the first is all that
        // can be checked.
        if (plan.events.size() == 2) {
            EXPECT_EQ(plan.events[1].safetyFadeInFrames, c.softened ? 240 : 0);
        }
        EXPECT_EQ(plan.events[0].safetyFadeInFrames, 240);
    }
}

// A clip whose media plays on, at its level and on its sides, in a clip of another track
// that starts where it ends meets it without softening either edge, as on one track;
// anything that changes what is heard there keeps both safety fades.
TEST(AAFPreparationEnginePlan, MediaThatPlaysOnInAnotherTrackMeetsItUnsoftened) {
    // The media path names no file that could be opened, so the unsoftened cases rest on the
    // essence, the source position and the levels, not on samples. Equal gains of 0.5 on both
    // tracks keep the join, while a gain or pan on one track breaks it. So does a source start of
    // 48001, one sample past the point where the first clip stops.
    expectJoins(joinAcrossTracks(),
                {
                    {"the same level", [](AAFTimeline&) {}, false},
                    {"both tracks quieter", [](AAFTimeline& t) { t.tracks[0].fixedGain = t.tracks[1].fixedGain = 0.5; }, false},
                    {"a quieter track", [](AAFTimeline& t) { t.tracks[1].fixedGain = 0.5; }, true},
                    {"a track panned elsewhere", [](AAFTimeline& t) { t.tracks[1].fixedPan = 1.0; }, true},
                    {"media a sample on", [](AAFTimeline& t) { t.events[1].sourceStartSample += 1; }, true},
                    {"a clip muted", [](AAFTimeline& t) { t.events[1].clipMuted = true; }, true},
                });
}

// Another media whose samples run on from the first one's last, in a clip of another
// track that starts where the first ends (a cut between two media that an export writes
// on their categories' tracks), meets it unsoftened as on one track; a step in the
// samples or anything that changes what is heard there keeps both safety fades.
TEST(AAFPreparationEnginePlan, MediaWhoseSamplesRunOnInAnotherTrackMeetsItUnsoftened) {
    testing::TempDir dir;
    const auto wave = [](std::int64_t i) { return 0.5 * std::sin(static_cast<double>(i) * 0.01); };
    const auto first = seamWav(dir, "first.wav", 48000, wave);
    // Sample 0 of this file is wave(48000), the value right after wave(47999), the last sample of
    // first.wav.
    const auto next = seamWav(dir, "next.wav", 48000, [&](std::int64_t i) { return wave(i + 48000); });
    // Neighbouring samples of the wave differ by at most 0.5 * 0.01 = 0.005, so an offset of 0.02
    // makes a jump well above the slope around it.
    const auto stepped = seamWav(dir, "stepped.wav", 48000, [&](std::int64_t i) { return wave(i + 48000) + 0.02; });
    AAFTimeline base = joinAcrossTracks();
    base.essences[0].fileURL = first;
    base.essences.push_back(base.essences[0]);
    base.essences[1].id = "n";
    base.essences[1].fileURL = next;
    base.events[1].essenceID = "n";
    // The second file holds the continuation from its own beginning, so the clip starts at sample
    // 0 and not at 48000.
    base.events[1].sourceStartSample = 0;
    // The essence ids differ, so the join depends on reading both files. The stepped case captures
    // a local path by reference, which holds because expectJoins runs each change before it
    // returns.
    expectJoins(base, {
                          {"the same level", [](AAFTimeline&) {}, false},
                          {"both tracks quieter", [](AAFTimeline& t) { t.tracks[0].fixedGain = t.tracks[1].fixedGain = 0.5; }, false},
                          {"a step in the samples", [&](AAFTimeline& t) { t.essences[1].fileURL = stepped; }, true},
                          {"a quieter clip", [](AAFTimeline& t) { t.events[1].fixedClipGain = 0.5; }, true},
                          {"a quieter track", [](AAFTimeline& t) { t.tracks[1].fixedGain = 0.5; }, true},
                          {"a track panned elsewhere", [](AAFTimeline& t) { t.tracks[1].fixedPan = 1.0; }, true},
                          {"a track muted", [](AAFTimeline& t) { t.tracks[1].muted = true; }, true},
                          {"a clip muted", [](AAFTimeline& t) { t.events[1].clipMuted = true; }, true},
                      });
}

}  // namespace
}  // namespace tarvello
