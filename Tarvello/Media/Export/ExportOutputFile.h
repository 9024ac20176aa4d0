#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace tarvello {

// The file a writer streams into: created fresh (an existing file at the path
// is removed first), written front to back, patched in place at the end.
// Write errors are FileOperationError with the errno underneath; the file is
// never deleted here, so a partial file stays for the caller.
class ExportOutputFile {
public:
    // Throws AudioExportError::cannotCreateWriter when the file cannot be made.
    explicit ExportOutputFile(const std::filesystem::path& path);
    ~ExportOutputFile();
    ExportOutputFile(const ExportOutputFile&) = delete;
    ExportOutputFile& operator=(const ExportOutputFile&) = delete;

    // Appends at the current end.
    void write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes at an offset without moving the append position.
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Closes and reports a failed close (data the kernel could not write back).
    void close();
    // Closes, ignoring any error; for ways out that already carry one.
    void closeQuietly();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tarvello
