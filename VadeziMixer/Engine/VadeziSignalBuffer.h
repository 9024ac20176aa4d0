#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace tarvello {

// Fixed-capacity storage of 64-bit samples, zeroed at creation: heap memory, or
// a shared mapping of a nameless, fully reserved scratch file in the process's
// workspace, so that programmes far larger than memory can be worked on.
class VadeziSignalBuffer {
public:
    enum class Backing { memory, fileBacked };

    // Throws VadeziUpmixError (writeFailed, scratchSpaceUnavailable).
    VadeziSignalBuffer(std::int64_t count, Backing backing);
    ~VadeziSignalBuffer();
    VadeziSignalBuffer(const VadeziSignalBuffer&) = delete;
    VadeziSignalBuffer& operator=(const VadeziSignalBuffer&) = delete;

    std::int64_t count() const { return count_; }
    Backing backing() const { return backing_; }
    void* basePointer() const { return base_; }
    std::int64_t byteCount() const { return byteCount_; }
    // Blocks the file system allocated to the scratch file (× 512); 0 otherwise.
    std::int64_t reservedBytes() const { return reservedBytes_; }

    std::span<double> samples() const {
        return base_ ? std::span<double>(static_cast<double*>(base_), std::size_t(count_)) : std::span<double>();
    }
    // Only ever shortens; the storage and the values stay.
    void truncate(std::int64_t newCount);
    // Hands the resident pages of a file-backed buffer back; the samples stay
    // valid and come back from the scratch file on the next access.
    void discardResidentPages(bool synchronize) const;

private:
    std::int64_t count_ = 0;
    Backing backing_;
    void* base_ = nullptr;
    std::int64_t byteCount_ = 0;
    std::int64_t reservedBytes_ = 0;
};

using VadeziSignalBufferPtr = std::shared_ptr<VadeziSignalBuffer>;

// A descriptor (read and write, close-on-exec) of a scratch file in the
// workspace that has no name: O_TMPFILE where the file system has it, else an
// exclusive create whose name goes at once. Throws VadeziUpmixError
// (writeFailed; errno tells why).
int openNamelessScratchFile();

// Which storage new buffers of a render get.
struct VadeziScratchAllocator {
    VadeziSignalBuffer::Backing backing = VadeziSignalBuffer::Backing::memory;

    static const VadeziScratchAllocator inMemory;
    static const VadeziScratchAllocator onDisk;

    VadeziSignalBufferPtr buffer(std::int64_t count) const;

    // On disk when the estimate exceeds a quarter of physical memory (cgroup
    // limit included); on disk too when the memory cannot be read.
    static VadeziScratchAllocator forEstimatedBytes(std::int64_t estimatedBytes);
    static std::int64_t estimatedBytesPerFrame(std::int64_t channelCount);
    // Free bytes of the workspace's volume; none when unknown.
    static std::optional<std::int64_t> availableScratchBytes();
    // The gigabytes a refused reservation of `byteCount` bytes reports: at least 1.
    static std::int64_t requiredGigabytes(std::int64_t byteCount);

    static std::optional<std::function<std::optional<std::int64_t>()>> availableScratchBytesOverrideForTesting;
    static std::optional<std::function<std::optional<std::uint64_t>()>> physicalMemoryOverrideForTesting;

    friend bool operator==(const VadeziScratchAllocator&, const VadeziScratchAllocator&) = default;
};

}  // namespace tarvello
