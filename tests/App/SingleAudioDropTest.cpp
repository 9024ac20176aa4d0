/*
 * Checks that a drop counts as a single audio item just when it is one audio file or one complete
 * channel set, and that folders, pictures, projects and mixtures are refused.
 */
#include <gtest/gtest.h>

#include "Tarvello/App/Intake/SingleAudioDrop.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

TEST(SingleAudioDropTest, OneAudioItemOrNothing) {
    testing::TempDir dir;
    // The one path that exists on disk: a real folder with an audio name, which must be refused.
    // The other names are never created, so those that pass do so by name.
    fs::create_directory(dir / "Reel.wav");
    const fs::path folder = dir.path();
    auto files = [&](std::initializer_list<const char*> names) {
        std::vector<fs::path> urls;
        for (const char* name : names) urls.push_back(folder / name);
        return urls;
    };
    // Deduces to an initializer_list, which the files lambda takes directly.
    const auto fiveOne = {"Mix_L.wav", "Mix_R.wav", "Mix_C.wav", "Mix_LFE.wav", "Mix_Ls.wav", "Mix_Rs.wav"};
    // A group has to form one complete set with nothing left over. The six 5.1 names pass; three
    // of them, seven with a second left channel or an unrelated file, and twelve forming two sets
    // all fail.
    struct Case {
        const char* what;
        std::vector<fs::path> urls;
        bool passes;
    } cases[] = {
        {"empty", {}, false},
        {"one file", files({"Mix.wav"}), true},
        {"capital extension", files({"MIX.WAV"}), true},
        {"missing file still counts by name", files({"gone.flac"}), true},
        {"folder named like audio", files({"Reel.wav"}), false},
        {"picture", files({"Spot.mov"}), false},
        {"picture beside audio", files({"Mix.wav", "Spot.mov"}), false},
        {"project", files({"Edit.aaf"}), false},
        {"unknown", files({"Mix.wav", "notes.txt"}), false},
        {"two unrelated", files({"Mix.wav", "Dialog.wav"}), false},
        {"complete 5.1 set", files(fiveOne), true},
        {"incomplete", files({"Mix_L.wav", "Mix_R.wav", "Mix_C.wav"}), false},
        {"doubled", files({"Mix_L.wav", "Mix.L.wav", "Mix_R.wav", "Mix_C.wav", "Mix_LFE.wav", "Mix_Ls.wav",
                           "Mix_Rs.wav"}),
         false},
        {"no known layout", files({"Mix_L.wav", "Mix_R.wav", "Mix_Lsr.wav"}), false},
        {"set plus one", files({"Mix_L.wav", "Mix_R.wav", "Mix_C.wav", "Mix_LFE.wav", "Mix_Ls.wav", "Mix_Rs.wav",
                                "Other.wav"}),
         false},
        {"two sets", files({"A_L.wav", "A_R.wav", "A_C.wav", "A_LFE.wav", "A_Ls.wav", "A_Rs.wav", "B_L.wav",
                            "B_R.wav", "B_C.wav", "B_LFE.wav", "B_Ls.wav", "B_Rs.wav"}),
         false},
    };
    // The row's text is printed on failure, since all rows share this one line.
    for (const Case& c : cases) EXPECT_EQ(isSingleAudioItemDrop(c.urls), c.passes) << c.what;
}

}  // namespace
}  // namespace tarvello
