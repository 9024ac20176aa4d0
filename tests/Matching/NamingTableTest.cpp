// One generated table of delivery namings: the part of a name that tells the
// items apart (a scene number, an aspect, a date-time, case alone, a take, a
// roll and clip …) written with every separator, in other cases and scripts
// and in several folder layouts, each with its truth beside it. Every naming is
// matched at 10 + 3 and 100 + 33 files (the pictures of every third mix), once
// by the names alone and once with each picture carrying its own mix's sound.
// No mix may sit on another mix's picture, and every pictured mix whose name
// or sound decides sits on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"
#include "Matching/GuideSounds.h"
#include "Matching/MatchingFixtures.h"
#include "Matching/PassBothWays.h"

namespace tarvello {
namespace {
namespace naming_table {

namespace E = DeduzEzuruEngine;
using testing::inScript;
using testing::numbered;

// How the parts of a name are written: the separator between them and what
// stands before the distinguishing part.
struct Writing {
    std::string separator;
    std::string title;
};

// The distinguishing part of the k-th item, as the mix or the picture writes it.
struct Kind {
    const char* what;
    std::function<std::string(int k, bool mix, const Writing&)> part;
    // The part says what the file is itself, so no role word follows it.
    bool ownRoleWords = false;
    // Case is what tells the items apart: the case of the names stays as written.
    bool caseTellsApart = false;
    // Each item has a mix of every version written here, oldest first, after
    // its name; its picture carries the newest one's sound and is its own.
    std::vector<std::string> versions = {};
    // The part holds folders of its own: the layouts of episode folders,
    // which tell names alike apart by their folders, would only nest folders
    // of one meaning in others.
    bool ownFolders = false;
};

std::string printed(const char* pattern, int a, int b, int c = 0, int d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

// A day of 2026 for each k: the 1st to the 28th of January, February …
int dayOf(int k) { return (k - 1) % 28 + 1; }
int monthOf(int k) { return (k - 1) / 28 + 1; }

// An instant on the last day of 2026 for each k, 97 s apart from 10:00.
std::array<int, 3> timeOf(int k) {
    const int seconds = 10 * 3600 + k * 97;
    return {seconds / 3600, seconds / 60 % 60, seconds % 60};
}

std::string spelled(const std::string& word, int pattern) {
    std::string out = word;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (pattern >> i & 1) out[i] = static_cast<char>(out[i] - 'a' + 'A');
    return out;
}

// One emoji, symbol or ideograph of its own for each k.
std::string characterOf(char32_t first, int k) { return unicode::utf8(std::u32string(1, first + static_cast<char32_t>(k))); }

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"scene number", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }},
        {"aspect of a spot",
         [](int k, bool, const Writing& w) {
             static const char* const aspects[] = {"16x9", "9x16", "1x1", "4x5"};
             return numbered("Spot%02d", (k - 1) / 4 + 1) + w.separator + aspects[(k - 1) % 4];
         }},
        {"ISO date-time, basic",
         [](int k, bool, const Writing&) {
             const auto [h, m, s] = timeOf(k);
             return printed("20261231T%02d%02d%02d", h, m, s);
         }},
        {"ISO date-time, extended",
         [](int k, bool, const Writing&) {
             const auto [h, m, s] = timeOf(k);
             return printed("2026-12-31T%02d-%02d-%02d", h, m, s);
         }},
        {"ISO date-time against the day and time apart",
         [](int k, bool mix, const Writing&) {
             const auto [h, m, s] = timeOf(k);
             return mix ? printed("20261231T%02d%02d%02d", h, m, s) : printed("2026-12-31_%02d.%02d.%02d", h, m, s);
         }},
        {"case alone",
         [](int k, bool, const Writing&) { return spelled("abcdefg", k); },
         false, true},
        {"scene, setup letter and take",
         [](int k, bool, const Writing&) {
             return printed("%d%c-%d", (k - 1) / 20 + 1, 'A' + (k - 1) / 4 % 5, (k - 1) % 4 + 1);
         }},
        {"roll glued to its clip on the picture",
         [](int k, bool mix, const Writing&) {
             return printed(mix ? "B%03d_C%03d" : "B%03dC%03d", (k - 1) / 10 + 1, (k - 1) % 10 + 1);
         }},
        {"episode glued to the title",
         [](int k, bool mix, const Writing& w) {
             const int episode = (k - 1) / 10 + 1, scene = (k - 1) % 10 + 1;
             return mix ? w.title + printed(".Ep%02d - Scene %02d.Mix", episode, scene)
                        : w.title + printed("Ep%02d_Scene-%02dPicture", episode, scene);
         },
         true},
        {"date year first against day first with dashes",
         [](int k, bool mix, const Writing&) {
             return mix ? printed("2026-%02d-%02d", monthOf(k), dayOf(k)) : printed("%02d-%02d-2026", dayOf(k), monthOf(k));
         }},
        {"date year first against month first with dashes",
         [](int k, bool mix, const Writing&) {
             return mix ? printed("2026-%02d-%02d", monthOf(k), dayOf(k)) : printed("%02d-%02d-2026", monthOf(k), dayOf(k));
         }},
        {"date year first against month first with dots",
         [](int k, bool mix, const Writing&) {
             return mix ? printed("2026-%02d-%02d", monthOf(k), dayOf(k)) : printed("%02d.%02d.2026", monthOf(k), dayOf(k));
         }},
        {"start timecode against a range with dashes",
         [](int k, bool mix, const Writing&) {
             const int start = k * 40, end = start + 30;
             const std::string from = printed("10-%02d-%02d-00", start / 60, start % 60);
             return mix ? from : from + printed("_10-%02d-%02d-00", end / 60, end % 60);
         }},
        {"size of a promo",
         [](int k, bool, const Writing& w) {
             static const char* const sizes[] = {"UHD", "4K", "HD", "SD"};
             return numbered("Promo%02d", (k - 1) / 4 + 1) + w.separator + sizes[(k - 1) % 4];
         }},
        {"frame rate of a promo",
         [](int k, bool, const Writing& w) {
             static const char* const rates[] = {"2398", "2997", "25fps", "5994"};
             return numbered("Promo%02d", (k - 1) / 4 + 1) + w.separator + rates[(k - 1) % 4];
         }},
        {"frame rate with its decimals",
         [](int k, bool, const Writing& w) {
             static const char* const rates[] = {"23.976", "29.97", "25p", "59.94"};
             return numbered("Promo%02d", (k - 1) / 4 + 1) + w.separator + rates[(k - 1) % 4];
         }},
        {"frame rate written otherwise on the picture",
         [](int k, bool mix, const Writing& w) {
             static const char* const rates[2][4] = {{"2398", "2997", "25p", "5994"}, {"23.976", "29.97", "25fps", "59.94"}};
             return numbered("Promo%02d", (k - 1) / 4 + 1) + w.separator + rates[mix ? 0 : 1][(k - 1) % 4];
         }},
        {"reel and part, R against Reel",
         [](int k, bool mix, const Writing&) {
             return printed(mix ? "R%d%c" : "Reel%02d%c", (k - 1) / 4 + 1, 'A' + (k - 1) % 4);
         }},
        {"reel, R against Reel", [](int k, bool mix, const Writing&) { return numbered(mix ? "R%d" : "Reel%02d", k); }},
        {"emoji alone", [](int k, bool, const Writing& w) { return "Spot" + w.separator + characterOf(U'\U0001F400', k); }},
        {"symbol alone", [](int k, bool, const Writing& w) { return "Logo" + w.separator + characterOf(U'\u2654', k); }},
        {"one ideograph", [](int k, bool, const Writing& w) { return "Scene" + w.separator + characterOf(U'\u4E00', k); }},
        {"punctuation between title and number",
         [](int k, bool, const Writing&) {
             static const char* const marks[] = {" ", "-", "", "_", ".", "+", "#", "&"};
             return std::string("Logo") + marks[(k - 1) % 8] + numbered("%02d", (k - 1) / 8 + 1);
         }},
        {"episode folder against a word of the picture's name",
         [](int k, bool mix, const Writing& w) {
             const std::string scene = "Scene" + w.separator + numbered("%03d", (k + 1) / 2);
             return mix ? numbered("ep%d/", (k - 1) % 2 + 1) + scene + w.separator + "mix"
                        : "pictures/" + numbered("ep%d", (k - 1) % 2 + 1) + w.separator + scene + w.separator + "pic";
         },
         true, false, {}, true},
        {"language of a reel",
         [](int k, bool, const Writing& w) {
             static const char* const languages[] = {"EN", "pt-BR", "DE", "es-419"};
             return numbered("Reel%02d", (k - 1) / 4 + 1) + w.separator + languages[(k - 1) % 4];
         }},
        {"language as a code against its name",
         [](int k, bool mix, const Writing& w) {
             static const char* const languages[2][4] = {{"EN", "DE", "PT-BR", "JA"}, {"English", "German", "ptBR", "Japanese"}};
             return numbered("Reel%02d", (k - 1) / 4 + 1) + w.separator + languages[mix ? 0 : 1][(k - 1) % 4];
         }},
        {"season and episode folders repeating the scenes",
         [](int k, bool mix, const Writing& w) {
             return printed("S%02d/E%02d/", (k - 1) / 20 + 1, (k - 1) / 5 % 4 + 1) + "Scene" + w.separator +
                    numbered("%03d", (k - 1) % 5 + 1) + w.separator + (mix ? "mix" : "pic");
         },
         true, false, {}, true},
        {"season and episode folders under audio and video",
         [](int k, bool mix, const Writing& w) {
             return std::string(mix ? "Audio/" : "Video/") + printed("S%02d/E%02d/", (k - 1) / 20 + 1, (k - 1) / 5 % 4 + 1) +
                    "Scene" + w.separator + numbered("%03d", (k - 1) % 5 + 1) + w.separator + (mix ? "mix" : "pic");
         },
         true, false, {}, true},
        {"date day first with dashes on both",
         [](int k, bool, const Writing&) { return printed("%02d-%02d-2026", dayOf(k), monthOf(k)); }},
        {"date month first with dashes on both",
         [](int k, bool, const Writing&) { return printed("%02d-%02d-2026", monthOf(k), dayOf(k)); }},
        {"date year first against day first, days up to 12",
         [](int k, bool mix, const Writing&) {
             const int day = (k - 1) % 12 + 1, month = (k - 1) / 12 % 12 + 1;
             return mix ? printed("2026-%02d-%02d", month, day) : printed("%02d-%02d-2026", day, month);
         }},
        {"date year first against month first, days up to 12",
         [](int k, bool mix, const Writing&) {
             const int day = (k - 1) % 12 + 1, month = (k - 1) / 12 % 12 + 1;
             return mix ? printed("2026-%02d-%02d", month, day) : printed("%02d-%02d-2026", month, day);
         }},
        {"episode written S01E03 against Ep.3",
         [](int k, bool mix, const Writing&) { return mix ? numbered("S01E%02d", k) : numbered("Ep.%d", k); }},
        {"role code of the mix",
         [](int k, bool mix, const Writing& w) {
             static const char* const codes[] = {"ST", "51", "ME", "DX", "MX", "FX"};
             return w.title + w.separator + numbered("Sc%03d", k) + (mix ? w.separator + codes[(k - 1) % 6] : "");
         },
         true},
        {"role code after a scene number standing apart",
         [](int k, bool mix, const Writing& w) {
             static const char* const codes[] = {"ST", "51", "ME", "DX", "MX", "FX"};
             return w.title + w.separator + "Scene" + w.separator + numbered("%03d", k) +
                    (mix ? w.separator + codes[(k - 1) % 6] : "");
         },
         true},
        {"language with its region against the language alone",
         [](int k, bool mix, const Writing& w) {
             static const char* const languages[2][4] = {{"EN", "DE", "PT", "ES"}, {"en-US", "de-DE", "pt_BR", "es-419"}};
             return numbered("Reel%02d", (k - 1) / 4 + 1) + w.separator + languages[mix ? 0 : 1][(k - 1) % 4];
         }},
        {"two versions, v1 and v2", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false, false,
         {"_v1", "_v2"}},
        {"two versions, v001 and v002", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false, false,
         {"_v001", "_v002"}},
        {"two versions, REV A and REV B", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false, false,
         {" REV A", " REV B"}},
        {"two versions, final and final2", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false,
         false, {"_final", "_final2"}},
        {"two versions, v1.0 and v1.1", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false, false,
         {"_v1.0", "_v1.1"}},
        {"two versions, r1 and r2", [](int k, bool, const Writing&) { return numbered("Sc%03d", k); }, false, false,
         {"_r1", "_r2"}},
    };
    return table;
}

enum class CaseForm { asWritten, mixesInCapitals, allLowerCase };
enum class Script { latin, cyrillic, japaneseFullWidthPictures, devanagariPictures, directionMarksOnPictures };
// Episodes' folders repeat the names of the scenes: item n is the other
// episode's scene of n - 1, or (pictured alike) the scenes of every six items
// are three of each episode, so that both episodes' scenes of one name have
// pictures.
enum class Folders { one, audioAndVideo, episodesRepeatingNames, episodesWithAudioAndVideo, episodesPicturedAlike };

struct Naming {
    const Kind* kind;
    std::string separator;
    CaseForm caseForm;
    Script script;
    Folders folders;

    std::string what() const {
        static const char* const cases[] = {"as written", "mixes in capitals", "all lower case"};
        static const char* const scripts[] = {"Latin", "Cyrillic title", "Japanese title, full-width digits on the pictures",
                                              "Devanagari digits on the pictures", "direction marks in the pictures' names"};
        static const char* const layouts[] = {"one folder", "audio and video folders", "episode folders repeating the names",
                                              "episode folders of audio and video", "episode folders, both scenes pictured"};
        return std::string(kind->what) + " | '" + separator + "' | " + cases[static_cast<int>(caseForm)] + " | " +
               scripts[static_cast<int>(script)] + " | " + layouts[static_cast<int>(folders)];
    }

    // The path of the n-th mix (of its `version`-th version, the newest when
    // none is given) or its picture.
    std::string path(int n, bool mix, std::optional<std::size_t> version = std::nullopt) const {
        const bool repeating = folders == Folders::episodesRepeatingNames || folders == Folders::episodesWithAudioAndVideo;
        int k = repeating ? (n + 1) / 2 : n;
        std::string folder = "/delivery/";
        if (repeating) folder += numbered("ep%d/", (n - 1) % 2 + 1);
        if (folders == Folders::episodesPicturedAlike) {
            k = (n - 1) / 6 * 3 + (n - 1) % 3 + 1;
            folder += numbered("ep%d/", (n - 1) % 6 < 3 ? 1 : 2);
        }
        if (folders == Folders::audioAndVideo || folders == Folders::episodesWithAudioAndVideo)
            folder += mix ? "Audio/" : "Video/";
        static const char* const titles[] = {"Otter", "\u0412\u044B\u0434\u0440\u0430", "\u30AB\u30EF\u30A6\u30BD", "Otter",
                                             "Otter"};
        const Writing writing{separator, titles[static_cast<int>(script)]};
        std::string part = kind->part(k, mix, writing);
        if (!mix && script == Script::japaneseFullWidthPictures) part = inScript(part, U'\uFF10');
        if (!mix && script == Script::devanagariPictures) part = inScript(part, U'\u0966');
        // A name copied out of a right-to-left text keeps the marks that ordered it.
        if (!mix && script == Script::directionMarksOnPictures) part = "\u200F" + part + "\u200E";
        std::string stem = kind->ownRoleWords ? part : writing.title + separator + part + separator + (mix ? "mix" : "pic");
        if (!mix && script == Script::directionMarksOnPictures) stem = "\u200E" + stem;
        if (mix && !kind->versions.empty()) stem += kind->versions.at(version.value_or(kind->versions.size() - 1));
        if (!kind->caseTellsApart && caseForm == CaseForm::allLowerCase) stem = unicode::lowercased(stem);
        if (!kind->caseTellsApart && caseForm == CaseForm::mixesInCapitals && mix) stem = unicode::uppercased(stem);
        return folder + stem + (mix ? ".wav" : ".mov");
    }
};

// Every kind with every separator, and with each other case, script and
// folder layout once, the separators taking turns.
std::vector<Naming> namingTable() {
    const std::vector<std::string> separators = {"_", "-", " ", "."};
    std::vector<Naming> out;
    for (const Kind& kind : kinds()) {
        std::size_t turn = 0;
        const auto next = [&] { return separators[turn++ % separators.size()]; };
        for (const std::string& separator : separators)
            out.push_back({&kind, separator, CaseForm::asWritten, Script::latin, Folders::one});
        if (!kind.caseTellsApart)
            for (const CaseForm form : {CaseForm::mixesInCapitals, CaseForm::allLowerCase})
                out.push_back({&kind, next(), form, Script::latin, Folders::one});
        for (const Script script : {Script::cyrillic, Script::japaneseFullWidthPictures, Script::devanagariPictures,
                                    Script::directionMarksOnPictures})
            out.push_back({&kind, next(), CaseForm::asWritten, script, Folders::one});
        for (const Folders layout : {Folders::audioAndVideo, Folders::episodesRepeatingNames, Folders::episodesWithAudioAndVideo,
                                     Folders::episodesPicturedAlike})
            if (layout == Folders::audioAndVideo || !kind.ownFolders)
                out.push_back({&kind, next(), CaseForm::asWritten, Script::latin, layout});
    }
    return out;
}

using testing::tenSecondItem;

// The pairs that break the truth, each as a line; none when the naming holds.
std::vector<std::string> faultsOf(const Naming& naming, int count, const testing::GuideSounds* sounds) {
    std::vector<MatchItem> videos, audios;
    std::map<MatchURL, MatchURL> own;  // each pictured mix's picture
    for (int n = 1; n <= count; ++n) {
        // The older versions first, each with a sound of its own.
        for (std::size_t v = 0; v + 1 < naming.kind->versions.size(); ++v)
            audios.push_back(tenSecondItem(naming.path(n, true, v),
                                        sounds ? std::optional(sounds->olderMixes.at(n)) : std::nullopt));
        const auto mixSound = sounds ? std::optional(sounds->mixes.at(n)) : std::nullopt;
        audios.push_back(tenSecondItem(naming.path(n, true), mixSound));
        if (n % 3 != 0) continue;
        const auto pictureSound = sounds ? std::optional(sounds->pictures.at(n)) : std::nullopt;
        videos.push_back(tenSecondItem(naming.path(n, false), pictureSound));
        own[audios.back().url] = videos.back().url;
    }
    return testing::placementFaults(testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {}), own);
}

void expectTheTableHolds(int count, bool withGuideTracks) {
    const std::vector<Naming> table = namingTable();
    const testing::GuideSounds* sounds = withGuideTracks ? &testing::measuredDelivery(count) : nullptr;
    const auto started = std::chrono::steady_clock::now();
    std::size_t failing = 0;
    for (const Naming& naming : table) {
        const std::vector<std::string> faults = faultsOf(naming, count, sounds);
        if (faults.empty()) continue;
        ++failing;
        ADD_FAILURE() << naming.what() << " at " << count << " + " << count / 3 << ": " << faults.size()
                      << " faults, the first: " << faults.front();
    }
    std::printf("[ table    ] %zu namings at %d + %d%s: %zu failing, %.1f s\n", table.size(), count, count / 3,
                withGuideTracks ? " with guide tracks" : "", failing,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// One mix and its picture in three aspects (Spot03_mix.wav with Spot03_16x9,
// Spot03_9x16 and Spot03_1x1), at 10 + 3 and 100 + 33, by the names alone and
// with every aspect carrying the mix's sound: with version automation the mix
// goes into each of its pictures, without it into the one of them the aspect
// preference names; never into another mix's picture.
TEST(NamingTableTest, OneMixGoesIntoEachOfItsAspectPicturesWithVersionAutomation) {
    for (const int count : {10, 100})
        for (const bool guides : {false, true})
            for (const bool automatic : {false, true}) {
                SCOPED_TRACE(std::to_string(count) + (guides ? " with guide tracks" : "") +
                             (automatic ? ", version automation" : ""));
                const testing::GuideSounds* sounds = guides ? &testing::measuredDelivery(count) : nullptr;
                std::vector<MatchItem> videos, audios;
                std::map<MatchURL, std::set<MatchURL>> expected;
                for (int n = 1; n <= count; ++n) {
                    audios.push_back(tenSecondItem(numbered("/spots/Spot%02d_mix.wav", n),
                                                sounds ? std::optional(sounds->mixes.at(n)) : std::nullopt));
                    if (n % 3 != 0) continue;
                    for (const char* aspect : {"16x9", "9x16", "1x1"}) {
                        videos.push_back(tenSecondItem(numbered("/spots/Spot%02d_", n) + aspect + ".mov",
                                                    sounds ? std::optional(sounds->pictures.at(n)) : std::nullopt));
                        if (automatic || std::string_view(aspect) == "16x9") expected[audios.back().url].insert(videos.back().url);
                    }
                }
                const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, automatic, {}, {});
                std::map<MatchURL, std::set<MatchURL>> placed;
                for (const MatchPair& pair : result.pairs) placed[pair.audioURL].insert(pair.videoURL);
                EXPECT_EQ(placed, expected);
                EXPECT_EQ(result.supersededVideos, std::vector<SupersededVideo>{});
            }
}

// The same at 10 + 3 with one mix settled on its 16x9 picture by the user: with
// version automation it goes into its other aspects as well, as the mixes the
// pass placed itself do; without it it stays where it was settled.
TEST(NamingTableTest, ASettledMixGoesIntoItsOtherAspectPicturesWithVersionAutomation) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "version automation" : "no version automation");
        std::vector<MatchItem> videos, audios;
        std::map<MatchURL, std::set<MatchURL>> expected;
        for (int n = 1; n <= 10; ++n) {
            audios.push_back(tenSecondItem(numbered("/spots/Spot%02d_mix.wav", n), std::nullopt));
            if (n % 3 != 0) continue;
            for (const char* aspect : {"16x9", "9x16", "1x1"}) {
                videos.push_back(tenSecondItem(numbered("/spots/Spot%02d_", n) + aspect + ".mov", std::nullopt));
                if (automatic || std::string_view(aspect) == "16x9") expected[audios.back().url].insert(videos.back().url);
            }
        }
        const MatchPair settled{"/spots/Spot06_mix.wav", "/spots/Spot06_16x9.mov"};
        const MatchResult result =
            testing::matchedBothWays(videos, audios, {settled}, 0, std::nullopt, false, automatic, {}, {});
        std::map<MatchURL, std::set<MatchURL>> placed{{settled.audioURL, {settled.videoURL}}};
        for (const MatchPair& pair : result.pairs) placed[pair.audioURL].insert(pair.videoURL);
        EXPECT_EQ(placed, expected);
    }
}

TEST(NamingTableTest, EveryMixSitsOnItsOwnPictureByItsNameAtTenAndThree) { expectTheTableHolds(10, false); }
TEST(NamingTableTest, EveryMixSitsOnItsOwnPictureByItsNameAtAHundredAndThirtyThree) { expectTheTableHolds(100, false); }
TEST(NamingTableTest, EveryMixSitsOnItsOwnPictureByItsSoundAtTenAndThree) { expectTheTableHolds(10, true); }
TEST(NamingTableTest, EveryMixSitsOnItsOwnPictureByItsSoundAtAHundredAndThirtyThree) { expectTheTableHolds(100, true); }

}  // namespace naming_table
}  // namespace
}  // namespace tarvello
