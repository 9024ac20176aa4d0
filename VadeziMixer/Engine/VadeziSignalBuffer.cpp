#include "VadeziMixer/Engine/VadeziSignalBuffer.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {

namespace {

constexpr std::int64_t scratchGiB = std::int64_t{1} << 30;

}  // namespace

int openNamelessScratchFile() {
    std::filesystem::path folder;
    try {
        folder = TarvelloTemporaryWorkspace::directory();
    } catch (const std::exception&) {
        throw VadeziUpmixError::writeFailed("scratch open: " + std::to_string(ENOENT));
    }
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw VadeziUpmixError::writeFailed("scratch open: " + std::to_string(errno));
    const auto path = folder / ("tarvello-cinema-scratch-" + makeUUIDString());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw VadeziUpmixError::writeFailed("scratch open: " + std::to_string(errno));
    ::unlink(path.c_str());
    return fd;
}

VadeziSignalBuffer::VadeziSignalBuffer(std::int64_t count, Backing backing) : count_(count), backing_(backing) {
    if (count < 0 || count > std::numeric_limits<std::int64_t>::max() / 8) std::abort();
    byteCount_ = count * 8;
    if (count < 1) return;
    if (backing == Backing::memory) {
        if (std::uint64_t(byteCount_) > std::numeric_limits<std::size_t>::max())
            throw VadeziUpmixError::writeFailed("calloc");
        base_ = std::calloc(std::size_t(count), 8);
        if (!base_) throw VadeziUpmixError::writeFailed("calloc");
        return;
    }
    const int fd = openNamelessScratchFile();
    // The whole size is claimed now, so a full volume fails here and never
    // half-way through a render with a fault on a mapped page.
    if (int rc = ::posix_fallocate(fd, 0, byteCount_); rc != 0) {
        ::close(fd);
        if (rc == ENOSPC || rc == EDQUOT)
            throw VadeziUpmixError::scratchSpaceUnavailable(VadeziScratchAllocator::requiredGigabytes(byteCount_));
        throw VadeziUpmixError::writeFailed("scratch reserve: " + std::to_string(rc));
    }
    if (::ftruncate(fd, byteCount_) != 0) {
        const int err = errno;
        ::close(fd);
        throw VadeziUpmixError::writeFailed("scratch resize: " + std::to_string(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) reservedBytes_ = std::int64_t(st.st_blocks) * 512;
    void* mapping = ::mmap(nullptr, std::size_t(byteCount_), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapError = errno;
    ::close(fd);
    if (mapping == MAP_FAILED || mapping == nullptr)
        throw VadeziUpmixError::writeFailed("scratch map: " + std::to_string(mapError));
    ::madvise(mapping, std::size_t(byteCount_), MADV_SEQUENTIAL);
    base_ = mapping;
}

VadeziSignalBuffer::~VadeziSignalBuffer() {
    if (!base_) return;
    if (backing_ == Backing::fileBacked)
        ::munmap(base_, std::size_t(byteCount_));
    else
        std::free(base_);
}

void VadeziSignalBuffer::truncate(std::int64_t newCount) {
    if (newCount < 0 || newCount > byteCount_ / 8) std::abort();
    count_ = newCount;
}

void VadeziSignalBuffer::discardResidentPages(bool synchronize) const {
    if (backing_ != Backing::fileBacked || !base_ || byteCount_ < 1) return;
    if (synchronize) ::msync(base_, std::size_t(byteCount_), MS_ASYNC | MS_INVALIDATE);
    ::madvise(base_, std::size_t(byteCount_), MADV_DONTNEED);
}

const VadeziScratchAllocator VadeziScratchAllocator::inMemory{VadeziSignalBuffer::Backing::memory};
const VadeziScratchAllocator VadeziScratchAllocator::onDisk{VadeziSignalBuffer::Backing::fileBacked};
std::optional<std::function<std::optional<std::int64_t>()>>
    VadeziScratchAllocator::availableScratchBytesOverrideForTesting;
std::optional<std::function<std::optional<std::uint64_t>()>> VadeziScratchAllocator::physicalMemoryOverrideForTesting;

VadeziSignalBufferPtr VadeziScratchAllocator::buffer(std::int64_t count) const {
    return std::make_shared<VadeziSignalBuffer>(count, backing);
}

VadeziScratchAllocator VadeziScratchAllocator::forEstimatedBytes(std::int64_t estimatedBytes) {
    const auto physical =
        physicalMemoryOverrideForTesting ? (*physicalMemoryOverrideForTesting)() : systemInfo()->physicalMemory();
    if (!physical) return onDisk;
    const auto quarter = std::int64_t(std::min<std::uint64_t>(*physical, std::numeric_limits<std::int64_t>::max()) / 4);
    return estimatedBytes > quarter ? onDisk : inMemory;
}

std::int64_t VadeziScratchAllocator::estimatedBytesPerFrame(std::int64_t channelCount) {
    std::int64_t samples = 0, bytes = 0;
    if (__builtin_mul_overflow(channelCount, 3, &samples) || __builtin_add_overflow(samples, 7, &samples) ||
        __builtin_mul_overflow(samples, 10, &bytes))
        std::abort();
    return bytes;
}

std::int64_t VadeziScratchAllocator::requiredGigabytes(std::int64_t byteCount) {
    return std::max<std::int64_t>(1, byteCount / scratchGiB + (byteCount % scratchGiB ? 1 : 0));
}

std::optional<std::int64_t> VadeziScratchAllocator::availableScratchBytes() {
    if (availableScratchBytesOverrideForTesting) return (*availableScratchBytesOverrideForTesting)();
    try {
        return TarvelloTemporaryWorkspace::availableCapacity(TarvelloTemporaryWorkspace::directory());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarvello
