#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AppStateTestFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/Media/MediaInspector.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// Size and digest of each picture packet: what a pass-through must keep.
inline std::vector<std::string> picturePacketBytes(const std::filesystem::path& file) {
    std::vector<std::string> kept;
    for (const std::string& line : packetDigests(file, "v:0")) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
        if (fields.size() >= 2) kept.push_back(fields[fields.size() - 2] + "," + fields.back());
    }
    return kept;
}

// A state with settings of its own and a folder of generated media.
class SubmissionFixture : public ::testing::Test {
protected:
    using Path = std::filesystem::path;

    void SetUp() override {
        suite_ = "de.morvane.Tarvello.tests.submission." + makeUUIDString();
        settings = std::make_shared<ProcessingSettings>(Defaults::suite(suite_));
        state->settingsRef.set(settings);
        // Finished items would leave the lists 300 ms after their jobs end;
        // these tests read the lists after the jobs, so the flush never comes.
        state->singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    }
    void TearDown() override {
        // Jobs still running hold files of the folder: end them before it goes.
        state->jobManager().reset();
        spinUntil([&] { return state->jobManager().mediaJobThreadCount() == 0; }, std::chrono::seconds(30));
        state.reset();
        Defaults::removeSuite(suite_);
    }

    // A generated file, entered as a probed entry of its kind.
    Path make(const std::string& name, const FixtureRecipe& recipe) {
        const Path url = dir / name;
        makeMediaFixture(url, recipe);
        return url;
    }
    Path audio(const std::string& name, int channels = 2, std::int64_t frames = 24000) {
        FixtureRecipe recipe;
        recipe.channels = channels;
        recipe.frames = frames;
        if (name.ends_with(".mp3")) recipe.audioCodec = "libmp3lame";
        if (name.ends_with(".flac")) recipe.audioCodec = "flac";
        if (name.ends_with(".m4a")) recipe.audioCodec = "aac";
        return make(name, recipe);
    }
    void listAudio(const std::vector<Path>& urls) {
        std::vector<MediaFile> files;
        for (const Path& url : urls) files.push_back(MediaInspector::inspect(url, MediaKind::audio));
        state->audioFiles.set(std::move(files));
    }
    void setReference(const Path& url) { state->referenceVideo.set(MediaInspector::inspect(url, MediaKind::video)); }
    void reserve(const std::vector<Path>& urls) {
        state->startreservierungen.modify([&](auto& set) { set.insert(urls.begin(), urls.end()); });
    }

    // Files of the folder that the test did not make.
    std::vector<Path> outputs(const std::set<Path>& sources) const {
        std::vector<Path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (!sources.contains(entry.path()) && entry.is_regular_file()) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    bool jobsEnded() const {
        const auto& jobs = state->jobManager().jobs();
        return std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); });
    }

    TempDir dir;
    std::unique_ptr<AppState> state = makeState();
    std::shared_ptr<ProcessingSettings> settings;

private:
    std::string suite_;
};

}  // namespace tarvello::testing
