/*
 * Gives each test a new application state and a visible job list view attached to that state's own
 * job manager. A test builds jobs with the static helpers, hands them to the manager, drives the
 * view, and reads the outcome back as display names instead of ids. The view is constructed from
 * the state and its manager, so it is made after the state and destroyed before it.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/JobListView.h"
#include "Tarvello/App/MainView/SharedPreviewPanel.h"
#include "Tarvello/App/Primitives/PanelEmptyState.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello::testing {

// A job list over the state's real job manager. Finish times come from a
// fixed clock: second N after a fixed start.
struct JobListFixture : ::testing::Test {
    // Second 3 gives 1'800'000'003 seconds after the clock's epoch. The sum is made in int, so
    // with a 32-bit int the argument must not exceed 347'483'647.
    static Job::Clock::time_point at(int second) {
        return Job::Clock::time_point(std::chrono::seconds(1'800'000'000 + second));
    }

    void SetUp() override {
        uiApplication();
        setLanguageOverride("en");
        useReferenceStyle();
        state = std::make_unique<AppState>();
        view = std::make_unique<JobListView>(*state, state->jobManager());
        view->resize(640, 221);
        view->setWorkspaceContentWidth(640);
        view->show();
    }
    // The preview panel goes first, while the view still exists; with no panel this deletes null,
    // which does nothing.
    void TearDown() override {
        delete SharedPreviewPanel::existing();
        view.reset();
        state.reset();
        flushDeletes();
        setLanguageOverride("");
    }

    JobManager& manager() { return state->jobManager(); }

    // A job in `state`; a finished one ends at second `finished` when given.
    static JobPtr job(const std::string& name, JobState jobState, std::optional<int> finished = std::nullopt,
                      std::filesystem::path output = {}) {
        JobSpec spec;
        spec.displayName = name;
        spec.sourceAudioURL = "/media/" + name + ".wav";
        // Without an output, job "a" gets /nonexistent/out/a.wav, so tests that preview a real
        // file pass their own path.
        spec.outputURL = output.empty() ? std::filesystem::path("/nonexistent/out/" + name + ".wav") : output;
        auto made = std::make_shared<Job>(std::move(spec));
        made->setState(std::move(jobState));
        if (finished) made->setFinishedAt(at(*finished));
        return made;
    }
    static JobPtr done(const std::string& name, int finished, std::filesystem::path output = {}) {
        return job(name, JobState::done(), finished, std::move(output));
    }

    // The entries as text: "[active]", "[completed]" and job names.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : view->model().entries()) {
            switch (entry.kind) {
            case JobListModel::Entry::Kind::activeHeader: out.push_back("[active]"); break;
            case JobListModel::Entry::Kind::completedHeader: out.push_back("[completed]"); break;
            case JobListModel::Entry::Kind::job: out.push_back(entry.job->displayName()); break;
            }
        }
        return out;
    }
    std::vector<std::string> jobNames() const {
        std::vector<std::string> out;
        for (const auto& listed : state->jobManager().jobs()) out.push_back(listed->displayName());
        return out;
    }
    // Names come back sorted, not in list order, and two selected jobs of the same name count
    // once.
    std::set<std::string> selectedNames() const {
        std::set<std::string> out;
        for (const auto& listed : state->jobManager().jobs())
            if (view->selection().jobIDs().contains(listed->id())) out.insert(listed->displayName());
        return out;
    }
    std::optional<std::string> nameOf(const std::optional<std::string>& id) const {
        if (!id) return std::nullopt;
        for (const auto& listed : state->jobManager().jobs())
            if (listed->id() == *id) return listed->displayName();
        // Tells an id that no current job carries from no id at all, which gives nullopt.
        return "?";
    }
    // The first match wins when names repeat; null when none matches, so callers that dereference
    // must have set the job before.
    JobPtr named(const std::string& name) const {
        for (const auto& listed : state->jobManager().jobs())
            if (listed->displayName() == name) return listed;
        return nullptr;
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<JobListView> view;
};

}  // namespace tarvello::testing
