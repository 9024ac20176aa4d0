#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numbers>
#include <random>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Tarvello/Media/Export/AudioSignatures.h"
#include "Matching/GuideSounds.h"
#include "Matching/MatchingFixtures.h"
#include "Matching/PassBothWays.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
namespace guide_tracks {

namespace E = DeduzEzuruEngine;
namespace fs = std::filesystem;

using Sounds = testing::GuideSounds;
using testing::measuredDelivery;
constexpr double soundSeconds = testing::guideSoundSeconds;

using testing::numbered;
using testing::inScript;

struct Naming {
    const char* what;
    std::function<std::string(int, bool mix)> name;
};

const std::vector<Naming>& namings() {
    static const std::vector<Naming> table = {
        {"scene", [](int n, bool mix) { return numbered("SHOW_E01_S%03d_", n) + (mix ? "MIX_ST.wav" : "PIC.mov"); }},
        {"reel and cue",
         [](int n, bool mix) {
             return numbered("FILM_%d", (n - 1) / 8 + 1) + numbered("M%02d_", (n - 1) % 8 + 1) + (mix ? "mix.wav" : "pic.mov");
         }},
        {"spot and length", [](int n, bool mix) { return numbered("ACME_Spot%d_30s_", n) + (mix ? "MIX.wav" : "PIC.mov"); }},
        {"German role words", [](int n, bool mix) { return numbered("Szene_%d_", n) + (mix ? "Mischung.wav" : "Bild.mov"); }},
    };
    return table;
}

// A day of 2026 for each number, written by `pattern` from the day, month and year.
std::string dated(const char* pattern, int n, bool yearFirst) {
    const int day = (n - 1) % 28 + 1, month = (n - 1) / 28 + 1;
    char text[64];
    if (yearFirst) std::snprintf(text, sizeof text, pattern, 2026, month, day);
    else std::snprintf(text, sizeof text, pattern, day, month, 2026);
    return text;
}

// Namings whose numbers the name rules read another way on either side, or
// not at all: only the pictures' own sound tells the pairs.
const std::vector<Naming>& otherwiseWrittenNamings() {
    static const std::vector<Naming> table = {
        {"drop-frame timecode",
         [](int n, bool mix) { return numbered("Doc_01;%02d;", n / 60) + numbered("%02d;21_", n % 60) + (mix ? "mix.wav" : "pic.mov"); }},
        {"episode forms",
         [](int n, bool mix) { return mix ? numbered("Harbour_S01E%02d_mix.wav", n) : numbered("Harbour_1x%02d.mov", n); }},
        {"full-width digits",
         [](int n, bool mix) {
             return mix ? numbered("\u30B7\u30FC\u30F3%02d_mix.wav", n)
                        : "\u30B7\u30FC\u30F3" + inScript(numbered("%02d", n), U'\uFF10') + "_\u6620\u50CF.mov";
         }},
        {"Devanagari digits",
         [](int n, bool mix) { return "Scene_" + (mix ? numbered("%02d", n) : inScript(numbered("%02d", n), U'\u0966')) + (mix ? "_mix.wav" : "_pic.mov"); }},
        {"date year first against day first",
         [](int n, bool mix) { return mix ? dated("News_%04d-%02d-%02d_mix.wav", n, true) : dated("News_%02d.%02d.%04d_pic.mov", n, false); }},
        {"date written together against dashes",
         [](int n, bool mix) { return mix ? dated("News_%04d%02d%02d_mix.wav", n, true) : dated("News_%04d-%02d-%02d_pic.mov", n, true); }},
        {"start timecode against a range",
         [](int n, bool mix) {
             const std::string start = numbered("Gala_10_%02d_", n / 60) + numbered("%02d_00", n % 60);
             return mix ? start + "_mix.wav" : start + numbered("-10_%02d_", n / 60) + numbered("%02d_20_pic.mov", n % 60);
         }},
        {"start timecode against a range written with dashes",
         [](int n, bool mix) {
             const std::string start = numbered("Promo_10-%02d-", n / 60) + numbered("%02d-00", n % 60);
             const int end = n + 30;
             return mix ? start + "_mix.wav" : start + numbered("_10-%02d-", end / 60) + numbered("%02d-00_pic.mov", end % 60);
         }},
    };
    return table;
}

struct Delivery {
    std::vector<MatchItem> videos, audios;
    MatchResult result;
};

Delivery matched(const Naming& naming, int count, const Sounds& sounds) {
    Delivery delivery;
    const auto item = [](std::string name, const std::optional<AudioSpectralFingerprint>& sound) {
        MatchItem file{"/delivery/" + name};
        file.duration = soundSeconds;
        file.frameRate = 25;
        file.audioFingerprint = sound;
        return file;
    };
    for (int n = 1; n <= count; ++n) {
        const auto mix = sounds.mixes.find(n);
        delivery.audios.push_back(item(naming.name(n, true), mix == sounds.mixes.end() ? std::nullopt : std::optional(mix->second)));
        if (n % 3 != 0) continue;
        const auto picture = sounds.pictures.find(n);
        delivery.videos.push_back(
            item(naming.name(n, false), picture == sounds.pictures.end() ? std::nullopt : std::optional(picture->second)));
    }
    delivery.result = testing::matchedBothWays(delivery.videos, delivery.audios, {}, 0, std::nullopt, false, false, {}, {});
    return delivery;
}

std::map<MatchURL, MatchURL> placedOn(const MatchResult& result) {
    std::map<MatchURL, MatchURL> placed;
    for (const MatchPair& pair : result.pairs) placed[pair.audioURL] = pair.videoURL;
    return placed;
}

const MatchEvidence* evidenceOf(const MatchResult& result, const MatchPair& pair, MatchEvidenceKind kind) {
    const auto found = result.pairEvidence.find(pair);
    if (found == result.pairEvidence.end()) return nullptr;
    for (const MatchEvidence& e : found->second)
        if (e.kind == kind) return &e;
    return nullptr;
}

// Every picture but the sixth has its own mix, certain.
void expectEveryOtherPictureCertain(const Naming& naming, int count, const Delivery& delivery) {
    const auto placed = placedOn(delivery.result);
    for (int n = 3; n <= count; n += 3) {
        if (n == 6) continue;
        const MatchPair pair{"/delivery/" + naming.name(n, true), "/delivery/" + naming.name(n, false)};
        EXPECT_EQ(placed.contains(pair.audioURL) ? placed.at(pair.audioURL) : MatchURL{}, pair.videoURL);
        const auto confidence = delivery.result.pairConfidence.find(pair);
        EXPECT_TRUE(confidence != delivery.result.pairConfidence.end() && confidence->second == MatchConfidence::high)
            << pair.audioURL;
    }
}

// Each picture carries its own mix: every mix is on its picture, certain, and
// the picture's sound is what says so.
void expectEachPictureCertainByItsSound(const std::vector<Naming>& table) {
    for (const int count : {10, 100}) {
        const Sounds& sounds = measuredDelivery(count);
        for (const Naming& naming : table) {
            SCOPED_TRACE(std::string(naming.what) + " at " + std::to_string(count));
            const Delivery delivery = matched(naming, count, sounds);
            const auto placed = placedOn(delivery.result);
            for (int n = 1; n <= count; ++n) {
                const MatchURL mix = "/delivery/" + naming.name(n, true);
                if (n % 3 != 0) {
                    EXPECT_FALSE(placed.contains(mix)) << mix << " on " << placed.at(mix);
                    continue;
                }
                const MatchPair pair{mix, "/delivery/" + naming.name(n, false)};
                EXPECT_EQ(placed.contains(mix) ? placed.at(mix) : MatchURL{}, pair.videoURL) << mix;
                if (!placed.contains(mix) || placed.at(mix) != pair.videoURL) continue;
                EXPECT_EQ(delivery.result.pairConfidence.at(pair), MatchConfidence::high) << mix;
                const MatchEvidence* sound = evidenceOf(delivery.result, pair, MatchEvidenceKind::fingerprint);
                ASSERT_NE(sound, nullptr);
                EXPECT_EQ(sound->state, MatchEvidenceState::supports) << sound->detail;
            }
            EXPECT_TRUE(delivery.result.supersededVideos.empty());
        }
    }
}

TEST(GuideTrackTest, APictureCarryingItsOwnMixIsCertainByItsSound) { expectEachPictureCertainByItsSound(namings()); }

// Names whose numbers no rule reads alike, or reads as versions of one
// picture: the sound of each picture still puts its own mix on it.
TEST(GuideTrackTest, ThePictureSoundDecidesWhereNameRulesReadNumbersOtherwise) {
    expectEachPictureCertainByItsSound(otherwiseWrittenNamings());
}

// Where the names write one day or one start otherwise, the name line says
// how, and nothing calls the picture another part.
TEST(GuideTrackTest, ANameWrittenOtherwiseSaysHowBesideTheSound) {
    const Sounds& sounds = measuredDelivery(10);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"date year first against day first",
         localizedFormat("match.evidence.nameSameDay", {std::int64_t{100}, std::string("2026-01-03 \u2194 03.01.2026")})},
        {"start timecode against a range",
         localizedFormat("match.evidence.nameRangeStart",
                         {std::int64_t{100}, std::string("10_00_03_00 \u2194 10_00_03_00-10_00_03_20")})},
        {"start timecode against a range written with dashes",
         localizedFormat("match.evidence.nameRangeStart",
                         {std::int64_t{100}, std::string("10-00-03-00 \u2194 10-00-03-00_10-00-33-00")})},
    };
    for (const auto& [what, line] : expected) {
        SCOPED_TRACE(what);
        const auto naming = std::find_if(otherwiseWrittenNamings().begin(), otherwiseWrittenNamings().end(),
                                         [&](const Naming& n) { return n.what == what; });
        ASSERT_NE(naming, otherwiseWrittenNamings().end());
        const Delivery delivery = matched(*naming, 10, sounds);
        const MatchPair pair{"/delivery/" + naming->name(3, true), "/delivery/" + naming->name(3, false)};
        const MatchEvidence* name = evidenceOf(delivery.result, pair, MatchEvidenceKind::name);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->detail, line);
        const MatchEvidence* selection = evidenceOf(delivery.result, pair, MatchEvidenceKind::selection);
        if (selection) { EXPECT_NE(selection->detail, localizedFormat("match.note.guideAgainstNumber", {naming->name(3, true)})); }
    }
}

// The sixth picture carries the fourth mix's sound, and the fourth mix has
// no picture of its own: the sound gives it the picture, but against the
// names nothing is certain, and a sentence names both mixes.
TEST(GuideTrackTest, AGuideAgainstTheNameIsNeverCertain) {
    for (const int count : {10, 100}) {
        Sounds sounds = measuredDelivery(count);
        ASSERT_TRUE(sounds.sixthCarryingTheFourth);
        sounds.pictures.insert_or_assign(6, *sounds.sixthCarryingTheFourth);
        for (const Naming& naming : namings()) {
            SCOPED_TRACE(std::string(naming.what) + " at " + std::to_string(count));
            const Delivery delivery = matched(naming, count, sounds);
            const auto placed = placedOn(delivery.result);
            const MatchURL picture = "/delivery/" + naming.name(6, false);
            const MatchURL sounding = "/delivery/" + naming.name(4, true), named = "/delivery/" + naming.name(6, true);
            ASSERT_EQ(placed.contains(sounding) ? placed.at(sounding) : MatchURL{}, picture);
            EXPECT_FALSE(placed.contains(named)) << named << " on " << placed.at(named);
            for (const auto& [pair, confidence] : delivery.result.pairConfidence)
                if (pair.videoURL == picture) {
                    EXPECT_NE(confidence, MatchConfidence::high) << pair.audioURL;
                }
            const MatchEvidence* selection = evidenceOf(delivery.result, {sounding, picture}, MatchEvidenceKind::selection);
            ASSERT_NE(selection, nullptr);
            EXPECT_EQ(selection->detail, localizedFormat("match.note.guideAgainstName", {naming.name(4, true), naming.name(6, true)}));
            // The rest of the delivery is untouched.
            expectEveryOtherPictureCertain(naming, count, delivery);
        }
    }
}

// The sixth picture carries the sound of the third mix, which has its own
// picture: that guide is the third mix's, so the sixth mix, which sounds
// otherwise, is kept off the sixth picture however its name fits, and the
// sentence on the third mix's own pair is not needed.
TEST(GuideTrackTest, AGuideOfAMixWithItsOwnPictureKeepsEveryOtherMixOff) {
    for (const int count : {10, 100}) {
        Sounds sounds = measuredDelivery(count);
        ASSERT_TRUE(sounds.pictures.contains(3));
        sounds.pictures.insert_or_assign(6, sounds.pictures.at(3));
        for (const Naming& naming : namings()) {
            SCOPED_TRACE(std::string(naming.what) + " at " + std::to_string(count));
            const Delivery delivery = matched(naming, count, sounds);
            const auto placed = placedOn(delivery.result);
            const MatchURL sixth = "/delivery/" + naming.name(6, true), sixthPicture = "/delivery/" + naming.name(6, false);
            EXPECT_FALSE(placed.contains(sixth)) << sixth << " on " << placed.at(sixth);
            EXPECT_NE(std::find(delivery.result.videosWithoutAudio.begin(), delivery.result.videosWithoutAudio.end(),
                                sixthPicture),
                      delivery.result.videosWithoutAudio.end());
            expectEveryOtherPictureCertain(naming, count, delivery);
            // What keeps the sixth mix off is the picture's sound, named; of a
            // mix without a picture the first three blocked pictures are shown,
            // which at 10 mixes are all of them.
            if (count != 10) continue;
            const MatchEvidence* sound = evidenceOf(delivery.result, {sixth, sixthPicture}, MatchEvidenceKind::fingerprint);
            ASSERT_NE(sound, nullptr);
            EXPECT_EQ(sound->state, MatchEvidenceState::conflicts);
            EXPECT_TRUE(sound->blocksAutomatic);
            EXPECT_EQ(sound->detail, localizedFormat("match.note.carriesAnotherMix", {naming.name(3, true)}));
        }
    }
}

// Two episodes' scenes of one name in folders of their own, and the picture
// of the first episode's second scene carrying the sound of the second
// episode's: the sound puts that mix on it, not certain, and the sentence
// that says so tells the two mixes of one name apart by their folders.
TEST(GuideTrackTest, ASentenceNamingTwoMixesOfOneNameTellsThemApartByFolder) {
    Sounds sounds = measuredDelivery(10);
    ASSERT_TRUE(sounds.sixthCarryingTheFourth);
    sounds.pictures.insert_or_assign(3, *sounds.sixthCarryingTheFourth);
    const Naming episodes{"episodes", [](int n, bool mix) {
                              return numbered("ep%d/", (n - 1) % 2 + 1) + numbered("Scene_%03d_", (n + 1) / 2) +
                                     (mix ? "mix.wav" : "pic.mov");
                          }};
    const Delivery delivery = matched(episodes, 10, sounds);
    const MatchURL picture = "/delivery/ep1/Scene_002_pic.mov", sounding = "/delivery/ep2/Scene_002_mix.wav";
    const auto placed = placedOn(delivery.result);
    ASSERT_EQ(placed.contains(sounding) ? placed.at(sounding) : MatchURL{}, picture);
    EXPECT_NE(delivery.result.pairConfidence.at({sounding, picture}), MatchConfidence::high);
    const MatchEvidence* selection = evidenceOf(delivery.result, {sounding, picture}, MatchEvidenceKind::selection);
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->detail,
              localizedFormat("match.note.guideAgainstName",
                              {std::string("ep2/Scene_002_mix.wav"), std::string("ep1/Scene_002_mix.wav")}));
}


// Short material (one- and three-second spots) is heard as longer material
// is: of two scenes whose pictures carry their MIX, the first's real 5.1 (of
// which the MIX is the stereo fold) shares its picture without doubt, and the
// second's _51 of a sound of its own stays off the second's picture, where
// the names alone put it there to check. Every file is written and its sound
// measured as the drop measures it.
TEST(GuideTrackTest, ShortMaterialIsToldApartByItsSound) {
    for (const double seconds : {1.0, 3.0}) {
        SCOPED_TRACE(seconds);
        testing::TempDir dir;
        std::map<std::string, std::filesystem::path> files;
        const auto scene = [&](const std::string& stereo, const std::string& surround, unsigned tune) {
            testing::writeFoldedScene(dir / stereo, dir / surround, tune, seconds);
            files[stereo] = dir / stereo;
            files[surround] = dir / surround;
        };
        const auto picture = [&](const std::string& name, const std::string& carried) {
            ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=gray:s=32x32:r=25:d=" + std::to_string(seconds), "-i",
                                            files.at(carried).string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a",
                                            "pcm_s16le", "-shortest", (dir / name).string()}));
            files[name] = dir / name;
        };
        scene("Scene01_MIX.wav", "Scene01_MIX_51.wav", 11);
        // The second scene's _51 is another scene's sound.
        scene("Scene02_MIX.wav", "Other_MIX_51.wav", 21);
        scene("Other_MIX.wav", "Scene02_MIX_51.wav", 31);
        files.erase("Other_MIX.wav");
        files.erase("Other_MIX_51.wav");
        picture("Scene01_PIC.mov", "Scene01_MIX.wav");
        picture("Scene02_PIC.mov", "Scene02_MIX.wav");
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<MatchItem> videos, audios;
        for (const auto& [name, path] : files) {
            MatchItem item{path};
            item.duration = seconds;
            item.frameRate = 25;
            item.audioFingerprint = computeAudioSpectralFingerprint(path);
            EXPECT_TRUE(item.audioFingerprint) << name << " was not measured";
            (name.ends_with(".mov") ? videos : audios).push_back(std::move(item));
        }
        const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
        const std::map<MatchURL, MatchURL> placed = placedOn(result);
        const auto on = [&](const std::string& name) {
            const auto found = placed.find(files.at(name));
            return found == placed.end() ? std::string("nothing") : found->second.filename().string();
        };
        EXPECT_EQ(on("Scene01_MIX.wav"), "Scene01_PIC.mov");
        EXPECT_EQ(on("Scene01_MIX_51.wav"), "Scene01_PIC.mov");
        EXPECT_EQ(on("Scene02_MIX.wav"), "Scene02_PIC.mov");
        EXPECT_EQ(on("Scene02_MIX_51.wav"), "nothing");
        for (const char* real : {"Scene01_MIX.wav", "Scene01_MIX_51.wav"}) {
            const MatchPair pair{files.at(real), files.at("Scene01_PIC.mov")};
            const MatchEvidence* selection = evidenceOf(result, pair, MatchEvidenceKind::selection);
            ASSERT_TRUE(selection) << real;
            EXPECT_NE(selection->state, MatchEvidenceState::conflicts) << real << ": " << selection->detail;
        }
    }
}

}  // namespace guide_tracks
}  // namespace
}  // namespace tarvello
