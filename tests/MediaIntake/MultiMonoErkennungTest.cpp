#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace MultiMonoErkennung;
using R = AudioKanalrolle;
using K = KeinKandidat;

struct NameCase {
    std::string name;
    std::optional<R> rolle;
    std::string basisname;  // or the ambiguous word
    std::string schreibweise;
    K::Fall fehler = K::Fall::keinTrenner;
};

TEST(MultiMonoErkennung, CandidatesFromNames) {
    const std::vector<NameCase> cases = {
        {"Mix_L.wav", R::left, "Mix", "l"},
        {"Mix.Ls.wav", R::leftSurround, "Mix", "ls"},
        {"Mix_Left_Rear.wav", R::leftRearSurround, "Mix", "left rear"},
        {"Mix Lsr.wav", R::leftRearSurround, "Mix", "lsr"},
        {"Mix_Side_Left_Surround.wav", R::leftSideSurround, "Mix", "side left surround"},
        {"Mix_LFE.aif", R::lfe, "Mix", "lfe"},
        {"Film-Centre.wav", R::center, "Film", "centre"},
        {"Mix_Rss.wav", R::rightSideSurround, "Mix", "rss"},
        {"Mix (Left Surround).wav", R::leftSurround, "Mix", "left surround"},
        {"Mix_01 (L).wav", R::left, "Mix", "l"},
        {"Mix__L.wav", R::left, "Mix_", "l"},
        {"Take 2 (R).wav", R::right, "Take", "r"},
        {"Take2 (R).wav", R::right, "Take2", "r"},
        {"Take_\u0663\u0664 (R).wav", R::right, "Take", "r"},  // Arabic-Indic digits count as a number
        {"Take \u00B2 (R).wav", R::right, "Take", "r"},        // so does a superscript two
        {"Mix_Surround.wav", std::nullopt, "surround", "", K::Fall::mehrdeutig},
        {"Mix_Rear.wav", std::nullopt, "rear", "", K::Fall::mehrdeutig},
        {"Mix (Surround).wav", std::nullopt, "surround", "", K::Fall::mehrdeutig},
        {"Mix Surround 2.wav", std::nullopt, "surround 2", "", K::Fall::mehrdeutig},
        {"L.wav", std::nullopt, "", "", K::Fall::leererBasisname},
        {"_L.wav", std::nullopt, "", "", K::Fall::leererBasisname},
        {"(L).wav", std::nullopt, "", "", K::Fall::leererBasisname},
        {"MixL.wav", std::nullopt, "", "", K::Fall::keinTrenner},
        {"Mix (L-S).wav", std::nullopt, "", "", K::Fall::keinTrenner},
        {"Musik.wav", std::nullopt, "", "", K::Fall::keinTrenner},
    };
    for (const auto& c : cases) {
        auto found = candidate(fs::path("/media/reel") / c.name);
        if (c.rolle) {
            ASSERT_TRUE(std::holds_alternative<Kandidat>(found)) << c.name;
            const auto& k = std::get<Kandidat>(found);
            EXPECT_EQ(k.rolle, *c.rolle) << c.name;
            EXPECT_EQ(k.basisname, c.basisname) << c.name;
            EXPECT_EQ(k.schreibweise, c.schreibweise) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<KeinKandidat>(found)) << c.name;
            const auto& k = std::get<KeinKandidat>(found);
            EXPECT_EQ(k.fall, c.fehler) << c.name;
            EXPECT_EQ(k.wort, c.fehler == K::Fall::mehrdeutig ? c.basisname : "") << c.name;
        }
    }
}

std::vector<fs::path> named(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    for (const auto& n : names) out.push_back(folder / n);
    return out;
}

TEST(MultiMonoErkennung, GroupsCheckAsTheKnownLayoutsWhateverTheOrder) {
    const fs::path folder = "/media/reel";
    struct LayoutCase {
        std::vector<std::string> suffixes;
        Kanalbelegung::Fall fall;
        std::vector<R> order;
    };
    const std::vector<LayoutCase> cases = {
        {{"L", "R"}, Kanalbelegung::Fall::stereo, {R::left, R::right}},  // a split stereo pair
        {{"L", "R", "C", "LFE", "Ls", "Rs"},
         Kanalbelegung::Fall::fuenfEinsWave,
         {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround}},
        {{"L", "R", "C", "LFE", "Ls", "Rs", "Lsr", "Rsr"},
         Kanalbelegung::Fall::siebenEinsWave,
         {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround, R::leftRearSurround,
          R::rightRearSurround}},
        {{"L", "R", "C", "LFE", "Lss", "Rss", "Lsr", "Rsr"},
         Kanalbelegung::Fall::siebenEinsWave,
         {R::left, R::right, R::center, R::lfe, R::leftSideSurround, R::rightSideSurround, R::leftRearSurround,
          R::rightRearSurround}},
    };
    std::mt19937 shuffle(7);
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& s : c.suffixes) names.push_back("Mix_" + s + ".wav");
        std::shuffle(names.begin(), names.end(), shuffle);
        auto grouped = groupCandidates(named(folder, names));
        ASSERT_EQ(grouped.gruppen.size(), 1u);
        EXPECT_TRUE(grouped.rest.empty());
        EXPECT_EQ(grouped.gruppen[0].basisname, "Mix");
        auto checked = check(grouped.gruppen[0]);
        ASSERT_TRUE(std::holds_alternative<Pruefung>(checked)) << names.size();
        const auto& p = std::get<Pruefung>(checked);
        EXPECT_EQ(p.belegung.fall(), c.fall);
        EXPECT_EQ(p.reihenfolge, c.order);
        for (auto rolle : c.order) EXPECT_EQ(p.quellen.at(rolle).parent_path(), folder);
        EXPECT_EQ(p.quellen.at(R::left).filename(), "Mix_L.wav");
    }
}

TEST(MultiMonoErkennung, FaultsOfAGroup) {
    const fs::path folder = "/media/reel";
    struct FaultCase {
        std::vector<std::string> names;
        Mangel expected;
    };
    const std::vector<FaultCase> cases = {
        {{"Mix_L.wav", "Mix_R.wav", "Mix_C.wav"},
         Mangel::unvollstaendig({R::leftSurround, R::lfe, R::rightSurround})},
        {{"Mix_L.wav", "Mix.L.wav", "Mix_R.wav"}, Mangel::doppelt(R::left, {"Mix.L.wav", "Mix_L.wav"})},
        {{"Mix_L.wav", "Mix_R.wav", "Mix_C.wav", "Mix_LFE.wav", "Mix_Ls.wav", "Mix_Rs.wav", "Mix_Lsr.wav"},
         Mangel::keinBekanntesLayout(7)},
        {{"Mix_L.wav", "Mix_R.wav", "Mix_Lsr.wav"}, Mangel::keinBekanntesLayout(3)},
    };
    for (const auto& c : cases) {
        auto grouped = groupCandidates(named(folder, c.names));
        ASSERT_EQ(grouped.gruppen.size(), 1u);
        auto checked = check(grouped.gruppen[0]);
        ASSERT_TRUE(std::holds_alternative<Mangel>(checked)) << c.names.front();
        EXPECT_EQ(std::get<Mangel>(checked), c.expected) << c.names.size();
    }
}

TEST(MultiMonoErkennung, GroupKeysFolderAndCaseFreeBaseName) {
    // Case of the base name does not split a group; a folder does; the rest keeps input order.
    auto grouped = groupCandidates({"/a/Mix_L.wav", "/a/notes.txt", "/a/MIX_R.wav", "/b/Mix_L.wav", "/a/Mix_Surround.wav"});
    ASSERT_EQ(grouped.gruppen.size(), 2u);
    EXPECT_EQ(grouped.gruppen[0].ordner, fs::path("/a"));
    EXPECT_EQ(grouped.gruppen[0].basisname, "Mix");  // the first candidate's spelling
    EXPECT_EQ(grouped.gruppen[0].urls().size(), 2u);
    EXPECT_EQ(grouped.gruppen[1].ordner, fs::path("/b"));
    EXPECT_EQ(grouped.rest, (std::vector<fs::path>{"/a/notes.txt", "/a/Mix_Surround.wav"}));

    // Numbers alone as base name: the group takes its folder's name.
    auto reel = groupCandidates({"/media/Reel1/01 (L).wav", "/media/Reel1/01 (R).wav"});
    ASSERT_EQ(reel.gruppen.size(), 1u);
    EXPECT_EQ(reel.gruppen[0].basisname, "Reel1");
    EXPECT_EQ(reel.gruppen[0].kandidaten.size(), 2u);
}

TEST(MultiMonoErkennung, FolderReachedThroughALinkIsTheSameFolder) {
    testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto grouped = groupCandidates({dir / "real" / "Mix_L.wav", dir / "link" / "Mix_R.wav"});
    ASSERT_EQ(grouped.gruppen.size(), 1u);
    EXPECT_EQ(grouped.gruppen[0].ordner, fs::canonical(dir / "real"));
    EXPECT_EQ(grouped.gruppen[0].kandidaten.size(), 2u);
}

TEST(MultiMonoErkennung, RolesByRawValue) {
    for (auto rolle : alleAudioKanalrollen) EXPECT_EQ(audioKanalrolleFromRawValue(rawValue(rolle)), rolle);
    EXPECT_EQ(audioKanalrolleFromRawValue("Left"), std::nullopt);
    EXPECT_EQ(labelKey(R::leftRearSurround), "audio.channel.leftRearSurround");
    EXPECT_NE(label(R::leftRearSurround), labelKey(R::leftRearSurround));
}

}  // namespace
}  // namespace tarvello
