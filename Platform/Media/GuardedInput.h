#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/RiffCompaction.h"

struct AVFormatContext;
struct AVIOContext;

namespace tarvello::ffmpeg {

// An outside media file opened for demuxing so that it can never hang its
// reader: what is not a regular file is refused before anything is read, and
// every read (and the library's own loops) gives up once the stop token is
// triggered or interrupt() was called.
class GuardedInput {
public:
    // Opens and analyses the file. Throws CancellationError when stopped,
    // MediaError (cannotOpen) otherwise.
    static std::unique_ptr<GuardedInput> open(const std::filesystem::path& path, std::stop_token stop = {});
    ~GuardedInput();
    GuardedInput(const GuardedInput&) = delete;
    GuardedInput& operator=(const GuardedInput&) = delete;

    AVFormatContext* context() const { return input_; }
    const std::filesystem::path& path() const { return path_; }
    // The open file, for positioned reads (pread) beside the demuxer.
    int fileDescriptor() const { return file_->fd(); }

    // H.273 codes of a picture stream as the container states them (before any
    // decoding, which may replace them with what the coded frames say).
    struct ContainerColour {
        int primaries = 2;
        int transfer = 2;
        int matrix = 2;
    };
    ContainerColour containerColour(int streamIndex) const {
        return streamIndex >= 0 && std::size_t(streamIndex) < containerColours_.size()
                   ? containerColours_[std::size_t(streamIndex)]
                   : ContainerColour{};
    }

    // From any thread: blocking reads return at once from now on.
    void interrupt() { interrupted_.store(true); }
    bool interrupted() const { return interrupted_.load() || stop_.stop_requested(); }
    bool stopRequested() const { return stop_.stop_requested(); }

private:
    GuardedInput() = default;
    static int readPacket(void* opaque, unsigned char* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    static int interruptCallback(void* opaque);

    std::filesystem::path path_;
    // Shared with the other readers of a road; read at this input's own position.
    OpenedFilePtr file_;
    std::uint64_t position_ = 0;
    RiffCursor riff_;  // a compacted view of a RIFF file of many empty chunks, when it has one
    // A Wave64 file: its demuxer skips the sound's chunk by the size it
    // states, and past the end of a cut copy it must find the end, as in a plain file.
    bool seeksPastEnd_ = false;
    std::stop_token stop_;
    std::atomic<bool> interrupted_{false};
    AVIOContext* io_ = nullptr;
    AVFormatContext* input_ = nullptr;
    std::vector<ContainerColour> containerColours_;
};

}  // namespace tarvello::ffmpeg
