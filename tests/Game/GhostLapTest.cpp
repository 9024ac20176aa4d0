/*
 * Checks how a ghost lap travels from memory to a JSON file and back, and how a pose is read out
 * of it at a given race time. One small two-sample lap feeds most tests, which save it to a
 * temporary folder, load it again, or damage its encoded text one member at a time. Other tests
 * put jobs on the ghost queue and wait on promises with a time limit, so a job that hangs becomes
 * a failed check instead of a stalled run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "Tarvello/Game/VortaneGhostLap.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The second orientation is a turn of 1 radian about y, stored as sine and cosine of the half
// angle 0.5. The samples end at 1 s although the lap time is 61.25, so the two need not agree for
// a lap to be valid.
VortaneGhostLap twoSampleLap(const std::string& layout = "VORTANE_ORIGINAL", double lapTime = 61.25) {
    VortaneGhostLap lap;
    lap.layoutName = layout;
    lap.lapTime = lapTime;
    lap.recordedAt = 788918400.123456789;
    lap.samples = {{0.0, {0, 0, 0}, {0, 0, 0, 1}}, {1.0, {4, 8, -2}, {0, std::sin(0.5), 0, std::cos(0.5)}}};
    return lap;
}

TEST(VortaneGhostLapTest, FileNames) {
    EXPECT_EQ(VortaneGhostLap::fileName("north-loop"), "NORTH_LOOP.maneuver2.ghost.json");
    // One character may become two: "ß" turns into "SS", while "ü" stays a single letter, "Ü".
    EXPECT_EQ(VortaneGhostLap::fileName("straße über 9"), "STRASSE_ÜBER_9.maneuver2.ghost.json");
    // Each dot and slash becomes an underscore, so no path separator from a layout name reaches
    // the file name.
    EXPECT_EQ(VortaneGhostLap::fileName("../x/y"), "___X_Y.maneuver2.ghost.json");
    EXPECT_FALSE(VortaneGhostLap::fileURL("A", std::nullopt));
    const auto dir = VortaneGhostLap::directory();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "VortaneGhosts");
}

TEST(VortaneGhostLapTest, WrittenLapReadsBackEqualAndCompact) {
    TempDir tmp;
    const fs::path dir = tmp / "deep" / "ghosts";
    VortaneGhostLap lap = twoSampleLap();
    lap.recordedAt = vortaneReferenceDateNow();
    // Neither "deep" nor "ghosts" has been created here, so saving must make the whole folder
    // chain.
    ASSERT_TRUE(VortaneGhostLap::save(lap, dir));
    const auto back = VortaneGhostLap::load("vortane_original", dir);
    ASSERT_TRUE(back);
    // Equality covers the fractional recordedAt too, so the text must carry enough digits to
    // restore the same double.
    EXPECT_EQ(*back, lap);

    std::string text;
    {
        std::ifstream in(dir / "VORTANE_ORIGINAL.maneuver2.ghost.json");
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const json j = json::parse(text);
    EXPECT_TRUE(j.at("version").is_number_integer());
    EXPECT_EQ(j.at("samples").at(1).at("orientation").size(), 4u);
    // The reference date is 2001-01-01 UTC.
    const double unixNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // 978307200 is the number of seconds from 1970-01-01 to 2001-01-01 UTC: Unix time 1000000000
    // would be stored as 21692800. The 5 s tolerance covers the time between taking the stamp and
    // this check.
    EXPECT_NEAR(j.at("recordedAt").get<double>(), unixNow - 978307200.0, 5.0);

    EXPECT_FALSE(VortaneGhostLap::save(lap, std::nullopt));
    EXPECT_FALSE(VortaneGhostLap::load("VORTANE_ORIGINAL", std::nullopt));
    EXPECT_FALSE(VortaneGhostLap::load("ELSEWHERE", dir));
    // A folder where the file should be cannot be written.
    fs::create_directories(tmp / "blocked" / "B.maneuver2.ghost.json");
    EXPECT_FALSE(VortaneGhostLap::save(twoSampleLap("B"), tmp / "blocked"));
}

TEST(VortaneGhostLapTest, FilesThatYieldNoGhost) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path file = dir / VortaneGhostLap::fileName("T");
    const json good = json::parse(VortaneGhostLap::encode(twoSampleLap("T")));
    // Works on a copy of the good lap, so a case carries its own change and none from the cases
    // before it.
    const auto variant = [&](auto change) {
        json j = good;
        change(j);
        return j.dump();
    };
    // 10^6 samples come to more than 64 MiB of text.
    std::string million = R"({"version":2,"layoutName":"T","lapTime":100,"recordedAt":1,"samples":[)";
    // A sample takes at least 68 characters plus a comma, about 69 million in all against 67108864
    // for 64 MiB. The times rise from 0 to 99.9999, below the lap time of 100, which leaves the
    // size as the reason for refusal.
    for (int i = 0; i < 1000000; ++i) {
        if (i) million += ',';
        million += R"({"time":)" + std::to_string(i * 1e-4) + R"(,"position":[1.25,2.5,3.75],"orientation":[0,0,0,1]})";
    }
    million += "]}";
    ASSERT_GT(million.size(), VortaneGhostLap::maximumFileBytes);
    // The infinite coordinate reaches the file as null, because nlohmann's dump writes non-finite
    // numbers that way.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"version 1", variant([](json& j) { j["version"] = 1; })},
        {"version as text", variant([](json& j) { j["version"] = "2"; })},
        {"another layout", variant([](json& j) { j["layoutName"] = "OTHER"; })},
        {"no recordedAt", variant([](json& j) { j.erase("recordedAt"); })},
        {"sample without time", variant([](json& j) { j["samples"][0].erase("time"); })},
        {"short position", variant([](json& j) { j["samples"][1]["position"] = {1, 2}; })},
        {"one sample", variant([](json& j) { j["samples"].erase(1); })},
        {"lap time -1", variant([](json& j) { j["lapTime"] = -1; })},
        {"lap time 0", variant([](json& j) { j["lapTime"] = 0; })},
        {"lap time null", variant([](json& j) { j["lapTime"] = nullptr; })},
        {"unordered times", variant([](json& j) {
             j["samples"][0]["time"] = 2.0;
         })},
        {"huge coordinate", variant([](json& j) { j["samples"][1]["position"][0] = std::numeric_limits<double>::infinity(); })},
        {"not an object", "[1,2,3]"},
        {"truncated", good.dump().substr(0, good.dump().size() / 2)},
        {"empty", ""},
        {"a million samples", million},
    };
    for (const auto& c : cases) {
        writeText(file, c.text);
        EXPECT_FALSE(VortaneGhostLap::load("T", dir)) << c.name;
    }
    // The unchanged text loads from the same path, which shows that the refusals above come from
    // the content and not from the file's name or place.
    writeText(file, good.dump());
    EXPECT_TRUE(VortaneGhostLap::load("T", dir));
    // Members in another order, lower-case request.
    writeText(file, R"({"samples":[{"orientation":[0,0,0,1],"position":[0,0,0],"time":0},)"
                    R"({"time":0.5,"position":[1,1,1],"orientation":[0,0,0,2]}],"lapTime":3,"layoutName":"t",)"
                    R"("recordedAt":1.5,"version":2})");
    // A layoutName of "t" matches the requested "T", and an orientation of length 2 does not make
    // the file invalid.
    EXPECT_TRUE(VortaneGhostLap::load("T", dir));
}

TEST(VortaneGhostLapTest, FifoNeitherHangsLoadNorTheQueue) {
    TempDir tmp;
    const fs::path fifo = tmp / VortaneGhostLap::fileName("PIPE");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    // Loading has to notice the file type or open it without blocking.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    VortaneGhostQueue queue;
    std::promise<bool> loaded;
    std::promise<int> after;
    queue.async([&] {
        VortaneGhostLap::load("PIPE", tmp.path(),
                              [&](std::optional<VortaneGhostLap> lap) { loaded.set_value(lap.has_value()); });
    });
    // Runs behind the load on the same queue, so it gets its turn only if that job returns.
    queue.async([&] { after.set_value(7); });
    auto loadedFuture = loaded.get_future();
    auto afterFuture = after.get_future();
    ASSERT_EQ(loadedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(loadedFuture.get());
    ASSERT_EQ(afterFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(afterFuture.get(), 7);
}

TEST(VortaneGhostLapTest, QueueRunsJobsInOrderAndKeepsOnlyFasterLaps) {
    TempDir tmp;
    std::vector<int> order;
    std::promise<void> done;
    {
        VortaneGhostQueue queue;
        // The vector has no lock: jobs run one after another, and waiting on the promise set by
        // the last job makes their writes visible to this thread.
        for (int i = 0; i < 50; ++i) queue.async([&order, i] { order.push_back(i); });
        // The queue must swallow this exception and go on, or the job that fulfils the promise
        // would not run.
        queue.async([] { throw std::runtime_error("dropped"); });
        queue.async([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    // What the view does with a completed lap: take it when faster, then save it.
    std::optional<VortaneGhostLap> held = twoSampleLap("T", 60.0);
    ASSERT_TRUE(VortaneGhostLap::save(*held, tmp.path()));
    const auto offer = [&](const VortaneGhostLap& lap) {
        if (!VortaneGhostLap::replaces(held, lap, "T")) return;
        held = lap;
        ASSERT_TRUE(VortaneGhostLap::save(lap, tmp.path()));
    };
    // None of these three may replace the held 60.0: one is slower, one only equal, and the
    // fastest belongs to another layout.
    offer(twoSampleLap("T", 60.001));
    offer(twoSampleLap("T", 60.0));
    offer(twoSampleLap("OTHER", 10.0));
    EXPECT_EQ(VortaneGhostLap::load("T", tmp.path())->lapTime, 60.0);
    offer(twoSampleLap("T", 59.999));
    EXPECT_EQ(VortaneGhostLap::load("T", tmp.path())->lapTime, 59.999);
    EXPECT_TRUE(VortaneGhostLap::replaces(std::nullopt, twoSampleLap("T", 80), "T"));
    // A lap time of 0 is refused even when there is no lap to beat.
    EXPECT_FALSE(VortaneGhostLap::replaces(std::nullopt, twoSampleLap("T", 0), "T"));
}

TEST(VortaneGhostLapTest, PoseAtRaceTime) {
    VortaneGhostLap lap = twoSampleLap();
    const auto quarter = lap.sample(0.25);
    ASSERT_TRUE(quarter);
    EXPECT_EQ(quarter->position, (VortaneVector{1, 2, -0.5}));
    // A quarter of the 1 radian turn is 0.25, with half angle 0.125. Blending the components
    // linearly and normalising would give about 0.1227 instead of 0.1247, so this demands
    // spherical interpolation.
    EXPECT_NEAR(quarter->orientation.y, std::sin(0.125), 1e-12);
    EXPECT_FALSE(lap.sample(-0.5));
    EXPECT_FALSE(lap.sample(1.5));
    EXPECT_FALSE(lap.sample(std::numeric_limits<double>::quiet_NaN()));
    // A time 1e-10 past the last sample still gives the last pose, so rounding in the race clock
    // does not drop the ghost; 1.5 is too far.
    ASSERT_TRUE(lap.sample(1.0000000001));
    EXPECT_EQ(lap.sample(1.0000000001)->position, (VortaneVector{4, 8, -2}));

    // Equal times give the first pose; a single sample is normalised.
    lap.samples = {{1, {1, 1, 1}, {0, 0, 0, 2}}, {1, {9, 9, 9}, {0, 0, 0, 1}}};
    EXPECT_EQ(lap.sample(1)->position, (VortaneVector{1, 1, 1}));
    lap.samples.resize(1);
    EXPECT_EQ(lap.sample(1)->orientation, VortaneQuaternion::identity());
    lap.samples.clear();
    EXPECT_FALSE(lap.sample(0));

    // Many samples: bisection finds the bracket.
    lap.samples.clear();
    for (int i = 0; i <= 100; ++i) lap.samples.push_back({i * 0.5, {i * 1.0, 0, 0}, {0, 0, 0, 1}});
    // x is twice the time. 37.125 lies a quarter of the way from the sample at 37.0 (x 74) to the
    // one at 37.5 (x 75), hence 74.25.
    EXPECT_DOUBLE_EQ(lap.sample(37.125)->position.x, 74.25);
}

}  // namespace
}  // namespace tarvello::testing
