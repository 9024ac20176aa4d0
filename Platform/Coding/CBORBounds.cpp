#include "Platform/Coding/CBORBounds.h"

#include <limits>
#include <vector>

namespace tarvello {

namespace {

// A container still open: the items it expects, or (indefinite) until a break.
// The flag is its own: every count, all ones included, is a definite one.
struct OpenCBORContainer {
    std::uint64_t left = 0;
    bool indefinite = false;
};

}  // namespace

bool cborWithinBounds(std::span<const std::uint8_t> bytes, const CBORBounds& bounds) {
    std::vector<OpenCBORContainer> open;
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
            if (open.empty() || !open.back().indefinite) return false;
            open.pop_back();
        } else {
            if (++items > bounds.items) return false;
            std::uint64_t count = 0;
            const bool indefinite = extra == 31;
            if (indefinite) {
                if (major < 2 || major == 6 || major == 7) return false;
            } else if (!argument(extra, count)) {
                return false;
            }
            if (major == 2 || major == 3) {
                if (!indefinite) {
                    if (count > bytes.size() - at) return false;
                    at += std::size_t(count);
                }
            } else if (major == 5 && !indefinite) {
                if (count > std::numeric_limits<std::uint64_t>::max() / 2) return false;
                count *= 2;
            } else if (major == 6) {
                count = 1;
            }
            if (major == 4 || major == 5 || major == 6 || indefinite) {
                if (int(open.size()) >= bounds.depth) return false;
                // A container cannot hold more items than there are bytes left.
                if (!indefinite && count > bytes.size() - at) return false;
                open.push_back({count, indefinite});
                if (indefinite || count != 0) continue;
                open.pop_back();
            }
        }
        // The item is complete: it fills one place in each container it completes.
        while (!open.empty() && !open.back().indefinite && --open.back().left == 0) open.pop_back();
    } while (!open.empty());
    return at == bytes.size();
}

}  // namespace tarvello
