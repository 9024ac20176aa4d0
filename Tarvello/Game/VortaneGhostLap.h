#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello {

struct VortaneGhostSample {
    double time = 0;  // seconds since the lap's start
    VortaneVector position;
    std::array<double, 4> orientation{0, 0, 0, 1};  // x, y, z, w

    friend bool operator==(const VortaneGhostSample&, const VortaneGhostSample&) = default;
};

// Seconds since 2001-01-01 00:00:00 UTC, the epoch of the stored "recordedAt".
double vortaneReferenceDateNow();

// The best lap of a track, replayed as a rival.
struct VortaneGhostLap {
    static constexpr std::int64_t currentVersion = 2;
    static constexpr std::uintmax_t maximumFileBytes = 64u << 20;

    std::int64_t version = currentVersion;
    std::string layoutName;
    double lapTime = 0;
    double recordedAt = 0;  // seconds since 2001-01-01 UTC
    std::vector<VortaneGhostSample> samples;

    friend bool operator==(const VortaneGhostLap&, const VortaneGhostLap&) = default;

    struct Pose {
        VortaneVector position;
        VortaneQuaternion orientation;
    };
    // None outside the samples' time span (1e-9 of slack at either end).
    std::optional<Pose> sample(double time) const;

    // $XDG_DATA_HOME/Tarvello/VortaneGhosts; none when there is no data folder. Creates nothing.
    static std::optional<std::filesystem::path> directory();
    // Upper case, every scalar but letters, marks and digits as "_", then ".maneuver2.ghost.json".
    static std::string fileName(const std::string& layoutName);
    static std::optional<std::filesystem::path> fileURL(const std::string& layoutName,
                                                        const std::optional<std::filesystem::path>& directory);

    static std::string encode(const VortaneGhostLap& lap);
    // Any lap of the stored form; none when a member is missing or of the wrong type.
    static std::optional<VortaneGhostLap> decode(const std::string& json);
    // A lap that can be flown against: version 2, that layout (case-blind), two samples or
    // more, a finite positive lap time, finite samples in non-decreasing time.
    static bool isUsable(const VortaneGhostLap& lap, const std::string& layoutName);

    // Regular files only, at most 64 MiB: a FIFO or a huge file yields no ghost.
    static std::optional<VortaneGhostLap> load(const std::string& layoutName,
                                               const std::optional<std::filesystem::path>& directory);
    static bool save(const VortaneGhostLap& lap, const std::optional<std::filesystem::path>& directory);
    static void load(const std::string& layoutName, const std::optional<std::filesystem::path>& directory,
                     const std::function<void(std::optional<VortaneGhostLap>)>& completion);
    static void save(const VortaneGhostLap& lap, const std::optional<std::filesystem::path>& directory,
                     const std::function<void(bool)>& completion);

    // Whether a completed lap should become the held ghost: same track, and faster than
    // the held one (an equal time keeps the old ghost).
    static bool replaces(const std::optional<VortaneGhostLap>& held, const VortaneGhostLap& lap,
                         const std::string& currentLayoutName);
};

// One worker thread that runs the ghost file jobs one at a time, in submission order.
class VortaneGhostQueue {
public:
    VortaneGhostQueue();
    ~VortaneGhostQueue();  // finishes the queued jobs, then stops
    VortaneGhostQueue(const VortaneGhostQueue&) = delete;
    VortaneGhostQueue& operator=(const VortaneGhostQueue&) = delete;

    void async(std::function<void()> job);

    // The process's queue, made on first use.
    static VortaneGhostQueue& shared();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tarvello
