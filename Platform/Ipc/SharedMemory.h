#pragma once

#include <cstddef>
#include <string>

namespace tarvello {

// An anonymous shared memory region (memfd), mapped read-write. The descriptor
// can be handed to another process, which maps the same pages.
class SharedMemory {
public:
    // Creates a region of `size` bytes, zero-filled. Throws std::system_error.
    static SharedMemory create(const std::string& name, std::size_t size);
    // Maps an existing region from its descriptor, taking the descriptor over.
    // Throws std::system_error (also when the region is smaller than `size`).
    static SharedMemory adopt(int descriptor, std::size_t size);

    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    int descriptor() const { return fd_; }

private:
    SharedMemory(int fd, void* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    void release();

    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tarvello
