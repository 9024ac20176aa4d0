// One generated table of what makes two names one item: the namings of the
// other naming tables, each written once more with one change of every
// class. A separator, a letter's case, a decomposed letter, a full-width
// letter, a role word or a format word leaves the item as it is: the mix goes
// on the picture so written. One letter, one digit, a look-alike of another
// script or a symbol makes another item: written beside a pictured mix, that
// item's mix goes on no picture; written on the picture, the mix of the
// item goes on none. Every naming is matched at 10 + 3 and 100 + 33 files,
// once by the names alone and once with each picture carrying its own
// item's sound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "Matching/GuideSounds.h"
#include "Matching/MatchingFixtures.h"
#include "Matching/PassBothWays.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {
namespace {
namespace name_identity {

namespace E = DeduzEzuruEngine;
using testing::numbered;

std::string printed(const char* pattern, int a, int b = 0, int c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// The characters of the given scalars.
template <class... Scalars>
std::string written(Scalars... scalars) {
    return unicode::utf8(std::u32string{static_cast<char32_t>(scalars)...});
}
std::string written(const std::u32string& scalars) { return unicode::utf8(scalars); }

// The title every name starts with, and the writings of it that change it.
const std::string title = "Fj\u00E4rden";

// The name of the k-th item, as its mix or its picture writes it, after the title.
struct Family {
    const char* what;
    std::function<std::string(int k, bool mix)> rest;
    // The rest writes the role words itself.
    bool ownRoleWords = false;
};

const std::vector<Family>& families() {
    static const std::vector<Family> table = {
        {"scene number", [](int k, bool) { return numbered("_Sc%03d", k); }},
        {"cut letter of a spot", [](int k, bool) { return printed("_Spot%02d_%c", (k - 1) / 2 + 1, 'A' + (k - 1) % 2); }},
        {"clip letter and number", [](int k, bool) { return printed("_Clip_%c%02d", 'A' + (k - 1) % 8, (k - 1) / 8 + 1); }},
        {"reel, R against Reel", [](int k, bool mix) { return numbered(mix ? "_R%d" : "_Reel%02d", k); }},
        {"episode, S01E03 against Ep.3", [](int k, bool mix) { return numbered(mix ? "_S01E%02d" : "_Ep.%d", k); }},
        {"roll glued to its clip on the picture",
         [](int k, bool mix) { return printed(mix ? "_B%03d_C%03d" : "_B%03dC%03d", (k - 1) / 10 + 1, (k - 1) % 10 + 1); }},
        {"date year first against day first",
         [](int k, bool mix) {
             const int d = (k - 1) % 28 + 1, m = (k - 1) / 28 + 1;
             return mix ? printed("_2026-%02d-%02d", m, d) : printed("_%02d-%02d-2026", d, m);
         }},
        {"start timecode against a range",
         [](int k, bool mix) {
             const int start = k * 40, end = start + 30;
             const std::string from = printed("_10-%02d-%02d-00", start / 60, start % 60);
             return mix ? from : from + printed("_10-%02d-%02d-00", end / 60, end % 60);
         }},
        {"language of a reel",
         [](int k, bool) {
             static const char* const languages[] = {"EN", "pt-BR", "DE", "es-419"};
             return numbered("_Reel%02d_", (k - 1) / 4 + 1) + languages[(k - 1) % 4];
         }},
        {"aspect of a spot",
         [](int k, bool) {
             static const char* const aspects[] = {"16x9", "9x16", "1x1", "4x5"};
             return numbered("_Spot%02d_", (k - 1) / 4 + 1) + aspects[(k - 1) % 4];
         }},
        {"size of a promo",
         [](int k, bool) {
             static const char* const sizes[] = {"UHD", "4K", "HD", "SD"};
             return numbered("_Promo%02d_", (k - 1) / 4 + 1) + sizes[(k - 1) % 4];
         }},
        {"role code of the mix",
         [](int k, bool mix) {
             static const char* const codes[] = {"_ST", "_51", "_ME", "_DX", "_MX", "_FX"};
             return numbered("_Sc%03d", k) + (mix ? codes[(k - 1) % 6] : "_pic");
         },
         true},
        {"episode glued to the title",
         [](int k, bool mix) {
             const int episode = (k - 1) / 10 + 1, scene = (k - 1) % 10 + 1;
             return mix ? printed(".Ep%02d - Scene %02d.Mix", episode, scene) : printed("Ep%02d_Scene-%02dPicture", episode, scene);
         },
         true},
        {"numbers beside a frame rate", [](int k, bool) { return numbered("_%d", 2390 + k); }},
        {"emoji of a spot", [](int k, bool) { return "_Spot_" + written(U'\U0001F400' + static_cast<char32_t>(k)); }},
        // The mix writes the symbol as an emoji, the picture as text: one symbol.
        {"symbol with and without its emoji presentation",
         [](int k, bool mix) {
             std::u32string symbol{U'\u2600' + static_cast<char32_t>(k)};
             if (mix) symbol += U'\uFE0F';
             return "_Spot_" + written(symbol);
         }},
        {"emoji joined into one (a person's work and skin tone)",
         [](int k, bool) {
             static const char32_t person[] = {U'\U0001F468', U'\U0001F469', U'\U0001F9D1'};
             static const char32_t work[] = {U'\U0001F33E', U'\U0001F373', U'\U0001F393', U'\U0001F3A4', U'\U0001F3A8',
                                             U'\U0001F3EB', U'\U0001F3ED', U'\U0001F4BB', U'\U0001F4BC', U'\U0001F527',
                                             U'\U0001F52C', U'\U0001F680', U'\U0001F692'};
             std::u32string emoji{person[(k - 1) % 3]};
             if (const int tone = (k - 1) / 39; tone > 0) emoji += static_cast<char32_t>(U'\U0001F3FA' + tone);
             emoji += U'\u200D';
             emoji += work[(k - 1) / 3 % 13];
             return "_Promo_" + written(emoji);
         }},
        {"skin tone of an emoji",
         [](int k, bool) {
             return "_Wave" + written(U'\U0001F44B', U'\U0001F3FB' + static_cast<char32_t>((k - 1) % 5)) +
                    numbered("_%02d", (k - 1) / 5 + 1);
         }},
        {"mathematical symbol", [](int k, bool) { return "_Logo_" + written(U'\u2200' + static_cast<char32_t>(k)); }},
        {"Greek letter", [](int k, bool) {
             // Without the final sigma, which folds as the sigma does.
             const char32_t letter = U'\u03B1' + static_cast<char32_t>((k - 1) % 24);
             return "_\u03A3\u03BA\u03B7\u03BD\u03AE_" + written(letter < U'\u03C2' ? letter : letter + 1) +
                    numbered("%d", (k - 1) / 24 + 1);
         }},
        {"Hebrew letter", [](int k, bool) {
             return "_\u05E1\u05E6\u05E0\u05D4_" + written(U'\u05D0' + static_cast<char32_t>((k - 1) % 22)) +
                    numbered("_%d", (k - 1) / 22 + 1);
         }},
        {"Thai letter", [](int k, bool) {
             return "_\u0E09\u0E32\u0E01_" + written(U'\u0E01' + static_cast<char32_t>((k - 1) % 40)) +
                    numbered("_%d", (k - 1) / 40 + 1);
         }},
        {"CJK character", [](int k, bool) { return "_\u7B2C" + written(U'\u4E00' + static_cast<char32_t>(k)); }},
    };
    return table;
}

// One change of the title, and whether it leaves the item as it is.
struct Change {
    const char* what;
    bool sameItem;
    std::function<std::string(const std::string& name, bool mix)> apply;
};

std::string replaced(std::string name, const std::string& from, const std::string& to) {
    const std::size_t at = name.find(from);
    return at == std::string::npos ? name : name.replace(at, from.size(), to);
}

const std::vector<Change>& changes() {
    static const std::vector<Change> table = {
        {"a separator within the title", true, [](const std::string& n, bool) { return replaced(n, title, "Fj\u00E4r_den"); }},
        {"one letter's case", true, [](const std::string& n, bool) { return replaced(n, title, "FJ\u00E4rden"); }},
        {"a letter decomposed", true, [](const std::string& n, bool) { return replaced(n, title, "Fja\u0308rden"); }},
        {"a full-width letter", true, [](const std::string& n, bool) { return replaced(n, title, "\uFF26j\u00E4rden"); }},
        {"a role word", true,
         [](const std::string& n, bool mix) { return replaced(n, title, title + (mix ? "_Stereo_" : "_Video_")); }},
        {"a format word", true,
         [](const std::string& n, bool mix) { return replaced(n, title, title + (mix ? "_24bit_48k_" : "_ProRes422HQ_")); }},
        {"one letter", false, [](const std::string& n, bool) { return replaced(n, title, "Fj\u00E4rdem"); }},
        {"one digit", false, [](const std::string& n, bool) { return replaced(n, title, "Fj\u00E43rden"); }},
        {"a look-alike of another script", false,
         [](const std::string& n, bool) { return replaced(n, title, "Fj\u00E4rd\u0435n"); }},
        {"a symbol", false, [](const std::string& n, bool) { return replaced(n, title, "Fj\u00E4rd\u2605en"); }},
    };
    return table;
}

std::string pathOf(const Family& family, int k, bool mix) {
    const std::string stem = title + family.rest(k, mix) + (family.ownRoleWords ? "" : mix ? "_mix" : "_pic");
    return "/delivery/" + stem + (mix ? ".wav" : ".mov");
}

using testing::tenSecondItem;

// Where the change is written: on the picture of every pictured item, or
// (for a change that makes another item) on a further mix beside each
// pictured mix.
enum class Where { onThePicture, besideTheMix };

// The pairs that break the truth, each as a line; none when the naming holds.
std::vector<std::string> faultsOf(const Family& family, const Change& change, Where where, int count,
                                  const testing::GuideSounds* sounds) {
    std::vector<MatchItem> videos, audios;
    std::map<MatchURL, MatchURL> own;  // each mix of a pictured item, with its picture
    for (int n = 1; n <= count; ++n) {
        const auto mixSound = sounds ? std::optional(sounds->mixes.at(n)) : std::nullopt;
        const std::string mix = pathOf(family, n, true);
        audios.push_back(tenSecondItem(mix, mixSound));
        if (n % 3 != 0) continue;
        const std::string picture = pathOf(family, n, false);
        if (where == Where::besideTheMix) {
            // Another item's mix, with a sound of its own.
            audios.push_back(tenSecondItem(change.apply(mix, true), sounds ? std::optional(sounds->olderMixes.at(n)) : std::nullopt));
            videos.push_back(tenSecondItem(picture, sounds ? std::optional(sounds->pictures.at(n)) : std::nullopt));
            own[audios[audios.size() - 2].url] = videos.back().url;
        } else if (change.sameItem) {
            videos.push_back(tenSecondItem(change.apply(picture, false), sounds ? std::optional(sounds->pictures.at(n)) : std::nullopt));
            own[audios.back().url] = videos.back().url;
        } else {
            // Another item's picture: it carries that item's sound.
            videos.push_back(tenSecondItem(change.apply(picture, false), sounds ? std::optional(sounds->olderMixes.at(n)) : std::nullopt));
        }
    }
    const MatchResult result = testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {});
    std::vector<std::string> faults = testing::placementFaults(result, own);
    // A mix on its own item's picture is no pair to check.
    for (const auto& [mix, picture] : own)
        if (const auto evidence = result.pairEvidence.find({mix, picture}); evidence != result.pairEvidence.end())
            for (const MatchEvidence& e : evidence->second)
                if (e.state == MatchEvidenceState::conflicts)
                    faults.push_back(mix.native() + " is in doubt on its own picture: " + e.detail);
    return faults;
}

void expectTheTableHolds(int count, bool withGuideTracks) {
    const testing::GuideSounds* sounds = withGuideTracks ? &testing::measuredDelivery(count) : nullptr;
    const auto started = std::chrono::steady_clock::now();
    std::size_t namings = 0, failing = 0;
    for (const Family& family : families())
        for (const Change& change : changes())
            for (const Where where : {Where::onThePicture, Where::besideTheMix}) {
                if (change.sameItem && where == Where::besideTheMix) continue;
                ++namings;
                const std::vector<std::string> faults = faultsOf(family, change, where, count, sounds);
                if (faults.empty()) continue;
                ++failing;
                ADD_FAILURE() << family.what << " | " << change.what << (where == Where::onThePicture ? " on the picture" : " beside the mix")
                              << " at " << count << " + " << count / 3 << ": " << faults.size() << " faults, the first: " << faults.front();
            }
    std::printf("[ table    ] %zu namings at %d + %d%s: %zu failing, %.1f s\n", namings, count, count / 3,
                withGuideTracks ? " with guide tracks" : "", failing,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

TEST(NameIdentityTableTest, OneChangeOfEveryClassAtTenAndThreeByTheNames) { expectTheTableHolds(10, false); }
TEST(NameIdentityTableTest, OneChangeOfEveryClassAtAHundredAndThirtyThreeByTheNames) { expectTheTableHolds(100, false); }
TEST(NameIdentityTableTest, OneChangeOfEveryClassAtTenAndThreeByTheSound) { expectTheTableHolds(10, true); }
TEST(NameIdentityTableTest, OneChangeOfEveryClassAtAHundredAndThirtyThreeByTheSound) { expectTheTableHolds(100, true); }

// Two runs of names of no common word, each mix beside another item's, and
// a run of numbers alone, each with its M&E: the mixes left over take no
// picture of another run for its length alone, where they all went onto its
// last picture as mixes of one spot, and each M&E goes with its own mix.
TEST(NameIdentityTableTest, AMixOfNoWordInCommonSharesNoTakenPicture) {
    std::vector<MatchItem> videos, audios;
    std::map<MatchURL, MatchURL> own;
    for (int n = 1; n <= 9; ++n)
        for (const auto& [item, other] : {std::pair{printed("Cut%02d_A", n), printed("Cut%02d_B_mix", n)},
                                          std::pair{printed("Show7_Sc%03d", n), printed("Show1_Sc%03d_mix", n)},
                                          std::pair{printed("%03d", n), printed("%03d_ME", n)}}) {
            const bool itsOwn = other.ends_with("_ME");
            audios.push_back(tenSecondItem("/drop/" + other + ".wav", std::nullopt));
            audios.push_back(tenSecondItem("/drop/" + item + "_mix.wav", std::nullopt));
            if (n % 3 != 0) continue;
            videos.push_back(tenSecondItem("/drop/" + item + ".mov", std::nullopt));
            own[audios.back().url] = videos.back().url;
            if (itsOwn) own[audios[audios.size() - 2].url] = videos.back().url;
        }
    const auto faults = testing::placementFaults(testing::matchedBothWays(videos, audios, {}, 0, std::nullopt, false, false, {}, {}), own);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

}  // namespace name_identity
}  // namespace
}  // namespace tarvello
