/*
 * Covers the cleanup step in four stages: reading a policy from stored settings, coding policies
 * and decisions as JSON, running the analysis over a timeline, and reading samples from WAV files.
 * The analysis tests build a timeline and a set of generated signals that share the essence ids
 * "s0" to "s3", pass both through cleanupRun, and look decisions up by event id. The notes are
 * compared word for word, so changing their wording breaks these tests. Several tests run the
 * analysis repeatedly on one timeline and source, so each later check depends on the edits made
 * before it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "TimelineFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using Disposition = AAFCleanupPolicy::Disposition;

// A stored value that is out of range or not recognised falls back to that setting's default and
// is not clamped to the nearest limit. The other settings keep what was stored for them.
TEST(AAFCleanupPolicySettings, DefaultsRangesAndPatterns) {
    const std::string suite = "de.morvane.Tarvello.tests.cleanupPolicy";
    // The suite is removed before and after the test, because values left by an aborted run would
    // make the checks for an empty suite fail.
    Defaults::removeSuite(suite);
    auto defaults = Defaults::suite(suite);
    const AAFCleanupPolicy none = AAFCleanupPolicy::fromDefaults(*defaults);
    EXPECT_EQ(none, AAFCleanupPolicy());
    EXPECT_FALSE(none.isActive());
    EXPECT_EQ(none.mixdownPatterns.size(), 7u);

    struct Level {
        DefaultsValue stored;
        double expected;
    };
    // The accepted range is -200 to 0 with both ends included. -200.5 therefore gives the default
    // -80 and not -200, and infinity and NaN give -80 as well.
    for (const Level& level : {Level{-200.0, -200.0}, Level{-200.5, -80.0}, Level{0.5, -80.0}, Level{0.0, 0.0},
                               Level{std::numeric_limits<double>::infinity(), -80.0},
                               Level{std::nan(""), -80.0}}) {
        defaults->set("aafCleanup.rmsThresholdDBFS", level.stored);
        EXPECT_EQ(AAFCleanupPolicy::fromDefaults(*defaults).rmsThresholdDBFS, level.expected);
    }
    // Counts from 1 to 1,000,000 are kept. Zero, negative numbers and 1,000,001 give the default
    // of 4.
    for (auto [stored, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 4}, {-3, 4}, {1, 1}, {1'000'000, 1'000'000}, {1'000'001, 4}}) {
        defaults->set("aafCleanup.lsbMaximumCounts", stored);
        EXPECT_EQ(AAFCleanupPolicy::fromDefaults(*defaults).lsbMaximumCounts, expected);
    }
    // Setting words are matched by exact case: "Remove" is unknown and leaves duplicates off,
    // while "remove" is taken for silence. "Mono" likewise falls back to stereo.
    defaults->set("aafCleanup.duplicates", "Remove");
    defaults->set("aafCleanup.silence", "remove");
    defaults->set("aafCleanup.channelMode", "Mono");
    defaults->set("aafCleanup.gainMatching", false);
    // Patterns are lowercased and trimmed, and empty entries are dropped. A space inside a pattern
    // stays, so " Mix L " becomes "mix l".
    defaults->set("aafCleanup.mixdownPatterns", " Mix L ,MIXDOWN\n,,x");
    const AAFCleanupPolicy read = AAFCleanupPolicy::fromDefaults(*defaults);
    EXPECT_EQ(read.duplicates, Disposition::off);
    EXPECT_EQ(read.silence, Disposition::remove);
    EXPECT_EQ(read.channelMode, AAFCleanupPolicy::ChannelMode::stereo);
    EXPECT_FALSE(read.gainMatching);
    EXPECT_EQ(read.mixdownPatterns, (std::vector<std::string>{"mix l", "mixdown", "x"}));
    EXPECT_TRUE(read.isActive());
    // A list with nothing left after trimming gives the default patterns and not an empty list.
    // U+2028, the Unicode line separator, is removed like other white space.
    EXPECT_EQ(AAFCleanupPolicy::parseMixdownPatterns(", \n\u2028 ,"), AAFCleanupPolicy::defaultMixdownPatterns());

    const nlohmann::json coded = read;
    EXPECT_EQ(decodeAAFCleanupPolicy(coded, ""), read);
    nlohmann::json missing = coded;
    // Decoding is stricter than reading settings: a missing key is an error here, where an unset
    // default is simply filled in.
    missing.erase("applyToStems");
    EXPECT_ANY_THROW(decodeAAFCleanupPolicy(missing, ""));
    Defaults::removeSuite(suite);
}

TEST(AAFCleanupDecisionCoding, LevelsKindsAndDurations) {
    // JSON has no number for infinity, so the peak of pure digital silence is written as the
    // string "-inf" and read back to the same value.
    AAFCleanupDecision silent{AAFCleanupSilent{-std::numeric_limits<double>::infinity()}, Disposition::mute, true, {}};
    nlohmann::json coded = silent;
    EXPECT_EQ(coded["kind"]["silent"]["peakDBFS"], "-inf");
    // An absent duration leaves its key out of the object altogether; it is not written as null.
    EXPECT_FALSE(coded.contains("comparedDuration"));
    EXPECT_EQ(decodeAAFCleanupDecision(coded, ""), silent);

    // -93.25 has an exact binary form, so the coded number can be compared with plain equality.
    AAFCleanupDecision duplicate{AAFCleanupDuplicate{"e1", -93.25, 1.5}, Disposition::remove, false, AAFRational(3, 2)};
    coded = duplicate;
    EXPECT_EQ(coded["kind"]["duplicate"]["residualDBFS"], -93.25);
    EXPECT_TRUE(coded.contains("comparedDuration"));
    EXPECT_EQ(decodeAAFCleanupDecision(coded, ""), duplicate);

    // Returns the error text, or "decoded" on success, so that refused and accepted input can be
    // checked through the same helper.
    auto failure = [](nlohmann::json kind) {
        try {
            decodeAAFCleanupDecision({{"kind", kind}, {"disposition", "mute"}, {"excludedFromStems", false}}, "");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("decoded");
    };
    EXPECT_NE(failure({{"silent", {{"peakDBFS", "nan"}}}}).find("unknown cleanup measurement nan"), std::string::npos);
    // Two known kinds in one object are refused, and so is an object with none.
    EXPECT_NE(failure({{"silent", {{"peakDBFS", -1}}}, {"mixdown", {{"pattern", "x"}}}}).find(
                  "cleanup decision needs exactly one kind"),
              std::string::npos);
    EXPECT_NE(failure(nlohmann::json::object()).find("cleanup decision needs exactly one kind"), std::string::npos);
    // An unknown key beside exactly one known kind does not count as a second kind, so the
    // decision still decodes.
    EXPECT_EQ(failure({{"mixdown", {{"pattern", "x"}}}, {"future", 1}}), "decoded");

    // NaN is refused on encoding too, with std::domain_error, so a value the decoder would reject
    // is not written in the first place.
    duplicate.kind = AAFCleanupDuplicate{"e1", std::nan(""), 1};
    EXPECT_THROW({ nlohmann::json bad = duplicate; }, std::domain_error);
}

// Signals kept in memory, one mono signal per essence.
class MemorySamples : public AAFCleanupSampleSource {
public:
    std::map<std::string, std::vector<float>> signals;
    // Counts calls, including those that throw or return nothing, so that a test can show that no
    // samples were asked for.
    int reads = 0;
    // The channel argument is ignored because each signal is mono. The start must be zero or more,
    // since only the upper end is bounded below.
    std::vector<float> read(const std::string& id, std::optional<std::int64_t>, std::int64_t start,
                            std::int64_t count) override {
        ++reads;
        const auto found = signals.find(id);
        if (found == signals.end()) throw AAFCleanupAnalysis::MissingSource(id);
        const auto& s = found->second;
        // Reading at or past the end yields an empty result and not an error, as the file-backed
        // source does for the same request.
        if (start >= static_cast<std::int64_t>(s.size()) || count < 1) return {};
        // A request that runs over the end is shortened: start 40 and count 100 on a 100-sample
        // signal return 60 samples.
        const std::int64_t end = std::min<std::int64_t>(start + count, static_cast<std::int64_t>(s.size()));
        return {s.begin() + start, s.begin() + end};
    }
};

// Every tone starts at phase zero with the same step, so two tones of equal length differ only by
// their gain. The duplicate tests rely on that to have a single factor relate them.
std::vector<float> cleanupTone(std::size_t frames, double gain) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) s[i] = static_cast<float>(gain * std::sin(0.05 * static_cast<double>(i)));
    return s;
}

// Tracks t0..t3 with index = position; one essence per event, 1 s at 48 kHz.
AAFTimeline cleanupTimeline(int events) {
    // Starts from the shared fixture for the remaining fields and replaces its three lists. At
    // most four events make sense, since a fifth would name a track "t4" that is not created. The
    // start times are all left at the same default, so the clips lie over one another.
    AAFTimeline timeline = testing::smallTimeline();
    timeline.essences.clear();
    timeline.tracks.clear();
    timeline.events.clear();
    for (int i = 0; i < 4; ++i) {
        AAFTrackState track;
        track.id = "t" + std::to_string(i);
        track.index = i;
        timeline.tracks.push_back(track);
    }
    for (int i = 0; i < events; ++i) {
        AAFSourceEssence essence;
        essence.id = "s" + std::to_string(i);
        timeline.essences.push_back(essence);
        AAFClipEvent event;
        event.id = "e" + std::to_string(i);
        event.trackID = "t" + std::to_string(i);
        event.essenceID = essence.id;
        event.duration = AAFRational(1);
        timeline.events.push_back(event);
    }
    return timeline;
}

AAFCleanupAnalysis::Result cleanupRun(const AAFTimeline& timeline, const AAFCleanupPolicy& policy, MemorySamples& source) {
    // The flag stays false for the whole run, so these tests cover only analyses that go to
    // completion.
    std::atomic<bool> cancelled{false};
    return AAFCleanupAnalysis::run(timeline, policy, source, cancelled);
}

TEST(AAFCleanupAnalysisPasses, DuplicatesWithAndWithoutGainMatching) {
    AAFCleanupPolicy policy;
    policy.duplicates = Disposition::mute;
    policy.channelMode = AAFCleanupPolicy::ChannelMode::mono;
    MemorySamples source;
    source.signals = {{"s0", cleanupTone(48000, 0.5)}, {"s1", cleanupTone(48000, 0.5)}};
    AAFTimeline timeline = cleanupTimeline(2);
    auto result = cleanupRun(timeline, policy, source);
    ASSERT_TRUE(result.decisions.contains("e1"));
    // With equal content, the clip on the earlier track is the original and the one on the later
    // track gets the decision.
    EXPECT_EQ(result.decisions.at("e1").duplicate()->originalEventID, "e0");
    // Identical samples leave a difference of zero, whose level in decibels is minus infinity.
    EXPECT_EQ(result.decisions.at("e1").duplicate()->residualDBFS, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(result.decisions.at("e1").comparedDuration, std::optional<AAFRational>(AAFRational(1)));
    EXPECT_EQ(result.notes, std::vector<std::string>{"cleanup: 1 content comparison(s), 1 duplicate leg(s), mode mono, metric rms"});

    // The gain that maps s1 onto s0 is 0.5 / 0.25 = 2, which is within the limit. With matching
    // turned off below, a difference half as large as s0 remains and the pair is rejected.
    source.signals["s1"] = cleanupTone(48000, 0.25);  // -6 dB
    result = cleanupRun(timeline, policy, source);
    ASSERT_TRUE(result.decisions.contains("e1")) << "gain matching finds the factor 2";
    policy.gainMatching = false;
    EXPECT_FALSE(cleanupRun(timeline, policy, source).decisions.contains("e1"));
    policy.gainMatching = true;
    // Here the gain needed is 10^(15/20), about 5.6, so the pair fails although the two signals
    // have the same shape.
    source.signals["s1"] = cleanupTone(48000, 0.5 * std::pow(10.0, -15.0 / 20.0));
    EXPECT_FALSE(cleanupRun(timeline, policy, source).decisions.contains("e1")) << "a gain above 4 is not matched";

    // A longer clip on a later track is a container only for later candidates.
    source.signals["s1"] = cleanupTone(96000, 0.5);
    // e1 now plays 2 s and e0 only 1 s, so e0 cannot cover it. e0 would fit inside e1 but comes
    // before it, and is therefore not marked either.
    timeline.events[1].duration = AAFRational(2);
    EXPECT_TRUE(cleanupRun(timeline, policy, source).decisions.empty());

    // 63 frames are never compared, 64 can be.
    timeline = cleanupTimeline(2);
    source.signals["s1"] = cleanupTone(48000, 0.5);
    timeline.events[0].duration = timeline.events[1].duration = AAFRational(63, 48000);
    EXPECT_TRUE(cleanupRun(timeline, policy, source).decisions.empty());
    timeline.events[0].duration = timeline.events[1].duration = AAFRational(64, 48000);
    EXPECT_TRUE(cleanupRun(timeline, policy, source).decisions.contains("e1"));

    // A stored proof holds while the events stay, and fails once one is edited.
    const AAFCleanupDecisions decisions = cleanupRun(timeline, policy, source).decisions;
    // Validation is given no sample source, so it cannot compare audio again. It can only check
    // the events against what the decisions recorded, here 64 compared frames against a clip
    // edited to 65.
    EXPECT_NO_THROW(AAFCleanupAnalysis::validateDuplicateProofs(decisions, timeline));
    timeline.events[1].duration = AAFRational(65, 48000);
    try {
        AAFCleanupAnalysis::validateDuplicateProofs(decisions, timeline);
        FAIL() << "an edited duplicate still passed";
    } catch (const AAFStemRenderError& error) {
        EXPECT_EQ(error.detail(), "cleanup duplicate requires renewed full-source analysis");
    }
}

TEST(AAFCleanupAnalysisPasses, LsbMetricAllowance) {
    AAFCleanupPolicy policy;
    policy.duplicates = Disposition::mute;
    policy.channelMode = AAFCleanupPolicy::ChannelMode::mono;
    policy.metric = AAFCleanupPolicy::Metric::lsb;
    // Without gain matching the samples are compared as they stand, so the two altered ones below
    // cannot be evened out by a factor.
    policy.gainMatching = false;
    AAFTimeline timeline = cleanupTimeline(2);
    timeline.events[0].duration = timeline.events[1].duration = AAFRational(100, 48000);
    MemorySamples source;
    source.signals = {{"s0", cleanupTone(100, 0.5)}, {"s1", cleanupTone(100, 0.5)}};
    // 0.01 of full scale is about 328 steps even at 16 bits, far over the default maximum of 4. Of
    // the 100 compared frames one such sample is tolerated and a second is not.
    source.signals["s1"][10] += 0.01f;
    EXPECT_TRUE(cleanupRun(timeline, policy, source).decisions.contains("e1")) << "one sample over";
    source.signals["s1"][20] += 0.01f;
    EXPECT_FALSE(cleanupRun(timeline, policy, source).decisions.contains("e1")) << "two samples reach the allowance";
}

TEST(AAFCleanupAnalysisPasses, SilenceMixdownsAndStereoLegs) {
    AAFCleanupPolicy policy;
    policy.silence = Disposition::remove;
    policy.mixdowns = Disposition::mute;
    policy.applyToStems = true;
    MemorySamples source;
    // -100 dBFS is an amplitude of 0.00001. Rounding it to float shifts the level slightly, hence
    // the tolerance in the peak check for e0.
    const float threshold = static_cast<float>(std::pow(10.0, -100.0 / 20.0));
    source.signals = {{"s0", std::vector<float>(48000, threshold)}, {"s1", std::vector<float>(48000, 0.0f)},
                      {"s2", cleanupTone(48000, 0.5)}, {"s3", cleanupTone(48000, 0.5)}};
    AAFTimeline timeline = cleanupTimeline(4);
    // A pattern can match the clip name, as here, or the track name, as for track 3. Underscores
    // count as word boundaries, and upper case in the name does not matter.
    timeline.events[2].clipName = "Dialog_mixdown_01";
    timeline.tracks[3].name = "Mixdown";
    auto result = cleanupRun(timeline, policy, source);
    ASSERT_EQ(result.decisions.size(), 4u);
    EXPECT_NEAR(std::get<AAFCleanupSilent>(result.decisions.at("e0").kind).peakDBFS, -100.0, 1e-4);
    EXPECT_EQ(std::get<AAFCleanupSilent>(result.decisions.at("e1").kind).peakDBFS,
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(std::get<AAFCleanupMixdown>(result.decisions.at("e2").kind).pattern, "mixdown");
    // applyToStems in the policy reaches the single decision as excludedFromStems.
    EXPECT_TRUE(result.decisions.at("e3").excludedFromStems);
    // s2 and s3 hold the same tone, but duplicates are off in this policy, so no comparison note
    // appears beside the one for silence.
    EXPECT_EQ(result.notes, std::vector<std::string>{"cleanup: 2 silent clip(s) below -100.0 dBFS"});

    // A pattern matches whole words only: a letter directly before or after the hit rules it out.
    // The pattern itself may contain spaces, as "mix l" does.
    EXPECT_TRUE(AAFCleanupAnalysis::matchesPattern("take mixdown 2", "mixdown"));
    EXPECT_FALSE(AAFCleanupAnalysis::matchesPattern("mixdowns", "mixdown"));
    EXPECT_FALSE(AAFCleanupAnalysis::matchesPattern("premixdown", "mixdown"));
    EXPECT_TRUE(AAFCleanupAnalysis::matchesPattern("premix mixdown", "mixdown")) << "searched on after a failed hit";
    EXPECT_TRUE(AAFCleanupAnalysis::matchesPattern("stereo mix l", "mix l"));

    // Stereo mode: two split pairs, tracks 0/1 and 2/3, proved as pairs.
    AAFCleanupPolicy stereo;
    // The channel mode is left at its default, stereo. The alternating L and R names below are
    // what make neighbouring tracks a pair.
    stereo.duplicates = Disposition::mute;
    AAFTimeline pairs = cleanupTimeline(4);
    for (int i = 0; i < 4; ++i) pairs.events[i].clipName = std::string("Amb ") + (i % 2 ? "R" : "L");
    source.signals = {{"s0", cleanupTone(48000, 0.5)}, {"s1", cleanupTone(48000, 0.3)},
                      {"s2", cleanupTone(48000, 0.5)}, {"s3", cleanupTone(48000, 0.3)}};
    // The pair is compared once but yields two decisions, each leg pointing at its counterpart: e2
    // to e0 and e3 to e1.
    result = cleanupRun(pairs, stereo, source);
    EXPECT_EQ(result.decisions.size(), 2u);
    EXPECT_EQ(result.decisions.at("e2").duplicate()->originalEventID, "e0");
    EXPECT_EQ(result.decisions.at("e3").duplicate()->originalEventID, "e1");
    EXPECT_EQ(result.notes, std::vector<std::string>{"cleanup: 1 content comparison(s), 2 duplicate leg(s), mode stereo, metric rms"});
    source.signals["s3"] = cleanupTone(48000, 0.01);  // a different right leg: -30 dB gain cannot be matched
    std::reverse(source.signals["s3"].begin(), source.signals["s3"].end());
    // The left legs are still identical, yet e2 gets no decision either, because a pair counts as
    // a duplicate only if both legs match.
    EXPECT_TRUE(cleanupRun(pairs, stereo, source).decisions.empty());

    AAFCleanupPolicy inactive;
    // The counter still holds the reads of the runs above and has to be cleared before the zero
    // check.
    source.reads = 0;
    EXPECT_TRUE(cleanupRun(pairs, inactive, source).notes.empty());
    EXPECT_EQ(source.reads, 0);
}

TEST(AAFCleanupFileSamples, ReadsFilesAndKeepsFewOpen) {
    testing::TempDir dir;
    std::unordered_map<std::string, std::filesystem::path> urls;
    // 49 files are one more than the source keeps open, so the last one forces a close.
    for (int i = 0; i < 49; ++i) {
        const auto path = dir / ("s" + std::to_string(i) + ".wav");
        testing::writePCMWav(path, 48000, 2, 16, {16384, -16384, 8192, 0});
        urls.emplace("s" + std::to_string(i), path);
    }
    AAFCleanupFileSampleSource source(urls);
    // The four interleaved values form two stereo frames, (0.5, -0.5) and (0.25, 0), after
    // division by 32768. Channel 1 is therefore -0.5 and 0, and asking for 10 frames returns just
    // these two.
    EXPECT_EQ(source.read("s0", 1, 0, 10), (std::vector<float>{-0.5f, 0.0f}));
    // Without a channel the frame's channels are averaged: (0.5 - 0.5) / 2 = 0 and (0.25 + 0) / 2
    // = 0.125.
    EXPECT_EQ(source.read("s0", std::nullopt, 0, 10), (std::vector<float>{0.0f, 0.125f}));
    EXPECT_TRUE(source.read("s0", 0, 2, 10).empty());
    // s0 is already open from the reads above, so s1 to s47 bring the number to exactly 48. It is
    // also the oldest by then, which makes it the one that s48 displaces.
    for (int i = 1; i < 48; ++i) source.read("s" + std::to_string(i), 0, 0, 1);
    EXPECT_EQ(source.openFileCount(), 48u);
    source.read("s48", 0, 0, 1);
    EXPECT_EQ(source.openFileCount(), 48u);
    EXPECT_EQ(source.accessOrder().front(), "s1") << "the least recently used file closed first";
    EXPECT_THROW(source.read("nothing", 0, 0, 1), AAFCleanupAnalysis::MissingSource);
}

}  // namespace
}  // namespace tarvello
