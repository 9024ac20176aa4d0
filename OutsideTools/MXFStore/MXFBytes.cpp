#include <cstdio>
#include <random>

#include "MXFStore.h"

namespace tarvello::mxf {

void Writer::u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
}
void Writer::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
}

std::string_view Reader::take(std::size_t count) {
    if (count > remaining()) throw Failure(what_ + " ends early");
    const std::string_view part = data_.substr(position_, count);
    position_ += count;
    return part;
}
std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }
std::uint16_t Reader::u16() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
}
std::uint32_t Reader::u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
}
std::uint64_t Reader::u64() {
    const std::uint64_t high = u32();
    return high << 32 | u32();
}
Rational Reader::rational() {
    Rational r;
    r.numerator = static_cast<std::int32_t>(u32());
    r.denominator = static_cast<std::int32_t>(u32());
    return r;
}

void writeLength(Writer& out, std::uint64_t length) {
    if (length >= (1u << 24)) {
        out.u8(0x87);
        for (int shift = 48; shift >= 0; shift -= 8) out.u8(static_cast<std::uint8_t>(length >> shift));
        return;
    }
    out.u8(0x83);
    out.u8(static_cast<std::uint8_t>(length >> 16));
    out.u16(static_cast<std::uint16_t>(length));
}

std::uint64_t readLength(Reader& in) {
    const std::uint8_t first = in.u8();
    if (first < 0x80) return first;
    const int count = first & 0x7f;
    if (count == 0 || count > 8) throw Failure("invalid BER length");
    std::uint64_t length = 0;
    for (int i = 0; i < count; ++i) length = length << 8 | in.u8();
    return length;
}

std::string hexUL(const UL& ul) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < ul.size(); ++i) {
        std::snprintf(part, sizeof part, i ? ".%02x" : "%02x", ul[i]);
        text += part;
    }
    return text;
}

std::string uuidText(const UUID& uuid) {
    std::string text;
    char part[3];
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(part, sizeof part, "%02x", uuid[i]);
        text += part;
    }
    return text;
}

std::optional<UUID> parseUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

UUID randomUUID() {
    std::random_device device;
    UUID uuid{};
    for (std::size_t i = 0; i < uuid.size(); i += 4) {
        const unsigned v = device();
        for (std::size_t k = 0; k < 4; ++k) uuid[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
    return uuid;
}

bool sameLabel(const UL& a, const UL& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i != 7 && a[i] != b[i]) return false;
    return true;
}

namespace labels {
namespace {
constexpr UL smpte(std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7, std::uint8_t b8,
                   std::uint8_t b9, std::uint8_t b10, std::uint8_t b11, std::uint8_t b12, std::uint8_t b13,
                   std::uint8_t b14, std::uint8_t b15) {
    return UL{0x06, 0x0e, 0x2b, 0x34, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
}
constexpr UL headerSet(std::uint8_t kind) {
    return smpte(0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x01, 0x01, 0x01, 0x01, kind, 0x00);
}
}  // namespace

UL partition(std::uint8_t kind, std::uint8_t status) {
    return smpte(0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, kind, status, 0x00);
}
const UL primer = smpte(0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00);
const UL randomIndex = smpte(0x02, 0x05, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00);
const UL indexSegment = smpte(0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00);
const UL fill = smpte(0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00);
const UL opAtom = smpte(0x04, 0x01, 0x01, 0x02, 0x0d, 0x01, 0x02, 0x01, 0x10, 0x00, 0x00, 0x00);
const UL j2kContainer = smpte(0x04, 0x01, 0x01, 0x07, 0x0d, 0x01, 0x03, 0x01, 0x02, 0x0c, 0x01, 0x00);
const UL waveContainer = smpte(0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x03, 0x01, 0x02, 0x06, 0x01, 0x00);
const UL genericContainerMultipleWrappings =
    smpte(0x04, 0x01, 0x01, 0x03, 0x0d, 0x01, 0x03, 0x01, 0x02, 0x7f, 0x01, 0x00);
const UL j2kElement = smpte(0x01, 0x02, 0x01, 0x01, 0x0d, 0x01, 0x03, 0x01, 0x15, 0x01, 0x08, 0x01);
const UL waveElement = smpte(0x01, 0x02, 0x01, 0x01, 0x0d, 0x01, 0x03, 0x01, 0x16, 0x01, 0x01, 0x01);
const UL pictureData = smpte(0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x01, 0x00, 0x00, 0x00);
const UL soundData = smpte(0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x02, 0x00, 0x00, 0x00);
const UL timecodeData = smpte(0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00);
const UL j2kCoding2K = smpte(0x04, 0x01, 0x01, 0x09, 0x04, 0x01, 0x02, 0x02, 0x03, 0x01, 0x01, 0x03);
const UL j2kCoding4K = smpte(0x04, 0x01, 0x01, 0x09, 0x04, 0x01, 0x02, 0x02, 0x03, 0x01, 0x01, 0x04);
const UL wildTrackFormat = smpte(0x04, 0x01, 0x01, 0x07, 0x04, 0x02, 0x02, 0x10, 0x03, 0x01, 0x04, 0x00);
const UL preface = headerSet(0x2f);
const UL identification = headerSet(0x30);
const UL contentStorage = headerSet(0x18);
const UL essenceContainerData = headerSet(0x23);
const UL materialPackage = headerSet(0x36);
const UL sourcePackage = headerSet(0x37);
const UL timelineTrack = headerSet(0x3b);
const UL sequence = headerSet(0x0f);
const UL sourceClip = headerSet(0x11);
const UL timecodeComponent = headerSet(0x14);
const UL rgbaDescriptor = headerSet(0x29);
const UL waveDescriptor = headerSet(0x48);
const UL j2kSubDescriptor = headerSet(0x5a);
const UL audioChannelLabelSubDescriptor = headerSet(0x6b);
const UL soundfieldGroupLabelSubDescriptor = headerSet(0x6c);
UL cinemaChannelLabel(std::uint8_t number) {
    return smpte(0x04, 0x01, 0x01, 0x0d, 0x03, 0x02, 0x01, number, 0x00, 0x00, 0x00, 0x00);
}
UL cinemaSoundfieldLabel(std::uint8_t number) {
    return smpte(0x04, 0x01, 0x01, 0x0d, 0x03, 0x02, 0x02, number, 0x00, 0x00, 0x00, 0x00);
}
}  // namespace labels

}  // namespace tarvello::mxf
