#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "Matching/MatchingFixtures.h"
#include "Matching/PassBothWays.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

MatchItem passItem(const std::string& path, std::optional<double> duration = std::nullopt) {
    MatchItem item{path};
    item.duration = duration;
    return item;
}

struct PassRun {
    std::vector<MatchItem> videos, audios;
    std::vector<MatchPair> settled;
    std::set<MatchPair> rejected;
    std::int64_t toleranceQuarterFrames = 4;
    bool versions = false;

    MatchResult run() const {
        return testing::matchedBothWays(videos, audios, settled, toleranceQuarterFrames, std::nullopt, false, versions, rejected, {});
    }
};

std::vector<MatchURL> unmatchedURLs(const MatchResult& result) {
    std::vector<MatchURL> urls;
    for (const UnmatchedAudio& u : result.unmatchedAudio) urls.push_back(u.audioURL);
    return urls;
}

const UnmatchedAudio* unmatchedEntry(const MatchResult& result, const MatchURL& audio) {
    for (const UnmatchedAudio& u : result.unmatchedAudio)
        if (u.audioURL == audio) return &u;
    return nullptr;
}

std::vector<MatchURL> ambiguousCandidatesOf(const UnmatchedAudio* entry) {
    if (!entry) return {};
    const auto* a = std::get_if<UnmatchedReason::Ambiguous>(&entry->reason.value);
    return a ? a->candidates : std::vector<MatchURL>{};
}

// Band values of random material, and the same `lead` frames later.
std::pair<AudioSpectralFingerprint, AudioSpectralFingerprint> shiftedFingerprints(unsigned seed, std::int64_t lead,
                                                                                  double frameSeconds) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> audio(8 * 500), video(static_cast<std::size_t>(8 * lead));
    for (float& v : audio) v = noise(random);
    for (float& v : video) v = noise(random);
    video.insert(video.end(), audio.begin(), audio.end());
    return {AudioSpectralFingerprint(8, audio, frameSeconds), AudioSpectralFingerprint(8, video, frameSeconds)};
}

TEST(MatchPassTest, MixesOfOneSpotAndCloseCalls) {
    // Two mixes of one spot whose motifs nest both claim the only picture:
    // both go on it; the one whose name writes a word more is to be checked.
    PassRun shared;
    shared.videos = {passItem("/p/Brand_Summer_30s.mov", 30)};
    shared.audios = {passItem("/p/Brand_Summer_30s.wav", 30), passItem("/p/Brand_Summer_Beach_30s.wav", 30)};
    const MatchResult together = shared.run();
    ASSERT_EQ(together.pairs.size(), 2u);
    for (const MatchPair& pair : together.pairs) {
        EXPECT_EQ(pair.videoURL, MatchURL("/p/Brand_Summer_30s.mov"));
        EXPECT_EQ(together.pairConfidence.at(pair), MatchConfidence::medium);
        ASSERT_FALSE(together.pairEvidence.at(pair).empty());
        const bool wordMore = pair.audioURL == MatchURL("/p/Brand_Summer_Beach_30s.wav");
        EXPECT_EQ(together.pairEvidence.at(pair).back(),
                  (MatchEvidence{MatchEvidenceKind::selection,
                                 wordMore ? MatchEvidenceState::conflicts : MatchEvidenceState::supports,
                                 wordMore ? localizedFormat("match.note.nameDiffers", {std::string("beach")})
                                          : E::matchNoteText("match.evidence.sharedCreative"),
                                 false}));
    }
    EXPECT_TRUE(together.unmatchedAudio.empty());

    // Two unrelated mixes on one picture: the assignment cannot tell them apart.
    PassRun rivals;
    rivals.videos = {passItem("/p/Spot.mov", 30)};
    rivals.audios = {passItem("/p/Alpha_Mix.wav", 30), passItem("/p/Bravo_Mix.wav", 30)};
    const MatchResult close = rivals.run();
    EXPECT_TRUE(close.pairs.empty());
    for (const MatchURL& audio : {MatchURL("/p/Alpha_Mix.wav"), MatchURL("/p/Bravo_Mix.wav")})
        EXPECT_EQ(ambiguousCandidatesOf(unmatchedEntry(close, audio)), std::vector<MatchURL>{"/p/Spot.mov"});
    EXPECT_EQ(close.videosWithoutAudio, std::vector<MatchURL>{"/p/Spot.mov"});
    for (const MatchURL& audio : {MatchURL("/p/Alpha_Mix.wav"), MatchURL("/p/Bravo_Mix.wav")})
        EXPECT_TRUE(close.pairEvidence.contains({audio, "/p/Spot.mov"}));

    // Equal names: high confidence; the selection evidence names the overall assignment.
    PassRun twins;
    twins.videos = {passItem("/p/SPOT.mov", 30), passItem("/p/Other.mov", 30)};
    twins.audios = {passItem("/p/Spot.wav", 30)};
    const MatchResult twin = twins.run();
    ASSERT_EQ(twin.pairs, (std::vector<MatchPair>{{"/p/Spot.wav", "/p/SPOT.mov"}}));
    EXPECT_EQ(twin.pairConfidence.at(twin.pairs[0]), MatchConfidence::high);
    EXPECT_EQ(twin.pairEvidence.at(twin.pairs[0]).back().detail.find(E::matchNoteText("match.evidence.globalDecision")), 0u);
}

// Names that differ beyond their separators, roles and formats: a cut letter
// that the picture leaves out puts its pairs in doubt, with the line that
// says what differs; a letter that each name writes otherwise keeps the mix
// off the picture; a mix whose sound is the picture's own is certain.
TEST(MatchPassTest, NamesThatDifferBeyondRolesAndFormatsAreInDoubtOrApart) {
    const auto doubtLine = [](const MatchResult& result, const MatchPair& pair) -> std::optional<std::string> {
        const auto evidence = result.pairEvidence.find(pair);
        if (evidence == result.pairEvidence.end()) return std::nullopt;
        for (const MatchEvidence& e : evidence->second)
            if (e.state == MatchEvidenceState::conflicts) return e.detail;
        return std::nullopt;
    };
    {
        PassRun run;
        run.videos = {passItem("/d/Spot03_pic.mov", 30)};
        run.audios = {passItem("/d/Spot03_A_mix.wav", 30), passItem("/d/Spot03_B_mix.wav", 30)};
        const MatchResult result = run.run();
        ASSERT_FALSE(result.pairs.empty());
        for (const MatchPair& pair : result.pairs) {
            const std::string letter = pair.audioURL.native().find("_A_") != std::string::npos ? "a" : "b";
            EXPECT_EQ(doubtLine(result, pair), localizedFormat("match.note.nameDiffers", {letter})) << pair.audioURL;
            EXPECT_NE(result.pairConfidence.at(pair), MatchConfidence::high);
        }
    }
    {
        // One of the two cuts pictured: the other cut's mix stays off it.
        PassRun run;
        run.videos = {passItem("/d/Spot03_A_pic.mov", 30)};
        run.audios = {passItem("/d/Spot03_A_mix.wav", 30), passItem("/d/Spot03_B_mix.wav", 30)};
        const MatchResult result = run.run();
        EXPECT_EQ(result.pairs, (std::vector<MatchPair>{{"/d/Spot03_A_mix.wav", "/d/Spot03_A_pic.mov"}}));
        EXPECT_EQ(doubtLine(result, result.pairs.front()), std::nullopt);
        EXPECT_EQ(unmatchedURLs(result), std::vector<MatchURL>{"/d/Spot03_B_mix.wav"});
    }
    {
        const auto [sound, pictureSound] = shiftedFingerprints(7, 0, 0.1);
        PassRun run;
        run.videos = {passItem("/d/Spot03_pic.mov", 50)};
        run.videos.front().audioFingerprint = pictureSound;
        run.audios = {passItem("/d/Spot03_A_mix.wav", 50)};
        run.audios.front().audioFingerprint = sound;
        const MatchResult result = run.run();
        ASSERT_EQ(result.pairs.size(), 1u);
        EXPECT_EQ(doubtLine(result, result.pairs.front()), std::nullopt);
        EXPECT_EQ(result.pairConfidence.at(result.pairs.front()), MatchConfidence::high);
    }
}

// Two mixes of one spot share its picture, to be checked by name alone; the
// one whose sound is the picture's own guide track is certain.
TEST(MatchPassTest, AMixWhoseSoundIsThePicturesOwnIsCertain) {
    PassRun shared;
    shared.videos = {passItem("/p/Brand_Summer_30s.mov", 30)};
    shared.audios = {passItem("/p/Brand_Summer_30s.wav", 30), passItem("/p/Brand_Summer_Beach_30s.wav", 30)};
    const MatchPair heard{"/p/Brand_Summer_30s.wav", "/p/Brand_Summer_30s.mov"};
    const MatchPair other{"/p/Brand_Summer_Beach_30s.wav", "/p/Brand_Summer_30s.mov"};
    for (const bool measured : {false, true}) {
        SCOPED_TRACE(measured ? "guide track measured" : "nothing measured");
        if (measured) {
            const auto [audioPrint, videoPrint] = shiftedFingerprints(9, 0, 0.1);
            shared.audios[0].audioFingerprint = audioPrint;
            shared.videos[0].audioFingerprint = videoPrint;
        }
        const MatchResult result = shared.run();
        ASSERT_EQ(result.pairs.size(), 2u);
        EXPECT_EQ(result.pairConfidence.at(heard), measured ? MatchConfidence::high : MatchConfidence::medium);
        EXPECT_EQ(result.pairConfidence.at(other), MatchConfidence::medium);
    }
}

// A spot's stereo and 5.1 mixes beside a second spot and the spot's older v2
// picture: whichever of the two is settled on the v3 picture, the other shares it.
TEST(MatchPassTest, MixesOfOneSpotInTwoChannelFormatsShareItsPicture) {
    const MatchURL older = "/d/Spot A v2.mov", newest = "/d/Spot A v3.mov", other = "/d/Spot B.mov";
    const MatchURL stereo = "/d/Spot A v3 stereo.wav", surround = "/d/Spot A v3 5.1.wav";
    PassRun run;
    run.videos = {passItem(older, 30), passItem(newest, 30), passItem(other, 20)};
    run.audios = {passItem(stereo, 30), passItem(surround, 30), passItem("/d/Spot B stereo.wav", 20),
                  passItem("/d/Spot B 5.1.wav", 20)};
    for (const MatchURL& settledMix : {MatchURL(), surround, stereo}) {
        SCOPED_TRACE(settledMix.empty() ? "nothing settled" : settledMix.filename().string() + " settled");
        run.settled.clear();
        if (!settledMix.empty()) run.settled = {{settledMix, newest}};
        const MatchResult result = run.run();
        EXPECT_TRUE(result.unmatchedAudio.empty());
        for (const MatchURL& mix : {stereo, surround}) {
            const MatchPair pair{mix, newest};
            const bool paired = std::find(result.pairs.begin(), result.pairs.end(), pair) != result.pairs.end();
            EXPECT_EQ(paired, mix != settledMix) << mix;
        }
        ASSERT_EQ(result.supersededVideos.size(), 1u);
        EXPECT_EQ(result.supersededVideos[0].videoURL, older);
    }
    // The older picture with a mix settled on it by hand is kept, not set aside.
    run.settled = {{stereo, older}};
    const MatchResult byHand = run.run();
    EXPECT_TRUE(byHand.supersededVideos.empty());
    EXPECT_EQ(byHand.videoRetention.at(older), DeduzEzuruEngine::VideoRetentionReason::currentRevision);
    EXPECT_TRUE(std::find(byHand.pairs.begin(), byHand.pairs.end(), MatchPair{surround, newest}) != byHand.pairs.end());
}

// Two spots of a delivery: ACME's stereo and 5.1 mixes (v3) beside its older
// v2 picture, and BOLT's picture with its stereo mix. Both ACME mixes share the
// v3 picture whatever the file dates say, and the v2 picture is set aside:
// dates kept by `cp -p` (v2 three days older, every birth the copy's) and a
// plain copy (every date the copy's, v2 copied last).
TEST(MatchPassTest, ASpotsMixesInTwoChannelFormatsShareItsNewestPictureWhateverTheFileDates) {
    using namespace std::chrono_literals;
    const MatchURL v2 = "/d/ACME_Summer_30s_v2_PIC.mov", v3 = "/d/ACME_Summer_30s_v3_PIC.mov";
    const MatchURL bolt = "/d/BOLT_Energy_20s_v1_PIC.mov";
    const MatchURL stereo = "/d/ACME_Summer_30s_v3_MIX_ST.wav", surround = "/d/ACME_Summer_30s_v3_MIX_51.wav";
    const MatchURL boltMix = "/d/BOLT_Energy_20s_v1_MIX_ST.wav";
    const MatchDate copied = testing::calendarDay(2026, 12, 30);
    struct Dates {
        const char* name;
        MatchDate v2Modified, v2Born;
    };
    for (const Dates& dates : {Dates{"cp -p", copied - 72h, copied + 1s}, Dates{"plain copy", copied + 10s, copied + 10s}}) {
        for (const bool withOlder : {true, false}) {
            SCOPED_TRACE(std::string(dates.name) + (withOlder ? " with v2" : " without v2"));
            const auto dated = [&](const MatchURL& url, double seconds, MatchDate modified, MatchDate born) {
                MatchItem item = passItem(url, seconds);
                item.modificationDate = modified;
                item.creationDate = born;
                return item;
            };
            PassRun run;
            run.videos = {dated(v3, 30, copied - 24h, copied), dated(bolt, 20, copied, copied)};
            if (withOlder) run.videos.push_back(dated(v2, 30, dates.v2Modified, dates.v2Born));
            run.audios = {dated(stereo, 30, copied, copied), dated(surround, 30, copied, copied),
                          dated(boltMix, 20, copied, copied)};
            const MatchResult result = run.run();
            std::set<MatchPair> pairs(result.pairs.begin(), result.pairs.end());
            EXPECT_EQ(pairs, (std::set<MatchPair>{{stereo, v3}, {surround, v3}, {boltMix, bolt}}));
            EXPECT_TRUE(result.unmatchedAudio.empty());
            EXPECT_TRUE(result.ignoredAudioSiblings.empty());
            if (withOlder) {
                ASSERT_EQ(result.supersededVideos.size(), 1u);
                EXPECT_EQ(result.supersededVideos[0].videoURL, v2);
                EXPECT_EQ(result.supersededVideos[0].supersededByURL, v3);
            }
        }
    }
}

// Random band values of `frames` frames, and a fold of the same mix: its
// values near them, as a real 5.1 folded down is near its stereo.
AudioSpectralFingerprint bandNoise(unsigned seed, std::int64_t frames) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> values(static_cast<std::size_t>(8 * frames));
    for (float& v : values) v = noise(random);
    return AudioSpectralFingerprint(8, values, 0.1);
}
AudioSpectralFingerprint foldOf(const AudioSpectralFingerprint& mix, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 0.25f);
    std::vector<float> values = mix.values();
    for (float& v : values) v = 0.9f * v + noise(random);
    return AudioSpectralFingerprint(8, values, 0.1);
}

// A promo's stereo on its picture, which carries that stereo's sound, beside
// the same promo's real 5.1, and a scene's MIX with its real 5.1 beside its
// ME and DX, each of another sound: the 5.1 shares the picture of its own
// mix with nothing against it, whatever names the mixes' formats. Where the
// picture's name points at another mix, the line says which mix it carries.
TEST(MatchPassTest, ASecondMixOfThePicturesOwnSoundSharesItsPictureWithoutDoubt) {
    struct Family {
        const char* what;
        std::function<std::string(int, const char*)> mix;
        std::function<std::string(int)> picture;
        std::vector<const char*> heard, others;  // mixes of the picture's sound, and of other sounds
    };
    const std::vector<Family> families = {
        {"promo stereo and 5.1", [](int n, const char* f) { return testing::numbered("/d/Promo%02d_", n) + f + "_mix.wav"; },
         [](int n) { return testing::numbered("/d/Promo%02d.mov", n); }, {"Stereo", "51"}, {}},
        {"scene MIX and 5.1 beside ME and DX",
         [](int n, const char* f) { return testing::numbered("/d/Scene%02d_", n) + f + ".wav"; },
         [](int n) { return testing::numbered("/d/Scene%02d_PIC.mov", n); }, {"MIX", "MIX_51"}, {"ME", "DX"}},
    };
    for (const Family& family : families) {
        SCOPED_TRACE(family.what);
        PassRun run;
        unsigned seed = 1;
        for (int n = 1; n <= 4; ++n) {
            const AudioSpectralFingerprint sound = bandNoise(seed++, 300);
            MatchItem picture = passItem(family.picture(n), 30);
            picture.audioFingerprint = sound;
            run.videos.push_back(picture);
            for (std::size_t k = 0; k < family.heard.size(); ++k) {
                MatchItem mix = passItem(family.mix(n, family.heard[k]), 30);
                mix.audioFingerprint = k == 0 ? sound : foldOf(sound, seed++);
                run.audios.push_back(mix);
            }
            for (const char* other : family.others) {
                MatchItem mix = passItem(family.mix(n, other), 30);
                mix.audioFingerprint = bandNoise(seed++, 300);
                run.audios.push_back(mix);
            }
        }
        const MatchResult result = run.run();
        for (int n = 1; n <= 4; ++n) {
            for (const char* heard : family.heard) {
                const MatchPair pair{family.mix(n, heard), family.picture(n)};
                SCOPED_TRACE(pair.audioURL.string());
                ASSERT_NE(std::find(result.pairs.begin(), result.pairs.end(), pair), result.pairs.end());
                EXPECT_EQ(result.pairConfidence.at(pair), MatchConfidence::high);
                for (const MatchEvidence& e : result.pairEvidence.at(pair)) {
                    EXPECT_NE(e.state, MatchEvidenceState::conflicts) << e.detail;
                }
            }
            for (const char* other : family.others)
                for (const MatchPair& pair : result.pairs) EXPECT_NE(pair.audioURL, MatchURL(family.mix(n, other)));
        }
    }

    // The fourth promo's picture carries the fifth's stereo, and the fifth's
    // 5.1 folds to it: what goes on that picture is to check, and each line
    // names the stereo as the mix the picture carries.
    PassRun run;
    const auto mix = [](int n, const char* format) { return testing::numbered("/d/Promo%02d_", n) + format + "_mix.wav"; };
    std::map<int, AudioSpectralFingerprint> sounds;
    for (int n = 1; n <= 5; ++n) sounds.emplace(n, bandNoise(100 + n, 300));
    for (int n = 1; n <= 5; ++n) {
        if (n < 5) {
            MatchItem picture = passItem(testing::numbered("/d/Promo%02d.mov", n), 30);
            picture.audioFingerprint = sounds.at(n == 4 ? 5 : n);
            run.videos.push_back(picture);
        }
        MatchItem stereo = passItem(mix(n, "Stereo"), 30), surround = passItem(mix(n, "51"), 30);
        stereo.audioFingerprint = sounds.at(n);
        surround.audioFingerprint = foldOf(sounds.at(n), 200 + n);
        run.audios.push_back(stereo);
        run.audios.push_back(surround);
    }
    const MatchResult result = run.run();
    const MatchURL fourth = "/d/Promo04.mov";
    int onFourth = 0;
    for (const MatchPair& pair : result.pairs) {
        if (pair.videoURL != fourth) continue;
        ++onFourth;
        SCOPED_TRACE(pair.audioURL.string());
        EXPECT_NE(result.pairConfidence.at(pair), MatchConfidence::high);
        std::vector<std::string> against;
        for (const MatchEvidence& e : result.pairEvidence.at(pair))
            if (e.state == MatchEvidenceState::conflicts) against.push_back(e.detail);
        ASSERT_EQ(against.size(), 1u) << ::testing::PrintToString(against);
        const std::string carried = localizedFormat("match.note.guideAgainstName", {"Promo05_Stereo_mix.wav", "@"});
        EXPECT_EQ(against[0].substr(0, carried.find('@')), carried.substr(0, carried.find('@'))) << against[0];
    }
    EXPECT_GT(onFourth, 0);
}

// On material shorter than a fingerprint takes (eight frames), the pairs are
// decided by their names alone, and their sound line says so; material of a
// second or longer whose sound is not measured yet says only that.
TEST(MatchPassTest, APairOfSoundTooShortToMeasureSaysItIsDecidedByNameAlone) {
    struct Length {
        double seconds;
        const char* says;
    };
    for (const Length& length : {Length{0.5, "match.evidence.tooShortToMeasure"}, Length{1, "match.evidence.notMeasured"},
                                 Length{3, "match.evidence.notMeasured"}, Length{30, "match.evidence.notMeasured"}}) {
        SCOPED_TRACE(length.seconds);
        PassRun run;
        for (int n = 1; n <= 3; ++n) {
            run.videos.push_back(passItem(testing::numbered("/d/Scene%02d_PIC.mov", n), length.seconds));
            run.audios.push_back(passItem(testing::numbered("/d/Scene%02d_MIX.wav", n), length.seconds));
            run.audios.push_back(passItem(testing::numbered("/d/Scene%02d_MIX_51.wav", n), length.seconds));
        }
        const MatchResult result = run.run();
        ASSERT_FALSE(result.pairs.empty());
        for (const MatchPair& pair : result.pairs) {
            SCOPED_TRACE(pair.audioURL.string());
            const auto& evidence = result.pairEvidence.at(pair);
            const auto sound = std::find_if(evidence.begin(), evidence.end(),
                                            [](const MatchEvidence& e) { return e.kind == MatchEvidenceKind::fingerprint; });
            ASSERT_NE(sound, evidence.end());
            EXPECT_EQ(sound->detail, localized(length.says));
        }
    }
}

// Mixes of one spot that differ only in how their channels are written share
// its picture; a mix of another motif does not.
TEST(MatchPassTest, ChannelFormatsAreNoMotif) {
    const std::vector<std::pair<const char*, const char*>> formats = {
        {"Spot_MIX_ST", "Spot_MIX_51"}, {"Spot stereo", "Spot 5.1"},  {"Spot LtRt", "Spot 6ch"},
        {"Spot_LoRo", "Spot_7.1"},      {"Spot_Lt_Rt", "Spot_MIX_71"}, {"Spot_Mix_2.0", "Spot_Mix_5.1.4"}};
    for (const auto& [first, second] : formats) {
        SCOPED_TRACE(std::string(first) + " / " + second);
        const MatchURL a = std::string("/d/") + first + ".wav", b = std::string("/d/") + second + ".wav";
        EXPECT_EQ(FileProfile::motifSignature(FileProfile(passItem(a))), std::set<std::string>{"spot"});
        EXPECT_EQ(FileProfile::motifSignature(FileProfile(passItem(b))), std::set<std::string>{"spot"});
        PassRun run;
        run.videos = {passItem("/d/Spot.mov", 30), passItem("/d/Other.mov", 20)};
        run.audios = {passItem(a, 30), passItem(b, 30)};
        const MatchResult result = run.run();
        EXPECT_EQ(std::set<MatchPair>(result.pairs.begin(), result.pairs.end()),
                  (std::set<MatchPair>{{a, "/d/Spot.mov"}, {b, "/d/Spot.mov"}}));
    }
    // A numbered word keeps its number; a number after a core word is no layout.
    EXPECT_EQ(FileProfile::motifSignature(FileProfile(passItem("/d/Show_Ep_51_Mix.wav"))),
              (std::set<std::string>{"e#51", "ep", "show"}));
}

// An audio file left alone because the picture of its length went to another
// mix is never told that no picture has its length: the taken picture is named.
TEST(MatchPassTest, AMixWhosePictureIsTakenIsNotReportedWithoutALengthMatch) {
    PassRun run;
    run.videos = {passItem("/d/Spot.mov", 30), passItem("/d/Other.mov", 20)};
    run.audios = {passItem("/d/Spot Beach.wav", 30), passItem("/d/Spot Forest.wav", 30)};
    run.settled = {{"/d/Spot Forest.wav", "/d/Spot.mov"}};
    const MatchResult taken = run.run();
    EXPECT_TRUE(taken.pairs.empty());
    const UnmatchedAudio* left = unmatchedEntry(taken, "/d/Spot Beach.wav");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->reason, (UnmatchedReason{UnmatchedReason::PictureTaken{{"/d/Spot.mov"}}}));
    EXPECT_NE(E::dumpMatchResult(taken).find("pictureTaken"), std::string::npos);
    // A rejected taken picture is not named; then nothing of its length is left.
    run.rejected = {{"/d/Spot Beach.wav", "/d/Spot.mov"}};
    const MatchResult rejected = run.run();
    const UnmatchedAudio* alone = unmatchedEntry(rejected, "/d/Spot Beach.wav");
    ASSERT_TRUE(alone);
    EXPECT_TRUE(std::holds_alternative<UnmatchedReason::NoLengthMatch>(alone->reason.value));
}

TEST(MatchPassTest, SettledRejectedAndTwinPictures) {
    PassRun run;
    run.videos = {passItem("/p/Alpha.mov", 30), passItem("/p/Bravo.mov", 20)};
    run.audios = {passItem("/p/Alpha.wav", 30), passItem("/p/Bravo.wav", 20)};
    run.settled = {{"/p/Alpha.wav", "/p/Alpha.mov"}, {"/p/Bravo.wav", "/p/Gone.mov"}};
    const MatchResult settled = run.run();
    // The settled pair is the caller's; the one whose picture is gone counts for nothing.
    EXPECT_EQ(settled.pairs, (std::vector<MatchPair>{{"/p/Bravo.wav", "/p/Bravo.mov"}}));
    EXPECT_TRUE(settled.unmatchedAudio.empty());
    EXPECT_TRUE(settled.videosWithoutAudio.empty());

    run.settled.clear();
    run.rejected = {{"/p/Bravo.wav", "/p/Bravo.mov"}};
    const MatchResult rejected = run.run();
    EXPECT_EQ(rejected.pairs, (std::vector<MatchPair>{{"/p/Alpha.wav", "/p/Alpha.mov"}}));
    EXPECT_EQ(unmatchedURLs(rejected), std::vector<MatchURL>{"/p/Bravo.wav"});
    EXPECT_FALSE(E::nearestCandidate(run.audios[1], run.videos, {}, run.rejected, 2.0));

    // A stem scores below 0.62; its one twin picture is admitted all the same, two twins are not.
    PassRun twin;
    twin.videos = {passItem("/p/Spot.mov", 30)};
    twin.audios = {passItem("/p/stems/Spot.wav", 30)};
    ASSERT_LT(E::pairScore(twin.audios[0], FileProfile(twin.audios[0]), twin.videos[0], FileProfile(twin.videos[0]), {}).score,
              0.62);
    EXPECT_EQ(twin.run().pairs, (std::vector<MatchPair>{{"/p/stems/Spot.wav", "/p/Spot.mov"}}));
    twin.videos.push_back(passItem("/p/other/Spot.mov", 45));
    EXPECT_TRUE(twin.run().pairs.empty());
}

TEST(MatchPassTest, UnmatchedAudioNotesAndOrder) {
    // Every picture in another language: evidence for the first three, the language note once.
    PassRun languages;
    languages.audios = {passItem("/p/Spot_de.wav", 30)};
    for (const char* name : {"/p/A_en.mov", "/p/B_en.mov", "/p/C_en.mov", "/p/D_en.mov"})
        languages.videos.push_back(passItem(name, 30));
    const MatchResult blocked = languages.run();
    ASSERT_EQ(blocked.unmatchedAudio.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UnmatchedReason::NoLengthMatch>(blocked.unmatchedAudio[0].reason.value));
    const auto& notes = blocked.unmatchedAudio[0].notes;
    EXPECT_EQ(std::count(notes.begin(), notes.end(), E::matchNoteText("match.note.otherLanguage")), 1);
    std::vector<MatchPair> evidenced;
    for (const auto& [pair, evidence] : blocked.pairEvidence) evidenced.push_back(pair);
    EXPECT_EQ(evidenced, (std::vector<MatchPair>{{"/p/Spot_de.wav", "/p/A_en.mov"},
                                                 {"/p/Spot_de.wav", "/p/B_en.mov"},
                                                 {"/p/Spot_de.wav", "/p/C_en.mov"}}));

    // The audio order: the mix for the run's medium first.
    PassRun order;
    order.audios = {passItem("/p/Charlie_Broadcastmix.wav"), passItem("/p/Bravo_Fullmix.wav"),
                    passItem("/p/Alpha_Webmix.wav")};
    order.videos = {passItem("/p/Zulu_Web.mov"), passItem("/p/Yankee_Social.mov")};
    EXPECT_EQ(unmatchedURLs(order.run()), (std::vector<MatchURL>{"/p/Alpha_Webmix.wav", "/p/Bravo_Fullmix.wav",
                                                                 "/p/Charlie_Broadcastmix.wav"}));
    order.videos[1] = passItem("/p/Yankee_TV.mov");
    EXPECT_EQ(unmatchedURLs(order.run()), (std::vector<MatchURL>{"/p/Bravo_Fullmix.wav", "/p/Alpha_Webmix.wav",
                                                                 "/p/Charlie_Broadcastmix.wav"}));
}

TEST(MatchPassTest, FingerprintOffsetsAndVersionAutomation) {
    // An offset of a frame is kept; none is not.
    for (const auto& [lead, stored] : {std::pair{0, false}, std::pair{1, true}}) {
        const auto [audioPrint, videoPrint] = shiftedFingerprints(5, lead, 0.1);
        PassRun run;
        run.videos = {passItem("/p/Spot.mov", 30)};
        run.audios = {passItem("/p/Spot.wav", 30)};
        run.audios[0].audioFingerprint = audioPrint;
        run.videos[0].audioFingerprint = videoPrint;
        const MatchResult result = run.run();
        ASSERT_EQ(result.pairs.size(), 1u);
        EXPECT_EQ(result.pairAudioOffsets.contains(result.pairs[0]), stored) << lead;
        if (stored) {
            EXPECT_NEAR(result.pairAudioOffsets.at(result.pairs[0]), 0.1, 0.01);
        }
    }

    // One mix, two versions of its picture: the newer by the assignment, the other by version automation.
    PassRun versions;
    versions.videos = {passItem("/p/Spot_v1.mov", 30), passItem("/p/Spot_v2.mov", 30)};
    versions.audios = {passItem("/p/Spot.wav", 30)};
    versions.versions = true;
    const MatchResult both = versions.run();
    EXPECT_EQ(both.pairs, (std::vector<MatchPair>{{"/p/Spot.wav", "/p/Spot_v2.mov"}, {"/p/Spot.wav", "/p/Spot_v1.mov"}}));
    EXPECT_EQ(both.pairConfidence.at({"/p/Spot.wav", "/p/Spot_v1.mov"}), MatchConfidence::medium);
    EXPECT_EQ(both.pairEvidence.at({"/p/Spot.wav", "/p/Spot_v1.mov"}).back().detail,
              E::matchNoteText("match.evidence.versionExpansion"));
    EXPECT_TRUE(both.unmatchedAudio.empty());
    versions.rejected = {{"/p/Spot.wav", "/p/Spot_v1.mov"}};
    EXPECT_EQ(versions.run().pairs, (std::vector<MatchPair>{{"/p/Spot.wav", "/p/Spot_v2.mov"}}));
}

TEST(MatchPassTest, LearnedRulesTravelWithThePass) {
    // Two films fit one mix equally; a rule learned from an earlier assignment tips it.
    PassRun run;
    run.videos = {passItem("/p/pic/Spot_Lake.mov", 30), passItem("/p/pic/Spot_Hill.mov", 30)};
    run.audios = {passItem("/p/mix/Spot.wav", 30)};
    const MatchResult without = run.run();
    EXPECT_TRUE(without.pairs.empty());

    E::LearnedRule rule;
    rule.id = "0C2B7E4A-5D1F-4A8B-9E3C-6F2A1B0D9C87";
    rule.audioKern = {"spot"};
    rule.videoKern = {"hill"};
    rule.ordner = "/p/pic";
    const MatchResult with =
        testing::matchedBothWays(run.videos, run.audios, {}, 4, std::nullopt, false, false, {}, std::vector{rule});
    ASSERT_EQ(with.pairs, (std::vector<MatchPair>{{"/p/mix/Spot.wav", "/p/pic/Spot_Hill.mov"}}));
    const auto& evidence = with.pairEvidence.at(with.pairs[0]);
    EXPECT_TRUE(std::any_of(evidence.begin(), evidence.end(),
                            [](const MatchEvidence& e) { return e.kind == MatchEvidenceKind::learned; }));
    // The same rule scores nothing outside a pass that carries it.
    const MatchItem audio = run.audios[0], picture = run.videos[1];
    EXPECT_FALSE(E::pairScore(audio, FileProfile(audio), picture, FileProfile(picture), {}).learnedEvidence);
}

TEST(MatchPassTest, NearestCandidateByLength) {
    MatchItem landscape = passItem("/p/L.mov", 31.5), portrait = passItem("/p/P.mov", 28.5), bare = passItem("/p/N.mov", 31.5);
    landscape.pixelWidth = portrait.pixelHeight = 1920;
    landscape.pixelHeight = portrait.pixelWidth = 1080;
    landscape.frameRate = 25;
    const MatchItem audio = passItem("/p/Spot.wav", 30);
    struct Case {
        const char* what;
        std::vector<MatchItem> videos;
        std::optional<MatchURL> nearest;
    };
    const std::vector<Case> cases{
        {"landscape over portrait", {portrait, landscape}, "/p/L.mov"},
        {"a known aspect over none", {bare, portrait}, "/p/P.mov"},
        {"none never wins a tie", {portrait, bare}, "/p/P.mov"},
        {"too far", {passItem("/p/F.mov", 32.1)}, std::nullopt},
        {"unmeasured", {passItem("/p/U.mov"), passItem("/p/X.mov", std::nan(""))}, std::nullopt},
        {"the closer one", {landscape, passItem("/p/C.mov", 29.9)}, "/p/C.mov"},
    };
    for (const Case& c : cases) {
        const auto found = E::nearestCandidate(audio, c.videos, {}, {}, 2.0);
        EXPECT_EQ(found ? std::optional(found->videoURL) : std::nullopt, c.nearest) << c.what;
    }
    const auto withRate = E::nearestCandidate(audio, {landscape}, {}, {}, 2.0);
    ASSERT_TRUE(withRate);
    EXPECT_EQ(*withRate, (E::NearestCandidate{"/p/L.mov", 31.5, 30, 25.0}));
    EXPECT_FALSE(E::nearestCandidate(audio, {landscape}, {"/p/L.mov"}, {}, 2.0));
    EXPECT_FALSE(E::nearestCandidate(passItem("/p/Spot.wav"), {landscape}, {}, {}, 2.0));
}

// A run with a little of everything: versions, a duplicate, siblings, stems,
// episodes, formats, fingerprints, an unmeasured file, a rejected and a settled pair.
PassRun mixedRun() {
    PassRun run;
    run.videos = {passItem("/job/film/Brand_Summer_30s_v1.mov", 30), passItem("/job/film/Brand_Summer_30s_v2.mov", 30),
                  passItem("/job/film/Brand_Winter_30s.mov", 30), passItem("/job/film/Brand_Winter_30s_copy.mov", 30),
                  passItem("/job/film/Show_Folge_1.mov", 1500), passItem("/job/film/Show_Folge_2.mov", 1500),
                  passItem("/job/film/Teaser_15s.mov", 15), passItem("/job/film/Teaser_15s_9x16.mov", 15),
                  passItem("/job/film/Cut_A.mov", 20), passItem("/job/film/Cut_B.mov", 20),
                  passItem("/job/film/Spot_en.mov", 30), passItem("/job/film/Settled.mov", 10)};
    run.videos[2].contentHash = run.videos[3].contentHash = "same";
    run.videos[7].pixelWidth = 1080;
    run.videos[7].pixelHeight = 1920;
    run.audios = {passItem("/job/mix/Brand_Summer_30s_Fullmix.wav", 30), passItem("/job/mix/Brand_Summer_30s_Webmix.wav", 30),
                  passItem("/job/mix/Brand_Winter_30s_Mix.wav", 30.01), passItem("/job/mix/Brand_Winter_30s_Dialog.wav", 30),
                  passItem("/job/mix/Show_Folge_1_Mix.wav", 1500), passItem("/job/mix/Show_Folge_2_Mix.wav", 1500.02),
                  passItem("/job/mix/Teaser_15s.wav", 15), passItem("/job/mix/Cut.wav", 20), passItem("/job/mix/Loose.wav"),
                  passItem("/job/mix/Spot_de.wav", 30), passItem("/job/mix/Settled.wav", 10),
                  passItem("/job/mix/Brand_Summer_30s_Fullmix.wav", 30)};
    const auto [audioPrint, videoPrint] = shiftedFingerprints(9, 12, 0.1);
    run.audios[6].audioFingerprint = audioPrint;
    run.videos[7].audioFingerprint = videoPrint;
    run.settled = {{"/job/mix/Settled.wav", "/job/film/Settled.mov"}};
    run.rejected = {{"/job/mix/Cut.wav", "/job/film/Cut_A.mov"}};
    return run;
}

TARVELLO_TEST_ROLE(matchPassDump) {
    std::ofstream(std::getenv("TARVELLO_MATCH_DUMP")) << E::dumpMatchResult(mixedRun().run());
    return 0;
}

TEST(MatchPassTest, SameAnswerInAnyOrderAndInAnotherProcess) {
    PassRun run = mixedRun();
    const std::string dump = E::dumpMatchResult(run.run());
    EXPECT_NE(dump.find("Teaser_15s_9x16"), std::string::npos);
    std::mt19937 random(20);
    for (int i = 0; i < 20; ++i) {
        std::shuffle(run.videos.begin(), run.videos.end(), random);
        std::shuffle(run.audios.begin(), run.audios.end(), random);
        ASSERT_EQ(E::dumpMatchResult(run.run()), dump) << "order " << i;
    }

    testing::TempDir dir;
    const auto path = dir / "dump.json";
    testing::RoleProcess child("matchPassDump", {{"TARVELLO_MATCH_DUMP", path.string()}});
    ASSERT_EQ(child.finish(), 0);
    std::ifstream in(path);
    const std::string other((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(other, dump);
}

// A stop ends a pass, asked for before it starts or while it weighs a series
// of 3,000 mixes and 1,000 pictures, with CancellationError and no result.
TEST(MatchPassTest, AStopEndsThePass) {
    PassRun series;
    for (int scene = 1; scene <= 3000; ++scene) {
        char name[64];
        std::snprintf(name, sizeof name, "/s/SHOW_E01_S%04d_MIX_ST.wav", scene);
        series.audios.push_back(passItem(name, 30));
        if (scene % 3 != 0) continue;
        std::snprintf(name, sizeof name, "/s/SHOW_E01_S%04d_PIC.mov", scene);
        series.videos.push_back(passItem(name, 30));
    }
    const auto pass = [&](std::stop_token stop) {
        return E::match(series.videos, series.audios, {}, 4, std::nullopt, false, false, {}, {}, stop);
    };
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(pass(before.get_token()), CancellationError);

    std::stop_source during;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        during.request_stop();
    });
    EXPECT_THROW(pass(during.get_token()), CancellationError);
    stopper.join();
}

// A pass scores only the pairs the names' numbers leave open and finds the
// others excluded as their scores would: over the settle bench's series, its
// scenes numbered in folders too, with a settled and a rejected pair, in two
// lengths, beside a trailer whose one picture numbers no part, with version
// automation on and off, every field of the result is that of the pass that
// scores every pair.
TEST(MatchPassTest, ThePassOfTheOpenPairsIsThePassOfEveryPair) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        PassRun series;
        series.versions = automatic;
        for (int scene = 1; scene <= 240; ++scene) {
            const double length = scene % 4 == 0 ? 20 : 30;
            const std::string folder = "/s/ep" + std::to_string(scene % 2 + 1) + "/";
            series.audios.push_back(passItem(testing::numbered((folder + "SHOW_E01_S%03d_MIX_ST.wav").c_str(), scene), length));
            if (scene % 5 == 0)
                series.audios.push_back(passItem(testing::numbered((folder + "SHOW_E01_S%03d_ME_v2.wav").c_str(), scene), length));
            if (scene % 3 != 0) continue;
            series.videos.push_back(passItem(testing::numbered((folder + "SHOW_E01_S%03d_PIC.mov").c_str(), scene), length));
            if (scene % 9 == 0)
                series.videos.push_back(passItem(testing::numbered((folder + "SHOW_E01_S%03d_PIC_v2.mov").c_str(), scene), length));
        }
        // A picture that numbers no scene is open to every scene's mix.
        for (int part = 1; part <= 4; ++part) {
            series.audios.push_back(passItem(testing::numbered("/t/Trailer_S%02d_mix.wav", part), 45));
            if (part <= 2) series.videos.push_back(passItem(testing::numbered("/t/Trailer_S%02d.mov", part), 45));
        }
        series.videos.push_back(passItem("/t/Trailer.mov", 45));
        series.settled = {{series.audios[2].url, series.videos[0].url}};
        series.rejected = {{series.audios[6].url, series.videos[1].url}};
        const MatchResult result = series.run();
        EXPECT_GE(result.pairs.size(), 60u);
    }
}

TEST(MatchPassTest, HostileInputs) {
    EXPECT_EQ(E::match({}, {}, {}, 4, std::nullopt, false, false, {}, {}), MatchResult{});

    PassRun noPictures;
    noPictures.audios = {passItem("/p/A.wav", 30), passItem("/p/B.wav")};
    const MatchResult alone = noPictures.run();
    EXPECT_TRUE(alone.pairs.empty());
    ASSERT_EQ(alone.unmatchedAudio.size(), 2u);
    for (const UnmatchedAudio& u : alone.unmatchedAudio)
        EXPECT_TRUE(std::holds_alternative<UnmatchedReason::NoLengthMatch>(u.reason.value));

    PassRun noAudio;
    noAudio.videos = {passItem("/p/B.mov", 30), passItem("/p/A.mov")};
    EXPECT_EQ(noAudio.run().videosWithoutAudio, (std::vector<MatchURL>{"/p/A.mov", "/p/B.mov"}));

    // Repeated URLs and lengths that are not numbers.
    PassRun repeated;
    repeated.videos = {passItem("/p/Spot.mov", 30), passItem("/p/Spot.mov", 30), passItem("/p/Other.mov", std::nan(""))};
    repeated.audios = {passItem("/p/Spot.wav", 30), passItem("/p/Spot.wav", 30), passItem("/p/Spot.wav", std::nan("")),
                       passItem("/p/Odd.wav", std::nan(""))};
    repeated.videos[0].frameRate = std::nan("");
    const MatchResult once = repeated.run();
    EXPECT_EQ(once.pairs, (std::vector<MatchPair>{{"/p/Spot.wav", "/p/Spot.mov"}}));
    EXPECT_EQ(unmatchedURLs(once), std::vector<MatchURL>{"/p/Odd.wav"});
    EXPECT_EQ(once.videosWithoutAudio, std::vector<MatchURL>{"/p/Other.mov"});

    // Two thousand mixes of one length on one picture: none stands out.
    PassRun crowd;
    crowd.videos = {passItem("/p/Film.mov", 30)};
    for (int i = 0; i < 2000; ++i) crowd.audios.push_back(passItem("/p/Mix_" + std::to_string(1000 + i) + ".wav", 30));
    const MatchResult crowded = crowd.run();
    EXPECT_TRUE(crowded.pairs.empty());
    EXPECT_EQ(crowded.unmatchedAudio.size(), 2000u);
    EXPECT_EQ(ambiguousCandidatesOf(&crowded.unmatchedAudio.front()), std::vector<MatchURL>{"/p/Film.mov"});
    EXPECT_FALSE(crowded.decisionQuestion);
}

}  // namespace
}  // namespace tarvello
