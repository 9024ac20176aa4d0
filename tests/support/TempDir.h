#pragma once

#include <filesystem>
#include <string>

namespace tarvello::testing {

// A fresh folder below the test run's TMPDIR, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `contents` to `path` (creating folders); for fixtures.
void writeText(const std::filesystem::path& path, const std::string& contents);

}  // namespace tarvello::testing
