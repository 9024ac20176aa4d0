#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Files/FileIdentity.h"

namespace tarvello {

// Floats one a frame of a programme, off the heap: a nameless scratch file in
// the workspace, appended to in order and then read in ranges, so that memory
// stays bounded however long the programme is. Reads may run on several
// threads at once once appending has finished.
class ReadingsStore {
public:
    // Throws std::system_error when no scratch file can be made.
    ReadingsStore();
    ~ReadingsStore();
    ReadingsStore(const ReadingsStore&) = delete;
    ReadingsStore& operator=(const ReadingsStore&) = delete;

    // Throws std::system_error (a full volume: ENOSPC).
    void append(std::span<const float> values);
    // Writes what append() still holds. Throws std::system_error.
    void finish();
    std::int64_t size() const { return count_; }
    // The largest value appended (0 before any).
    float largest() const { return largest_; }
    // Values [first, first + out.size()); throws std::system_error, and
    // std::out_of_range past the end.
    void read(std::int64_t first, std::span<float> out) const;

private:
    void writePending();

    int fd_ = -1;
    std::int64_t count_ = 0;
    std::int64_t written_ = 0;
    float largest_ = 0;
    std::vector<float> pending_;
};

// The export limiter's detector readings of a file's first sound track as a
// writer limits it: read at the track's own rate, every sample times
// `gainLinear`, one reading a frame and then one a frame of the silence that
// flushes the limiter. Readings a limiter at `ceilingLinear` cannot act on
// (under it) may be 0. A writer that reads exactly these samples limits with
// them instead of reading its own, at that ceiling; they hold no sample.
struct LimiterReadings {
    std::filesystem::path file;
    FileSnapshot snapshot;  // the file as it was read
    double sampleRate = 0;
    std::int64_t channels = 0;
    float gainLinear = 1;
    float ceilingLinear = 1;
    std::int64_t frames = 0;  // of the source; the readings have the limiter's latency more
    // The readings: in memory, or, when `stored` is set, in its scratch file.
    std::vector<float> peaks;
    std::shared_ptr<const ReadingsStore> stored;

    std::int64_t count() const { return stored ? stored->size() : std::int64_t(peaks.size()); }
    // Readings [first, first + count): in place when in memory, else read into
    // `buffer`. Throws as ReadingsStore::read does.
    const float* range(std::int64_t first, std::int64_t count, std::vector<float>& buffer) const;
};

}  // namespace tarvello
