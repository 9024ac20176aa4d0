/*
 * Runs matched pairs of real files through the app's processing and checks the movies it writes,
 * sample by sample and packet by packet. Each test makes noise mixes and plain pictures with
 * ffmpeg, lists them in the state, sets a match result built by hand and starts processing.
 * Pictures, audio and result must be in place before the start, and outputs are read only after
 * the wait for the jobs has succeeded. The first test compares decoded sound and then follows the
 * finished pairs out of the workspace; the second compares file names and video packets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "AudioSubmissionTestSupport.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Interleaved 16-bit stereo at 48 kHz from the file's time 0, as ffmpeg decodes
// its first sound: a sound that starts later is preceded by silence.
std::vector<std::int16_t> deliveredSamples(const fs::path& file, const fs::path& raw) {
    // A failed decode gives an empty vector, not a failure here, so callers must check: the test
    // asserts that the mix isn't empty and that the delivery is long enough, which an empty one
    // can't be.
    if (!testing::runFFmpeg({"-i", file.string(), "-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "2",
                             "-ar", "48000", "-f", "s16le", "-c:a", "pcm_s16le", raw.string()}))
        return {};
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make one sample; an odd byte at the end would be dropped by the division, and the
    // copy below takes just the whole samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

using MatchedDelivery = testing::SubmissionFixture;

// Two programmes whose pictures open with black silence: each mix is laid into
// its picture at the sample where the picture's own sound has it, although
// matching placed it only near there.
TEST_F(MatchedDelivery, EachMixIsDeliveredDelayedToTheSampleOfItsPicture) {
    // The hook does nothing in this test, since the match result is set by hand further down.
    state->hooks.resolveDeduzEzuru = [](AppState&) {};
    // Seeds are fixed, so a run makes the same noise again. Noise also shows a shift well: moved
    // by one sample, it no longer equals itself.
    const auto noise = [](const char* colour, double seconds, double amplitude, int seed) {
        return std::string("anoisesrc=c=") + colour + ":r=48000:d=" + std::to_string(seconds) +
               ":a=" + std::to_string(amplitude) + ":seed=" + std::to_string(seed);
    };
    // Mix one starts with its programme; mix two with 0.84 s of room tone.
    const fs::path mixOne = dir / "programme one mix.wav", mixTwo = dir / "programme two mix.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", noise("pink", 2.0, 0.3, 11), "-ac", "2", "-c:a", "pcm_s16le",
                                    mixOne.string()}));
    // The room tone is part of the mix, not of the delay. In picture two the mix begins at 0.84 s
    // and its louder part at 1.68 s, so placing the mix by its first loud sound would be wrong.
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", noise("brown", 0.84, 0.02, 12), "-f", "lavfi", "-i",
                                    noise("pink", 2.0, 0.3, 13), "-filter_complex", "[0:a][1:a]concat=n=2:v=0:a=1",
                                    "-ac", "2", "-c:a", "pcm_s16le", mixTwo.string()}));
    // Each picture: black at 25 fps, its sound the mix behind that much black silence.
    struct Programme {
        fs::path picture;
        fs::path mix;
        int delayMilliseconds;
        double matchedOffset;  // where matching put it: within a fingerprint frame
    };
    // The matched offsets miss on purpose, on both sides: 1.507 s for a true 1.480 s, and 0.809 s
    // for a true 0.840 s. Copying the matched offset into the output would fail the sample
    // comparison.
    const std::vector<Programme> programmes{{dir / "programme one.mov", mixOne, 1480, 1.48 + 0.027},
                                            {dir / "programme two.mov", mixTwo, 840, 0.84 - 0.031}};
    for (const Programme& p : programmes) {
        // The picture lasts as long as delay and mix together: 1.48 + 2.0 = 3.48 s, or 87 frames,
        // and 0.84 + 2.84 = 3.68 s, or 92 frames. Both are whole frames at 25 fps, so the mix
        // isn't cut.
        const double seconds = p.delayMilliseconds / 1000.0 + (p.mix == mixTwo ? 2.84 : 2.0);
        // apad extends the sound with endless silence, so -t alone decides where the file ends.
        ASSERT_TRUE(testing::runFFmpeg(
            {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=" + std::to_string(seconds), "-i", p.mix.string(),
             "-af", "adelay=" + std::to_string(p.delayMilliseconds) + ":all=1,apad", "-map", "0:v", "-map", "1:a",
             "-c:v", "mpeg4", "-g", "25", "-c:a", "pcm_s16le", "-t", std::to_string(seconds), p.picture.string()}));
    }

    std::vector<MediaFile> pictures;
    for (const Programme& p : programmes) pictures.push_back(MediaInspector::inspect(p.picture, MediaKind::video));
    state->deduzEzuruVideos.set(std::move(pictures));
    listAudio({mixOne, mixTwo});
    MatchResult result;
    for (const Programme& p : programmes) {
        // A pair names the audio first and the picture second. The same pair is the key of its
        // offset, so both must be built from the same paths.
        const MatchPair pair{p.mix, p.picture};
        result.pairs.push_back(pair);
        result.pairAudioOffsets[pair] = p.matchedOffset;
    }
    state->deduzEzuruResult.set(result);

    state->startDeduzEzuruProcessing();
    // The job count belongs to the condition: a moment at which fewer than two jobs exist must not
    // pass for the end.
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 2 && jobsEnded() && state->sessionTasks().empty(); }, 180s));
    EXPECT_EQ(state->deduzEzuruProcessedPairs(), AppState::PairSet(result.pairs.begin(), result.pairs.end()));

    // Delays in sample frames at 48 kHz: 1480 ms x 48 = 71040 and 840 ms x 48 = 40320. They come
    // from the true delays, not from the matched offsets.
    const std::map<fs::path, std::int64_t> expectedDelay{{mixOne, 71040}, {mixTwo, 40320}};
    for (const JobPtr& job : state->jobManager().jobs()) {
        ASSERT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
        const fs::path mix = *job->sourceAudioURL();
        SCOPED_TRACE(mix.filename().string());
        const std::int64_t delay = expectedDelay.at(mix) * 2;  // interleaved stereo
        const auto original = deliveredSamples(mix, dir / (mix.stem().string() + ".raw"));
        const auto delivered = deliveredSamples(job->outputURL(), dir / (mix.stem().string() + " delivered.raw"));
        ASSERT_FALSE(original.empty());
        // This bound keeps both loops below inside the delivered samples. The delivery may be
        // longer than delay and mix, and what follows the mix isn't compared.
        ASSERT_GE(static_cast<std::int64_t>(delivered.size()), delay + static_cast<std::int64_t>(original.size()));
        // Differences are counted and checked once, so a shifted mix gives one failure with a
        // number instead of one for each sample.
        std::int64_t leadingNonZero = 0, differing = 0;
        for (std::int64_t i = 0; i < delay; ++i) leadingNonZero += delivered[i] != 0;
        for (std::size_t i = 0; i < original.size(); ++i) differing += delivered[delay + i] != original[i];
        EXPECT_EQ(leadingNonZero, 0);
        EXPECT_EQ(differing, 0);
    }

    // The finished pairs leave the workspace together; with the last picture gone, matching ends.
    EXPECT_EQ(state->pendingCompletedDeduzEzuruPairs(), AppState::PairSet(result.pairs.begin(), result.pairs.end()));
    // Completed pairs wait for the flush as pairs; their mixes aren't entered as completed audio
    // as well.
    EXPECT_TRUE(state->pendingCompletedAudio().empty());
    state->flushCompletedItems();
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    EXPECT_TRUE(state->audioFiles().empty());
    EXPECT_TRUE(state->deduzEzuruProcessedPairs().empty());
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_FALSE(state->deduzEzuruResult());
}

// With version automation one mix goes into each of its pictures of one spot
// in three aspects: Start writes a movie for each, named after its picture
// and holding that picture, so that the three are told apart.
TEST_F(MatchedDelivery, OneMixGoesIntoEachOfItsAspectPicturesUnderThePicturesNames) {
    state->hooks.resolveDeduzEzuru = [](AppState&) {};
    const fs::path mix = dir / "Spot03_mix.wav";
    ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:d=2:a=0.3:seed=5", "-ac", "2", "-c:a",
                                    "pcm_s16le", mix.string()}));
    std::vector<MediaFile> pictures;
    std::vector<fs::path> aspects;
    // The aspects differ in frame size too, so each picture has a video stream of its own to be
    // recognised by.
    for (const auto& [aspect, size] : {std::pair{"16x9", "64x36"}, std::pair{"9x16", "36x64"}, std::pair{"1x1", "48x48"}}) {
        aspects.push_back(dir / (std::string("Spot03_") + aspect + ".mov"));
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", std::string("color=c=gray:s=") + size + ":r=25:d=2", "-i",
                                        mix.string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-g", "25", "-c:a",
                                        "pcm_s16le", "-shortest", aspects.back().string()}));
        pictures.push_back(MediaInspector::inspect(aspects.back(), MediaKind::video));
    }
    state->deduzEzuruVideos.set(std::move(pictures));
    listAudio({mix});
    MatchResult result;
    for (const fs::path& picture : aspects) result.pairs.push_back({mix, picture});
    // Marks the pairs for version automation. The mix occurs three times but each picture once,
    // and the picture is what counts.
    state->updateVersionAutomationPairs(result.pairs, true);
    state->deduzEzuruResult.set(result);

    state->startDeduzEzuruProcessing();
    ASSERT_TRUE(testing::spinUntil(
        [&] { return state->jobManager().jobs().size() == 3 && jobsEnded() && state->sessionTasks().empty(); }, 180s));
    // A set drops equal names, so a size of three at the end proves that no two jobs wrote under
    // the same name.
    std::set<std::string> written;
    for (const JobPtr& job : state->jobManager().jobs()) {
        ASSERT_EQ(job->state().kind, JobState::Case::done) << job->displayName() << ": " << job->state().reason;
        const fs::path output = job->outputURL();
        written.insert(output.filename().string());
        // A prefix is enough, since an output name may go on after the picture's stem. None of the
        // three stems is the beginning of another, so at most one picture fits.
        const auto picture = std::find_if(aspects.begin(), aspects.end(), [&](const fs::path& p) {
            return output.stem().string().starts_with(p.stem().string());
        });
        ASSERT_NE(picture, aspects.end()) << output << " is named after none of the pictures";
        // Equal digests mean that the picture's encoded packets were carried over as they are, and
        // that the name belongs to the picture inside.
        EXPECT_EQ(testing::packetDigests(output, "v:0"), testing::packetDigests(*picture, "v:0")) << output;
    }
    EXPECT_EQ(written.size(), 3u);
}

}  // namespace
}  // namespace tarvello
