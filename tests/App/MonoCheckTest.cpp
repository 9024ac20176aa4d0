#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Tarvello/App/State/MonoCandidates.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Stereo sound from ffmpeg's expression source: `left|right` over t, 4 s at 48 kHz.
fs::path expressionFixture(const testing::TempDir& dir, const std::string& name, const std::string& exprs,
                           const std::string& codec = "pcm_s16le") {
    const fs::path path = dir / name;
    // The expression becomes part of a filter description, where a bare comma ends a filter.
    // Commas inside calls such as between() must therefore arrive escaped, which is why the cases
    // below write them as "\\,".
    testing::runFFmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs=" + exprs + ":s=48000:d=4", "-c:a", codec,
                        path.string()});
    return path;
}

// The largest amplitude of L − R as sox measures it.
std::string soxDifferencePeak(const fs::path& path) {
    const auto run = testing::runTool({"/usr/bin/sox", path.string(), "-n", "remix", "1,2v-1", "stat"});
    const auto at = run.output.find("Maximum amplitude:");
    // Without the expected line the whole output is returned, so a failed comparison prints what
    // the tool really said.
    if (at == std::string::npos) return run.output;
    // 18 is the length of "Maximum amplitude:"; the padding after it is skipped and the number is
    // cut at the end of its line.
    const auto begin = run.output.find_first_not_of(' ', at + 18);
    return run.output.substr(begin, run.output.find('\n', begin) - begin);
}

const std::string tone = "0.5*sin(2*PI*440*t)";

TEST(MonoCheckTest, StereoFilesAreMonoOnlyWhenTheirChannelsAgreeWithin60dBOfEachBlocksPeak) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        fs::path file;
        bool mono;
    };
    const fs::path identical = expressionFixture(dir, "identical.wav", tone + "|" + tone);
    // Proves the reference file has no channel difference at all before the detector is asked
    // about it.
    EXPECT_EQ(soxDifferencePeak(identical), "0.000000");
    // 60 dB below the peak is a factor of 0.001. R = 0.9999 L differs by 0.0001 of the peak, about
    // -80 dB, and passes; R = 0.99 L differs by 0.01, about -40 dB, and fails. One deviating
    // stretch of 50 ms is enough to fail a file. Silent blocks neither fail a file nor make one
    // mono on their own.
    const std::vector<Case> cases = {
        {"identical channels", identical, true},
        {"R = 0.9999 L", expressionFixture(dir, "near.wav", tone + "|0.9999*" + tone), true},
        {"R = 0.99 L", expressionFixture(dir, "onepercent.wav", tone + "|0.99*" + tone), false},
        {"1 % apart in one block only",
         expressionFixture(dir, "oneblock.wav", tone + "|" + tone + "*if(between(t\\,2\\,2.05)\\,0.99\\,1)"), false},
        {"silent throughout", expressionFixture(dir, "silent.wav", "0|0"), false},
        {"silence, then identical channels",
         expressionFixture(dir, "latestart.wav", "if(gt(t\\,2.5)\\," + tone + "\\,0)|if(gt(t\\,2.5)\\," + tone + "\\,0)"),
         true},
        {"different tones", expressionFixture(dir, "wide.wav", tone + "|0.5*sin(2*PI*550*t)"), false},
        {"lossless compressed, identical", expressionFixture(dir, "identical.flac", tone + "|" + tone, "flac"), true},
        {"float, identical", expressionFixture(dir, "float.wav", tone + "|" + tone, "pcm_f32le"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(isEffectivelyMono(c.file), c.mono) << c.name;
}

TEST(MonoCheckTest, ChannelCountsOtherThanTwoAndUnreadableFilesAnswerWithoutError) {
    testing::TempDir dir;
    testing::FixtureRecipe mono;
    mono.channels = 1;
    testing::makeMediaFixture(dir / "mono.wav", mono);
    testing::FixtureRecipe six;
    six.channels = 6;
    testing::makeMediaFixture(dir / "six.wav", six);
    testing::writeText(dir / "text.wav", "not a sound file");

    EXPECT_TRUE(isEffectivelyMono(dir / "mono.wav"));
    EXPECT_FALSE(isEffectivelyMono(dir / "six.wav"));
    EXPECT_FALSE(isEffectivelyMono(dir / "text.wav"));
    EXPECT_FALSE(isEffectivelyMono(dir / "missing.wav"));
    EXPECT_FALSE(isEffectivelyMono(dir.path()));

    // A torn copy is read as far as it really goes.
    const fs::path identical = expressionFixture(dir, "identical.wav", tone + "|" + tone);
    // Keeps about two thirds of the file, so the data ends before the length for which the file
    // was written.
    testing::truncateCopy(identical, dir / "torn.wav", fs::file_size(identical) * 2 / 3 + 1);
    EXPECT_TRUE(isEffectivelyMono(dir / "torn.wav"));

    std::stop_source stop;
    stop.request_stop();
    // This file counts as mono when the check may run; with a stop already requested the answer is
    // false, so false alone does not mean "stereo".
    EXPECT_FALSE(isEffectivelyMono(identical, stop.get_token()));
}

TEST(MonoCheckTest, CandidatesKeepInputOrderWithAtMostTheGivenNumberRunningAtOnce) {
    Paths urls;
    for (int i = 0; i < 10; ++i) urls.push_back("/f" + std::to_string(i) + ".wav");
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const MonoCheck slow = [&](const fs::path& url, std::stop_token) {
        const int now = ++running;
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends as
        // soon as this thread has stored its value or another has stored one at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds each call long enough for the others to overlap with it; otherwise the maximum
        // might stay below the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --running;
        // Later files finish first, so the order cannot come from completion.
        const int index = url.stem().string().back() - '0';
        // /f0 waits 10 ms and /f9 only 1 ms. The index is the last digit of the name, so the paths
        // must stay within 0 to 9.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 - index));
        return index % 3 == 0;
    };
    EXPECT_EQ(checkMonoCandidates(urls, 4, {}, slow), (Paths{"/f0.wav", "/f3.wav", "/f6.wav", "/f9.wav"}));
    // Equality checks both sides: never more than four at once, and four really did run together.
    EXPECT_EQ(most.load(), 4);

    most = 0;
    EXPECT_EQ(checkMonoCandidates({"/f3.wav"}, 4, {}, slow), Paths{"/f3.wav"});
    EXPECT_EQ(most.load(), 1);
    // A limit of zero yields an empty answer, although four of these paths would pass the check.
    EXPECT_TRUE(checkMonoCandidates(urls, 0, {}, slow).empty());
    const MonoCheck throws = [](const fs::path&, std::stop_token) -> bool { throw std::runtime_error("x"); };
    // A check that throws counts as "not mono"; the exception does not reach the caller.
    EXPECT_TRUE(checkMonoCandidates(urls, 4, {}, throws).empty());
}

}  // namespace
}  // namespace tarvello
