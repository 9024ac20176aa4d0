/*
 * Renders two seeded programmes to WAV, muxes each into a black film that carries the other's
 * number, and matches the four files twice with the same arguments. The first match sees names and
 * picture data alone, the second also the fingerprints computed from the rendered files. Both use
 * the same item vectors, so the blind match has to run before the fingerprints are filled in.
 */
#include <gtest/gtest.h>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
namespace fs = std::filesystem;

// The FFmpeg call writes this length out again as d=12, so the two have to change together.
constexpr double renderSeconds = 12;

void writeProgrammeWav(const fs::path& path, unsigned musicSeed, unsigned voiceSeed) {
    std::vector<std::int32_t> pcm;
    // Clamping comes before scaling because summed voices may pass full scale: 1.2 would become
    // 39320, beyond the 32767 that 16 bits hold.
    for (float s : testing::programme(renderSeconds, musicSeed, voiceSeed))
        pcm.push_back(static_cast<std::int32_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767)));
    testing::writePCMWav(path, testing::programmeRate, 1, 16, pcm);
}

// Two programmes delivered as two mixes and two films of the same length, the
// names crossed: Mix_1 is the sound of Film_2 and Mix_2 that of Film_1.
TEST(MatchRendersTest, TwoProgrammesWithCrossedNames) {
    testing::TempDir dir;
    writeProgrammeWav(dir / "Mix_1.wav", 1, 2);
    writeProgrammeWav(dir / "Mix_2.wav", 3, 4);
    // The sound goes through lossy AAC at 128k, so a film's track is not sample for sample its
    // mix, and the match has to bear that difference.
    for (const auto& [film, sound] : {std::pair{"Film_1.mov", "Mix_2.wav"}, std::pair{"Film_2.mov", "Mix_1.wav"}})
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x36:r=25:d=12", "-i", (dir / sound).string(),
                                        "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", "-shortest", (dir / film).string()}));

    std::vector<MatchItem> films, mixes;
    for (const char* name : {"Film_1.mov", "Film_2.mov"}) {
        MatchItem film{dir / name};
        film.duration = renderSeconds;
        // Rate and size repeat what the lavfi source renders, since the items are filled by hand
        // and not read from the files.
        film.frameRate = 25;
        film.pixelWidth = 64;
        film.pixelHeight = 36;
        films.push_back(film);
    }
    for (const char* name : {"Mix_1.wav", "Mix_2.wav"}) mixes.push_back(MatchItem{dir / name, renderSeconds});
    const MatchURL mix1 = dir / "Mix_1.wav", mix2 = dir / "Mix_2.wav", film1 = dir / "Film_1.mov", film2 = dir / "Film_2.mov";

    // Names and lengths alone cannot tell: no pair, and one question that names both mixes.
    const MatchResult blind = E::match(films, mixes, {}, 4, std::nullopt, false, false, {}, {});
    EXPECT_TRUE(blind.pairs.empty());
    ASSERT_EQ(blind.unmatchedAudio.size(), 2u);
    // An assertion that stops the test, because the next lines dereference the question.
    ASSERT_TRUE(blind.decisionQuestion);
    EXPECT_EQ(blind.decisionQuestion->audioURL, mix1);
    EXPECT_EQ(blind.decisionQuestion->candidateURLs, (std::vector<MatchURL>{film1, film2}));
    EXPECT_EQ(blind.decisionQuestion->affectedAudioURLs, (std::vector<MatchURL>{mix1, mix2}));

    // With the sound's fingerprints each mix finds its film.
    for (auto* items : {&films, &mixes})
        for (MatchItem& item : *items) {
            // Mixes and films go through the same function, one reading a WAV and the other the
            // film's sound track.
            item.audioFingerprint = computeAudioSpectralFingerprint(item.url);
            ASSERT_TRUE(item.audioFingerprint) << item.url;
        }
    const MatchResult heard = E::match(films, mixes, {}, 4, std::nullopt, false, false, {}, {});
    // A pair names the mix first and the film second. The at() lookups below rely on exactly these
    // pairs.
    ASSERT_EQ(heard.pairs, (std::vector<MatchPair>{{mix1, film2}, {mix2, film1}}));
    for (const MatchPair& pair : heard.pairs) {
        EXPECT_EQ(heard.pairConfidence.at(pair), MatchConfidence::high);
        const auto& evidence = heard.pairEvidence.at(pair);
        const auto fingerprint = std::find_if(evidence.begin(), evidence.end(), [](const MatchEvidence& e) {
            return e.kind == MatchEvidenceKind::fingerprint;
        });
        // Stops before end() would be dereferenced when a pair has no fingerprint evidence.
        ASSERT_NE(fingerprint, evidence.end());
        EXPECT_EQ(fingerprint->state, MatchEvidenceState::supports);
    }
    EXPECT_TRUE(heard.unmatchedAudio.empty());
    EXPECT_FALSE(heard.decisionQuestion);
}

}  // namespace
}  // namespace tarvello
