#include "Tarvello/Media/Export/OpusOutputGain.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace tarvello::AudioExporter {
namespace {

// Ogg's page checksum: CRC-32 with polynomial 0x04c11db7, no reflection, no
// final inversion, over the page with its checksum field zeroed.
std::uint32_t oggPageChecksum(const unsigned char* data, std::size_t size) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int b = 0; b < 8; ++b) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
    return crc;
}

void putOggLE32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads the first page of an Ogg Opus file from `in` into `page`; where its
// header's packet starts, none where it holds no header alone.
std::optional<std::size_t> readHeaderPage(std::istream& in, std::vector<unsigned char>& page) {
    // The first page: a 27-byte header, its segment table, then its one packet.
    page.assign(27, 0);
    if (!in.read(reinterpret_cast<char*>(page.data()), 27)) return std::nullopt;
    const bool firstPage = page[0] == 'O' && page[1] == 'g' && page[2] == 'g' && page[3] == 'S' && page[4] == 0 &&
                           (page[5] & 0x02) != 0;
    if (!firstPage) return std::nullopt;
    const std::size_t segments = page[26];
    page.resize(27 + segments);
    if (!in.read(reinterpret_cast<char*>(page.data() + 27), std::streamsize(segments))) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    // The header alone on its page: its packet ends within it (a last lacing value under 255).
    if (segments == 0 || page[27 + segments - 1] == 255 || body < 19) return std::nullopt;
    const std::size_t head = page.size();
    page.resize(head + body);
    if (!in.read(reinterpret_cast<char*>(page.data() + head), std::streamsize(body))) return std::nullopt;
    static constexpr unsigned char magic[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
    if (!std::equal(std::begin(magic), std::end(magic), page.begin() + std::ptrdiff_t(head))) return std::nullopt;
    if ((page[head + 8] & 0xf0) != 0) return std::nullopt;  // a major version this layout does not describe
    return head;
}

std::int16_t headerGain(const std::vector<unsigned char>& page, std::size_t head) {
    return static_cast<std::int16_t>(page[head + 16] | page[head + 17] << 8);
}

}  // namespace

std::optional<std::int16_t> opusOutputGain(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> page;
    const auto head = in ? readHeaderPage(in, page) : std::nullopt;
    if (!head) return std::nullopt;
    return headerGain(page, *head);
}

float opusDecoderGainFactor(std::int16_t gain) {
    if (gain == 0) return 1.0f;
    // As the decoder has it: 10^(gain / 5120) taken through exp2, kept as a float.
    return static_cast<float>(std::exp2(3.32192809488736234787 * (gain / (20.0 * 256))));
}

std::optional<double> copyWithOpusGain(const std::filesystem::path& from, const std::filesystem::path& to, double dB,
                                       OpusHeaderGains* gains) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> page;
    const auto found = readHeaderPage(in, page);
    if (!found) return std::nullopt;
    const std::size_t head = *found;
    const auto was = headerGain(page, head);
    const long gain = long(was) + std::lround(dB * 256);
    if (!std::isfinite(dB) || gain < INT16_MIN || gain > INT16_MAX) return std::nullopt;
    const auto now = static_cast<std::uint16_t>(static_cast<std::int16_t>(gain));
    page[head + 16] = static_cast<unsigned char>(now & 0xff);
    page[head + 17] = static_cast<unsigned char>(now >> 8);
    putOggLE32(page.data() + 22, 0);
    putOggLE32(page.data() + 22, oggPageChecksum(page.data(), page.size()));

    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    out.write(reinterpret_cast<const char*>(page.data()), std::streamsize(page.size()));
    out << in.rdbuf();
    out.flush();
    if (!out) return std::nullopt;
    if (gains) *gains = OpusHeaderGains{was, static_cast<std::int16_t>(gain)};
    return double(gain - was) / 256;
}

}  // namespace tarvello::AudioExporter
