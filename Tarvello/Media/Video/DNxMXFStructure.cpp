#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/DNxMuxError.h"
#include "Tarvello/Media/Video/DNxConversion.h"

namespace tarvello::VideoConverter {

namespace {

// Partition packs: 06.0E.2B.34.02.05.01.01.0D.01.02.01.01, then the kind
// (02 header, 03 body, 04 footer), the status and 00.
constexpr std::array<unsigned char, 13> partitionPrefix{0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                                        0x01, 0x0d, 0x01, 0x02, 0x01, 0x01};
constexpr unsigned char headerKind = 0x02;
constexpr unsigned char footerKind = 0x04;
constexpr unsigned char randomIndexKind = 0x11;
constexpr unsigned char closedCompleteStatus = 0x04;
// A run-in before the header partition is at most this long.
constexpr std::size_t maximumRunIn = 65536;

bool isPartitionKey(const unsigned char* key, unsigned char kind) {
    return std::memcmp(key, partitionPrefix.data(), partitionPrefix.size()) == 0 && key[13] == kind;
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

bool mxfFileIsCut(const std::filesystem::path& path) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(path, error);
    if (error) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;

    std::vector<unsigned char> start(static_cast<std::size_t>(std::min<std::uint64_t>(size, maximumRunIn + 16)));
    if (!in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()))) return false;
    std::optional<std::uint64_t> header;
    for (std::size_t at = 0; at + 16 <= start.size(); ++at)
        if (isPartitionKey(&start[at], headerKind)) {
            header = at;
            break;
        }
    if (!header) return false;
    const unsigned char headerStatus = start[*header + 14];

    // A file that ends in its random index pack was closed by its writer.
    if (size >= 20) {
        unsigned char tail[4];
        in.seekg(static_cast<std::streamoff>(size - 4));
        if (in.read(reinterpret_cast<char*>(tail), 4)) {
            const std::uint64_t length = bigEndian(tail, 4);
            unsigned char key[16];
            if (length >= 20 && length <= size - *header) {
                in.seekg(static_cast<std::streamoff>(size - length));
                if (in.read(reinterpret_cast<char*>(key), 16) && isPartitionKey(key, randomIndexKind)) return false;
            }
        }
        in.clear();
    }

    // Otherwise every packet is walked: one that runs past the end was torn off,
    // and a file without a footer whose header says it is open or incomplete was
    // never finished.
    bool footer = false;
    std::uint64_t at = *header;
    while (at < size) {
        unsigned char head[25];
        const std::uint64_t available = std::min<std::uint64_t>(sizeof head, size - at);
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), static_cast<std::streamsize>(available))) return false;
        if (available < 17) return true;
        // Not a key: a damaged file, which the decoder judges for itself.
        if (head[0] != 0x06 || head[1] != 0x0e || head[2] != 0x2b || head[3] != 0x34) return false;
        std::uint64_t length = head[16];
        std::uint64_t lengthBytes = 1;
        if (length & 0x80) {
            const int count = static_cast<int>(length & 0x7f);
            if (count < 1 || count > 8) return false;
            if (available < 17 + static_cast<std::uint64_t>(count)) return true;
            length = bigEndian(head + 17, count);
            lengthBytes += static_cast<std::uint64_t>(count);
        }
        if (isPartitionKey(head, footerKind)) footer = true;
        const std::uint64_t next = at + 16 + lengthBytes;
        if (length > size - std::min(size, next)) return true;
        at = next + length;
    }
    return !footer && headerStatus != closedCompleteStatus;
}

void refuseCutMXF(const std::filesystem::path& source, std::optional<double> declaredSeconds) {
    if (declaredSeconds && *declaredSeconds > 0) return;
    if (mxfFileIsCut(source)) throw sourceCutShort(source);
}

}  // namespace tarvello::VideoConverter
