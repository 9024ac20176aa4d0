#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>

#include "Matching/MatchingFixtures.h"
#include "Matching/PassBothWays.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;

// A delivery whose names differ only by a number: each mix belongs on the
// picture of its own number or on none. Every file is 30 s long, so the
// lengths cannot tell them apart; only the names can.
struct Naming {
    const char* what;
    std::vector<std::string> pictures;
    // mix → its picture, or "" for a mix whose picture is not in the drop.
    std::vector<std::pair<std::string, std::string>> mixes;
};

MatchItem thirtySeconds(const std::string& path) {
    MatchItem item{path};
    item.duration = 30;
    item.frameRate = 25;
    return item;
}

using testing::numbered;
using testing::inScript;

// Scene mixes 1…mixCount with the pictures of every third scene.
Naming sceneSeries(int mixCount) {
    Naming naming{"scene series", {}, {}};
    for (int scene = 1; scene <= mixCount; ++scene) {
        const bool pictured = scene % 3 == 0;
        if (pictured) naming.pictures.push_back(numbered("SHOW_E01_S%03d_PIC.mov", scene));
        naming.mixes.emplace_back(numbered("SHOW_E01_S%03d_MIX_ST.wav", scene),
                                  pictured ? numbered("SHOW_E01_S%03d_PIC.mov", scene) : "");
    }
    return naming;
}

// A daily show named by date: the 1st and the 3rd have pictures, the 2nd none.
// `pattern` takes the day and the role.
Naming datedNews(const char* what, const char* pattern) {
    const auto name = [&](int day, const char* role) {
        char text[128];
        std::snprintf(text, sizeof text, pattern, day, role);
        return std::string(text);
    };
    return {what,
            {name(1, "PIC.mov"), name(3, "PIC.mov")},
            {{name(1, "MIX.wav"), name(1, "PIC.mov")}, {name(3, "MIX.wav"), name(3, "PIC.mov")}, {name(2, "MIX.wav"), ""}}};
}

// A series of `mixCount` mixes named by `name(n, role)`, with the pictures
// of every third one: the other mixes have no picture in the drop.
template <class Name>
Naming series(const char* what, int mixCount, const std::string& mixRole, const std::string& pictureRole, Name name) {
    Naming naming{what, {}, {}};
    for (int n = 1; n <= mixCount; ++n) {
        const bool pictured = n % 3 == 0;
        if (pictured) naming.pictures.push_back(name(n, pictureRole));
        naming.mixes.emplace_back(name(n, mixRole), pictured ? name(n, pictureRole) : "");
    }
    return naming;
}

// Namings that deliveries use, each at 10 + 3 and 100 + 33 files.
std::vector<Naming> deliveryNamings() {
    std::vector<Naming> out;
    for (const int count : {10, 100}) {
        // Reels and cues: eight cues to a reel, 1M01 … 13M04.
        out.push_back(series("reel and cue", count, "mix.wav", "pic.mov", [](int n, const std::string& role) {
            return numbered("FILM_%d", (n - 1) / 8 + 1) + numbered("M%02d_", (n - 1) % 8 + 1) + role;
        }));
        out.push_back(series("reel and cue, spaced", count, "Mix.wav", "Picture.mov", [](int n, const std::string& role) {
            return numbered("Feature R%d", (n - 1) / 8 + 1) + numbered(" C%d ", (n - 1) % 8 + 1) + role;
        }));
        // Spot numbers that run through the number of the spot's length.
        for (const char* length : {"30s", "45s"})
            out.push_back(series("spot number and length", count, "MIX.wav", "PIC.mov", [length](int n, const std::string& role) {
                return numbered("ACME_Spot%d_", n) + length + "_" + role;
            }));
        out.push_back(series("spot number written apart", count, "mix.wav", "pic.mov", [](int n, const std::string& role) {
            return numbered("Brand Spot %d 30s ", n) + role;
        }));
        // Role words of another language, letters beyond ASCII, names written decomposed.
        out.push_back(series("German role words", count, "Mischung.wav", "Bild.mov", [](int n, const std::string& role) {
            return numbered("Szene_%d_", n) + role;
        }));
        out.push_back(series("German role words, picture word", count, "Tonmischung.wav", "Video.mov",
                             [](int n, const std::string& role) { return numbered("Folge_%02d_", n) + role; }));
        out.push_back(series("letter beyond ASCII", count, "MIX.wav", "PIC.mov", [](int n, const std::string& role) {
            return numbered("Stra\u00DFe_%d_", n) + role;
        }));
        // Technical tokens with numbers of their own on either side, and names written with dots.
        out.push_back(series("technical tokens", count, "MIX.wav", "PIC.mov", [](int n, const std::string& role) {
            return numbered("Heron_Sc%02d_", n) + (role == "MIX.wav" ? "24bit_48k_" : "1920x1080_ProRes422HQ_25p_") + role;
        }));
        out.push_back(series("dots", count, "mix.wav", "pic.mov", [](int n, const std::string& role) {
            return numbered("Doc.Ep%02d.Final.", n) + role;
        }));
        // A timecode for each mix, after a date or alone, written apart or together;
        // drop-frame ones with colons and semicolons, their frame field the same
        // for every mix.
        for (const char* pattern : {"Gala_2026-12-24_01_%02d_%02d_00_", "Gala_01_%02d_%02d_00_", "Gala_TC01%02d%02d00_",
                                    "Doc_01;%02d;%02d;21_", "Doc_01:%02d:%02d;21_", "Doc_01:%02d:%02d:21_"})
            out.push_back(series(pattern, count, "mix.wav", "pic.mov", [pattern](int n, const std::string& role) {
                char text[96];
                std::snprintf(text, sizeof text, pattern, n / 60, n % 60);
                return std::string(text) + role;
            }));
        // Digits of other scripts on the pictures, ASCII ones on the mixes.
        for (const char32_t zero : {U'\uFF10', U'\u0660', U'\u0966'})
            out.push_back(series("digits of another script", count, "mix.wav", "pic.mov", [zero](int n, const std::string& role) {
                const std::string ascii = numbered("%02d", n);
                return "Scene_" + (role == "pic.mov" ? inScript(ascii, zero) : ascii) + "_" + role;
            }));
        // One day written in another order on each side, and a start timecode
        // against the picture's range.
        const auto day = [](int n, const char* yearFirst, const char* dayFirst) {
            char text[64];
            const int d = (n - 1) % 28 + 1, m = (n - 1) / 28 + 1;
            if (yearFirst) std::snprintf(text, sizeof text, yearFirst, 2026, m, d);
            else std::snprintf(text, sizeof text, dayFirst, d, m, 2026);
            return std::string(text);
        };
        out.push_back(series("date year first against day first", count, "mix.wav", "pic.mov", [&](int n, const std::string& role) {
            return role == "mix.wav" ? day(n, "News_%04d-%02d-%02d_", nullptr) + role : day(n, nullptr, "News_%02d.%02d.%04d_") + role;
        }));
        out.push_back(series("date together against dashes", count, "mix.wav", "pic.mov", [&](int n, const std::string& role) {
            return day(n, role == "mix.wav" ? "News_%04d%02d%02d_" : "News_%04d-%02d-%02d_", nullptr) + role;
        }));
        // The day in the digits of another script on one side, in another order.
        struct Script {
            char32_t zero;
            const char* dayFirst;
            const char* together;
        };
        for (const Script& script : {Script{U'\uFF10', "full-width date, day first", "full-width date, together"},
                                     Script{U'\u0660', "Arabic-Indic date, day first", "Arabic-Indic date, together"},
                                     Script{U'\u0966', "Devanagari date, day first", "Devanagari date, together"}}) {
            out.push_back(series(script.dayFirst, count, "mix.wav", "pic.mov", [&](int n, const std::string& role) {
                return role == "mix.wav" ? day(n, "News_%04d-%02d-%02d_", nullptr) + role
                                         : "News_" + inScript(day(n, nullptr, "%02d.%02d.%04d"), script.zero) + "_" + role;
            }));
            out.push_back(series(script.together, count, "mix.wav", "pic.mov", [&](int n, const std::string& role) {
                return role == "mix.wav" ? "News_" + inScript(day(n, "%04d%02d%02d", nullptr), script.zero) + "_" + role
                                         : day(n, "News_%04d-%02d-%02d_", nullptr) + role;
            }));
        }
        out.push_back(series("start timecode against a range", count, "mix.wav", "pic.mov", [](int n, const std::string& role) {
            const std::string start = numbered("Gala_10_%02d_", n / 60) + numbered("%02d_00", n % 60);
            return role == "mix.wav" ? start + "_" + role : start + numbered("-10_%02d_", n / 60) + numbered("%02d_20_", n % 60) + role;
        }));
        // A size and a rate of one clip: two cuts, each with its own picture,
        // every third clip with both pictured.
        Naming cuts{"a size beside a rate", {}, {}};
        for (int n = 1; n <= count; ++n) {
            const int clip = (n + 1) / 2;
            const std::string name = numbered("Clip%02d_", clip) + (n % 2 ? "720p_" : "30fps_");
            if (clip % 3 == 0) cuts.pictures.push_back(name + "pic.mov");
            cuts.mixes.emplace_back(name + "mix.wav", clip % 3 == 0 ? name + "pic.mov" : "");
        }
        out.push_back(std::move(cuts));
        // Languages in codes on one side and names on the other, or in their
        // two-letter codes: no mix on another language's picture.
        struct Languages {
            const char* what;
            std::vector<const char*> mixes, pictures;
        };
        for (const Languages& languages :
             {Languages{"language codes against names",
                        {"spa", "dan", "fin", "chi", "ger", "fre", "ita", "EN"},
                        {"Spanish", "Danish", "Finnish", "Chinese", "German", "French", "Italian", "English"}},
              Languages{"language names against codes",
                        {"Espanol", "Dansk", "Suomi", "Mandarin", "Deutsch", "Francais", "Italiano", "English"},
                        {"SPA", "DAN", "FIN", "CHI", "DEU", "FRA", "ITA", "ENG"}},
              Languages{"two-letter codes against three-letter ones",
                        {"ES", "DA", "FI", "ZH", "DE", "FR", "IT", "EN"},
                        {"spa", "dan", "fin", "zho", "ger", "fre", "ita", "eng"}}})
            out.push_back(series(languages.what, count, "mix.wav", "pic.mov", [languages](int n, const std::string& role) {
                const std::size_t language = static_cast<std::size_t>(n - 1) % languages.mixes.size();
                return numbered("Film_R%d_", (n - 1) / 8 + 1) +
                       (role == "mix.wav" ? languages.mixes : languages.pictures)[language] + "_" + role;
            }));
        // The mixes come from a machine that writes names decomposed, the pictures composed.
        out.push_back(series("decomposed against composed", count, "MIX.wav", "PIC.mov", [](int n, const std::string& role) {
            const bool mix = role == "MIX.wav";
            return std::string(mix ? "Gro\u0308\u00DFe_Ta\u0308nze" : "Gr\u00F6\u00DFe_T\u00E4nze") +
                   numbered("_%d_", n) + role;
        }));
    }
    return out;
}

std::vector<Naming> namings() {
    return {
        sceneSeries(10),
        // Scene numbers that a frame rate writes alike (2398, 2997, 5994).
        {"scene numbers written like frame rates",
         {"SHOW_E01_S2397_PIC.mov", "SHOW_E01_S5994_PIC.mov"},
         {{"SHOW_E01_S2397_MIX_ST.wav", "SHOW_E01_S2397_PIC.mov"},
          {"SHOW_E01_S2398_MIX_ST.wav", ""},
          {"SHOW_E01_S2997_MIX_ST.wav", ""},
          {"SHOW_E01_S5994_MIX_ST.wav", "SHOW_E01_S5994_PIC.mov"}}},
        {"scene numbers standing apart written like frame rates",
         {"SHOW_E01_2397_PIC.mov", "SHOW_E01_2400_PIC.mov", "SHOW_E01_5994_PIC.mov"},
         {{"SHOW_E01_2396_MIX_ST.wav", ""},
          {"SHOW_E01_2397_MIX_ST.wav", "SHOW_E01_2397_PIC.mov"},
          {"SHOW_E01_2398_MIX_ST.wav", ""},
          {"SHOW_E01_2399_MIX_ST.wav", ""},
          {"SHOW_E01_2400_MIX_ST.wav", "SHOW_E01_2400_PIC.mov"},
          {"SHOW_E01_2997_MIX_ST.wav", ""},
          {"SHOW_E01_5994_MIX_ST.wav", "SHOW_E01_5994_PIC.mov"}}},
        {"episode and scene",
         {"SHOW_E01_S001_PIC.mov", "SHOW_E02_S001_PIC.mov", "SHOW_E02_S002_PIC.mov"},
         {{"SHOW_E01_S001_MIX_ST.wav", "SHOW_E01_S001_PIC.mov"},
          {"SHOW_E02_S001_MIX_ST.wav", "SHOW_E02_S001_PIC.mov"},
          {"SHOW_E02_S002_MIX_ST.wav", "SHOW_E02_S002_PIC.mov"},
          {"SHOW_E01_S002_MIX_ST.wav", ""}}},
        {"episode and scene written out",
         {"Crime Ep 3 Scene 12 PIC.mov", "Crime Ep 4 Scene 12 PIC.mov"},
         {{"Crime Ep 3 Scene 12 MIX.wav", "Crime Ep 3 Scene 12 PIC.mov"},
          {"Crime Ep 4 Scene 12 MIX.wav", "Crime Ep 4 Scene 12 PIC.mov"},
          {"Crime Ep 4 Scene 13 MIX.wav", ""}}},
        {"spot numbers",
         {"ACME_Spot01_30s_PIC.mov", "ACME_Spot02_30s_PIC.mov"},
         {{"ACME_Spot01_30s_MIX.wav", "ACME_Spot01_30s_PIC.mov"},
          {"ACME_Spot02_30s_MIX.wav", "ACME_Spot02_30s_PIC.mov"},
          {"ACME_Spot03_30s_MIX.wav", ""}}},
        {"versions",
         {"ACME_Summer_30s_v2_PIC.mov", "ACME_Summer_30s_v3_PIC.mov"},
         {{"ACME_Summer_30s_v2_MIX.wav", "ACME_Summer_30s_v2_PIC.mov"},
          {"ACME_Summer_30s_v3_MIX.wav", "ACME_Summer_30s_v3_PIC.mov"}}},
        datedNews("dates", "NEWS_202403%02d_%s"),
        datedNews("dates with dashes", "NEWS_2024-03-%02d_%s"),
        datedNews("dates with underscores", "NEWS_2024_03_%02d_%s"),
        datedNews("day-first dates with dots", "NEWS %02d.03.2024 %s"),
    };
}

// What a name's numbers are read as: a count of scenes or episodes, or a length.
TEST(SeriesNamingTest, ANumberGluedToAShortPrefixCountsAndIsNoLength) {
    struct Case {
        const char* name;
        std::optional<std::string> spotLength;
        std::vector<E::InstancePair> instances;
    };
    const std::vector<Case> cases = {
        {"SHOW_E01_S001_MIX_ST.wav", std::nullopt, {{"e", "1"}, {"s", "1"}}},
        {"SHOW_E01_S030_MIX_ST.wav", std::nullopt, {{"e", "1"}, {"s", "30"}}},
        {"Crime Ep 3 Scene 12 MIX.wav", std::nullopt, {{"e", "3"}, {"sc", "12"}}},
        {"ACME_Spot01_30s_MIX.wav", "30s", {{"spot", "1"}}},
        {"Spot_30s_MIX.wav", "30s", {}},
        {"Spot_30_MIX.wav", std::nullopt, {}},
        {"Teaser_rev3-s.wav", "3s", {}},
        {"FILM_3M07_mix.wav", std::nullopt, {{"m_lead", "3"}, {"m", "7"}}},
        {"Feature R2 C5 Mix.wav", std::nullopt, {{"r", "2"}, {"c", "5"}}},
        {"Promo_R128_MIX.wav", std::nullopt, {}},
        {"ACME_Spot12_30s_MIX.wav", "30s", {{"spot", "12"}}},
        {"SHOW_E01_S2398_MIX_ST.wav", std::nullopt, {{"e", "1"}, {"s", "2398"}}},
        {"Film_Sc5994_MIX.wav", std::nullopt, {{"sc", "5994"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileProfile profile = testing::profileOf(std::string("/n/") + c.name, 30.0);
        EXPECT_EQ(profile.spotLength, c.spotLength);
        EXPECT_EQ(E::instancePairs(profile), c.instances);
    }
}

// Numbers of scenes that run through a value a frame rate writes alike
// (2397, 2398, 2997, 5994) or that looks like one (2400, 2500, 5000, 6000):
// each number names its own scene, whatever order the pictures were written in.
TEST(SeriesNamingTest, ARunOfNumbersThroughARateLikeValueNumbersItsScenes) {
    enum class Written { together, rateLikeLast, lastFirst };
    for (const int value : {2397, 2398, 2400, 2500, 2997, 5000, 5994, 6000})
        for (const Written written : {Written::together, Written::rateLikeLast, Written::lastFirst}) {
            SCOPED_TRACE(std::to_string(value) + (written == Written::together       ? ", pictures written together"
                                                  : written == Written::rateLikeLast ? ", the rate-like one written last"
                                                                                     : ", written last to first"));
            std::vector<MatchItem> videos, audios;
            std::map<MatchURL, MatchURL> own;
            const MatchDate base = testing::calendarDay(2026, 3, 1);
            for (int number = value - 15; number <= value + 15; ++number) {
                audios.push_back(thirtySeconds(numbered("/show/Show_%d_mix.wav", number)));
                if ((number - value) % 3 != 0) continue;
                MatchItem picture = thirtySeconds(numbered("/show/Show_%d_pic.mov", number));
                const int minutes = written == Written::together ? 0
                                    : written == Written::rateLikeLast ? (number == value ? 60 : 0)
                                                                        : value + 15 - number;
                picture.creationDate = picture.modificationDate = base + std::chrono::minutes(minutes);
                own[audios.back().url] = picture.url;
                videos.push_back(std::move(picture));
            }
            const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
            std::map<MatchURL, std::vector<MatchURL>> placed;
            for (const MatchPair& pair : result.pairs) placed[pair.audioURL].push_back(pair.videoURL);
            for (const MatchItem& mix : audios) {
                const auto picture = own.find(mix.url);
                EXPECT_EQ(placed[mix.url], picture == own.end() ? std::vector<MatchURL>{} : std::vector<MatchURL>{picture->second})
                    << mix.url;
            }
            EXPECT_TRUE(result.supersededVideos.empty());
        }
}

void expectEachMixOnItsOwnPictureOrNone(const std::vector<Naming>& table) {
    for (const Naming& naming : table) {
        SCOPED_TRACE(std::string(naming.what) + " at " + std::to_string(naming.mixes.size()) + " mixes");
        std::vector<MatchItem> videos, audios;
        for (const std::string& picture : naming.pictures) videos.push_back(thirtySeconds("/series/" + picture));
        for (const auto& [mix, picture] : naming.mixes) audios.push_back(thirtySeconds("/series/" + mix));
        const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});

        std::map<MatchURL, std::vector<MatchURL>> placed;
        for (const MatchPair& pair : result.pairs) placed[pair.audioURL].push_back(pair.videoURL);
        std::set<MatchURL> unmatched;
        for (const UnmatchedAudio& entry : result.unmatchedAudio) unmatched.insert(entry.audioURL);
        for (const auto& [mix, picture] : naming.mixes) {
            const MatchURL audio = "/series/" + mix;
            if (picture.empty()) {
                EXPECT_FALSE(placed.contains(audio)) << mix << " is placed on " << placed[audio].front();
                EXPECT_TRUE(unmatched.contains(audio)) << mix << " is not listed unmatched";
            } else {
                EXPECT_EQ(placed[audio], std::vector<MatchURL>{"/series/" + picture}) << mix;
            }
        }
        EXPECT_TRUE(result.videosWithoutAudio.empty());
        EXPECT_TRUE(result.supersededVideos.empty());
        EXPECT_TRUE(result.ignoredAudioSiblings.empty());
    }
}

TEST(SeriesNamingTest, EachMixGoesOnThePictureOfItsOwnNumberOrOnNone) { expectEachMixOnItsOwnPictureOrNone(namings()); }

TEST(SeriesNamingTest, EveryCommonNamingOfADeliveryPairs) { expectEachMixOnItsOwnPictureOrNone(deliveryNamings()); }

// A mix whose picture is not in the drop is unmatched because every picture
// carries another number, not for want of a length: the pictures that its
// number keeps it from are shown as blocking evidence.
TEST(SeriesNamingTest, AMixWithoutItsPictureIsBlockedByTheNumberNotByTheLength) {
    const Naming naming = sceneSeries(10);
    std::vector<MatchItem> videos, audios;
    for (const std::string& picture : naming.pictures) videos.push_back(thirtySeconds("/series/" + picture));
    for (const auto& [mix, picture] : naming.mixes) audios.push_back(thirtySeconds("/series/" + mix));
    const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
    const MatchURL lone = "/series/SHOW_E01_S001_MIX_ST.wav";
    std::size_t blocking = 0;
    for (const auto& [pair, evidence] : result.pairEvidence) {
        if (pair.audioURL != lone) continue;
        for (const MatchEvidence& e : evidence)
            if (e.blocksAutomatic) {
                ++blocking;
                EXPECT_EQ(e.kind, MatchEvidenceKind::instance) << pair.videoURL;
            }
    }
    EXPECT_GT(blocking, 0u);
}

namespace own_picture {

// Trailers whose mixes are a few frames longer or shorter than their
// pictures: the pass pairs none of them at a tolerance of 0, and each is
// offered its own picture, at the length difference it has, before any other
// picture near its length.
TEST(SeriesNamingTest, AMixOfAnotherLengthIsOfferedItsOwnPictureFirst) {
    for (const int count : {10, 100}) {
        SCOPED_TRACE(count);
        std::vector<MatchItem> videos, audios;
        std::map<MatchURL, MatchURL> own;
        for (int n = 1; n <= count; ++n) {
            MatchItem picture = thirtySeconds(numbered("/trailers/Trailer_%02d_pic.mov", n));
            MatchItem mix = thirtySeconds(numbered("/trailers/Trailer_%02d_mix.wav", n));
            // Every third mix padded by three frames, every third trimmed by two.
            *mix.duration += n % 3 == 1 ? 0.12 : n % 3 == 2 ? -0.08 : 0;
            own[mix.url] = picture.url;
            videos.push_back(std::move(picture));
            audios.push_back(std::move(mix));
        }
        const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
        std::set<MatchURL> taken;
        for (const MatchPair& pair : result.pairs) {
            EXPECT_EQ(own[pair.audioURL], pair.videoURL);
            taken.insert(pair.videoURL);
        }
        std::size_t offered = 0;
        for (const MatchItem& mix : audios) {
            if (!std::any_of(result.unmatchedAudio.begin(), result.unmatchedAudio.end(),
                             [&](const UnmatchedAudio& u) { return u.audioURL == mix.url; }))
                continue;
            const auto suggestion = E::nearestCandidate(mix, videos, taken, {}, 2.0);
            ASSERT_TRUE(suggestion) << mix.url;
            EXPECT_EQ(suggestion->videoURL, own[mix.url]) << mix.url;
            EXPECT_NEAR(suggestion->videoDuration - suggestion->audioDuration, 30.0 - *mix.duration, 1e-9);
            ++offered;
        }
        EXPECT_GE(offered, static_cast<std::size_t>(count / 3 * 2)) << "the mixes of other lengths are paired";
    }
}

}  // namespace own_picture

}  // namespace
}  // namespace tarvello
