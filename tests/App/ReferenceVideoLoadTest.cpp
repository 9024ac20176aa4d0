/*
 * Checks that a reference video's load is applied only while the workspace still waits for it. A
 * placeholder marked as loading is put into the state, then a session task loads the file and
 * carries the placeholder's id and the session's id with it. The tests change the placeholder, the
 * session or the task while loads are under way and wait for the tasks to finish before looking at
 * the state. The two fixtures differ in frame rate, so the result tells which file was loaded.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;
namespace fs = std::filesystem;

// Sets a loading placeholder for `url` and starts its load as a session task.
TaskHandlePtr setPlaceholderAndLoad(AppState& state, const fs::path& url) {
    MediaFile placeholder = mediaFile(url, std::nullopt, true);
    // Taken before the placeholder is moved into the state, since it must not be read after the
    // move.
    const std::string id = placeholder.id();
    state.referenceVideo.set(std::move(placeholder));
    const QUuid session = state.sessionID();
    // The lambda holds copies of the path, session and id as they were at the start. Read later
    // from the state, they would match whatever is there by then, and a stale load could not be
    // told apart.
    return state.startSessionWork({url}, false, [url, session, id](std::stop_token stop) {
        return AppState::finishReferenceVideoLoad(url, session, id, stop);
    });
}

class ReferenceVideoLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::FixtureRecipe recipe = testing::pictureRecipe("mjpeg");
        // One recipe serves both files; only the rate changes, 24 for A and 25 for B.
        recipe.frameRate = "24";
        testing::makeMediaFixture(dir.path() / "A take.mov", recipe);
        recipe.frameRate = "25";
        testing::makeMediaFixture(dir.path() / "B take.mov", recipe);
    }
    testing::TempDir dir;
};

TEST_F(ReferenceVideoLoadTest, OnlyTheLatestPlaceholderIsReplaced) {
    auto state = makeState();
    const auto first = setPlaceholderAndLoad(*state, dir.path() / "A take.mov");
    const auto second = setPlaceholderAndLoad(*state, dir.path() / "B take.mov");
    // Both tasks must have ended. If only the second were awaited, a late result of the first
    // could still overwrite it unnoticed.
    ASSERT_TRUE(spinUntil([&] { return first->isFinished() && second->isFinished(); }, 60s));

    const auto& video = state->referenceVideo();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->url(), dir.path() / "B take.mov");
    EXPECT_FALSE(video->isLoading);
    ASSERT_TRUE(video->video);
    EXPECT_DOUBLE_EQ(video->video->frameRate, 25.0);
    EXPECT_EQ(state->commonVideoFrameRate(), 25.0);
}

TEST_F(ReferenceVideoLoadTest, ALoadTheWorkspaceHasLeftChangesNothing) {
    // Each move makes the load stale in one way: its placeholder is gone, its session is another,
    // or its task is cancelled.
    const std::vector<std::pair<const char*, std::function<void(AppState&, TaskHandle&)>>> moves{
        {"workspace cleared",
         [](AppState& s, TaskHandle&) {
             s.resetSessionState();
             s.referenceVideo.set(std::nullopt);
         }},
        {"new session, same placeholder", [](AppState& s, TaskHandle&) { s.sessionID.set(QUuid::createUuid()); }},
        {"load cancelled", [](AppState&, TaskHandle& task) { task.cancel(); }},
    };
    for (const auto& [name, move] : moves) {
        SCOPED_TRACE(name);
        auto state = makeState();
        const auto task = setPlaceholderAndLoad(*state, dir.path() / "A take.mov");
        const auto before = state->referenceVideo();
        move(*state, *task);
        // Read after the move, because the moves differ: clearing leaves no video, while the other
        // two leave the placeholder in place. The load must then change neither outcome.
        const auto expected = state->referenceVideo();
        ASSERT_TRUE(spinUntil([&] { return task->isFinished(); }, 60s));
        EXPECT_EQ(state->referenceVideo().has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(state->referenceVideo()->id(), before->id());
        }
    }
}

}  // namespace
}  // namespace tarvello
