#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvello::ffmpeg {

// The reads of a walk over a file's chunk headers, served from one block read
// ahead: a layout of many tiny chunks costs a read a block, not a read a
// chunk. The file's position is left alone.
class HeaderBlocks {
public:
    explicit HeaderBlocks(int fd) : fd_(fd) {}

    // The `count` bytes at `at`, valid until the next call; none when the file
    // ends first or a read fails (errno kept). `count` is at most a block.
    const std::uint8_t* view(std::uint64_t at, std::size_t count);
    // Copies `count` bytes at `at`, of any length.
    bool read(std::uint8_t* out, std::size_t count, std::uint64_t at);

    static constexpr std::size_t blockBytes = 64 * 1024;

private:
    int fd_;
    std::vector<std::uint8_t> block_;
    std::uint64_t start_ = 0;
};

}  // namespace tarvello::ffmpeg
