#include "Platform/Coding/CBORBounds.h"

#include <limits>
#include <vector>

namespace tarvello {

namespace {

constexpr std::uint64_t indefinite = std::numeric_limits<std::uint64_t>::max();

}  // namespace

bool cborWithinBounds(std::span<const std::uint8_t> bytes, const CBORBounds& bounds) {
    // Per open container: the items it still expects (indefinite: until a break).
    std::vector<std::uint64_t> open;
    std::size_t at = 0, items = 0;
    const auto argument = [&](std::uint8_t extra, std::uint64_t& value) {
        if (extra < 24) {
            value = extra;
            return true;
        }
        if (extra > 27) return false;
        const std::size_t width = std::size_t(1) << (extra - 24);
        if (bytes.size() - at < width) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at++];
        return true;
    };
    do {
        if (at >= bytes.size()) return false;
        const std::uint8_t initial = bytes[at++];
        const std::uint8_t major = initial >> 5, extra = initial & 0x1F;
        if (initial == 0xFF) {  // a break closes the innermost indefinite container
            if (open.empty() || open.back() != indefinite) return false;
            open.pop_back();
        } else {
            if (++items > bounds.items) return false;
            std::uint64_t count = 0;
            if (extra == 31) {
                if (major < 2 || major == 6 || major == 7) return false;
                count = indefinite;
            } else if (!argument(extra, count)) {
                return false;
            }
            if (major == 2 || major == 3) {
                if (count != indefinite) {
                    if (count > bytes.size() - at) return false;
                    at += std::size_t(count);
                }
            } else if (major == 5 && count != indefinite) {
                if (count > std::numeric_limits<std::uint64_t>::max() / 2 - 1) return false;
                count *= 2;
            } else if (major == 6) {
                count = 1;
            }
            if (major == 4 || major == 5 || major == 6 || count == indefinite) {
                if (int(open.size()) >= bounds.depth) return false;
                // A container cannot hold more items than there are bytes left.
                if (count != indefinite && count > bytes.size() - at) return false;
                open.push_back(count);
                if (count != 0) continue;
                open.pop_back();
            }
        }
        // The item is complete: it fills one place in each container it completes.
        while (!open.empty() && open.back() != indefinite && --open.back() == 0) open.pop_back();
    } while (!open.empty());
    return at == bytes.size();
}

}  // namespace tarvello
