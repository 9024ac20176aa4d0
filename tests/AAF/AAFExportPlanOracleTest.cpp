/*
 * Builds 10000 random export plans and has a Python script check their edit rates and positions
 * against exact fractions. ProjectGenerator fills a media access for the plan builder and, from
 * the same draws, a JSON record of the inputs. The test adds the builder's result or its failure
 * text to that record and writes one line per project to a temporary file. Only after the file is
 * closed does the script run over it, and its exit code and printed count decide the outcome.
 */
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Random projects on every kind of grid: common and odd sample rates, film,
// video and drop-frame fractions, and now and then a rate or a denominator
// the plan cannot express.
struct ProjectGenerator {
    // The fixed seed repeats the same projects on every run with the same standard library, so a
    // mismatch can be reproduced. Adding, removing or reordering a draw changes every project
    // after it.
    std::mt19937_64 random{20261219};

    // The list must not be empty: size() - 1 would wrap round and the index would run past the
    // end.
    std::int64_t pick(std::initializer_list<std::int64_t> values) {
        const auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random);
        return *(values.begin() + i);
    }
    std::int64_t between(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(random); }

    // Fills the returned access and inputs side by side. Whatever is drawn for one must also be
    // recorded in the other, or the script would judge the plan by different numbers.
    AAFExportMediaAccess next(json& inputs) {
        AAFExportMediaAccess access;
        access.project.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
        access.reference.displayName = "Oracle";
        AAFPreparedRenderPlan& plan = access.project.preparation;
        plan.renderPlan.targetSampleRate = pick({44100, 48000, 96000});
        plan.timeline.clock.timecodeRate = AAFTimecodeRate::fps25();
        plan.timeline.clock.timelineZero = AAFTimecodeAddress(0, 0, 0, 0, AAFTimecodeRate::fps25());
        inputs = {{"target", plan.renderPlan.targetSampleRate}, {"rates", json::array()}, {"events", json::array()},
                  {"composition", nullptr}};
        const int sources = static_cast<int>(between(1, 3));
        for (int s = 0; s < sources; ++s) {
            // About one source in 61 gets a rate of 0 or 400000, the others a usable one.
            const std::int64_t rate = between(0, 60) == 0 ? pick({0, 400000})
                                                         : pick({8000, 22050, 32000, 44100, 48000, 88200, 96000, 192000});
            AAFExportMediaAccess::Source source;
            source.essenceID = "e" + std::to_string(s);
            source.url = "/media/e" + std::to_string(s) + ".wav";
            source.sampleRate = rate;
            source.channels = 1;
            source.frames = 1'000'000'000;
            access.sources.push_back(source);
            AAFSourceEssence essence;
            essence.id = source.essenceID;
            // A source rate of 0 becomes 1 here so that the essence still has a positive rate,
            // while the JSON records the rate as drawn.
            essence.sampleRate = AAFRational(std::max<std::int64_t>(rate, 1));
            plan.timeline.essences.push_back(essence);
            inputs["rates"].push_back(rate);
        }
        // Draws the numerator up to maxWhole * d, so the value never exceeds maxWhole: with d =
        // 1001 and maxWhole = 10 the largest is 10010/1001 = 10. With positive set the smallest is
        // 1/d, which keeps durations above zero.
        const auto fraction = [&](std::int64_t maxWhole, bool positive) {
            // The rare large primes share no factor with the sample rates, so they multiply the
            // edit rate: 48000 * 1299709 is already over 62 billion.
            const std::int64_t d = between(0, 40) == 0 ? pick({7919, 104729, 1299709}) : pick({1, 2, 3, 4, 5, 24, 25, 30, 1001, 30000, 48000});
            return AAFRational(between(positive ? 1 : 0, maxWhole * d), d);
        };
        if (between(0, 3) == 0) {
            plan.timeline.compositionLength = fraction(60, false);
            inputs["composition"] = {plan.timeline.compositionLength->numerator(), plan.timeline.compositionLength->denominator()};
        }
        const int events = static_cast<int>(between(1, 4));
        for (int e = 0; e < events; ++e) {
            AAFTrackState track;
            track.id = "t" + std::to_string(e);
            track.index = e;
            plan.timeline.tracks.push_back(track);
            AAFClipEvent event;
            event.id = "ev" + std::to_string(e);
            event.trackID = track.id;
            const auto& source = access.sources[static_cast<std::size_t>(between(0, sources - 1))];
            event.essenceID = source.essenceID;
            event.timelineStart = fraction(30, false);
            event.duration = fraction(10, true);
            event.sourceStartSample = between(0, 100000);
            plan.timeline.events.push_back(event);
            inputs["events"].push_back({{"id", event.id},
                                        {"start", {event.timelineStart.numerator(), event.timelineStart.denominator()}},
                                        {"duration", {event.duration.numerator(), event.duration.denominator()}},
                                        {"sourceStart", event.sourceStartSample},
                                        {"rate", source.sampleRate}});
        }
        return access;
    }
};

TEST(AAFExportPlanOracle, EditRatesAndPositionsAgreeWithExactFractions) {
    testing::TempDir dir;
    const fs::path cases = dir.path() / "projects.jsonl";
    // The random suffix gives this run its own settings suite. It is removed below, once the last
    // build has used it.
    const auto defaults = Defaults::suite("de.morvane.Tarvello.tests.aaforacle." + makeUUIDString());
    const auto naming = OutputPlanner::aafExportNaming();
    ProjectGenerator generator;
    std::ofstream out(cases);
    int refused = 0;
    for (int n = 0; n < 10000; ++n) {
        json project;
        const AAFExportMediaAccess access = generator.next(project);
        // Only a coordinate failure counts as a refusal and is recorded as a result; an exception
        // of another type ends the test.
        try {
            const auto plan = AAFExportPlanBuilder::build(access, std::nullopt,
                                                          AAFExportPlanBuilder::KategorienInBlenden::abbrechen, *defaults,
                                                          naming);
            json clips = json::object();
            for (const auto& track : plan.document.tracks)
                for (const auto& clip : track.clips) clips[clip.id] = {clip.start, clip.length, clip.sourceStart};
            project["result"] = {{"editRate", plan.document.editRate}, {"length", plan.document.length}, {"clips", clips}};
        } catch (const AAFExportCoordinates::Failure& failure) {
            project["result"] = {{"failure", failure.what()}};
            ++refused;
        }
        out << project.dump() << "\n";
    }
    // Flushes the last buffered lines; the script opens the file by path and could otherwise miss
    // them.
    out.close();
    Defaults::removeSuite(defaults->suiteName());
    // These bounds check the generator: some projects must be refused, but fewer than half, or too
    // few positions would be compared.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 5000);

    // Without the variable the script is looked up relative to the working directory.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const fs::path script = fs::path(root ? root : ".") / "tests/AAF/export_plan_oracle.py";
    const auto run = testing::runTool({"/usr/bin/python3", script.string(), cases.string()}, std::chrono::seconds(120));
    ASSERT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);
    // The printed count shows that the script got through all the lines and did not stop early
    // with exit code 0.
    EXPECT_EQ(run.output, "10000\n");
}

}  // namespace
}  // namespace tarvello
