#include "Platform/Media/MXFHeaderMetadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "Platform/Files/FileOps.h"

namespace tarvello::mxf {

namespace {

constexpr std::uint8_t primerKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                        0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00};
// Partition packs: byte 13 is 2 (header), 3 (body) or 4 (footer); 14 the status.
constexpr std::uint8_t partitionPrefix[13] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01,
                                              0x01, 0x0D, 0x01, 0x02, 0x01, 0x01};

// The partition pack's HeaderByteCount (after Major, Minor, KAG, This, Previous, Footer).
constexpr std::size_t headerByteCountAt = 2 + 2 + 4 + 8 + 8 + 8;
constexpr std::size_t footerAt = 2 + 2 + 4 + 8 + 8;

}  // namespace

bool sameLabel(const std::uint8_t* at, const std::uint8_t (&label)[16]) {
    for (int i = 0; i < 16; ++i)
        if (i != 7 && at[i] != label[i]) return false;
    return true;
}

std::uint64_t bigEndianValue(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

std::optional<Item> itemAt(const Bytes& data, std::size_t at, std::size_t limit) {
    if (limit > data.size() || at + 17 > limit) return std::nullopt;
    Item item;
    item.start = at;
    const std::uint8_t first = data[at + 16];
    std::size_t length = first;
    item.lengthBytes = 1;
    if (first & 0x80) {
        const int bytes = first & 0x7F;
        if (bytes < 1 || bytes > 8 || at + 17 + std::size_t(bytes) > limit) return std::nullopt;
        length = std::size_t(bigEndianValue(&data[at + 17], bytes));
        item.lengthBytes = 1 + std::size_t(bytes);
    }
    item.value = at + 16 + item.lengthBytes;
    if (length > limit - item.value) return std::nullopt;
    item.size = length;
    return item;
}

std::optional<std::vector<LocalItem>> localItems(const Bytes& region, const Item& set) {
    std::vector<LocalItem> found;
    for (std::size_t at = set.value; at < set.end();) {
        if (set.end() - at < 4) return std::nullopt;
        const auto length = std::size_t(bigEndianValue(&region[at + 2], 2));
        if (length > set.end() - at - 4) return std::nullopt;
        found.push_back({std::uint16_t(bigEndianValue(&region[at], 2)), at + 4, length});
        at += 4 + length;
    }
    return found;
}

const char* loadHeaderMetadata(int fd, HeaderMetadata& metadata, bool onlyCopy) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return "keine regulaere Datei";
    const auto fileSize = std::uint64_t(info.st_size);

    // The header partition pack, and where its header metadata lies.
    Bytes head(std::size_t(std::min<std::uint64_t>(fileSize, 1 << 16)));
    if (!readFullyAt(fd, head.data(), head.size(), 0)) return "Kopfpartition unlesbar";
    const auto pack = itemAt(head, 0, head.size());
    if (!pack || std::memcmp(head.data(), partitionPrefix, 13) != 0 || head[13] != 0x02 ||
        pack->size < headerByteCountAt + 8)
        return "keine MXF-Kopfpartition";
    const std::uint64_t headerBytes = bigEndianValue(&head[pack->value + headerByteCountAt], 8);
    const std::uint64_t footer = bigEndianValue(&head[pack->value + footerAt], 8);
    std::size_t start = pack->end();
    while (true) {
        const auto item = itemAt(head, start, head.size());
        if (!item) return "Kopfmetadaten nicht gefunden";
        if (!sameLabel(&head[start], fillKey)) break;
        start = item->end();
    }
    if (!sameLabel(&head[start], primerKey)) return "keine Primer-Tabelle";
    if (headerBytes == 0 || headerBytes > (1u << 24) || start + headerBytes > fileSize)
        return "Kopfmetadaten unplausibel";
    // A footer that repeats the metadata would contradict an edited header.
    if (onlyCopy && footer > 0) {
        if (footer >= fileSize) return "Fusspartition unlesbar";
        Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize - footer, 1024)));
        if (!readFullyAt(fd, bytes.data(), bytes.size(), off_t(footer))) return "Fusspartition unlesbar";
        const auto footerItem = itemAt(bytes, 0, bytes.size());
        if (!footerItem || std::memcmp(bytes.data(), partitionPrefix, 13) != 0 || bytes[13] != 0x04 ||
            footerItem->size < headerByteCountAt + 8)
            return "keine MXF-Fusspartition";
        if (bigEndianValue(&bytes[footerItem->value + headerByteCountAt], 8) != 0) return "Fusspartition mit Metadaten";
    }

    Bytes& region = metadata.region;
    metadata.start = start;
    region.resize(static_cast<std::size_t>(headerBytes));
    if (!readFullyAt(fd, region.data(), region.size(), off_t(start))) return "Kopfmetadaten unlesbar";

    const auto primer = itemAt(region, 0, region.size());
    if (!primer || primer->size < 8) return "Primer-Tabelle beschaedigt";
    const auto entries = bigEndianValue(&region[primer->value], 4);
    const auto entrySize = bigEndianValue(&region[primer->value + 4], 4);
    if (entrySize != 18 || entries * 18 + 8 > primer->size) return "Primer-Tabelle beschaedigt";
    metadata.primer = *primer;

    // The one picture descriptor, and the item that ends the metadata.
    std::optional<Item> descriptor, last;
    for (std::size_t at = primer->end(); at < region.size();) {
        const auto item = itemAt(region, at, region.size());
        if (!item) return "Kopfmetadaten beschaedigt";
        if (sameLabel(&region[at], cdciDescriptorKey)) {
            if (descriptor) return "mehrere Bildbeschreibungen";
            descriptor = item;
        }
        last = item;
        at = item->end();
    }
    if (!descriptor) return "keine Bildbeschreibung";
    metadata.descriptor = *descriptor;
    metadata.last = last;
    return nullptr;
}

std::optional<ShownPart> shownPart(int fd) {
    HeaderMetadata metadata;
    if (loadHeaderMetadata(fd, metadata, false)) return std::nullopt;
    const auto items = localItems(metadata.region, metadata.descriptor);
    if (!items) return std::nullopt;
    // Stored and sampled height and width, frame layout; display height,
    // width, X and Y offset: static tags, each a 32-bit number but the layout
    // (8 bits). A frame padded to whole macroblocks (1088 lines stored of 1080
    // sampled) is its sampled part.
    std::optional<std::int64_t> storedHeight, storedWidth, sampledHeight, sampledWidth, layout, height, width;
    std::int64_t x = 0, y = 0, sampledX = 0, sampledY = 0;
    for (const auto& item : *items) {
        const std::uint8_t* value = &metadata.region[item.value];
        if (item.tag == 0x320C && item.size == 1) layout = value[0];
        if (item.size != 4) continue;
        const auto number = std::int64_t(bigEndianValue(value, 4));
        switch (item.tag) {
        case 0x3202: storedHeight = number; break;
        case 0x3203: storedWidth = number; break;
        case 0x3204: sampledHeight = number; break;
        case 0x3205: sampledWidth = number; break;
        case 0x3206: sampledX = number; break;
        case 0x3207: sampledY = number; break;
        case 0x3208: height = number; break;
        case 0x3209: width = number; break;
        case 0x320A: x = number; break;
        case 0x320B: y = number; break;
        default: break;
        }
    }
    if (!storedHeight || !storedWidth || !layout || !height || !width || sampledX != 0 || sampledY != 0)
        return std::nullopt;
    // Separate fields and segmented frames state the heights of one field.
    const std::int64_t fields = *layout == 1 || *layout == 4 ? 2 : 1;
    ShownPart shown;
    const std::int64_t frameWidth = sampledWidth.value_or(*storedWidth);
    const std::int64_t frameHeight = sampledHeight.value_or(*storedHeight) * fields;
    const std::int64_t w = *width, h = *height * fields, left = x, top = y * fields;
    if (frameWidth < 1 || frameHeight < 1 || frameWidth > 65535 || frameHeight > 65535) return std::nullopt;
    if (w < 1 || h < 1 || left + w > frameWidth || top + h > frameHeight) return std::nullopt;
    if (w == frameWidth && h == frameHeight) return std::nullopt;
    shown.frameWidth = int(frameWidth);
    shown.frameHeight = int(frameHeight);
    shown.rectangle = {int(w), int(h), int(left), int(top)};
    return shown;
}

}  // namespace tarvello::mxf
