/*
 * Checks the audio classifier's signal features and its scores against material made outside the
 * C++ code. One test compares the features of a log-mel tensor with the values numpyReference
 * gives for the same samples. The other has a Python script write clips into a temporary folder,
 * scores them through the shared runtime and collects the scores by the kind in each file name.
 * Its limits apply to shares of a group, so a single misjudged clip need not fail it.
 */
#include <cmath>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "FeatureReference.h"
#include "Tarvello/Media/LocalIntelligence/AudioSignalFeatures.h"
#include "Tarvello/Media/LocalIntelligence/LocalAudioFeatureExtractor.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

TEST(ShippedClassifier, SignalFeaturesEqualTheCalibrationFeatures) {
    testing::TempDir dir;
    // 3 s of sound in a 10 s window: the silent rest is left out of the features.
    const auto samples = testing::mixedSignal(96000, 32000, 5);
    const auto tensor = LocalAudioFeatureExtractor::logMelTensor(samples);
    // The raw pointer carries no size, so 128 and 1000 must agree with the tensor logMelTensor
    // returns.
    const auto features = AudioSignalFeatures::compute(tensor.values.data(), 128, 1000);
    const auto reference = testing::numpyReference(dir.path(), "signal", samples);
    ASSERT_EQ(reference.size(), features.size());
    // The tolerance is absolute up to a magnitude of 1 and relative above it: a reference of 50
    // allows a difference of 0.05.
    for (std::size_t i = 0; i < features.size(); ++i)
        EXPECT_NEAR(features[i], reference[i], 1e-3 * std::max(1.0, std::fabs(reference[i]))) << "feature " << i;
}

// The held-out clips of the calibration tool, each scored on the program's own road.
TEST(ShippedClassifier, HeldOutMaterialIsTold) {
    auto& runtime = LocalIntelligenceRuntime::shared();
    ASSERT_TRUE(runtime.isAvailable(LocalIntelligenceSource::efficientATMN04)) << "the shipped model does not load";
    testing::TempDir dir;
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto run = testing::runTool({"/usr/bin/python3",
                                       (fs::path(root ? root : ".") / "tools/localintelligence/audio_classifier.py").string(),
                                       "heldout", dir.path().string()},
                                      std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    std::map<std::string, std::vector<LocalAudioSemanticScores>> byKind;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().stem().string();
        const auto evidence = runtime.fileSemanticEvidence(entry.path(), std::nullopt, {});
        ASSERT_TRUE(evidence) << name;
        EXPECT_TRUE(evidence->isActive);
        // The kind is the name up to its first hyphen, so a stem such as speech-03 goes under
        // speech; a name without a hyphen is its own kind.
        byKind[name.substr(0, name.find('-'))].push_back(evidence->scores);
    }
    // Pools the clips of the given kinds, so a kind with more clips weighs more. A score of
    // exactly 0.5 counts as not above. With no clips the share is 0.0, which fails the limits
    // below instead of passing on nothing.
    auto share = [&](const std::vector<std::string>& kinds, double LocalAudioSemanticScores::*score, bool above) {
        int hits = 0;
        int all = 0;
        for (const auto& kind : kinds)
            for (const auto& s : byKind[kind]) {
                ++all;
                hits += (s.*score > 0.5) == above;
            }
        return all ? double(hits) / all : 0.0;
    };
    // With 20 speech clips, 19 hits give 0.95 and pass, while 18 give 0.90 and fail.
    EXPECT_GE(share({"speech"}, &LocalAudioSemanticScores::speech, true), 0.95);
    EXPECT_GE(share({"music", "song", "effects"}, &LocalAudioSemanticScores::speech, false), 0.90);
    EXPECT_GE(share({"music", "song"}, &LocalAudioSemanticScores::music, true), 0.95);
    EXPECT_GE(share({"speech", "effects"}, &LocalAudioSemanticScores::music, false), 0.90);

    // The table of the six scores per kind: their means, and the share of windows above 0.5.
    const auto members = {&LocalAudioSemanticScores::speech,  &LocalAudioSemanticScores::singing,
                          &LocalAudioSemanticScores::music,   &LocalAudioSemanticScores::effects,
                          &LocalAudioSemanticScores::ambience, &LocalAudioSemanticScores::percussion};
    std::string table = "kind          n   speech  singing    music  effects ambience percussion   (mean / share above 0.5)\n";
    for (const auto& [kind, list] : byKind) {
        LocalAudioSemanticScores mean;
        LocalAudioSemanticScores above;
        for (const auto& s : list)
            for (auto m : members) {
                // Each score adds its part of the mean, so a kind with an empty list never divides
                // by zero.
                mean.*m += s.*m / double(list.size());
                above.*m += (s.*m > 0.5 ? 1.0 : 0.0) / double(list.size());
            }
        for (const auto* row : {&mean, &above}) {
            char line[160];
            std::snprintf(line, sizeof line, "%-10s %4zu %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f\n",
                          row == &mean ? kind.c_str() : "", list.size(), row->speech, row->singing, row->music,
                          row->effects, row->ambience, row->percussion);
            table += line;
        }
    }
    std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace tarvello
