/*
 * Keeps a long run of float readings in a scratch file rather than in memory. Appended values
 * gather in a pending block that goes to the file when full; finish() writes the remainder, and
 * only then can the last values be read back. Positions are counted in values and become byte
 * offsets only at the transfer.
 */
#include "Tarvello/Media/Loudness/LimiterReadings.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <unistd.h>

#include "VadeziMixer/Engine/VadeziSignalBuffer.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {
namespace {

// Values appended before they go to the file in one write.
constexpr std::size_t readingsWriteBlock = 1 << 18;

[[noreturn]] void throwReadingsError(int error, const char* what) {
    throw std::system_error(error ? error : EIO, std::generic_category(), what);
}

// Moves `count` floats at value `first` of the file through `transfer` (pread
// or pwrite), resuming after short transfers and interruptions.
template <typename Buffer, typename Transfer>
void transferAll(Buffer* values, std::size_t count, std::int64_t first, Transfer transfer, int shortError,
                 const char* what) {
    auto* bytes = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char, char>*>(values);
    std::size_t left = count * sizeof(float);
    // Value 262144, the start of the second block, lies at byte 1048576.
    off_t at = off_t(first) * off_t(sizeof(float));
    while (left > 0) {
        const ssize_t n = transfer(bytes, left, at);
        if (n < 0 && errno == EINTR) continue;
        // A transfer of 0 bytes sets no errno, so the caller's shortError names the failure;
        // without this exit the loop would never end.
        if (n <= 0) throwReadingsError(n < 0 ? errno : shortError, what);
        bytes += n;
        left -= std::size_t(n);
        at += n;
    }
}

}  // namespace

ReadingsStore::ReadingsStore() {
    try {
        fd_ = openNamelessScratchFile();
    } catch (const VadeziUpmixError&) {
        throwReadingsError(errno, "readings scratch file");
    }
    pending_.reserve(readingsWriteBlock);
}

ReadingsStore::~ReadingsStore() {
    if (fd_ >= 0) ::close(fd_);
}

void ReadingsStore::writePending() {
    const int fd = fd_;
    transferAll(pending_.data(), pending_.size(), written_,
                [fd](const char* bytes, std::size_t n, off_t at) { return ::pwrite(fd, bytes, n, at); }, ENOSPC,
                "readings scratch write");
    // Advances only after the whole block is in the file: if the write throws, the values stay
    // pending and their position is unchanged.
    written_ += std::int64_t(pending_.size());
    pending_.clear();
}

void ReadingsStore::append(std::span<const float> values) {
    // A NaN fails the comparison and so never becomes the largest reading.
    for (float v : values) largest_ = v > largest_ ? v : largest_;
    while (!values.empty()) {
        const std::size_t take = std::min(values.size(), readingsWriteBlock - pending_.size());
        pending_.insert(pending_.end(), values.begin(), values.begin() + std::ptrdiff_t(take));
        count_ += std::int64_t(take);
        values = values.subspan(take);
        // Emptying a full block here leaves room on every pass, so `take` is at least 1 and the
        // loop ends.
        if (pending_.size() == readingsWriteBlock) writePending();
    }
}

void ReadingsStore::finish() {
    if (!pending_.empty()) writePending();
    // The swap releases the block's memory, which clear() would keep.
    std::vector<float>().swap(pending_);
}

void ReadingsStore::read(std::int64_t first, std::span<float> out) const {
    if (first < 0 || first + std::int64_t(out.size()) > count_) throw std::out_of_range("readings range");
    if (first + std::int64_t(out.size()) > written_) throw std::logic_error("readings read before they were written");
    const int fd = fd_;
    transferAll(out.data(), out.size(), first,
                [fd](char* bytes, std::size_t n, off_t at) { return ::pread(fd, bytes, n, at); }, EIO,
                "readings scratch read");
}

// The pointer leads either into `peaks`, leaving `buffer` untouched, or into `buffer`, where it
// holds only until that is next changed.
const float* LimiterReadings::range(std::int64_t first, std::int64_t count, std::vector<float>& buffer) const {
    if (!stored) return peaks.data() + first;
    buffer.resize(std::size_t(count));
    stored->read(first, buffer);
    return buffer.data();
}

}  // namespace tarvello
