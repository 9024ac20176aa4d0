#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvello {

// A container that breaks one of the format's rules, or our own limits.
class CompoundFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using CompoundCLSID = std::array<std::uint8_t, 16>;

// Reads a structured-storage compound file (512- or 4096-byte sectors, 64-bit
// stream sizes). Every chain, count and offset in the file is checked against
// the file's size and our limits before it is used: a hostile file fails with
// CompoundFileError, never reads outside itself and never loops.
class CompoundFile {
public:
    enum class EntryType : std::uint8_t { unused = 0, storage = 1, stream = 2, root = 5 };

    struct Entry {
        std::u16string name;
        EntryType type = EntryType::unused;
        CompoundCLSID clsid{};
        std::uint64_t size = 0;
        std::uint32_t start = 0;
        std::uint32_t parent = noEntry;
        std::vector<std::uint32_t> children;  // storages and the root only, in directory order
    };

    static constexpr std::uint32_t noEntry = 0xFFFFFFFFu;
    // Some 128 bytes an entry held: the reader's memory bound, not this one,
    // is what a large project meets first.
    static constexpr std::size_t maximumEntries = 16777216;
    static constexpr std::uint64_t miniStreamLimit = 256u << 20;

    // `mostEntries`: the directory's bound (a test's file takes a smaller one).
    explicit CompoundFile(const std::filesystem::path& path, std::size_t mostEntries = maximumEntries);
    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint16_t majorVersion() const { return majorVersion_; }
    const CompoundCLSID& headerCLSID() const { return headerCLSID_; }
    std::uint64_t fileSize() const { return fileSize_; }

    const std::vector<Entry>& entries() const { return entries_; }
    const Entry& entry(std::uint32_t id) const;
    static constexpr std::uint32_t rootEntry = 0;
    std::optional<std::uint32_t> child(std::uint32_t storage, const std::u16string& name) const;
    // The path of an entry from the root, "/" separated, names as UTF-8.
    std::string pathOf(std::uint32_t id) const;

    // A stream's bytes; CompoundFileError when it is longer than `limit`.
    std::string read(std::uint32_t stream, std::uint64_t limit) const;
    // Hands a stream's bytes over in pieces, in order.
    void forEachPiece(std::uint32_t stream, const std::function<void(std::span<const std::uint8_t>)>& piece) const;

    // How many sectors were read from the file so far: what opening and reading cost.
    std::uint64_t sectorReads() const { return sectorReads_.load(std::memory_order_relaxed); }

private:
    std::vector<std::uint32_t> chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                     std::uint64_t limit, const char* what) const;
    void readSector(std::uint32_t sector, std::uint8_t* into) const;
    void readRuns(const std::vector<std::uint32_t>& sectors, std::uint64_t bytes,
                  const std::function<void(std::span<const std::uint8_t>)>& piece) const;
    void readAt(std::uint64_t offset, std::uint8_t* into, std::size_t length) const;
    void loadDirectory(std::uint32_t firstSector);
    void linkTree();

    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::uint32_t sectorSize_ = 512;
    std::uint16_t majorVersion_ = 3;
    std::uint32_t sectorCount_ = 0;
    std::uint32_t miniCutoff_ = 4096;
    std::size_t mostEntries_ = maximumEntries;
    CompoundCLSID headerCLSID_{};
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> miniFat_;
    std::vector<std::uint8_t> miniStream_;
    std::vector<Entry> entries_;
    mutable std::atomic<std::uint64_t> sectorReads_{0};
};

// Writes a compound file. Streams below the mini-stream cut-off go into the
// mini stream as the format requires; large streams may be filled piece by
// piece so that they never sit in memory whole.
class CompoundFileWriter {
public:
    using Fill = std::function<void(std::uint64_t offset, std::span<std::uint8_t> into)>;

    // 9 (512-byte sectors, version 3) or 12 (4096-byte sectors, version 4).
    explicit CompoundFileWriter(unsigned sectorShift = 12);

    void setHeaderCLSID(const CompoundCLSID& clsid) { headerCLSID_ = clsid; }
    void setCLSID(std::uint32_t entry, const CompoundCLSID& clsid);
    std::uint32_t addStorage(std::uint32_t parent, const std::u16string& name, const CompoundCLSID& clsid = {});
    std::uint32_t addStream(std::uint32_t parent, const std::u16string& name, std::string bytes);
    std::uint32_t addStream(std::uint32_t parent, const std::u16string& name, std::uint64_t size, Fill fill);
    // A stream whose bytes are another file's, copied by the kernel when the
    // file is written; `copied` hears of every piece.
    struct Source {
        int descriptor = -1;
        std::uint64_t offset = 0;
        std::function<void(std::uint64_t bytes)> copied;
    };
    std::uint32_t addStream(std::uint32_t parent, const std::u16string& name, std::uint64_t size, Source source);

    std::size_t entryCount() const { return nodes_.size(); }

    // Creates the file; an existing file is never replaced.
    void write(const std::filesystem::path& path) const;

private:
    struct Node {
        std::u16string name;
        CompoundFile::EntryType type;
        CompoundCLSID clsid{};
        std::string bytes;
        std::uint64_t size = 0;
        Fill fill;
        std::vector<std::uint32_t> children;
        Source source;
    };
    unsigned shift_;
    CompoundCLSID headerCLSID_{};
    std::vector<Node> nodes_;
};

std::u16string utf16FromUTF8(const std::string& text);
// Lone surrogates become U+FFFD.
std::string utf8FromUTF16(const std::u16string& text);

}  // namespace tarvello
