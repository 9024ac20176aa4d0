/*
 * Runs the semantic audio path with a tiny model whose answers can be worked out by hand. Feature
 * windows go in, the model's logits become six scores for each window, and the runtime caches them
 * under a key along with whether callers may use them. The later tests start from sound files:
 * window starts are planned from the frame count, read as tensors and scored, either as a short
 * summary or as a timeline in batches. A fault or a gap yields an absent result and a line on
 * stderr, while a cancelled call throws.
 */
#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "TinyModel.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// A window whose band 10 has the mean `level`: speech scores logistic(10 × level).
LocalTimedMLTensor windowWithBand10(double level, double lower) {
    // The tensor is laid out band by band with 4 frames each, so band 10 fills the values 40 to 43
    // and the rest stay 0. The range spans the 10 s of one window.
    LocalTimedMLTensor timed;
    timed.range = {lower, lower + 10};
    timed.tensor.shape = {1, 1, 128, 4};
    timed.tensor.values.assign(128 * 4, 0.0f);
    for (int t = 0; t < 4; ++t) timed.tensor.values[10 * 4 + t] = float(level);
    return timed;
}

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

TEST(SemanticRuntime, LogitsMapToTheSixScores) {
    // A logit of 0 maps to 0.5, so a full set of zeros puts each score in the middle.
    const auto even = LocalAudioFeatureExtractor::evidence(std::vector<double>(527, 0.0), 1, 2);
    EXPECT_EQ(even.scores, (LocalAudioSemanticScores{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(even.range, (TimeRange{1, 2}));
    EXPECT_EQ(even.source, LocalIntelligenceSource::efficientATMN04);

    // Ten logits reach only speech's first indices.
    const auto few = LocalAudioFeatureExtractor::evidence(std::vector<double>(10, 2.0), 0, 1);
    EXPECT_DOUBLE_EQ(few.scores.speech, logistic(2));
    // A score whose indices lie beyond the logits is 0, not the 0.5 that a logit of 0 would give.
    EXPECT_EQ(few.scores.music, 0);
    EXPECT_EQ(few.scores.percussion, 0);

    // exp(800) overflows a double, so a formula that divides one such value by another would yield
    // NaN. The scores must still reach exactly 0 and 1.
    std::vector<double> extreme(527, -800.0);
    extreme[526] = 800;  // ambience
    extreme[218] = 3;    // percussion
    const auto e = LocalAudioFeatureExtractor::evidence(extreme, 0, 1);
    EXPECT_EQ(e.scores.ambience, 1.0);
    EXPECT_EQ(e.scores.speech, 0.0);
    EXPECT_DOUBLE_EQ(e.scores.percussion, logistic(3));
    EXPECT_FALSE(std::isnan(e.scores.music));
}

TEST(SemanticRuntime, ActiveModelScoresBatchesAndCachesThem) {
    testing::TempDir resources;
    testing::writeTinyModelResources(resources.path());
    LocalIntelligenceRuntime runtime(resources.path());
    // The levels become the logits 3 and -2, so speech scores about 0.953 and 0.119. Two different
    // windows also show that the answers keep the order of the batch.
    const std::vector<LocalTimedMLTensor> batch = {windowWithBand10(0.3, 0), windowWithBand10(-0.2, 5)};
    const auto answer = runtime.inferSemanticEvidence(batch, "k");
    ASSERT_TRUE(answer.evidence);
    EXPECT_TRUE(answer.isActive);
    ASSERT_EQ(answer.evidence->size(), 2u);
    EXPECT_NEAR((*answer.evidence)[0].scores.speech, logistic(3), 1e-6);
    EXPECT_NEAR((*answer.evidence)[1].scores.speech, logistic(-2), 1e-6);
    EXPECT_NEAR((*answer.evidence)[1].scores.music, 0.5, 1e-6);
    EXPECT_EQ((*answer.evidence)[1].range, (TimeRange{5, 15}));
    // A score under 1e-9 needs a logit below about -20.7, so this output is far from the neutral
    // 0.5 of music.
    EXPECT_LT((*answer.evidence)[0].scores.effects, 1e-9);

    const auto hit = runtime.cachedSemanticEvidence("k");
    EXPECT_EQ(hit.evidence, answer.evidence);
    EXPECT_TRUE(hit.isActive);
    // A second call with the key answers from the cache, whatever the tensors.
    EXPECT_EQ(runtime.inferSemanticEvidence({windowWithBand10(0.9, 0)}, "k").evidence, answer.evidence);
    // An empty batch has no evidence, and nothing is stored for its key either.
    EXPECT_FALSE(runtime.inferSemanticEvidence({}, "empty").evidence);
    EXPECT_FALSE(runtime.cachedSemanticEvidence("empty").evidence);
}

TEST(SemanticRuntime, ShadowModelCachesScoresThatCallersDoNotUse) {
    testing::TempDir resources;
    // A shadow model is run and its scores are kept, but isActive stays false. Callers must test
    // that flag and not merely whether evidence is present.
    testing::writeTinyModelResources(resources.path(), {.shippingMode = "shadow"});
    LocalIntelligenceRuntime runtime(resources.path());
    const auto answer = runtime.inferSemanticEvidence({windowWithBand10(0.3, 0)}, "shadow");
    ASSERT_TRUE(answer.evidence);
    EXPECT_FALSE(answer.isActive);
    const auto hit = runtime.cachedSemanticEvidence("shadow");
    ASSERT_TRUE(hit.evidence);
    EXPECT_FALSE(hit.isActive);
    EXPECT_NEAR(hit.evidence->front().scores.speech, logistic(3), 1e-6);
}

TEST(SemanticRuntime, ABadShapeFailsTheWholeBatch) {
    testing::TempDir resources;
    testing::writeTinyModelResources(resources.path());
    LocalIntelligenceRuntime runtime(resources.path());
    auto broken = windowWithBand10(0.1, 0);
    // Leaves 511 values for a shape that needs 512.
    broken.tensor.values.pop_back();
    ::testing::internal::CaptureStderr();
    // The sound window comes first, so this shows that its score is not handed out alone when a
    // later window fails.
    const auto answer = runtime.inferSemanticEvidence({windowWithBand10(0.1, 0), broken}, "bad");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("EfficientAT-Inferenz fehlgeschlagen"), std::string::npos);
    EXPECT_FALSE(answer.evidence);
    EXPECT_FALSE(answer.isActive);
    // A failed batch leaves no entry, so the key is not blocked by an empty answer.
    EXPECT_FALSE(runtime.cachedSemanticEvidence("bad").evidence);

    // The values come first and the shape second. An empty shape is refused even though values are
    // present.
    EXPECT_THROW(LocalIntelligenceRuntime::makeMultiArray({1, 2}, {}), LocalIntelligenceRuntimeError);
    // The product of -1 and 0 is 0, which matches the number of values, so a count alone would
    // accept this shape. The negative size has to be refused on its own.
    EXPECT_THROW(LocalIntelligenceRuntime::makeMultiArray({}, {-1, 0}), LocalIntelligenceRuntimeError);
    EXPECT_THROW(LocalIntelligenceRuntime::makeMultiArray({1, 2, 3}, {1, 2}), LocalIntelligenceRuntimeError);
    // A size of 0 is valid as long as there are no values.
    EXPECT_EQ(LocalIntelligenceRuntime::makeMultiArray({}, {1, 0}).shape, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(LocalIntelligenceRuntime::makeMultiArray({1, 2}, {1, 2}).values, (std::vector<float>{1, 2}));

    std::stop_source stop;
    stop.request_stop();
    // Cancellation reaches the caller as an exception and is not turned into an absent answer like
    // a failed inference.
    EXPECT_THROW(runtime.inferSemanticEvidence({windowWithBand10(0.1, 0)}, "stopped", stop.get_token()), CancellationError);
    EXPECT_FALSE(runtime.cachedSemanticEvidence("stopped").evidence);
}

TEST(SemanticRuntime, AModelOutsideTheContractAnswersNothing) {
    // A model fed by another input name cannot be asked; one without logits leaves every window out.
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    for (const Case& c : {Case{"\"log_mel\"", "\"mel\"", "EfficientAT-Inferenz fehlgeschlagen"},
                          Case{"\"logits\"", "\"scores\"", ""}}) {
        SCOPED_TRACE(c.to);
        std::string text = testing::tinyModelText();
        // Only the first occurrence is replaced. The quotes belong to the search text, so a longer
        // name that contains it does not match, and replace throws if the text is not found.
        text.replace(text.find(c.from), std::strlen(c.from), c.to);
        testing::TempDir resources;
        testing::writeTinyModelResources(resources.path(), {.modelText = text});
        LocalIntelligenceRuntime runtime(resources.path());
        // The renamed model still loads, so the absent answer below comes from asking it and not
        // from a missing model.
        ASSERT_TRUE(runtime.isAvailable(LocalIntelligenceSource::efficientATMN04));
        ::testing::internal::CaptureStderr();
        const auto answer = runtime.inferSemanticEvidence({windowWithBand10(0.3, 0)}, "k");
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(answer.evidence);
        EXPECT_FALSE(answer.isActive);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_FALSE(runtime.cachedSemanticEvidence("k").evidence);
    }
}

TEST(SemanticRuntime, CacheKeepsTheLast512KeysByFirstInsertion) {
    testing::TempDir resources;
    testing::writeTinyModelResources(resources.path());
    LocalIntelligenceRuntime runtime(resources.path());
    const std::vector<LocalAudioSemanticEvidence> one(1);
    // Fills the cache exactly, with key0 as the oldest entry.
    for (int i = 0; i < 512; ++i) runtime.storeSemanticEvidence("key" + std::to_string(i), one);
    runtime.storeSemanticEvidence("key0", one);  // stored again: keeps its place
    runtime.storeSemanticEvidence("key512", one);
    // The new key pushes out key0 although that was stored last before it: age counts from the
    // first insertion, not from the latest store or use.
    EXPECT_FALSE(runtime.cachedSemanticEvidence("key0").evidence);
    EXPECT_TRUE(runtime.cachedSemanticEvidence("key1").evidence);
    EXPECT_TRUE(runtime.cachedSemanticEvidence("key512").evidence);

    // Without a manifest nothing is answered, not even what was stored.
    testing::TempDir empty;
    LocalIntelligenceRuntime none(empty.path());
    none.storeSemanticEvidence("x", one);
    EXPECT_FALSE(none.cachedSemanticEvidence("x").evidence);
    EXPECT_FALSE(none.isAvailable(LocalIntelligenceSource::efficientATMN04));
    // OCR does not depend on the model resources, so it is available even with an empty directory.
    EXPECT_TRUE(none.isAvailable(LocalIntelligenceSource::visionOCR));
    EXPECT_FALSE(none.isAvailable(LocalIntelligenceSource::deterministicFallback));
    EXPECT_EQ(none.modelFingerprint(), "none");
}

TEST(SemanticRuntime, AggregationWeighsMeanAndPeak) {
    std::vector<LocalAudioSemanticEvidence> list(2);
    list[0].scores.speech = 0.2;
    list[1].scores.speech = 0.6;
    // A NaN must not spread into the mean or the peak; music comes out as 0.
    list[1].scores.music = NAN;
    const auto scores = aggregateSemanticEvidence(list);
    ASSERT_TRUE(scores);
    // The mean is 0.4 and the peak 0.6, so speech is 0.26 + 0.21 = 0.47.
    EXPECT_NEAR(scores->speech, 0.65 * 0.4 + 0.35 * 0.6, 1e-12);
    EXPECT_EQ(scores->music, 0);
    // No evidence gives no scores at all, which differs from scores of 0.
    EXPECT_FALSE(aggregateSemanticEvidence({}));
}

TEST(SemanticWindows, StartsOfTheSummaryAndTheTimeline) {
    using Runtime = LocalIntelligenceRuntime;
    // Exactly one window at 48 kHz; one frame more gives the starts 0 and 1.
    EXPECT_EQ(Runtime::summaryWindowStarts(480000, 48000), (std::vector<std::int64_t>{0}));
    // The last start is the length less one window, here 1. The middle start falls together with
    // one of the two ends and is not listed twice.
    EXPECT_EQ(Runtime::summaryWindowStarts(480001, 48000), (std::vector<std::int64_t>{0, 1}));
    // 25 s at 8 kHz less a window of 80000 frames leaves 120000, so the starts are 0, the half and
    // the whole of that.
    EXPECT_EQ(Runtime::summaryWindowStarts(200000, 8000), (std::vector<std::int64_t>{0, 60000, 120000}));
    EXPECT_EQ(Runtime::timelineWindowStarts(480000, 48000), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(Runtime::timelineWindowStarts(480001, 48000), (std::vector<std::int64_t>{0, 1}));

    // A minute at 48 kHz: every 60000 frames up to 2340000, then the span 2400000; 41 windows.
    const auto minute = Runtime::timelineWindowStarts(60 * 48000, 48000);
    ASSERT_TRUE(minute);
    // The steps below 2400000 are 0 to 39 times 60000, which makes 40, and the span itself is the
    // 41st. It is added so that the last window ends with the program.
    ASSERT_EQ(minute->size(), 41u);
    EXPECT_EQ((*minute)[39], 2340000);
    EXPECT_EQ(minute->back(), 2400000);

    // Six hours and eleven seconds need more windows than the cap.
    std::size_t needed = 0;
    EXPECT_FALSE(Runtime::timelineWindowStarts(std::int64_t(6 * 3600 + 11) * 48000, 48000, &needed));
    // Here the steps alone would go past the cap, as 21601 s / 1.25 s is 17280.8. The count handed
    // back is the cap itself.
    EXPECT_EQ(needed, std::size_t(Runtime::timelineWindowCap));
    // Six hours fit: the span of 21590 s is 17272 steps of 1.25 s, which gives 17273 windows.
    EXPECT_TRUE(Runtime::timelineWindowStarts(std::int64_t(6 * 3600) * 48000, 48000));
}

// Gives each test its own model resources and its own directory for sound files. GoogleTest builds
// a new fixture for each test, so no file or key is carried over.
class SemanticFiles : public ::testing::Test {
protected:
    void SetUp() override { testing::writeTinyModelResources(resources.path()); }
    testing::TempDir resources;
    testing::TempDir media;
};

TEST_F(SemanticFiles, FileSummaryReadsStartMiddleAndEnd) {
    LocalIntelligenceRuntime runtime(resources.path());
    // 8 kHz keeps the windows cheap: 25 s gives starts 0, 7.5 s and 15 s.
    const fs::path file = media / "long.wav";
    testing::writeSineWav(file, 8000, 2, 200000, -12, 440);
    const auto info = LocalIntelligenceRuntime::audioFileInfo(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->length, 200000);
    // Starts and window length are counted in frames of the file, while the range is in seconds:
    // 60000 / 8000 = 7.5, plus 10 s.
    const auto windows = LocalIntelligenceRuntime::windowTensors(file, {0, 60000, 120000}, 80000, 8000);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[1].range, (TimeRange{7.5, 17.5}));

    const auto summary = runtime.fileSemanticEvidence(file, std::nullopt, {});
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->isActive);
    // Builds the key the same way as the runtime. The model fingerprint is part of it, so scores
    // of one model are not found under another.
    const std::string key = LocalIntelligenceRuntime::cacheKey(
        file, std::string(LocalIntelligenceRuntime::fileSummaryPrefix) + "|model=" + runtime.modelFingerprint());
    const auto cached = runtime.cachedSemanticEvidence(key);
    ASSERT_TRUE(cached.evidence);
    ASSERT_EQ(cached.evidence->size(), 3u);
    // The third window starts at 120000 / 8000 = 15 s, so the cached list keeps the order of the
    // starts.
    EXPECT_EQ(cached.evidence->back().range.lower, 15);

    // A missing file gives an absent result and does not throw.
    EXPECT_FALSE(runtime.fileSemanticEvidence(media / "missing.wav", std::nullopt, {}));
    EXPECT_FALSE(LocalIntelligenceRuntime::audioFileInfo(media / "missing.wav"));
}

TEST_F(SemanticFiles, AdaptiveTimelineCoversTheProgramInBatches) {
    LocalIntelligenceRuntime runtime(resources.path());
    // 22 s at 8 kHz: span 12 s, starts every 1.25 s and the span itself: 11 windows in 2 batches.
    const fs::path file = media / "program.wav";
    testing::writeSineWav(file, 8000, 1, 176000, -12, 440);
    // Collects one entry for each report, which lets the test count the finished batches.
    std::vector<double> progress;
    const auto timeline = runtime.vadeziAdaptiveEvidence(
        file, [&](double fraction, VadeziUpmixPhase phase) {
            EXPECT_EQ(phase, VadeziUpmixPhase::analyzing);
            progress.push_back(fraction);
        });
    ASSERT_TRUE(timeline);
    EXPECT_DOUBLE_EQ(timeline->duration, 22);
    // The length of 176000 frames less a window leaves 96000. The starts are 0 to 90000 in steps
    // of 10000, then 96000.
    ASSERT_EQ(timeline->points.size(), 11u);
    EXPECT_DOUBLE_EQ(timeline->points.front().centerTime, 5);
    // A point is placed in the middle of its window: the start at 11.25 s plus 5 s. The last one
    // is 12 + 5 = 17 s.
    EXPECT_DOUBLE_EQ(timeline->points[9].centerTime, 16.25);
    EXPECT_DOUBLE_EQ(timeline->points.back().centerTime, 17);
    ASSERT_EQ(progress.size(), 2u);
    // The last report of this phase is 0.18 and not 1, so a caller cannot read 1 as its end.
    EXPECT_DOUBLE_EQ(progress.back(), 0.18);

    // Each batch sits in the cache under its own key.
    const std::string fileKey = LocalIntelligenceRuntime::cacheKey(
        file, std::string(LocalIntelligenceRuntime::timelinePrefix) + "|model=" + runtime.modelFingerprint());
    // The key names the index of the batch's first window, then the first and last start in
    // frames. The second batch holds the windows 8 to 10, which start at 80000, 90000 and 96000.
    EXPECT_EQ(runtime.cachedSemanticEvidence(fileKey + "|batch=8|80000-96000").evidence->size(), 3u);
    // A cached batch of the wrong length makes the whole timeline absent.
    runtime.storeSemanticEvidence(fileKey + "|batch=0|0-70000", {});
    ::testing::internal::CaptureStderr();
    // The empty list replaced the 8 windows of the first batch. Cached lists are checked for their
    // length too, since a short one would leave a hole in the timeline. The progress callback may
    // be null.
    EXPECT_FALSE(runtime.vadeziAdaptiveEvidence(file, nullptr));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unvollstaendige Batch-Evidenz (0/8)"), std::string::npos);
}

// The WAV header's sizes rewritten for `frames` 16-bit mono frames; the file grows
// sparse to that length, so a long program costs no disk.
void claimFrames(const fs::path& wav, std::int64_t frames) {
    // Opened for both reading and writing, since writing alone would truncate the file.
    std::fstream file(wav, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(64, '\0');
    file.read(head.data(), std::streamsize(head.size()));
    // The data chunk is searched for, not assumed at a fixed offset, because other chunks may
    // stand before it.
    const auto data = head.find("data");
    ASSERT_NE(data, std::string::npos);
    auto put = [&](std::size_t at, std::uint32_t value) {
        // A stream with its fail bit set ignores a seek, so the state is cleared first. The size
        // is then written as four bytes, lowest first, as WAV requires.
        file.clear();
        file.seekp(std::streamoff(at));
        for (int i = 0; i < 4; ++i) file.put(char((value >> (8 * i)) & 0xff));
    };
    // The size has to fit into 32 bits. The longest use here, 21611 s at 8 kHz, needs 345776000
    // bytes.
    const auto bytes = std::uint32_t(frames * 2);
    // The RIFF size at offset 4 counts the whole file except its first 8 bytes; the size of the
    // data chunk follows its four-letter name.
    put(4, std::uint32_t(data + 8 + bytes - 8));
    put(data + 4, bytes);
    // Closing writes out the buffered header bytes before the file is resized by its path.
    file.close();
    fs::resize_file(wav, data + 8 + bytes);
}

TEST_F(SemanticFiles, AdaptiveTimelineRefusesWhatItCannotCoverWhole) {
    LocalIntelligenceRuntime runtime(resources.path());
    // Six hours and eleven seconds at 8 kHz need more windows than the cap.
    const fs::path endless = media / "endless.wav";
    testing::writeSineWav(endless, 8000, 1, 8000, -12, 440);
    claimFrames(endless, std::int64_t(6 * 3600 + 11) * 8000);
    ::testing::internal::CaptureStderr();
    // The span of 21601 s needs more starts than the cap allows. The program is refused whole and
    // not covered in part.
    EXPECT_FALSE(runtime.vadeziAdaptiveEvidence(endless, nullptr));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Programm ueberschreitet den Fenster-Deckel (17280 Fenster)"), std::string::npos) << log;

    // An AIFF file whose header claims 22 s over 12 s of sound: the last windows cannot be read.
    const fs::path torn = media / "torn.aiff";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=f=440:r=8000:d=12", "-c:a", "pcm_s16be", torn.string()}));
    {
        // The inner block closes the stream, so the changed header is on disk before the file is
        // read again.
        std::fstream file(torn, std::ios::in | std::ios::out | std::ios::binary);
        std::string head(128, '\0');
        file.read(head.data(), std::streamsize(head.size()));
        const auto comm = head.find("COMM");
        ASSERT_NE(comm, std::string::npos);
        file.clear();
        // The offset skips 4 bytes of chunk name, 4 of chunk size and 2 of channel count.
        file.seekp(std::streamoff(comm + 10));  // the frame count, big-endian, after the channel count
        const std::uint32_t claimed = 22 * 8000;
        for (int i = 3; i >= 0; --i) file.put(char((claimed >> (8 * i)) & 0xff));
    }
    // Makes sure that the claimed length is believed; the windows are then planned for 22 s, the
    // same 11 as in the test before.
    ASSERT_EQ(LocalIntelligenceRuntime::audioFileInfo(torn)->length, 22 * 8000);
    ::testing::internal::CaptureStderr();
    std::vector<double> progress;
    EXPECT_FALSE(runtime.vadeziAdaptiveEvidence(torn, [&](double fraction, VadeziUpmixPhase) { progress.push_back(fraction); }));
    log = ::testing::internal::GetCapturedStderr();
    // The upper number is exclusive, so this is the second batch with the windows 8 to 10. The
    // last of them starts at 12 s, where the sound has already ended.
    EXPECT_NE(log.find("Leseluecke bei Fenster 8-11"), std::string::npos) << log;
    // The first batch still counts as done, although its later windows run past 12 s; a window
    // that is only partly filled does not stop it.
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(SemanticFiles, AdaptiveTimelineIsAbsentForAShadowModel) {
    testing::TempDir shadow;
    // The shadow resources get their own directory, as the fixture has already written an active
    // model into the other one.
    testing::writeTinyModelResources(shadow.path(), {.shippingMode = "shadow"});
    LocalIntelligenceRuntime runtime(shadow.path());
    const fs::path file = media / "short.wav";
    testing::writeSineWav(file, 8000, 1, 80000, -12, 440);  // exactly one window
    // The timeline is absent when the model is not active, while the file summary is still
    // returned with isActive false for the caller to check.
    EXPECT_FALSE(runtime.vadeziAdaptiveEvidence(file, nullptr));
    const auto summary = runtime.fileSemanticEvidence(file, std::nullopt, {});
    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary->isActive);
}

}  // namespace
}  // namespace tarvello
