#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvello {

// The one mixdown that every job of a shared stem-sum group lays into its picture.
struct SharedStackSumMixdown {
    std::filesystem::path url;  // the pool's from delivery on; deleted when the group is discarded
    double sampleRate = 0;
    int channels = 0;
    std::vector<std::string> notes;
    std::vector<std::string> levelNotes;  // the sum's level: told once each movie is written
};

// Renders each group's mixdown once and hands the same result to every job
// that asks for it, before, while or after it renders. Each waiter sees half
// the render's progress, never going back; a waiter that stops leaves alone,
// and the last one to leave stops the render. Any thread.
class SharedStackSumRenderPool {
public:
    using Progress = std::function<void(double)>;
    // Renders the group's stem sum to a file, reporting 0...1 and honouring `stop`.
    using Render = std::function<SharedStackSumMixdown(const Progress& progress, std::stop_token stop)>;

    SharedStackSumRenderPool();
    ~SharedStackSumRenderPool();
    SharedStackSumRenderPool(const SharedStackSumRenderPool&) = delete;
    SharedStackSumRenderPool& operator=(const SharedStackSumRenderPool&) = delete;

    // The process's pool.
    static SharedStackSumRenderPool& shared();

    // Blocks until the group's mixdown is there; starts `render` on a thread
    // of its own when the group has none yet. `progress` is called from the
    // pool's threads and must return quickly. Throws the render's error, or
    // CancellationError when `stop` ends this wait or the group was discarded.
    SharedStackSumMixdown mixdown(const std::string& key, Progress progress, Render render, std::stop_token stop = {});

    // Forgets the group: its waiters end with CancellationError, a running
    // render is stopped, and the mixdown file (now or once delivered) is deleted.
    void discard(const std::string& key);

    // How often a render was started, and whether the group has an entry (for checks).
    std::size_t rendersStarted() const;
    bool hasEntry(const std::string& key) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarvello
