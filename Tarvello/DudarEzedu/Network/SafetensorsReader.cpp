/*
 * Turns a safetensors file, or the same bytes in memory, into a map from tensor name to array.
 * Both entry points wrap their source in a ReadAt callback and share readArrays, which reads the
 * length prefix, then the JSON header, then the bytes of each tensor. parseHeader checks the whole
 * header before any array is allocated, so the later reads work with ranges known to lie inside
 * the data. Rejected input leaves as a SafetensorsError, without a partial map.
 */
#include "Tarvello/DudarEzedu/Network/SafetensorsReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace tarvello {
namespace {

struct SafetensorsEntry {
    std::string key;
    DudarEzeduDType dtype = DudarEzeduDType::f32;
    std::vector<std::int64_t> shape;
    // Both count from the first byte after the header; end is exclusive.
    std::uint64_t begin = 0, end = 0;
};

// Byte source: a file read by offset, or memory.
using ReadAt = std::function<void(std::uint64_t offset, void* into, std::size_t count)>;

// Folds from the highest byte down, so the result does not depend on the host's byte order: bytes
// 2, 1 and six zeros give 258.
std::uint64_t littleEndian64(const unsigned char* b) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
    return value;
}

std::vector<SafetensorsEntry> parseHeader(const std::string& text, std::uint64_t dataBytes) {
    std::set<std::string> seen;
    bool duplicate = false;
    std::string duplicateKey;
    nlohmann::json header;
    try {
        // The parsed object keeps one value per name, so a repeated name has to be caught while
        // parsing. Depth 1 picks the top-level names; keys such as dtype recur in each entry and
        // are let through. The callback records the first repeat, and the throw waits until the
        // text has parsed.
        header = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
                const std::string key = parsed.get<std::string>();
                if (!seen.insert(key).second && !duplicate) {
                    duplicate = true;
                    duplicateKey = key;
                }
            }
            return true;
        });
    } catch (const nlohmann::json::exception& error) {
        throw SafetensorsError(std::string("header is not JSON: ") + error.what());
    }
    if (duplicate) throw SafetensorsError("duplicate tensor name " + duplicateKey);
    if (!header.is_object()) throw SafetensorsError("header is not a JSON object");

    std::vector<SafetensorsEntry> entries;
    for (const auto& [key, value] : header.items()) {
        if (key == "__metadata__") continue;
        if (!value.is_object() || !value.contains("dtype") || !value.contains("shape") || !value.contains("data_offsets"))
            throw SafetensorsError("tensor " + key + ": entry needs dtype, shape and data_offsets");
        const auto& dtype = value["dtype"];
        const auto& shape = value["shape"];
        const auto& offsets = value["data_offsets"];
        if (!dtype.is_string()) throw SafetensorsError("tensor " + key + ": dtype is not text");
        SafetensorsEntry entry;
        entry.key = key;
        const std::string type = dtype.get<std::string>();
        if (type == "F32")
            entry.dtype = DudarEzeduDType::f32;
        else if (type == "BF16")
            entry.dtype = DudarEzeduDType::bf16;
        else if (type == "F16")
            entry.dtype = DudarEzeduDType::f16;
        else
            throw SafetensorsError("tensor " + key + ": unsupported dtype " + type);
        if (!shape.is_array()) throw SafetensorsError("tensor " + key + ": shape is not a list");
        for (const auto& d : shape) {
            // Turns away negative numbers and fractions, so -1 or 2.5 never reaches the
            // conversion.
            if (!d.is_number_unsigned()) throw SafetensorsError("tensor " + key + ": shape holds a non-natural number");
            const std::uint64_t size = d.get<std::uint64_t>();
            if (size > static_cast<std::uint64_t>(INT64_MAX)) throw SafetensorsError("tensor " + key + ": dimension too large");
            entry.shape.push_back(static_cast<std::int64_t>(size));
        }
        if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
            !offsets[1].is_number_unsigned())
            throw SafetensorsError("tensor " + key + ": data_offsets must be two natural numbers");
        entry.begin = offsets[0].get<std::uint64_t>();
        entry.end = offsets[1].get<std::uint64_t>();
        // A negative count stands for a product that does not fit. The division then makes sure
        // that count times the element size fits 64 bits before it is multiplied below.
        const std::int64_t count = shapeElementCount(entry.shape);
        if (count < 0 || static_cast<std::uint64_t>(count) > UINT64_MAX / dtypeSize(entry.dtype))
            throw SafetensorsError("tensor " + key + ": shape " + shapeText(entry.shape) + " overflows");
        if (entry.end < entry.begin || entry.end > dataBytes)
            throw SafetensorsError("tensor " + key + ": data_offsets outside the data");
        // The difference cannot wrap, because end < begin was rejected above. An F32 tensor of
        // shape [2, 3] needs exactly 24 bytes, a BF16 one 12.
        if (entry.end - entry.begin != static_cast<std::uint64_t>(count) * dtypeSize(entry.dtype))
            throw SafetensorsError("tensor " + key + ": byte range does not fit shape " + shapeText(entry.shape));
        entries.push_back(std::move(entry));
    }
    // The pointers stay valid because entries no longer grows. Once sorted by begin, comparing
    // neighbours is enough: [0, 8) and [8, 12) pass, [0, 8) and [4, 12) throw. Gaps between
    // tensors are accepted.
    std::vector<const SafetensorsEntry*> byOffset;
    for (const auto& entry : entries) byOffset.push_back(&entry);
    std::sort(byOffset.begin(), byOffset.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
    for (std::size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i]->begin < byOffset[i - 1]->end)
            throw SafetensorsError("tensors " + byOffset[i - 1]->key + " and " + byOffset[i]->key + " overlap");
    return entries;
}

std::map<std::string, DudarEzeduStoredArray> readArrays(std::uint64_t size, const ReadAt& readAt) {
    if (size < 8) throw SafetensorsError("file too short for a header length");
    unsigned char prefix[8];
    readAt(0, prefix, 8);
    const std::uint64_t headerBytes = littleEndian64(prefix);
    // The subtraction cannot wrap, since size is at least 8 here. Testing before the string is
    // made keeps a bad length from asking for a huge allocation.
    if (headerBytes > std::min(size - 8, SafetensorsReader::maximumHeaderBytes))
        throw SafetensorsError("header length " + std::to_string(headerBytes) + " exceeds the file");
    std::string header(static_cast<std::size_t>(headerBytes), '\0');
    readAt(8, header.data(), header.size());
    // Offsets in the header are relative to this point: after a 120-byte header, the range [0, 24)
    // is read from file bytes 128 to 151.
    const std::uint64_t dataStart = 8 + headerBytes;
    const auto entries = parseHeader(header, size - dataStart);

    std::map<std::string, DudarEzeduStoredArray> arrays;
    for (const auto& entry : entries) {
        DudarEzeduStoredArray array;
        array.shape = entry.shape;
        array.dtype = entry.dtype;
        const std::size_t count = static_cast<std::size_t>(shapeElementCount(entry.shape));
        if (entry.dtype == DudarEzeduDType::f32) {
            array.f32.resize(count);
            readAt(dataStart + entry.begin, array.f32.data(), count * 4);
        } else {
            // BF16 and F16 both stay raw 16-bit values; the array's dtype tells them apart.
            array.half.resize(count);
            readAt(dataStart + entry.begin, array.half.data(), count * 2);
        }
        arrays.emplace(entry.key, std::move(array));
    }
    return arrays;
}

// Closes the descriptor on every way out of read, including a throw while parsing or reading.
struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::map<std::string, DudarEzeduStoredArray> SafetensorsReader::parse(const unsigned char* bytes, std::size_t size) {
    return readArrays(size, [&](std::uint64_t offset, void* into, std::size_t count) {
        // Compared by subtraction, so a large offset plus count cannot wrap around and pass.
        if (offset > size || count > size - offset) throw SafetensorsError("read beyond the data");
        std::memcpy(into, bytes + offset, count);
    });
}

std::map<std::string, DudarEzeduStoredArray> SafetensorsReader::read(const std::filesystem::path& file) {
    FileHandle handle;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then turns it away.
    handle.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle.fd < 0) throw SafetensorsError("cannot open: " + std::string(std::strerror(errno)));
    struct stat info {};
    if (::fstat(handle.fd, &info) != 0) throw SafetensorsError("cannot stat: " + std::string(std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) throw SafetensorsError("not a regular file");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    return readArrays(size, [&](std::uint64_t offset, void* into, std::size_t count) {
        auto* target = static_cast<char*>(into);
        // pread may return fewer bytes than asked, so target, offset and count move on together
        // until the request is filled. An interrupted call is repeated with nothing advanced.
        while (count > 0) {
            const ssize_t got = ::pread(handle.fd, target, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw SafetensorsError("read failed: " + std::string(std::strerror(errno)));
            // The size was taken once from fstat, so a file that shrinks afterwards ends here
            // instead of looping forever.
            if (got == 0) throw SafetensorsError("file ended early");
            target += got;
            offset += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
    });
}

}  // namespace tarvello
