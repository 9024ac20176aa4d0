// What a finished MXF file's picture descriptor states beyond what the
// library's MXF muxer writes for DNx: which field comes first in time (it
// states it for MPEG-2 and AVC-Intra only, so a DNx picture coded bottom field
// first would be read as top first), the display aspect ratio of non-square
// pixels, the part of the picture that is shown and the content light level.
// The items are put into the descriptor of the closed header after the file
// is finished: the header metadata keeps its length, the KLV fill
// that pads it to the next KAG boundary giving up the bytes, so no partition,
// index or essence offset moves.

#include "Tarvello/Bridges/FFmpeg/MXFFieldDominance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/MXFHeaderMetadata.h"

namespace tarvello::bridge {

namespace {

using MXFBytes = mxf::Bytes;
using MXFItem = mxf::Item;
using mxf::HeaderMetadata;
using mxf::sameLabel;
using mxf::itemAt;
constexpr auto& kFillKey = mxf::fillKey;

std::uint64_t bigEndian(const std::uint8_t* at, int bytes) { return mxf::bigEndianValue(at, bytes); }

constexpr std::uint8_t kFieldDominanceUL[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02,
                                                 0x04, 0x01, 0x03, 0x01, 0x06, 0x00, 0x00, 0x00};

// Rewrites a BER length field in its own width; false when the value does not fit.
bool writeLength(MXFBytes& data, const MXFItem& item, std::size_t length) {
    std::uint8_t* field = &data[item.start + 16];
    if (item.lengthBytes == 1) {
        if (length > 0x7F) return false;
        field[0] = std::uint8_t(length);
        return true;
    }
    const std::size_t bytes = item.lengthBytes - 1;
    if (bytes < 8 && length >> (8 * bytes)) return false;
    for (std::size_t i = 0; i < bytes; ++i) field[1 + i] = std::uint8_t(length >> (8 * (bytes - 1 - i)));
    return true;
}

}  // namespace

const char* writeFieldDominance(const char* path, int dominance) {
    if (dominance != 1 && dominance != 2) return "ungueltige Halbbilddominanz";
    const UniqueFd file(::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return "Datei nicht zu oeffnen";
    const int fd = file.get();
    HeaderMetadata metadata;
    if (const char* reason = mxf::loadHeaderMetadata(fd, metadata, true)) return reason;
    MXFBytes& region = metadata.region;
    const std::size_t start = metadata.start;
    const MXFItem* primer = &metadata.primer;
    const std::optional<MXFItem> descriptor = metadata.descriptor;
    const std::optional<MXFItem>& last = metadata.last;
    // The local tag the primer gives the item.
    const auto entries = bigEndian(&region[primer->value], 4);
    std::optional<std::uint16_t> tag;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = primer->value + 8 + i * 18;
        if (sameLabel(&region[at + 2], kFieldDominanceUL)) tag = std::uint16_t(bigEndian(&region[at], 2));
    }
    if (!tag) return "Primer ohne Halbbilddominanz";
    // Zero offsets the descriptor may leave out (each defaults to 0): room for
    // the item where the fill after the metadata is too short or missing.
    std::vector<std::pair<std::size_t, std::size_t>> spare;  // [begin, end) of each
    for (std::size_t at = descriptor->value; at < descriptor->end();) {
        if (descriptor->end() - at < 4) return "Bildbeschreibung beschaedigt";
        const auto localTag = bigEndian(&region[at], 2);
        const auto length = std::size_t(bigEndian(&region[at + 2], 2));
        if (length > descriptor->end() - at - 4) return "Bildbeschreibung beschaedigt";
        if (localTag == *tag) {
            if (length != 1) return "Halbbilddominanz beschaedigt";
            region[at + 4] = std::uint8_t(dominance);
            return writeFullyAt(fd, region.data(), region.size(), off_t(start)) && ::fsync(fd) == 0
                       ? nullptr
                       : "Kopfmetadaten nicht schreibbar";
        }
        // Display F2, display Y and X, sampled Y and X offsets.
        const bool offset = localTag == 0x3217 || localTag == 0x320B || localTag == 0x320A || localTag == 0x3207 ||
                            localTag == 0x3206;
        if (offset && length == 4 && bigEndian(&region[at + 4], 4) == 0) spare.emplace_back(at, at + 8);
        at += 4 + length;
    }
    const std::uint8_t entry[5] = {std::uint8_t(*tag >> 8), std::uint8_t(*tag), 0, 1, std::uint8_t(dominance)};
    const bool fillEnds = last && sameLabel(&region[last->start], kFillKey);
    const std::size_t fillAt = fillEnds ? last->start : region.size();
    const std::size_t fillLengthBytes = fillEnds ? last->lengthBytes : 1;
    // How many offsets go, and the fill's new value length.
    std::optional<std::size_t> dropped, fillValue;
    for (std::size_t k = 0; k <= spare.size() && !dropped; ++k) {
        const auto gained = std::int64_t(8 * k) - std::int64_t(sizeof entry);
        const std::int64_t total = std::int64_t(region.size() - fillAt) + gained;  // the fill's, key included
        const auto value = total - 16 - std::int64_t(fillLengthBytes);
        if (total == 0) dropped = k, fillValue = std::nullopt;
        if (value >= 0 && (fillLengthBytes > 1 || value <= 0x7F)) dropped = k, fillValue = std::size_t(value);
    }
    if (!dropped) return "kein Platz in den Kopfmetadaten";

    MXFBytes patched(region.begin(), region.begin() + std::ptrdiff_t(descriptor->value));
    std::size_t from = descriptor->value;
    for (std::size_t k = 0; k < *dropped; ++k) {
        patched.insert(patched.end(), region.begin() + std::ptrdiff_t(from),
                       region.begin() + std::ptrdiff_t(spare[k].first));
        from = spare[k].second;
    }
    patched.insert(patched.end(), region.begin() + std::ptrdiff_t(from), region.begin() + std::ptrdiff_t(fillAt));
    // The item closes the descriptor; what follows it moves by the bytes gained.
    const std::size_t descriptorEnd = descriptor->end() - 8 * *dropped;
    patched.insert(patched.begin() + std::ptrdiff_t(descriptorEnd), entry, entry + sizeof entry);
    if (fillValue) {
        MXFItem fill;
        fill.start = patched.size();
        fill.lengthBytes = fillLengthBytes;
        patched.insert(patched.end(), kFillKey, kFillKey + 16);
        patched.push_back(fillLengthBytes > 1 ? std::uint8_t(0x80 | (fillLengthBytes - 1)) : 0);
        patched.resize(patched.size() + fillLengthBytes - 1 + *fillValue, 0);
        if (!writeLength(patched, fill, *fillValue)) return "kein Platz in den Kopfmetadaten";
    }
    if (patched.size() != region.size() ||
        !writeLength(patched, *descriptor, descriptor->size - 8 * *dropped + sizeof entry))
        return "kein Platz in den Kopfmetadaten";
    if (!writeFullyAt(fd, patched.data(), patched.size(), off_t(start)) || ::fsync(fd) != 0)
        return "Kopfmetadaten nicht schreibbar";
    return nullptr;
}

namespace {

using mxf::LocalItem;
using mxf::localItems;

void putBigEndian(MXFBytes& into, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) into.push_back(std::uint8_t(value >> (8 * i)));
}

// A change of the picture descriptor: values of the items it has, by local
// tag, replaced in their own length; items named by their label set where it
// has them, else added with a local tag of their own in the primer.
struct DescriptorEdit {
    std::vector<std::pair<std::uint16_t, MXFBytes>> replaced;
    std::vector<std::pair<const std::uint8_t*, MXFBytes>> labelled;
};

// Applies `edit` to the closed header's picture descriptor. What it adds is
// taken out of the KLV fill in the metadata (the last fill first), so the
// metadata keeps its length and no partition, index or essence offset moves.
const char* editDescriptor(const char* path, const DescriptorEdit& edit) {
    const UniqueFd file(::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return "Datei nicht zu oeffnen";
    HeaderMetadata metadata;
    if (const char* reason = mxf::loadHeaderMetadata(file.get(), metadata, true)) return reason;
    const MXFBytes& region = metadata.region;
    const auto items = localItems(region, metadata.descriptor);
    if (!items) return "Bildbeschreibung beschaedigt";
    MXFBytes descriptor(region.begin() + std::ptrdiff_t(metadata.descriptor.value),
                        region.begin() + std::ptrdiff_t(metadata.descriptor.end()));
    auto replace = [&](std::uint16_t tag, const MXFBytes& value) {
        for (const auto& item : *items)
            if (item.tag == tag) {
                if (item.size != value.size()) return false;
                std::copy(value.begin(), value.end(),
                          descriptor.begin() + std::ptrdiff_t(item.value - metadata.descriptor.value));
                return true;
            }
        return false;
    };
    for (const auto& [tag, value] : edit.replaced)
        if (!replace(tag, value)) return "Bildbeschreibung ohne ein zu setzendes Feld";

    // The primer's tags by label; a label it lacks gets a free dynamic tag.
    const MXFItem& primer = metadata.primer;
    const auto entries = std::size_t(bigEndian(&region[primer.value], 4));
    MXFBytes addedEntries;
    std::size_t added = 0;
    for (const auto& [label, value] : edit.labelled) {
        std::optional<std::uint16_t> tag;
        for (std::size_t i = 0; i < entries && !tag; ++i) {
            const std::size_t at = primer.value + 8 + i * 18;
            if (std::memcmp(&region[at + 2], label, 16) == 0) tag = std::uint16_t(bigEndian(&region[at], 2));
        }
        if (tag && replace(*tag, value)) continue;
        if (!tag) {
            for (std::uint32_t candidate = 0xFFFF; candidate >= 0x8000 && !tag; --candidate) {
                bool used = false;
                for (std::size_t i = 0; i < entries && !used; ++i)
                    used = bigEndian(&region[primer.value + 8 + i * 18], 2) == candidate;
                for (std::size_t i = 0; i < added && !used; ++i)
                    used = bigEndian(&addedEntries[i * 18], 2) == candidate;
                if (!used) tag = std::uint16_t(candidate);
            }
            if (!tag) return "kein freies Kennzeichen im Primer";
            putBigEndian(addedEntries, *tag, 2);
            addedEntries.insert(addedEntries.end(), label, label + 16);
            ++added;
        }
        putBigEndian(descriptor, *tag, 2);
        putBigEndian(descriptor, value.size(), 2);
        descriptor.insert(descriptor.end(), value.begin(), value.end());
    }

    // The metadata's top-level items again, the primer and the descriptor
    // grown, every fill where it was.
    struct Piece {
        MXFItem item;
        bool kept = true;                 // copied as it is
        const MXFBytes* value = nullptr;  // else given this value, or a fill of `fill` bytes
        std::size_t fill = 0;
    };
    MXFBytes primerValue(region.begin() + std::ptrdiff_t(primer.value), region.begin() + std::ptrdiff_t(primer.end()));
    const std::uint64_t allEntries = entries + added;
    for (int i = 0; i < 4; ++i) primerValue[std::size_t(i)] = std::uint8_t(allEntries >> (24 - 8 * i));
    primerValue.insert(primerValue.begin() + std::ptrdiff_t(8 + entries * 18), addedEntries.begin(),
                       addedEntries.end());
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < region.size();) {
        const auto item = itemAt(region, at, region.size());
        if (!item) return "Kopfmetadaten beschaedigt";
        if (at == primer.start) pieces.push_back({*item, false, &primerValue});
        else if (at == metadata.descriptor.start) pieces.push_back({*item, false, &descriptor});
        else if (sameLabel(&region[at], kFillKey)) pieces.push_back({*item, false, nullptr, item->size});
        else pieces.push_back({*item});
        at = item->end();
    }
    std::size_t grown = primerValue.size() - primer.size + descriptor.size() - metadata.descriptor.size;
    for (auto piece = pieces.rbegin(); piece != pieces.rend() && grown > 0; ++piece) {
        if (piece->kept || piece->value) continue;
        const std::size_t taken = std::min(grown, piece->fill);
        piece->fill -= taken;
        grown -= taken;
    }
    if (grown > 0) return "kein Platz in den Kopfmetadaten";

    MXFBytes patched;
    patched.reserve(region.size());
    for (const auto& piece : pieces) {
        const auto begin = region.begin() + std::ptrdiff_t(piece.item.start);
        if (piece.kept) {
            patched.insert(patched.end(), begin, region.begin() + std::ptrdiff_t(piece.item.end()));
            continue;
        }
        MXFItem written = piece.item;
        written.start = patched.size();
        patched.insert(patched.end(), begin, region.begin() + std::ptrdiff_t(piece.item.value));
        const std::size_t size = piece.value ? piece.value->size() : piece.fill;
        if (!writeLength(patched, written, size)) return "kein Platz in den Kopfmetadaten";
        if (piece.value) patched.insert(patched.end(), piece.value->begin(), piece.value->end());
        else patched.resize(patched.size() + size, 0);
    }
    if (patched.size() != region.size()) return "kein Platz in den Kopfmetadaten";
    if (!writeFullyAt(file.get(), patched.data(), patched.size(), off_t(metadata.start)) || ::fsync(file.get()) != 0)
        return "Kopfmetadaten nicht schreibbar";
    return nullptr;
}

MXFBytes bigEndianValues(std::initializer_list<std::uint32_t> values, int bytes) {
    MXFBytes value;
    for (std::uint32_t v : values) putBigEndian(value, v, bytes);
    return value;
}

// Content light level items as the codec library's MXF demuxer reads them.
constexpr std::uint8_t kMaxContentLightUL[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0E,
                                                 0x0E, 0x20, 0x04, 0x01, 0x05, 0x03, 0x01, 0x01};
constexpr std::uint8_t kMaxFrameAverageLightUL[16] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0E,
                                                      0x0E, 0x20, 0x04, 0x01, 0x05, 0x03, 0x01, 0x02};

}  // namespace

const char* writeAspectRatio(const char* path, int num, int den) {
    if (num <= 0 || den <= 0) return "ungueltiges Seitenverhaeltnis";
    // The aspect ratio's local tag is static: 0x320E, two 32-bit numbers.
    return editDescriptor(path, {{{0x320E, bigEndianValues({std::uint32_t(num), std::uint32_t(den)}, 4)}}, {}});
}

const char* writeDisplayRectangle(const char* path, int width, int height, int x, int y) {
    if (width <= 0 || height <= 0 || x < 0 || y < 0) return "ungueltiger Bildausschnitt";
    // Stored as fields, the picture's rectangle is stated per field.
    std::optional<int> fields;
    {
        const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        HeaderMetadata metadata;
        if (!file.valid()) return "Datei nicht zu oeffnen";
        if (const char* reason = mxf::loadHeaderMetadata(file.get(), metadata, true)) return reason;
        if (const auto items = localItems(metadata.region, metadata.descriptor))
            for (const auto& item : *items)
                if (item.tag == 0x320C && item.size == 1) fields = metadata.region[item.value] == 1 ? 2 : 1;
    }
    if (!fields) return "Bildbeschreibung ohne Bildaufbau";
    // Display height and width, X and Y offset: static tags 0x3208 to 0x320B.
    return editDescriptor(path, {{{0x3208, bigEndianValues({std::uint32_t(height / *fields)}, 4)},
                                  {0x3209, bigEndianValues({std::uint32_t(width)}, 4)},
                                  {0x320A, bigEndianValues({std::uint32_t(x)}, 4)},
                                  {0x320B, bigEndianValues({std::uint32_t(y / *fields)}, 4)}},
                                 {}});
}

const char* writePictureWidth(const char* path, int width) {
    if (width <= 0) return "ungueltige Bildbreite";
    // Sampled width and display width: static tags 0x3205 and 0x3209.
    return editDescriptor(path, {{{0x3205, bigEndianValues({std::uint32_t(width)}, 4)},
                                  {0x3209, bigEndianValues({std::uint32_t(width)}, 4)}},
                                 {}});
}

const char* writeContentLightLevel(const char* path, int maxContent, int maxFrameAverage) {
    if (maxContent < 0 || maxContent > 0xFFFF || maxFrameAverage < 0 || maxFrameAverage > 0xFFFF)
        return "ungueltige Lichtwerte";
    return editDescriptor(path, {{},
                                 {{kMaxContentLightUL, bigEndianValues({std::uint32_t(maxContent)}, 2)},
                                  {kMaxFrameAverageLightUL, bigEndianValues({std::uint32_t(maxFrameAverage)}, 2)}}});
}

}  // namespace tarvello::bridge
