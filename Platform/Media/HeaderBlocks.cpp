#include "Platform/Media/HeaderBlocks.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "Platform/Files/FileOps.h"

namespace tarvello::ffmpeg {

const std::uint8_t* HeaderBlocks::view(std::uint64_t at, std::size_t count) {
    if (count > blockBytes) return nullptr;
    if (at < start_ || at + count > start_ + block_.size()) {
        block_.resize(blockBytes);
        std::size_t got = 0;
        while (got < block_.size()) {
            const ssize_t n = ::pread(fd_, block_.data() + got, block_.size() - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        block_.resize(got);
        start_ = at;
        if (count > got) return nullptr;
    }
    return block_.data() + (at - start_);
}

bool HeaderBlocks::read(std::uint8_t* out, std::size_t count, std::uint64_t at) {
    if (count > blockBytes) return readFullyAt(fd_, out, count, static_cast<off_t>(at));
    const std::uint8_t* bytes = view(at, count);
    if (!bytes) return false;
    std::memcpy(out, bytes, count);
    return true;
}

}  // namespace tarvello::ffmpeg
