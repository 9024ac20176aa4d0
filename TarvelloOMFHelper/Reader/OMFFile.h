#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

enum class OMFByteOrder { little, big };

using OMFBytes = std::vector<std::uint8_t>;

// What is wrong with an OMF or Bento file's contents; the text is fixed English.
class OMFIOError : public LocalizedError {
public:
    enum class Case { outOfBounds, shortRead, malformed, unsupported };

    static OMFIOError outOfBounds(std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize);
    static OMFIOError shortRead(std::int64_t expected, std::int64_t actual);
    static OMFIOError malformed(const std::string& message);
    static OMFIOError unsupported(const std::string& message);

    Case errorCase() const { return case_; }

private:
    OMFIOError(Case errorCase, std::string text) : LocalizedError(OwnText{}, std::move(text)), case_(errorCase) {}
    Case case_;
};

// Where the bytes of one value segment lie.
struct BentoStorage {
    struct Immediate {
        OMFBytes bytes;
        friend bool operator==(const Immediate&, const Immediate&) = default;
    };
    struct Offset {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        friend bool operator==(const Offset&, const Offset&) = default;
    };
    struct ReferenceList {
        std::uint32_t number = 0;
        friend bool operator==(const ReferenceList&, const ReferenceList&) = default;
    };
    std::variant<Immediate, Offset, ReferenceList> value;
    friend bool operator==(const BentoStorage&, const BentoStorage&) = default;
};

struct BentoValueSegment {
    BentoStorage storage;
    bool continued = false;
    friend bool operator==(const BentoValueSegment&, const BentoValueSegment&) = default;
};

// Positioned reads of exact length, bounded by the size the file had when it was opened.
class RandomAccessFile {
public:
    // Throws std::system_error.
    explicit RandomAccessFile(const std::filesystem::path& url);
    ~RandomAccessFile();
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    const std::filesystem::path& url() const { return url_; }
    std::uint64_t size() const { return size_; }

    OMFBytes read(std::uint64_t offset, std::int64_t count) const;
    // Copies the segments into a new file (never replacing one); a failure half
    // way leaves what was written.
    void copy(const std::vector<BentoValueSegment>& segments, const std::filesystem::path& destination) const;

    static constexpr std::int64_t copyPiece = 4194304;

private:
    std::filesystem::path url_;
    std::uint64_t size_ = 0;
    int fd_ = -1;
    mutable std::mutex lock_;
};

namespace OMFRead {
std::uint16_t u16(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order);
std::uint32_t u32(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order);
std::int32_t i32(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order);
std::uint64_t u64(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order);
std::int64_t i64(const OMFBytes& bytes, std::int64_t offset, OMFByteOrder order);
// The bytes up to the first zero byte as UTF-8, else as ISO Latin-1.
std::string asciiCString(const OMFBytes& bytes);
// Latin-1 bytes as UTF-8.
std::string latin1ToUTF8(const std::uint8_t* bytes, std::size_t count);
bool isValidUTF8(const std::uint8_t* bytes, std::size_t count);
}  // namespace OMFRead

}  // namespace tarvello
