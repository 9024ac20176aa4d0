#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tarvello {

// The file a writer streams into: created fresh (an existing file at the path
// is removed first), written front to back, patched in place at the end.
// Write errors are FileOperationError with the errno underneath; the file is
// never deleted here, so a partial file stays for the caller. Writes are
// gathered into large ones: writers hand over small blocks, and a system call
// per block costs more than the samples' own work.
class ExportOutputFile {
public:
    // Throws AudioExportError::cannotCreateWriter when the file cannot be made.
    explicit ExportOutputFile(const std::filesystem::path& path);
    ~ExportOutputFile();
    ExportOutputFile(const ExportOutputFile&) = delete;
    ExportOutputFile& operator=(const ExportOutputFile&) = delete;

    // Appends at the current end (possibly held until a later call).
    void write(std::span<const std::uint8_t> bytes);
    // Writes out what is held.
    void flush();
    // Overwrites bytes at an offset without moving the append position.
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Closes and reports a failed close (data the kernel could not write back).
    void close();
    // Writes out what it can and closes, ignoring any error; for ways out that
    // already carry one.
    void closeQuietly();

    const std::filesystem::path& path() const { return path_; }

private:
    void writeOut(const std::uint8_t* data, std::size_t size);

    static constexpr std::size_t gatherBytes = std::size_t(1) << 20;
    std::filesystem::path path_;
    int fd_ = -1;
    std::vector<std::uint8_t> pending_;
};

}  // namespace tarvello
