#pragma once

// The fixture of the conversion tests: a defaults suite of its own, a folder,
// small generated sources, and the notes and progress a conversion reports.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Media/Export/AudioConversion.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// An insert chain of one slot, for the export's insert render.
inline InsertsConfig exportChain() {
    InsertsConfig chain;
    chain.enabled = true;
    auto slot = AudioEffectSlotConfig::emptySlot();
    slot.component = AudioUnitID{1, 2, 3};
    slot.name = "Gain";
    chain.slots.push_back(slot);
    return chain;
}

// A chain renderer that passes its input through unchanged.
inline InsertsRenderOutput passThrough(const InsertsRenderRequest& r) {
    for (;;) {
        auto block = r.input->read(4096);
        if (block.empty()) break;
        r.output->write(block);
        if (r.progress) r.progress(double(r.input->position()) / double(r.lengthFrames));
        if (r.stop.stop_requested()) throw CancellationError();
    }
    return {0, 0, r.lengthFrames, {}};
}

class ConversionFixture : public ::testing::Test {
protected:
    void SetUp() override { defaults_ = Defaults::suite("de.morvane.Tarvello.tests.conversion." + makeUUIDString()); }
    void TearDown() override { Defaults::removeSuite(defaults_->suiteName()); }

    AudioExporter::ConvertParameters parameters(const std::filesystem::path& input, const std::string& out,
                                                const AudioConversionPlan& plan) {
        AudioExporter::ConvertParameters p;
        p.input = input;
        p.destination = dir_ / out;
        p.plan = plan;
        p.defaults = defaults_;
        p.note = [this](const std::string& text) { notes_.push_back(text); };
        p.progress = [this](double f) { progress_.push_back(f); };
        return p;
    }
    // Full-range integer noise with both extremes.
    std::filesystem::path ramp(const std::string& name, int rate, int channels, int bits, std::int64_t frames) {
        auto path = dir_ / name;
        writePCMWav(path, rate, channels, bits, rampSamples(frames, channels, bits));
        return path;
    }
    // A 16-bit tone per channel.
    std::filesystem::path tone(const std::string& name, int rate, int channels, std::int64_t frames) {
        auto path = dir_ / name;
        FixtureRecipe recipe;
        recipe.sampleRate = rate;
        recipe.channels = channels;
        recipe.frames = frames;
        makeMediaFixture(path, recipe);
        return path;
    }

    TempDir dir_;
    std::shared_ptr<Defaults> defaults_;
    std::vector<std::string> notes_;
    std::vector<double> progress_;
};

}  // namespace tarvello::testing
