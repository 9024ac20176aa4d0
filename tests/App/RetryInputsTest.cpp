#include <gtest/gtest.h>

#include "Tarvello/App/Intake/RetryInputs.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, fs::path>;

TEST(RetryInputsTest, OneURLPerPathTheFirstWins) {
    // The audio and a track share a path: the audio's URL stays.
    auto pairs = retryInputPairs(fs::path("/m/v.mov"), fs::path("/m/a.wav"), {"/m/fx.wav", "/m/a.wav"});
    pairs[3].second = "/other/spelling/a.wav";
    EXPECT_EQ(retryInputsByPath(pairs), (Map{{"/m/v.mov", "/m/v.mov"}, {"/m/a.wav", "/m/a.wav"}, {"/m/fx.wav", "/m/fx.wav"}}));

    // No video: nothing stands in for it.
    EXPECT_EQ(retryInputsByPath(retryInputPairs(std::nullopt, fs::path("/m/a.wav"), {})), (Map{{"/m/a.wav", "/m/a.wav"}}));

    // Paths compare as text: two spellings of one file stay two.
    EXPECT_EQ(retryInputsByPath(retryInputPairs(std::nullopt, fs::path("/m/a.wav"), {"/m/./a.wav"})).size(), 2u);
    EXPECT_TRUE(retryInputsByPath({}).empty());
}

}  // namespace
}  // namespace tarvello
