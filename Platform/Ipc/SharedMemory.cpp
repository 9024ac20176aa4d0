/*
 * Creates or takes over a memfd and maps it as shared memory, so that processes holding the same
 * region see each other's writes. Descriptor, mapping and size belong together: a move transfers
 * all three and leaves the source empty.
 */
#include "Platform/Ipc/SharedMemory.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvello {
namespace {

[[noreturn]] void throwSharedMemoryError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes fd when mapping fails, so callers need no cleanup of their own. errno is saved around
// close, which may change it. A size of 0 also ends in the throw, as mmap refuses it.
void* mapShared(int fd, std::size_t size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        close(fd);
        errno = error;
        throwSharedMemoryError("mmap");
    }
    return data;
}

}  // namespace

SharedMemory SharedMemory::create(const std::string& name, std::size_t size) {
    const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) throwSharedMemoryError("memfd_create");
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        throwSharedMemoryError("ftruncate");
    }
    return SharedMemory(fd, mapShared(fd, size), size);
}

// The descriptor is closed on failure too, so the caller must not close it again. Of a larger
// region only the first `size` bytes are mapped.
SharedMemory SharedMemory::adopt(int descriptor, std::size_t size) {
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || static_cast<std::size_t>(info.st_size) < size) {
        close(descriptor);
        // fstat may have succeeded, so errno is set by hand for the exception.
        errno = EINVAL;
        throwSharedMemoryError("shared memory too small");
    }
    return SharedMemory(descriptor, mapShared(descriptor, size), size);
}

SharedMemory::~SharedMemory() { release(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SharedMemory::release() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

}  // namespace tarvello
