/*
 * Checks which prepared inputs and waveforms a player cache keeps and which it drops. Every store
 * and lookup is given an explicit time counted from one start, so idle limits of minutes are
 * tested without waiting. Parked folders really exist on disk, which lets the tests confirm an
 * eviction by the missing folder as well as by counts and metrics. Calls build on each other: a
 * store or take changes what later lines find.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Tarvello/Inserts/PostInsertsPlayerCache.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

class PostInsertsPlayerCacheTest : public ::testing::Test {
protected:
    // A parked input: its own folder with a main file in it.
    PostInsertsPlayerAuditionInput parkedInput(const std::string& name) {
        PostInsertsPlayerAuditionInput input;
        input.directory = dir_ / name;
        std::filesystem::create_directories(*input.directory);
        input.mainURL = *input.directory / "main.wav";
        testing::writeText(input.mainURL, "audio");
        return input;
    }
    // The source is written only on first use. Asking again for the same name then reads the same
    // untouched file, so the key matches the one stored earlier.
    PostInsertsPlayerAuditionKey key(const std::string& name) {
        const auto source = dir_ / (name + ".src");
        if (!std::filesystem::exists(source)) testing::writeText(source, name);
        return {{PostInsertsPlayerSourceIdentity::of(source)}, false};
    }
    testing::TempDir dir_;
    PostInsertsPlayerCache::Clock::time_point t0 = PostInsertsPlayerCache::Clock::now();
};

TEST_F(PostInsertsPlayerCacheTest, InputsAreLimitedByCountBytesAndIdleTime) {
    PostInsertsPlayerCache cache;
    // Stores are one second apart, which gives the entries a clear age order: the fifth store
    // exceeds the limit of four and pushes out "in0", stored at t0.
    for (int i = 0; i < 5; ++i) cache.storeInput(parkedInput("in" + std::to_string(i)), 10, key(std::to_string(i)), t0 + std::chrono::seconds(i));
    EXPECT_EQ(cache.inputCount(), 4u);
    EXPECT_EQ(cache.metrics.evictions, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "in0"));  // the least recently parked went, with its folder

    EXPECT_TRUE(cache.takeInput(key("1"), t0 + 200s));
    EXPECT_FALSE(cache.takeInput(key("1"), t0 + 200s));  // handed out already
    EXPECT_EQ(cache.metrics.inputHits, 1);
    // Entry 2 was stored at t0 + 2 s, so at 302 s it is exactly 300 s old and already expired.
    // Entry 4 at 303 s is one second short of that.
    EXPECT_FALSE(cache.takeInput(key("2"), t0 + 302s));  // parked 300 s before
    EXPECT_FALSE(std::filesystem::exists(dir_ / "in2"));
    EXPECT_TRUE(cache.takeInput(key("4"), t0 + 303s));   // parked 299 s before

    PostInsertsPlayerCache sized;
    // An input of exactly the maximum size still fits; one byte more is refused and its folder
    // deleted.
    sized.storeInput(parkedInput("exact"), PostInsertsPlayerCache::maximumBytes, key("exact"), t0);
    EXPECT_EQ(sized.inputCount(), 1u);
    sized.storeInput(parkedInput("over"), PostInsertsPlayerCache::maximumBytes + 1, key("over"), t0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "over"));
    sized.storeInput(parkedInput("second"), 1, key("second"), t0 + 1s);  // the sum would pass 256 MiB
    EXPECT_EQ(sized.inputCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "exact"));

    // An input whose main file has gone must never be handed out, and its leftover folder goes
    // too.
    auto vanished = parkedInput("vanished");
    std::filesystem::remove(vanished.mainURL);
    sized.storeInput(vanished, 1, key("v"), t0);
    EXPECT_FALSE(sized.takeInput(key("v"), t0));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vanished"));
}

TEST_F(PostInsertsPlayerCacheTest, ChangedSourcesInvalidateWaveformsAndInputs) {
    PostInsertsPlayerCache cache;
    const auto source = dir_ / "source.wav";
    testing::writeText(source, "one");
    const auto before = PostInsertsPlayerSourceIdentity::of(source);
    cache.storeWaveform({{0.5f}, 1.0}, {before}, t0);
    cache.storeInput(parkedInput("in"), 1, {{before}, false}, t0);
    EXPECT_TRUE(cache.waveform({before}, t0));
    EXPECT_EQ(cache.metrics.waveformHits, 1);

    // Replaced by another file of the same size at the same path: a new file number.
    const auto other = dir_ / "other.wav";
    // "one" and "two" are both three bytes long, so size alone could not reveal the change.
    testing::writeText(other, "two");
    std::filesystem::rename(other, source);
    const auto after = PostInsertsPlayerSourceIdentity::of(source);
    EXPECT_NE(after, before);
    cache.invalidate({source}, {after}, t0);
    EXPECT_EQ(cache.waveformCount(), 0u);
    EXPECT_EQ(cache.inputCount(), 0u);
    // A waveform and an input were both dropped, yet the counter rises by just one.
    EXPECT_EQ(cache.metrics.evictions, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "in"));

    for (int i = 0; i < 129; ++i) {
        // These identities name files that don't exist; the waveform store works from the values
        // alone. With 129 distinct ones, the limit of 128 costs the oldest, number 0.
        PostInsertsPlayerSourceIdentity id{dir_ / std::to_string(i), 1, std::nullopt, std::uint64_t(i)};
        cache.storeWaveform({{0.1f}, 1.0}, {id}, t0 + std::chrono::seconds(i));
    }
    EXPECT_EQ(cache.waveformCount(), 128u);
    EXPECT_FALSE(cache.waveform({{dir_ / "0", 1, std::nullopt, 0}}, t0));
    EXPECT_THROW(PostInsertsPlayerSourceIdentity::of(dir_ / "missing"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tarvello
