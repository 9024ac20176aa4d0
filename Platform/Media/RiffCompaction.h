#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvello::ffmpeg {

// A RIFF WAVE file as its demuxer should read it: the header and the chunks
// that hold something the demuxer reads, without the empty and unknown ones.
// The demuxer takes every chunk header with a few calls of its own, so a file
// of a million empty chunks costs seconds per open; the view is made in one
// buffered pass and kept with the file's identity, so later opens of the same
// file take it as it is. Sample bytes map to the file's own bytes.
class RiffCompaction {
public:
    // Chunks a file may drop before its view is worth making: an ordinary
    // file is read as it is stored.
    static constexpr std::size_t minimumDropped = 256;
    // Chunks a view keeps at most; more is a layout made to stall a reader.
    static constexpr std::size_t maximumKept = 4096;
    // Whether a chunk of this identifier (four bytes) and size is kept: one
    // the demuxer reads, and not empty.
    static bool keeps(const char* id, std::uint32_t size);

    // The view of the regular file open at `fd` (its position is left alone),
    // or null when the demuxer reads the file itself: not RIFF WAVE, or too
    // few chunks to drop. Throws MediaError (cannotOpen, naming `path`) for a
    // layout no reader can use: too many chunks to keep, or no format or no
    // sound data among the dropped ones; CancellationError once stopped.
    static std::shared_ptr<const RiffCompaction> forFile(int fd, const std::string& path, std::stop_token stop = {});

    std::uint64_t size() const { return size_; }
    std::size_t droppedChunks() const { return dropped_; }
    // Reads up to `count` bytes of the view from `at` through `fd`; the bytes
    // read (0 at the end), or -1 with errno set.
    ssize_t read(int fd, std::uint8_t* out, std::size_t count, std::uint64_t at) const;

private:
    struct Segment {
        std::uint64_t start = 0;   // in the view
        std::uint64_t length = 0;
        std::int64_t fileOffset = -1;  // -1: bytes of `synthetic_` from `syntheticOffset`
        std::size_t syntheticOffset = 0;
    };
    void addSynthetic(const std::string& bytes);
    void addFileRange(std::uint64_t offset, std::uint64_t length);

    std::vector<Segment> segments_;
    std::string synthetic_;
    std::uint64_t size_ = 0;
    std::size_t dropped_ = 0;
};

// A reader's position in a view, behind a demuxer's read and seek callbacks;
// the answers are the codec library's (AVERROR codes, AVSEEK_SIZE).
struct RiffCursor {
    std::shared_ptr<const RiffCompaction> view;
    std::uint64_t position = 0;

    int read(int fd, std::uint8_t* buffer, int size);
    // A position past the end is refused, so that a damaged view reads as one.
    std::int64_t seek(std::int64_t offset, int whence);
};

}  // namespace tarvello::ffmpeg
