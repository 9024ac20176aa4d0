#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tarvello::testing {

// A small tmpfs mounted for one test (full disks, read-only volumes, a mount
// below a folder); unmounted when it goes. Null where this process may not mount.
class ScratchMount {
public:
    static std::unique_ptr<ScratchMount> make(const std::filesystem::path& at, const std::string& size = "256k");
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    const std::filesystem::path& path() const { return path_; }
    bool remountReadOnly();
    // Fills the volume until writes fail; returns whether it is full.
    bool fill();

private:
    explicit ScratchMount(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tarvello::testing
