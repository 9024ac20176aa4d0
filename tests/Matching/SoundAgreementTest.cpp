// Whether a mix's sound agrees with a picture's beyond chance: the test that
// lets a mix onto a picture whose own sound is another mix's (its M&E, its
// fold). Unrelated sounds of every length that can be compared, of kinds that
// hold still for seconds or sound only now and then, never agree; a stem of a
// lively mix does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Matching/GuideSounds.h"
#include "Matching/MatchingFixtures.h"
#include "support/SceneTune.h"

namespace tarvello {
namespace {
namespace sound_agreement {

namespace E = DeduzEzuruEngine;

constexpr int rate = testing::guideSoundRate;
using testing::heldChords;
using testing::tonePairs;
using testing::tonesUnderChords;

// Bursts of noise now and then over a near silence.
std::vector<float> sparseBursts(unsigned seed, double seconds) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 1);
    std::uniform_real_distribution<double> gap(0.5, 3), length(0.05, 0.4);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (float& x : out) x = static_cast<float>(0.001 * noise(random));
    for (double t = gap(random); t < seconds; t += gap(random)) {
        const auto from = static_cast<std::size_t>(t * rate);
        const auto to = std::min(out.size(), from + static_cast<std::size_t>(length(random) * rate));
        for (std::size_t i = from; i < to; ++i) out[i] += static_cast<float>(0.3 * noise(random));
    }
    return out;
}

// One tone a quarter second.
std::vector<float> quarterSecondTones(unsigned seed, double seconds) {
    std::vector<float> out;
    for (const std::int16_t s : testing::sceneTune(static_cast<int>(seed), rate, static_cast<int>(std::ceil(seconds))))
        out.push_back(static_cast<float>(s) / 32768.0f);
    out.resize(static_cast<std::size_t>(seconds * rate));
    return out;
}

AudioSpectralFingerprint fingerprintOf(const std::vector<float>& samples, double sampleRate = rate) {
    const auto fingerprint = spectralFingerprintOf(FirstMinuteSound{samples, sampleRate});
    EXPECT_TRUE(fingerprint);
    return fingerprint.value_or(AudioSpectralFingerprint(8, {}, 0.1));
}

struct Material {
    const char* what;
    std::function<std::vector<float>(unsigned seed, double seconds)> sound;
};

TEST(SoundAgreementTest, UnrelatedSoundsNeverAgreeHoweverTheyHoldOrPause) {
    const std::vector<Material> materials = {{"held chords", [](unsigned seed, double seconds) { return heldChords(seed, seconds); }},
                                             {"sparse bursts", sparseBursts},
                                             {"quarter-second tones", quarterSecondTones},
                                             {"tones under held chords", [](unsigned seed, double seconds) { return tonesUnderChords(seed, seconds); }}};
    for (const Material& material : materials)
        for (const double seconds : {8.5, 10.0, 15.0, 20.0, 30.0}) {
            std::vector<AudioSpectralFingerprint> sounds;
            for (unsigned seed = 1; seed <= 12; ++seed) sounds.push_back(fingerprintOf(material.sound(seed, seconds)));
            int agreeing = 0;
            double highest = -1;
            for (std::size_t a = 0; a < sounds.size(); ++a)
                for (std::size_t b = 0; b < sounds.size(); ++b) {
                    if (a == b) continue;
                    agreeing += E::soundsAgree(sounds[a], sounds[b]);
                    highest = std::max(highest, E::soundComparison(sounds[a], sounds[b]).correlation.value_or(-1));
                }
            EXPECT_EQ(agreeing, 0) << material.what << ", " << seconds << " s: highest correlation " << highest;
        }
}

// The mix is the stem (the music and effects) with as much again of another
// sound of its kind over it, the voice: the stem agrees with the mix's sound,
// at ten seconds as at thirty.
TEST(SoundAgreementTest, AStemOfALivelyMixAgreesWithTheMixsSound) {
    for (const double seconds : {10.0, 30.0})
        for (unsigned seed = 1; seed <= 12; ++seed) {
            const std::vector<float> stem = tonePairs(seed, seconds), voice = tonePairs(1000 + seed, seconds);
            std::vector<float> mix(stem.size());
            for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = 0.5f * (stem[i] + voice[i]);
            EXPECT_TRUE(E::soundsAgree(fingerprintOf(stem), fingerprintOf(mix))) << seconds << " s, sound " << seed;
        }
}

}  // namespace sound_agreement
}  // namespace
}  // namespace tarvello
